// The request dispatcher's seam: the request methods replace this file.

#include "tarn_core/daemon/inner.hpp"

#include <spdlog/fmt/fmt.h>

namespace tarn_core::daemon {

async::Task<tarn_proto::RpcResponse> dispatch(std::shared_ptr<Inner>, const tarn_proto::RpcRequest& request) {
  using tarn_proto::RpcResponse;
  if (request.method == "system.ping") co_return RpcResponse::success(request.id, {{"pong", true}});
  co_return RpcResponse::failure(request.id, tarn_proto::RpcErrorCode::UnknownMethod,
                                 fmt::format("unknown method: {}", request.method));
}

}  // namespace tarn_core::daemon

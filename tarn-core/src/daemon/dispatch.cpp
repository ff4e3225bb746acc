// The daemon's callers reach the request methods through here.

#include "daemon/inner.hpp"
#include "tarn_core/rpc/rpc.hpp"

namespace tarn_core::daemon {

async::Task<tarn_proto::RpcResponse> dispatch(std::shared_ptr<Inner> inner, const tarn_proto::RpcRequest& request) {
  // Copied before the first suspension: the caller's request may not outlive it.
  tarn_proto::RpcRequest copy = request;
  co_return co_await rpc::dispatch(std::move(inner), std::move(copy));
}

}  // namespace tarn_core::daemon

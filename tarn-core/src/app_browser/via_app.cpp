#include "tarn_core/app_browser/via_app.hpp"

#include "tarn_core/app_browser/calls.hpp"
#include "tarn_core/rpc/services.hpp"

namespace tarn_core::app_browser {

using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

async::Task<StepResult> step_via_app(rpc::Services& services, std::string surface, tarn_proto::AppBrowserOp op,
                                     std::chrono::steady_clock::duration limit) {
  auto sent = call_app(services, std::move(surface), std::move(op));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto [id, reply] = std::move(*sent);
  // However the wait ends (also when the request is dropped), the call
  // leaves the table; after an answer this finds nothing.
  struct Forget {
    rpc::Services& services;
    std::uint64_t id;
    ~Forget() { services.app_calls.lock()->forget(id); }
  } forget{services, id};
  // A timed-out receive may take the answer it raced with; the call is
  // forgotten then anyway, exactly as if the answer had come later.
  auto receive = reply.recv();
  auto answer = co_await async::timeout(limit, std::move(receive));
  if (!answer) co_return std::unexpected(RpcError{RpcErrorCode::Internal, "the tarn app did not answer"});
  if (!*answer) co_return std::unexpected(RpcError{RpcErrorCode::Internal, "the tarn app went away"});
  auto& result = **answer;
  if (!result) co_return std::unexpected(RpcError{RpcErrorCode::Internal, std::move(result.error())});
  co_return std::move(*result);
}

}  // namespace tarn_core::app_browser

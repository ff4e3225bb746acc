// The daemon's side of steps run in pages of the desktop app.

#include "daemon/inner.hpp"

namespace tarn_core::daemon {

std::expected<std::pair<std::uint64_t, async::OneshotReceiver<app_browser::AppCalls::Answer>>, tarn_proto::RpcError>
Inner::call_app(std::string surface, tarn_proto::AppBrowserOp op) {
  std::uint64_t client = 0;
  std::shared_ptr<ClientSink> sink;
  {
    auto clients = this->clients.lock();
    // The newest app client whose connection is still registered.
    for (auto it = clients->app_clients.rbegin(); it != clients->app_clients.rend(); ++it)
      if (auto s = clients->sinks.find(*it); s != clients->sinks.end()) {
        client = *it;
        sink = s->second;
        break;
      }
  }
  if (!sink)
    return std::unexpected(tarn_proto::RpcError{tarn_proto::RpcErrorCode::Unsupported,
                                                "this browser runs in the tarn app, and no tarn app is connected"});
  std::uint64_t id = 0;
  std::optional<async::OneshotReceiver<app_browser::AppCalls::Answer>> reply;
  {
    auto [i, r] = app_calls.lock()->start(client);
    id = i;
    reply.emplace(std::move(r));
  }
  // Outside every lock. A sink closed meanwhile takes the call and drops
  // it; the caller then waits out its limit.
  if (!sink->push(Out::msg(tarn_proto::server_msg::AppBrowserCall{id, std::move(surface), std::move(op)}))) {
    app_calls.lock()->forget(id);
    return std::unexpected(
        tarn_proto::RpcError{tarn_proto::RpcErrorCode::Unsupported, "the tarn app is not keeping up"});
  }
  return std::pair{id, std::move(*reply)};
}

}  // namespace tarn_core::daemon

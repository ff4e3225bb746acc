// The table of calls to pages inside the desktop app, and the sending of one.

#include "tarn_core/app_browser/calls.hpp"

#include "tarn_core/rpc/services.hpp"

namespace tarn_core::app_browser {

std::pair<std::uint64_t, async::OneshotReceiver<AppCalls::Answer>> AppCalls::start(std::uint64_t client) {
  const std::uint64_t id = ++last_id;
  auto [tx, rx] = async::oneshot<Answer>();
  // Assigning over an entry of the same id drops its slot, which closes it.
  pending.insert_or_assign(id, Pending{client, std::move(tx)});
  return {id, std::move(rx)};
}

void AppCalls::finish(std::uint64_t id, std::uint64_t client, nlohmann::json value,
                      std::optional<std::string> error) {
  auto it = pending.find(id);
  if (it == pending.end() || it->second.client != client) return;
  auto slot = std::move(it->second.slot);
  pending.erase(it);
  if (error)
    (void)slot.send(std::unexpected(std::move(*error)));
  else
    (void)slot.send(std::move(value));
}

std::expected<std::pair<std::uint64_t, async::OneshotReceiver<AppCalls::Answer>>, tarn_proto::RpcError> call_app(
    rpc::Services& services, std::string surface, tarn_proto::AppBrowserOp op) {
  auto app = services.newest_app_client();
  if (!app)
    return std::unexpected(tarn_proto::RpcError{tarn_proto::RpcErrorCode::Unsupported,
                                                "this browser runs in the tarn app, and no tarn app is connected"});
  std::uint64_t id = 0;
  std::optional<async::OneshotReceiver<AppCalls::Answer>> reply;
  {
    auto [i, r] = services.app_calls.lock()->start(app->id);
    id = i;
    reply.emplace(std::move(r));
  }
  // Outside every lock. A sink closed meanwhile takes the call and drops
  // it; the caller then waits out its limit.
  if (!app->push(tarn_proto::server_msg::AppBrowserCall{id, std::move(surface), std::move(op)})) {
    services.app_calls.lock()->forget(id);
    return std::unexpected(
        tarn_proto::RpcError{tarn_proto::RpcErrorCode::Unsupported, "the tarn app is not keeping up"});
  }
  return std::pair{id, std::move(*reply)};
}

}  // namespace tarn_core::app_browser

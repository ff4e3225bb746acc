#include "tarn_core/browser/backend.hpp"

namespace tarn_core::browser {

tarn_proto::RpcError unsupported(std::string_view method) {
  return {tarn_proto::RpcErrorCode::Unsupported, "browser backend not available for " + std::string(method)};
}

}  // namespace tarn_core::browser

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

}  // namespace tarn_core::app_browser

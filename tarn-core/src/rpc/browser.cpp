// Browser surfaces as the tree and the engine see them, and the seam through
// which every "browser.*" request leaves the dispatcher.

#include "rpc/internal.hpp"

namespace tarn_core::rpc {

using namespace detail;

async::Task<std::expected<void, std::string>> create_page(InnerPtr inner, std::string surface,
                                                          std::optional<std::string> url) {
  if (inner->browser) {
    auto r = co_await inner->browser->create_surface(surface, url);
    if (r) co_return std::expected<void, std::string>();
    {
      auto st = co_await inner->session.lock();
      st->remove_surface(surface);
    }
    co_return std::unexpected("browser: " + r.error().message());
  }
  if (inner->config.app_browser) co_return std::expected<void, std::string>();
  co_return std::unexpected(std::string("browser backend not available"));
}

async::Task<tarn_proto::RpcResponse> route_browser(InnerPtr, std::uint64_t id, std::string method,
                                                   nlohmann::json) {
  co_return err(id, RpcErrorCode::Unsupported, "browser backend not available for " + method);
}

namespace detail {

bool can_make_browser(const daemon::Inner& inner) { return inner.browser || inner.config.app_browser; }
bool new_browser_in_app(const daemon::Inner& inner) { return !inner.browser && inner.config.app_browser; }

}  // namespace detail
}  // namespace tarn_core::rpc

// Browser surfaces as the tree and the engine see them, and the seam through
// which every "browser.*" request leaves the dispatcher.

#include "rpc/internal.hpp"

#include <cstdint>
#include <variant>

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

namespace {

bool is_browser(const tarn_proto::Surface* s) {
  return s != nullptr && std::holds_alternative<tarn_proto::surface_kind::Browser>(s->kind);
}

// The number after the last ":" of an id; 0 when it is not one.
std::uint64_t id_number(std::string_view id) {
  const auto colon = id.rfind(':');
  std::string_view digits = colon == std::string_view::npos ? id : id.substr(colon + 1);
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The browser surface a request means: the one it names, else the browser
// surface of its workspace that the user most likely looks at.
std::optional<std::string> resolve_browser_surface(const tree::SessionState& st, const Params& p) {
  auto base = resolve_surface(st, p);
  if (s(p, "surface")) return base;
  if (base && is_browser(st.surface(*base))) return base;
  std::optional<std::string> w = base ? st.workspace_of_surface(*base) : std::nullopt;
  if (!w) w = resolve_workspace(st, p);
  const tarn_proto::Workspace* ws = w ? st.workspace(*w) : nullptr;
  if (ws == nullptr) return base;
  auto active_browser = [&](const tarn_proto::Pane& pane) -> std::optional<std::string> {
    if (pane.active_surface && is_browser(st.surface(*pane.active_surface))) return pane.active_surface;
    return std::nullopt;
  };
  if (ws->focused_pane)
    for (const auto& pane : ws->panes)
      if (pane.id == *ws->focused_pane)
        if (auto a = active_browser(pane)) return a;
  for (auto it = ws->panes.rbegin(); it != ws->panes.rend(); ++it)
    if (auto a = active_browser(*it)) return a;
  std::optional<std::string> newest;
  std::uint64_t newest_n = 0;
  for (const auto& pane : ws->panes)
    for (const auto& sf : pane.surfaces)
      if (is_browser(&sf) && (!newest || id_number(sf.id) >= newest_n)) {
        newest = sf.id;
        newest_n = id_number(sf.id);
      }
  return newest ? newest : base;
}

}  // namespace

async::Task<tarn_proto::RpcResponse> route_browser(InnerPtr inner, std::uint64_t id, std::string method,
                                                   nlohmann::json params) {
  bool in_app = false;
  {
    auto st = co_await inner->session.lock();
    if (auto target = resolve_browser_surface(*st, params)) {
      const tarn_proto::Surface* sf = st->surface(*target);
      in_app = is_browser(sf) && std::get<tarn_proto::surface_kind::Browser>(sf->kind).in_app;
    }
  }
  // Pages inside the desktop app are not served here.
  if (in_app || !inner->browser)
    co_return err(id, RpcErrorCode::Unsupported, "browser backend not available for " + method);
  std::optional<std::string> target;
  {
    auto st = co_await inner->session.lock();
    target = resolve_browser_surface(*st, params);
  }
  if (!target) co_return err(id, RpcErrorCode::NotFound, "surface not found");
  auto answer = co_await inner->browser->handle_rpc(*target, std::move(method), std::move(params));
  if (!answer) co_return err(id, answer.error().code, answer.error().message);
  co_return ok(id, std::move(*answer));
}

namespace detail {

bool can_make_browser(const daemon::Inner& inner) { return inner.browser || inner.config.app_browser; }
bool new_browser_in_app(const daemon::Inner& inner) { return !inner.browser && inner.config.app_browser; }

}  // namespace detail
}  // namespace tarn_core::rpc

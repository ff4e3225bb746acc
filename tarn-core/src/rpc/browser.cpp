// Browser surfaces as the tree and the engine see them, and the seam through
// which every "browser.*" request leaves the dispatcher.

#include "rpc/internal.hpp"
#include "tarn_core/app_browser/methods.hpp"
#include "tarn_core/app_browser/via_app.hpp"
#include "tarn_core/browser/address.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <variant>

namespace tarn_core::rpc {

using namespace detail;

async::Task<std::expected<std::optional<tarn_proto::RpcError>, std::string>> create_page(
    ServicesPtr svc, std::string surface, std::optional<std::string> url) {
  using Made = std::optional<tarn_proto::RpcError>;
  if (auto engine = svc->browser()) {
    auto r = co_await engine->open_surface(surface, url);
    if (r && *r) {
      // The surface exists and is on the error page: it is named, so the
      // caller can look at it, go elsewhere or close it.
      (*r)->message = surface + " opened, but " + (*r)->message;
      co_return std::move(*r);
    }
    if (r) co_return Made();
    // The engine may hold half a page (a target made, its set-up failed);
    // nothing would ever close it once the surface is gone.
    auto closed = co_await engine->close_surface(surface);
    if (!closed) spdlog::debug("closing a refused page: {}", closed.error().message());
    {
      auto st = co_await svc->session.lock();
      st->remove_surface(surface);
    }
    co_return std::unexpected("browser: " + r.error().message());
  }
  if (svc->config.app_browser) co_return Made();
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

async::Task<tarn_proto::RpcResponse> route_browser(ServicesPtr svc, std::uint64_t id, std::string method,
                                                   nlohmann::json params) {
  std::optional<std::string> in_app;
  {
    auto st = co_await svc->session.lock();
    if (auto target = resolve_browser_surface(*st, params)) {
      const tarn_proto::Surface* sf = st->surface(*target);
      if (is_browser(sf) && std::get<tarn_proto::surface_kind::Browser>(sf->kind).in_app) in_app = target;
    }
  }
  // A page shown by the desktop app is driven there, engine or not.
  if (in_app) {
    app_browser::ViaApp host(*svc);
    auto answer = co_await app_browser::handle_rpc(host, std::move(*in_app), std::move(method), std::move(params));
    if (!answer) co_return err(id, answer.error().code, answer.error().message);
    co_return ok(id, std::move(*answer));
  }
  auto starting = co_await engine_started(*svc);
  if (starting) co_return err(id, starting->code, std::move(starting->message));
  auto engine = svc->browser();
  if (!engine) {
    auto e = no_browser(*svc, method);
    co_return err(id, e.code, std::move(e.message));
  }
  // Resolved again: the tree may have changed while the lock was free.
  std::optional<std::string> target;
  bool terminal = false;
  {
    auto st = co_await svc->session.lock();
    target = resolve_browser_surface(*st, params);
    const tarn_proto::Surface* sf = target ? st->surface(*target) : nullptr;
    terminal = sf != nullptr && !is_browser(sf);
  }
  if (!target) co_return err(id, RpcErrorCode::NotFound, "surface not found");
  // Only a surface named outright can be one: no engine has a page for it.
  if (terminal) co_return err(id, RpcErrorCode::InvalidParams, *target + " is a terminal, not a browser surface");
  // A page the start-up is still making again is waited for.
  co_await svc->until_reopened(*target);
  auto answer = co_await engine->handle_rpc(*target, std::move(method), std::move(params));
  if (!answer) co_return err(id, answer.error().code, answer.error().message);
  co_return ok(id, std::move(*answer));
}

namespace detail {

RpcResponse page_made(const Call& c, std::optional<tarn_proto::RpcError> failed, Json result) {
  if (!failed) return c.done(std::move(result));
  // An import keeps the tab as the user had it: the page says what went
  // wrong, and the import names it.
  if (c.import) {
    result["not_loaded"] = std::move(failed->message);
    return c.done(std::move(result));
  }
  return c.fail(*failed);
}

namespace {

// "browser.open" on an empty tree: a workspace of its own.
async::Task<RpcResponse> browser_workspace(Call& c) {
  if (!can_make_browser(*c.svc)) co_return c.fail(no_browser(*c.svc));
  const bool in_app = new_browser_in_app(*c.svc);
  auto asked = new_page_url(c.params);
  if (!asked) co_return c.fail(std::move(asked.error()));
  auto url = std::move(*asked);
  std::string ws_id, pane_id, surface_id;
  {
    auto st = co_await c.svc->session.lock();
    ws_id = st->next_workspace();
    pane_id = st->next_pane();
    surface_id = st->next_surface();
    st->add_workspace(tree::one_pane_workspace({.id = ws_id,
                                                .title = "browser",
                                                .folder = std::nullopt,
                                                .cwd = default_cwd(c.params, *st, std::nullopt),
                                                .pane = pane_id,
                                                .surface = browser_surface(surface_id, url, in_app)}));
    if (!st->selected_workspace) st->selected_workspace = ws_id;
  }
  auto page = co_await create_page(c.svc, surface_id, url);
  if (!page) co_return c.fail(RpcErrorCode::Internal, page.error());
  c.changed();
  co_return page_made(c, std::move(*page), {{"pane", pane_id}, {"surface", surface_id}, {"workspace", ws_id}});
}

}  // namespace

async::Task<RpcResponse> browser_open(Call& c) {
  auto starting = co_await engine_started(*c.svc);
  if (starting) co_return c.fail(std::move(*starting));
  if (!can_make_browser(*c.svc)) co_return c.fail(no_browser(*c.svc, c.method));
  const tree::SplitSide side = parse_side(c.params);
  std::optional<std::string> pane, workspace;
  std::size_t workspaces = 0;
  {
    auto st = co_await c.svc->session.lock();
    pane = resolve_pane(*st, c.params);
    if (pane) workspace = workspace_of_pane(*st, *pane);
    if (!workspace) workspace = resolve_workspace(*st, c.params);
    workspaces = st->workspaces.size();
  }
  if (workspaces == 0 && !s(c.params, "workspace") && !s(c.params, "surface"))
    co_return co_await browser_workspace(c);
  if (!workspace) co_return c.fail(RpcErrorCode::NotFound, "workspace not found");
  if (!pane) co_return c.fail(RpcErrorCode::NotFound, "no target pane");
  co_return co_await split_impl(c, *workspace, *pane, side, "browser");
}

async::Task<RpcResponse> browser_report(Call& c) {
  auto surface = s(c.params, "surface");
  if (!surface) co_return c.fail(RpcErrorCode::InvalidParams, "surface required");
  {
    auto st = co_await c.svc->session.lock();
    tarn_proto::Surface* sf = st->surface_mut(*surface);
    if (sf == nullptr) co_return c.fail(RpcErrorCode::NotFound, "surface not found");
    auto* page = std::get_if<tarn_proto::surface_kind::Browser>(&sf->kind);
    if (page == nullptr) co_return c.fail(RpcErrorCode::InvalidParams, "not a browser surface");
    if (auto url = s(c.params, "url")) page->url = std::move(*url);
    if (auto v = b(c.params, "loading")) page->loading = *v;
    if (auto v = b(c.params, "can_go_back")) page->can_go_back = *v;
    if (auto v = b(c.params, "can_go_forward")) page->can_go_forward = *v;
    if (auto title = s(c.params, "title"); title && !tarn_proto::utf8::is_blank(*title)) sf->title = std::move(*title);
  }
  c.changed();
  co_return c.done({{"surface", *surface}});
}

async::Task<std::optional<tarn_proto::RpcError>> engine_started(Services& svc) {
  (void)co_await svc.browser_engine();
  // Looked at once, after the wait: an engine that settled since is taken
  // as settled, and a note is never a reason given after the settle.
  const auto note = svc.engine->start_note();
  std::optional<tarn_proto::RpcError> starting;
  if (note) starting = browser::still_starting(*note);
  co_return starting;
}

bool can_make_browser(const Services& svc) { return svc.browser() || svc.config.app_browser; }

tarn_proto::RpcError no_browser(const Services& svc, std::string_view method) {
  return browser::unsupported(method, svc.engine->why_unavailable());
}

std::expected<std::optional<std::string>, tarn_proto::RpcError> new_page_url(const Params& p) {
  auto url = s(p, "url");
  if (url)
    if (auto refused = browser::address_refusal(*url)) return std::unexpected(std::move(*refused));
  return url;
}
bool new_browser_in_app(const Services& svc) { return !svc.browser() && svc.config.app_browser; }

async::Task<void> close_page(Services& svc, const std::string& surface) {
  auto engine = co_await svc.browser_engine();
  if (engine && *engine) (void)co_await (*engine)->close_surface(surface);
}

}  // namespace detail
}  // namespace tarn_core::rpc

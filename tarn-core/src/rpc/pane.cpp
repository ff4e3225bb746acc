// pane.* methods and the split shared with browser.open.

#include <cmath>

#include "rpc/internal.hpp"

namespace tarn_core::rpc::detail {

using tarn_proto::Pane;
using tarn_proto::Surface;

// Changes and lists the panes of the session tree. A split first resolves its target to ids, then
// puts the new pane into the tree under the lock, and only after releasing it creates the page or
// starts the terminal. Between two holds of the lock just ids and plain values are carried over,
// and the later hold looks the ids up again, since another request may have closed the target. A
// new terminal takes its size from the first surface of the target pane, or 120 by 30 if that is
// no terminal.
std::pair<std::uint16_t, std::uint16_t> size_like(const Pane& pane) {
  if (!pane.surfaces.empty())
    if (const auto* t = std::get_if<tarn_proto::surface_kind::Terminal>(&pane.surfaces.front().kind))
      return {t->cols, t->rows};
  return {120, 30};
}

// tmux starts a window whose directory is missing in a directory of its
// own choosing and says nothing, so the shell would run somewhere else than
// asked; an empty or relative "cwd" would be read from the daemon's own
// directory, which is nobody's project. Refused before anything is made.
std::optional<RpcResponse> refuse_missing_cwd(const Call& c) {
  if (c.nested) return std::nullopt;
  auto cwd = s(c.params, "cwd");
  // Only a directory named in the request is checked; without one, split_impl takes what
  // default_cwd gives.
  if (!cwd) return std::nullopt;
  auto refused = cwd_refusal(*cwd);
  if (!refused) return std::nullopt;
  return c.fail(RpcErrorCode::InvalidParams, std::move(*refused));
}

Surface terminal_surface(std::string id, std::string title, std::uint16_t cols, std::uint16_t rows) {
  return Surface{std::move(id), std::move(title), tarn_proto::surface_kind::Terminal{std::nullopt, cols, rows}};
}

namespace {

// The result points into ws.panes, so it is good only under the lock and until that vector
// changes.
const Pane* find_pane(const tarn_proto::Workspace& ws, std::string_view id) {
  for (const auto& p : ws.panes)
    if (p.id == id) return &p;
  return nullptr;
}

// Adds the new pane holding `surface` beside `target` and focuses it. An
// error, with the tree unchanged, when the workspace or the target is gone
// (another request closed it meanwhile) or the layout is nested too deeply.
std::optional<tarn_proto::RpcError> insert_split(tree::SessionState& st, const std::string& workspace,
                                                 const std::string& target, tree::SplitSide side,
                                                 const std::string& pane_id, Surface surface) {
  auto* ws = st.workspace_mut(workspace);
  if (!ws || !find_pane(*ws, target)) return tarn_proto::RpcError{RpcErrorCode::NotFound, "no target pane"};
  // Workspace and target are known to exist here, so a refusal is reported as too deep. It comes
  // before the push below, which keeps the pane list untouched on an error.
  if (!st.split_pane(workspace, target, side, pane_id)) return move_err(tree::MoveError::TooDeep);
  ws = st.workspace_mut(workspace);
  // The id is needed twice, inside the surface and as the pane's active surface, so it is copied
  // before the surface is moved.
  std::string sid = surface.id;
  ws->panes.push_back(Pane{pane_id, {std::move(surface)}, sid});
  ws->focused_pane = pane_id;
  return std::nullopt;
}

}  // namespace

// Whatever can be refused early (the directory, the browser engine, the page address) is refused
// before insert_split, while there is no new pane in the tree. The lock is taken in short blocks
// and is not held across the awaits that create the page or the terminal.
async::Task<RpcResponse> split_impl(Call& c, std::string workspace, std::string pane, tree::SplitSide side,
                                    std::string kind) {
  const bool browser = kind == "browser";
  if (!browser)
    if (auto refused = refuse_missing_cwd(c)) co_return std::move(*refused);
  // Stays in force when the target has gone by now; insert_split then answers NotFound.
  std::pair<std::uint16_t, std::uint16_t> size{120, 30};
  std::string cwd;
  {
    auto st = co_await c.svc->session.lock();
    if (const auto* ws = st->workspace(workspace))
      if (const auto* p = find_pane(*ws, pane)) size = size_like(*p);
    cwd = default_cwd(c.params, *st, workspace);
  }
  if (browser) {
    auto starting = co_await engine_started(*c.svc);
    if (starting) co_return c.fail(std::move(*starting));
    if (!can_make_browser(*c.svc)) co_return c.fail(no_browser(*c.svc));
  }

  if (browser) {
    auto asked = new_page_url(c.params);
    if (!asked) co_return c.fail(std::move(asked.error()));
    auto url = std::move(*asked);
    std::string sid, pid;
    {
      auto st = co_await c.svc->session.lock();
      sid = st->next_surface();
      pid = st->next_pane();
      if (auto e = insert_split(*st, workspace, pane, side, pid, browser_surface(sid, url, new_browser_in_app(*c.svc))))
        co_return c.fail(*e);
      // Recorded under the same hold that put the surface into the tree, so no other request sees
      // one without the other.
      if (auto* imp = c.import_of(*st)) imp->made.insert(sid);
    }
    auto page = co_await create_page(c.svc, sid, url);
    if (!page) co_return c.fail(RpcErrorCode::Internal, page.error());
    c.changed();
    co_return page_made(c, std::move(*page), {{"pane", pid}, {"surface", sid}, {"workspace", workspace}});
  }

  TerminalSpec spec;
  std::string pid;
  {
    auto st = co_await c.svc->session.lock();
    std::string sid = st->next_surface();
    pid = st->next_pane();
    std::string title = s(c.params, "name").value_or("shell");
    if (auto e = insert_split(*st, workspace, pane, side, pid, terminal_surface(sid, title, size.first, size.second)))
      co_return c.fail(*e);
    if (auto* imp = c.import_of(*st)) imp->made.insert(sid);
    // Filled under the lock and used after it. The size is the target's own: splitting a 200 by 50
    // terminal asks for another of 200 by 50.
    spec = TerminalSpec{workspace, sid, title, cwd, {}, s(c.params, "command"), size.first, size.second};
  }
  // A value here is the finished failure reply, so changed() and the success reply are reached
  // only without one.
  if (auto failed = co_await spawn_or_withdraw(c, spec)) co_return std::move(*failed);
  c.changed();
  co_return c.done({{"pane", pid}, {"surface", spec.surface}});
}

async::Task<RpcResponse> pane_split(Call& c) {
  tree::SplitSide side = parse_side(c.params);
  // split_impl compares this with "browser" only; any other word makes a terminal.
  std::string kind = s(c.params, "type").value_or("terminal");
  std::optional<std::string> pane, workspace;
  {
    auto st = co_await c.svc->session.lock();
    pane = resolve_pane(*st, c.params);
    if (pane) workspace = workspace_of_pane(*st, *pane);
  }
  if (!pane || !workspace) co_return c.fail(RpcErrorCode::NotFound, "no target pane");
  co_return co_await split_impl(c, *workspace, *pane, side, kind);
}

async::Task<RpcResponse> pane_list(Call& c) {
  // Held until the reply is built, because ws points into the tree.
  auto st = co_await c.svc->session.lock();
  auto w = resolve_workspace(*st, c.params);
  const auto* ws = w ? st->workspace(*w) : nullptr;
  // An unresolved workspace gives an empty list and no error; that reply carries neither
  // "workspace" nor "focused_pane".
  if (!ws) co_return c.done({{"panes", Json::array()}});
  co_return c.done({{"workspace", ws->id},
                    {"focused_pane", tarn_proto::to_value(ws->focused_pane)},
                    {"panes", tarn_proto::to_value(ws->panes)}});
}

async::Task<RpcResponse> pane_swap(Call& c) {
  auto pane = s(c.params, "pane");
  auto other = s(c.params, "other");
  if (!pane || !other) co_return c.fail(RpcErrorCode::InvalidParams, "pane and other required");
  std::optional<std::string> ws;
  {
    auto st = co_await c.svc->session.lock();
    auto a = workspace_of_pane(*st, *pane);
    auto b = workspace_of_pane(*st, *other);
    // The test of a matters: two unknown panes both give none, which compare equal, and would
    // otherwise pass as sharing a workspace.
    if (a && a == b) ws = a;
  }
  if (!ws) co_return c.fail(RpcErrorCode::NotFound, "panes not found in one workspace");
  bool swapped;
  {
    auto st = co_await c.svc->session.lock();
    // The lock was free since the check above, so a pane may have closed or moved; the result
    // decides, not the earlier lookup.
    swapped = st->swap_panes(*ws, *pane, *other);
  }
  if (!swapped) co_return c.fail(RpcErrorCode::NotFound, "panes not found in one workspace");
  c.changed();
  co_return c.done({{"workspace", *ws}, {"pane", *pane}, {"other", *other}});
}

async::Task<RpcResponse> pane_focus(Call& c) {
  auto pane = s(c.params, "pane");
  if (!pane) co_return c.fail(RpcErrorCode::InvalidParams, "pane required");
  std::string ws_id;
  {
    auto st = co_await c.svc->session.lock();
    auto loc = st->locate_pane(*pane);
    if (!loc) co_return c.fail(RpcErrorCode::NotFound, "pane not found");
    // loc holds positions in the vectors, which mean something only under the hold that found
    // them. The workspace id is copied out for the reply.
    auto& ws = st->workspaces[loc->workspace];
    auto& p = ws.panes[loc->pane];
    // A pane with surfaces but no active one gets its first, so that the focus lands on a surface.
    // A pane without surfaces stays as it is.
    if (!p.active_surface && !p.surfaces.empty()) p.active_surface = p.surfaces.front().id;
    ws.focused_pane = p.id;
    ws_id = ws.id;
  }
  c.svc->tree_changed();
  co_return c.done({{"workspace", ws_id}, {"pane", *pane}});
}

async::Task<RpcResponse> pane_resize(Call& c) {
  // A missing or non-numeric ratio means an even split. A finite one goes to resize_pane as sent,
  // while 1e300 reads as infinity and is stored as 0.95, and -1e300 as 0.05.
  float ratio = f(c.params, "ratio").value_or(0.5f);
  // A number beyond single precision still means "as far as it goes".
  float stored = std::isinf(ratio) ? (ratio > 0 ? 0.95f : 0.05f) : ratio;
  std::optional<std::string> pane, ws;
  bool resized = false;
  {
    auto st = co_await c.svc->session.lock();
    pane = resolve_pane(*st, c.params);
    if (pane) ws = workspace_of_pane(*st, *pane);
    // Stays false both for an unknown pane and when resize_pane refuses, so one error below
    // answers both.
    if (ws) resized = st->resize_pane(*ws, *pane, stored);
  }
  if (!resized) co_return c.fail(RpcErrorCode::NotFound, "pane not found in a split");
  c.svc->tree_changed();
  co_return c.done({{"workspace", *ws}, {"pane", *pane}, {"ratio", static_cast<double>(ratio)}});
}

async::Task<RpcResponse> pane_surfaces(Call& c) {
  // One hold covers the lookup and the whole reply, since loc, ws and p all refer to the tree as
  // it is now.
  auto st = co_await c.svc->session.lock();
  auto pane = resolve_pane(*st, c.params);
  auto loc = pane ? st->locate_pane(*pane) : std::nullopt;
  if (!loc) co_return c.fail(RpcErrorCode::NotFound, "pane not found");
  const auto& ws = st->workspaces[loc->workspace];
  const auto& p = ws.panes[loc->pane];
  Json list = Json::array();
  for (const auto& sf : p.surfaces) {
    // "selected" is false for all surfaces of a pane that has no active one.
    Json item = {{"id", sf.id},
                 {"title", tarn_proto::to_value(sf.title)},
                 {"selected", p.active_surface == sf.id}};
    if (const auto* br = std::get_if<tarn_proto::surface_kind::Browser>(&sf.kind)) {
      item["type"] = "browser";
      item["url"] = tarn_proto::to_value(br->url);
    } else {
      item["type"] = "terminal";
    }
    list.push_back(std::move(item));
  }
  co_return c.done({{"workspace", ws.id}, {"pane", p.id}, {"surfaces", std::move(list)}});
}

}  // namespace tarn_core::rpc::detail

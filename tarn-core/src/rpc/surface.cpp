// surface.* methods and the closing of one surface.

#include <algorithm>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "rpc/internal.hpp"

namespace tarn_core::rpc {

using namespace detail;
using tarn_proto::RpcError;

namespace {

// Puts the new surface right after the "after" surface of its pane, if that
// pane holds one by that id.
void place_after(tree::SessionState& st, const std::string& surface, const std::string& pane, const Params& p) {
  auto after = s(p, "after");
  if (!after) return;
  auto loc = st.locate_pane(pane);
  if (!loc) return;
  const auto& surfaces = st.workspaces[loc->workspace].panes[loc->pane].surfaces;
  // Counted without the new surface itself, so the result is a position in the list as it stands
  // once that surface is taken out. With a, b, c, new and "after" a, the count is 1 when a is met,
  // and the order becomes a, new, b, c.
  std::size_t count = 0;
  for (const auto& sf : surfaces) {
    if (sf.id == surface) continue;
    ++count;
    if (sf.id == *after) {
      (void)st.move_surface(surface, pane, count);
      // Leaves at once: the loop walks the pane's own list by reference, and the move may have
      // reordered it.
      return;
    }
  }
}

// Any kind other than "browser" makes a terminal. On both paths the surface enters the tree under
// the lock first, and the lock is let go before the slow part, the page or the tmux window, is
// awaited. The change is announced only once that part has succeeded.
async::Task<RpcResponse> add_surface_impl(Call& c, std::string pane, std::string kind) {
  if (kind == "browser") {
    auto starting = co_await engine_started(*c.svc);
    if (starting) co_return c.fail(std::move(*starting));
    if (!can_make_browser(*c.svc)) co_return c.fail(no_browser(*c.svc));
    auto asked = new_page_url(c.params);
    // The address is checked before the tree is touched, so a bad one leaves no surface behind.
    if (!asked) co_return c.fail(std::move(asked.error()));
    auto url = std::move(*asked);
    std::string sid;
    {
      auto st = co_await c.svc->session.lock();
      // Unlike the engine, the tree cannot hold a surface without a pane.
      if (!st->locate_pane(pane)) co_return c.fail(RpcErrorCode::NotFound, "pane not found");
      sid = st->next_surface();
      st->add_surface(pane, browser_surface(sid, url, new_browser_in_app(*c.svc)));
      place_after(*st, sid, pane, c.params);
      // Marks the surface as the import's own. surface_move reads this set, so as not to record
      // such a surface as one that arrived from elsewhere.
      if (auto* imp = c.import_of(*st)) imp->made.insert(sid);
    }
    auto page = co_await create_page(c.svc, sid, url);
    if (!page) co_return c.fail(RpcErrorCode::Internal, page.error());
    c.changed();
    co_return page_made(c, std::move(*page), {{"surface", sid}});
  }

  if (auto refused = refuse_missing_cwd(c)) co_return std::move(*refused);
  TerminalSpec spec;
  {
    auto st = co_await c.svc->session.lock();
    auto loc = st->locate_pane(pane);
    if (!loc) co_return c.fail(RpcErrorCode::NotFound, "pane not found");
    std::string ws = st->workspaces[loc->workspace].id;
    // One size serves both the surface in the tree and the tmux window, so the two start out
    // alike.
    auto [cols, rows] = size_like(st->workspaces[loc->workspace].panes[loc->pane]);
    std::string sid = st->next_surface();
    std::string title = s(c.params, "name").value_or("shell");
    if (!st->add_surface(pane, terminal_surface(sid, title, cols, rows)))
      co_return c.fail(RpcErrorCode::NotFound, "pane not found");
    place_after(*st, sid, pane, c.params);
    if (auto* imp = c.import_of(*st)) imp->made.insert(sid);
    // Filled while the lock is held, because default_cwd may read the workspace's directory from
    // the tree. The empty braces are the extra environment.
    spec = TerminalSpec{ws, sid, title, default_cwd(c.params, *st, ws), {}, s(c.params, "command"), cols, rows};
  }
  // Yields a response only on failure, and has by then taken the surface out of the tree again. It
  // gets a copy of the spec, so the id is still there for the reply below.
  if (auto failed = co_await spawn_or_withdraw(c, spec)) co_return std::move(*failed);
  c.changed();
  co_return c.done({{"surface", spec.surface}});
}

// Where surface.move puts the surface: a pane and a position in it.
struct MoveTarget {
  std::string pane;
  // Empty when the caller gave no position. Next to a "before" or "after" surface it is counted as
  // if the moved surface had already left the list.
  std::optional<std::size_t> index;
};

// The first of these that is given decides: "before", "after", "pane", "workspace", and last the
// surface's own pane. "index" counts only for the last three, since an anchor fixes the position
// by itself. Call it under the same lock as the move, or the position may be out of date.
std::expected<MoveTarget, RpcError> move_target(const tree::SessionState& st, const std::string& surface,
                                                const Params& p) {
  std::optional<std::string> anchor = s(p, "before");
  std::size_t offset = 0;
  if (!anchor) {
    anchor = s(p, "after");
    offset = 1;
  }
  if (anchor) {
    auto pane = st.pane_of_surface(*anchor);
    if (!pane) return std::unexpected(RpcError{RpcErrorCode::NotFound, "surface " + *anchor + " not found"});
    auto loc = st.locate_pane(*pane);
    if (!loc) return std::unexpected(RpcError{RpcErrorCode::NotFound, "pane not found"});
    std::size_t count = 0;
    for (const auto& sf : st.workspaces[loc->workspace].panes[loc->pane].surfaces) {
      // Moving a after c in a, b, c: a is skipped, b raises the count to 1, c matches, and the
      // offset makes it 2, which gives b, c, a. Counting a as well would give 3, one past the end.
      if (sf.id == surface) continue;
      if (sf.id == *anchor) return MoveTarget{*pane, count + offset};
      ++count;
    }
    return std::unexpected(RpcError{RpcErrorCode::NotFound, "surface " + *anchor + " not found"});
  }
  std::optional<std::size_t> index;
  // Clamped before the cast, so that where size_t is narrower than 64 bits a huge index stays huge
  // and does not wrap to a small one.
  if (auto i = u(p, "index")) index = static_cast<std::size_t>(std::min<std::uint64_t>(*i, SIZE_MAX));
  if (auto pane = s(p, "pane")) return MoveTarget{*pane, index};
  if (auto w = s(p, "workspace")) {
    const auto* ws = st.workspace(*w);
    if (!ws) return std::unexpected(RpcError{RpcErrorCode::NotFound, "workspace " + *w + " not found"});
    if (ws->focused_pane) return MoveTarget{*ws->focused_pane, index};
    if (ws->panes.empty()) return std::unexpected(RpcError{RpcErrorCode::NotFound, "workspace has no pane"});
    return MoveTarget{ws->panes.front().id, index};
  }
  // With no destination named, the surface stays in its pane and "index" alone reorders it.
  auto pane = st.pane_of_surface(surface);
  if (!pane) return std::unexpected(RpcError{RpcErrorCode::NotFound, "surface not found"});
  return MoveTarget{*pane, index};
}

}  // namespace

namespace detail {

// A window gets its @tarn_workspace tag when it is made, so a surface that changes workspace needs
// the tag written again. What is needed is copied under the lock, and tmux is asked after it is
// released.
async::Task<void> retag_workspace(ServicesPtr svc, std::string surface) {
  std::optional<tree::TermMeta> term;
  std::optional<std::string> ws;
  {
    auto st = co_await svc->session.lock();
    term = st->term_cloned(surface);
    ws = st->workspace_of_surface(surface);
  }
  // Without a known window there is nothing to tag.
  if (!term || !ws) co_return;
  // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
  tmux::Meant window{term->window, surface};
  (void)co_await svc->tmux.set_window_option(std::move(window), "@tarn_workspace", *ws);
}

async::Task<RpcResponse> surface_new(Call& c) {
  std::string kind = s(c.params, "type").value_or("terminal");
  auto pane = co_await c.resolve(resolve_pane);
  if (!pane) co_return c.fail(RpcErrorCode::NotFound, "pane not found");
  co_return co_await add_surface_impl(c, *pane, kind);
}

async::Task<RpcResponse> surface_close(Call& c) {
  auto surface = co_await c.resolve(resolve_surface);
  if (!surface) co_return c.fail(RpcErrorCode::NotFound, "surface not found");
  // busy_program gives the name of the running program, which becomes the error text: a pane
  // running vim is refused with "vim", while a bash with nothing in its foreground is closed. A
  // pane tmux cannot answer for counts as idle.
  if (is_true(c.params, "if_idle")) {
    std::vector<std::string> one{*surface};
    if (auto busy = co_await busy_program(c.svc, std::move(one))) co_return c.fail(RpcErrorCode::Busy, *busy);
  }
  co_await close_surface(c.svc, *surface);
  co_return c.done({{"surface", *surface}});
}

async::Task<RpcResponse> surface_split(Call& c) {
  auto surface = co_await c.resolve(resolve_surface);
  if (!surface) co_return c.fail(RpcErrorCode::NotFound, "surface not found");
  tree::SplitSide side = parse_side(c.params);
  auto pane = s(c.params, "pane");
  std::expected<std::string, tree::MoveError> r;
  {
    auto st = co_await c.svc->session.lock();
    r = pane ? st->split_surface_into(*surface, *pane, side) : st->split_surface(*surface, side);
  }
  if (!r) co_return c.fail(move_err(r.error()));
  c.changed();
  co_return c.done({{"pane", *r}, {"surface", *surface}});
}

async::Task<RpcResponse> surface_move(Call& c) {
  // A copy, because move_target still needs "workspace" from the original parameters.
  Params lookup = c.params;
  if (lookup.is_object()) lookup.erase("workspace");  // here it names the destination
  std::optional<std::string> surface;
  {
    auto st = co_await c.svc->session.lock();
    surface = resolve_surface(*st, lookup);
  }
  if (!surface) co_return c.fail(RpcErrorCode::NotFound, "surface not found");
  std::optional<std::string> from, to;
  std::string pane;
  {
    // The target is worked out and used under one lock, so no other request can shift the
    // positions in between.
    auto st = co_await c.svc->session.lock();
    auto target = move_target(*st, *surface, c.params);
    if (!target) co_return c.fail(target.error());
    // Has to be read before the transfer, after which the tree knows only the new place.
    from = st->workspace_of_surface(*surface);
    auto moved = st->transfer_surface(*surface, target->pane, target->index);
    if (!moved) co_return c.fail(move_err(moved.error()));
    pane = moved->pane;
    // Differs from the earlier value only when the surface crossed workspaces. The origin is then
    // stored with try_emplace, so a surface that arrives twice keeps its first one.
    to = st->workspace_of_surface(*surface);
    // Into a workspace an import is still building: should the import be
    // taken back, the surface goes back where it came from.
    if (from && to && from != to)
      if (auto* imp = st->import_building_mut(*to); imp && !imp->made.contains(*surface))
        imp->arrived.try_emplace(*surface, *from);
  }
  if (from != to) co_await retag_workspace(c.svc, *surface);
  c.changed();
  co_return c.done({{"pane", pane}, {"surface", *surface}, {"workspace", to ? Json(*to) : Json(nullptr)}});
}

async::Task<RpcResponse> surface_rename(Call& c) {
  auto title = s(c.params, "title");
  if (!title) co_return c.fail(RpcErrorCode::InvalidParams, "title required");
  auto surface = co_await c.resolve(resolve_surface);
  if (!surface) co_return c.fail(RpcErrorCode::NotFound, "surface not found");
  {
    auto st = co_await c.svc->session.lock();
    // Looked up afresh, as the surface may have gone between the resolve and this lock.
    if (auto* sf = st->surface_mut(*surface)) sf->title = *title;
  }
  c.changed();
  co_return c.done({{"surface", *surface}});
}

async::Task<RpcResponse> surface_move_to_new_workspace(Call& c) {
  std::optional<std::string> surface;
  // Starts as an error because a default-constructed expected would count as success.
  std::expected<tree::NewWorkspace, tree::MoveError> made = std::unexpected(tree::MoveError::SurfaceNotFound);
  {
    auto st = co_await c.svc->session.lock();
    surface = resolve_surface(*st, c.params);
    if (!surface) co_return c.fail(RpcErrorCode::NotFound, "surface not found");
    made = st->surface_to_new_workspace(*surface, s(c.params, "title"));
    // Selected under the same lock that made the workspace, and only when the move succeeded.
    if (made && is_true(c.params, "focus")) st->selected_workspace = made->workspace;
  }
  if (!made) co_return c.fail(move_err(made.error()));
  co_await retag_workspace(c.svc, *surface);
  co_await c.svc->refresh_branch_of(made->workspace);
  c.changed();
  co_return c.done({{"workspace", made->workspace}, {"pane", made->pane}, {"surface", *surface}});
}

}  // namespace detail

// The kind is read first, while the tree still holds the surface. Then the window or page goes,
// then the tree entry, and last the scrollback, the exit notice and the change marks. The lock is
// taken anew for each tree step and not held while tmux or the page is awaited.
async::Task<void> close_surface(ServicesPtr svc, std::string surface) {
  spdlog::info("closing surface (rpc) surface={}", surface);
  std::optional<tree::TermMeta> term;
  bool is_browser = false;
  bool is_terminal = false;
  {
    auto st = co_await svc->session.lock();
    term = st->term_cloned(surface);
    is_browser = surface_is_browser(*st, surface);
    // An id the tree does not know, with no window bound, is neither terminal nor browser: the
    // window and page steps are skipped and the remaining clean-up still runs.
    is_terminal = term || (st->surface(surface) && !is_browser);
  }
  // Also one without a window known: tmux may be making it again.
  if (is_terminal) {
    std::string window;
    // Stays empty when no window is bound, and the kill then has only the surface id to go by.
    if (term) window = term->window;
    co_await svc->kill_closed_terminal(surface, std::move(window));
    auto st = co_await svc->session.lock();
    st->remove_term(surface);
  }
  if (is_browser) co_await close_page(*svc, surface);
  {
    auto st = co_await svc->session.lock();
    st->remove_surface(surface);
  }
  co_await svc->forget_scrollback(surface);
  co_await send_term_exited(svc, surface);
  svc->tree_changed();
  svc->mark_dirty();
}

}  // namespace tarn_core::rpc

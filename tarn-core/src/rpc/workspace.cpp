// workspace.* methods and the teardown of a whole workspace.

#include <algorithm>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "rpc/internal.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/utf8.hpp"

namespace tarn_core::rpc {

using namespace detail;

namespace detail {

// The checks and the tree change share one hold of the session lock; the terminal is started after
// it, from the values copied into spec. If the start fails, the response of spawn_or_withdraw is
// returned and neither the branch refresh nor the change notice runs.
async::Task<RpcResponse> workspace_new(Call& c) {
  auto command = s(c.params, "command");
  auto folder = s(c.params, "folder");
  std::uint16_t cols = u16_saturated(c.params, "cols").value_or(120);
  std::uint16_t rows = u16_saturated(c.params, "rows").value_or(30);
  if (auto refused = refuse_missing_cwd(c)) co_return std::move(*refused);

  TerminalSpec spec;
  std::string pane_id;
  {
    auto st = co_await c.svc->session.lock();
    // Refused before an id is drawn or the tree is touched.
    if (folder && !st->folder(*folder)) co_return c.fail(RpcErrorCode::NotFound, "folder " + *folder + " not found");
    std::string title;
    // The title is the given name, else the first field of the command, else a numbered one:
    // command "htop -d 5" gives "htop", and a command without fields falls through to the number.
    if (auto name = s(c.params, "name")) {
      title = *name;
    } else if (auto w = command ? tarn_proto::utf8::split_fields(*command) : std::vector<std::string_view>{}; !w.empty()) {
      title = std::string(w.front());
    } else {
      // Read before next_workspace is called, hence the + 1: a counter at 3 gives "workspace 4".
      title = "workspace " + std::to_string(st->counters.workspace + 1);
    }
    std::string cwd = default_cwd(c.params, *st, std::nullopt);
    std::string ws_id = st->next_workspace();
    pane_id = st->next_pane();
    std::string surface_id = st->next_surface();

    st->add_workspace(tree::one_pane_workspace({.id = ws_id,
                                                .title = title,
                                                .folder = folder,
                                                .cwd = cwd,
                                                .pane = pane_id,
                                                .surface = terminal_surface(surface_id, title, cols, rows)}));
    // A new workspace takes the selection only when there is none; an existing selection is left
    // alone.
    if (!st->selected_workspace) st->selected_workspace = ws_id;
    // In the same hold of the lock as the workspace is made: no save ever
    // holds an import's workspace before it is known as one.
    if (auto* imp = c.import_of(*st)) {
      imp->workspace = ws_id;
      imp->made.insert(surface_id);
    }

    spec = TerminalSpec{ws_id, surface_id, title, cwd, {}, command, cols, rows};
  }
  if (auto failed = co_await spawn_or_withdraw(c, spec)) co_return std::move(*failed);
  co_await c.svc->refresh_branch_of(spec.workspace);
  c.changed();
  co_return c.done({{"pane", pane_id}, {"surface", spec.surface}, {"workspace", spec.workspace}});
}

async::Task<RpcResponse> workspace_list(Call& c) {
  auto st = co_await c.svc->session.lock();
  co_return c.done({{"workspaces", tarn_proto::to_value(st->workspaces)}});
}

async::Task<RpcResponse> workspace_current(Call& c) {
  auto ws = co_await c.resolve(resolve_workspace);
  if (!ws) co_return c.fail(RpcErrorCode::NotFound, "no workspace");
  co_return c.done({{"workspace", *ws}});
}

async::Task<RpcResponse> workspace_select(Call& c) {
  auto ws = co_await c.resolve(resolve_workspace);
  if (!ws) co_return c.fail(RpcErrorCode::NotFound, "workspace not found");
  {
    auto st = co_await c.svc->session.lock();
    st->selected_workspace = *ws;
    // The read marks and the unread counter change in one hold of the lock, so the next reader
    // finds them in agreement.
    for (auto& n : st->notifications)
      if (n.workspace == *ws) n.read = true;
    if (auto* w = st->workspace_mut(*ws)) w->unread_notifications = 0;
  }
  c.changed();
  co_return c.done({{"workspace", *ws}});
}

async::Task<RpcResponse> workspace_rename(Call& c) {
  auto title = s(c.params, "title");
  if (!title) co_return c.fail(RpcErrorCode::InvalidParams, "title required");
  auto ws = co_await c.resolve(resolve_workspace);
  if (!ws) co_return c.fail(RpcErrorCode::NotFound, "workspace not found");
  {
    auto st = co_await c.svc->session.lock();
    auto* w = st->workspace_mut(*ws);
    // Looked up again because the lock was not held since resolve; the workspace may have been
    // closed meanwhile.
    if (!w) co_return c.fail(RpcErrorCode::NotFound, "workspace not found");
    w->title = *title;
  }
  c.changed();
  co_return c.done({{"workspace", *ws}});
}

// Works in two ways. Without an anchor the workspace goes to the given folder and index. With one
// it goes next to the anchor and into the anchor's folder, and the folder and index of the request
// are ignored.
async::Task<RpcResponse> workspace_move(Call& c) {
  auto ws = co_await c.resolve(resolve_workspace);
  if (!ws) co_return c.fail(RpcErrorCode::NotFound, "workspace not found");
  auto folder = s(c.params, "folder");
  auto index = u(c.params, "index");
  std::optional<std::string> anchor;
  bool after = false;
  // When both are given, before wins.
  if (auto before = s(c.params, "before")) {
    anchor = before;
  } else if (auto a = s(c.params, "after")) {
    anchor = a;
    after = true;
  }
  {
    auto st = co_await c.svc->session.lock();
    if (!anchor) {
      // A dangling folder reference would hide the workspace from every
      // folder view; refuse it as workspace.new does.
      if (folder && !st->folder(*folder))
        co_return c.fail(RpcErrorCode::NotFound, "folder " + *folder + " not found");
      std::optional<std::size_t> at;
      // Clamped so that a 64-bit index does not wrap where size_t is narrower.
      if (index) at = static_cast<std::size_t>(std::min<std::uint64_t>(*index, SIZE_MAX));
      st->move_workspace(*ws, folder, at);
    } else {
      auto iw = st->workspace_index(*ws);
      auto ia = st->workspace_index(*anchor);
      if (!iw || !ia) co_return c.fail(RpcErrorCode::NotFound, "workspace " + *anchor + " not found");
      // A workspace anchored to itself stays where it is, and the call still succeeds.
      if (*iw != *ia) {
        // A copy, since move_workspace rearranges the list that holds the original.
        std::optional<std::string> anchor_folder = st->workspaces[*ia].folder;
        // The position is counted with the moved workspace already taken out, so an anchor behind
        // it slides down by one. In A B C D, A after C gives 2 + 1 - 1 = 2, thus B C A D; D before
        // B gives 1 + 0 - 0 = 1, thus A D B C.
        std::size_t to = *ia + (after ? 1 : 0) - (*iw < *ia ? 1 : 0);
        st->move_workspace(*ws, anchor_folder, to);
      }
    }
  }
  c.changed();
  co_return c.done({{"workspace", *ws}});
}

async::Task<RpcResponse> workspace_close(Call& c) {
  auto ws = co_await c.resolve(resolve_workspace);
  if (!ws) co_return c.fail(RpcErrorCode::NotFound, "workspace not found");
  // The ids are copied under the lock, which is released before busy_program is awaited. A busy
  // program refuses the close before anything is torn down.
  if (is_true(c.params, "if_idle")) {
    std::vector<std::string> surfaces;
    {
      auto st = co_await c.svc->session.lock();
      if (const auto* w = st->workspace(*ws))
        for (const auto& pane : w->panes)
          for (const auto& sf : pane.surfaces) surfaces.push_back(sf.id);
    }
    if (auto busy = co_await busy_program(c.svc, std::move(surfaces)))
      co_return c.fail(RpcErrorCode::Busy, *busy);
  }
  co_await close_workspace(c.svc, *ws);
  co_return c.done({{"workspace", *ws}});
}

}  // namespace detail

// The lock is taken in short holds rather than one long one, because tear_down locks the session
// itself for each terminal. The workspace stays in the tree until its surfaces have been torn
// down.
async::Task<void> close_workspace(ServicesPtr svc, std::string workspace) {
  std::string title;
  {
    auto st = co_await svc->session.lock();
    if (const auto* w = st->workspace(workspace)) title = w->title;
  }
  spdlog::info("closing workspace (rpc) workspace={} title={}", workspace, text::debug_quote(title));
  std::vector<Teardown> teardown;
  {
    auto st = co_await svc->session.lock();
    const auto* w = st->workspace(workspace);
    // Gone already: no teardown and no change notice.
    if (!w) co_return;
    teardown = surfaces_of(*w);
  }
  co_await tear_down(svc, std::move(teardown));
  {
    auto st = co_await svc->session.lock();
    st->remove_workspace(workspace);
  }
  svc->tree_changed();
  svc->mark_dirty();
}

namespace detail {

// Ids and kinds are copied out, so the list stays valid once the lock is released and the
// workspace changes.
std::vector<Teardown> surfaces_of(const tarn_proto::Workspace& w) {
  std::vector<Teardown> out;
  for (const auto& pane : w.panes)
    for (const auto& sf : pane.surfaces)
      out.push_back({sf.id, std::holds_alternative<tarn_proto::surface_kind::Browser>(sf.kind)});
  return out;
}

// Surfaces are ended one after another. A terminal's window goes before its record and its
// scrollback, and the exit message comes last, for browser surfaces too.
async::Task<void> tear_down(ServicesPtr svc, std::vector<Teardown> surfaces) {
  for (auto& [surface, is_browser] : surfaces) {
    // A terminal without a window known may be having one made again (tmux
    // started again): it is closed all the same, and whatever window
    // carries its tag goes.
    if (!is_browser) {
      auto term = co_await svc->surface_term(surface);
      std::string window;
      if (term) window = term->window;
      co_await svc->kill_closed_terminal(surface, std::move(window));
      auto st = co_await svc->session.lock();
      st->remove_term(surface);
    }
    co_await svc->forget_scrollback(surface);
    if (is_browser) co_await close_page(*svc, surface);
    co_await send_term_exited(svc, surface);
  }
}

}  // namespace detail

}  // namespace tarn_core::rpc

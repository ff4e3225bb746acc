// Reconciliation of the tree with tmux's windows: live terminals are bound
// to the window carrying their tag (a further one becomes a terminal of its
// own), tagged windows the tree does not know are adopted (or killed when
// their surface was closed), and terminals whose window is gone are queued
// for re-creation; plan_reconcile decides which. Also the two helpers the
// close paths share.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/scrollback/scrollback.hpp"
#include "tarn_core/text/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tarn_core::daemon {

using namespace std::chrono_literals;

namespace {

using tarn_proto::surface_kind::Terminal;
using Set = std::unordered_set<std::string>;

// A window tagged with a surface the tree does not hold becomes a pane of
// the workspace its tag names (created when missing, in `home`).
void adopt(tree::SessionState& st, const tmux::WinInfo& row, const std::string& home) {
  std::string ws_id = row.workspace ? *row.workspace : st.next_workspace();
  if (!st.workspace(ws_id)) {
    st.observe_ref(ws_id);
    tarn_proto::Workspace ws;
    ws.id = ws_id;
    ws.title = row.title.value_or("adopted");
    ws.cwd = home;
    ws.layout = tarn_proto::layout::Pane{""};
    st.add_workspace(std::move(ws));
  }
  const std::string& surface = *row.surface;
  st.observe_ref(surface);
  std::string pane = st.next_pane();
  tarn_proto::Surface sf{surface, row.title.value_or("term"), Terminal{row.pane_id, row.width, row.height}};
  tarn_proto::Pane p{pane, {std::move(sf)}, surface};
  auto* ws = st.workspace_mut(ws_id);
  std::optional<std::string> first;
  if (ws->panes.empty())
    ws->layout = tarn_proto::layout::Pane{pane};
  else
    first = ws->panes.front().id;
  ws->panes.push_back(std::move(p));
  if (first) (void)st.split_pane(ws_id, *first, tree::SplitSide::Right, pane);
  st.workspace_mut(ws_id)->focused_pane = pane;
  st.set_term(surface, row.window_id, row.pane_id);
}

// Kills a leftover window, only while it still carries the tag it was
// listed with; the next reconciliation tries again on failure.
async::Task<void> kill_leftover(tmux::Tmux tmux, tmux::WinInfo row) {
  // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
  tmux::Meant meant{std::move(row.window_id), std::move(*row.surface)};
  (void)co_await tmux.kill_window(std::move(meant));
}

// Takes the mark of an import still building off a window whose terminal
// the tree holds; the next reconciliation tries again on failure.
async::Task<void> unmark_finished(tmux::Tmux tmux, tmux::WinInfo row) {
  if (!row.surface) co_return;
  // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
  tmux::Meant meant{std::move(row.window_id), std::move(*row.surface)};
  std::string line = "set-option -u -w -t " + meant.target + " " + std::string(rpc::kImportTag);
  (void)co_await tmux.if_meant(std::move(meant), std::move(line));
}

}  // namespace

async::Task<void> Inner::reconcile() {
  // One at a time: a listing taken before another reconciliation retagged a
  // second window and adopted it would show that surface's window as gone,
  // and a new window would be made for it while its own ran on unseen.
  auto one_at_a_time = co_await reconciling.lock();
  // Told once this reconciliation is over, whatever came of it: no look
  // taken later would be on an older client.
  struct Done {
    Inner& in;
    std::uint64_t on;
    ~Done() {
      if (in.reconciled_on.subscribe().get() < on) in.reconciled_on.send(on);
    }
  } done{*this, tmux.clients_ready()};
  auto listed = co_await tmux.list_windows();
  if (!listed) {
    spdlog::warn("reconcile: list-windows failed: {}", listed.error().message());
    co_return;
  }
  const auto& rows = *listed;
  // With in-app browsing the desktop app hosts the pages, so their surfaces
  // stay although no engine runs here; so do they while an engine starts,
  // and when one was wanted but could not be had (its launch failed, or the
  // daemon stopped it by stopping).
  const bool keep_browsers = engine->keeps_browser_surfaces() || config.app_browser;
  ReconcilePlan plan;
  std::vector<std::pair<SecondWindow, std::string>> seconds;  // and the surface id it becomes
  const std::string home = text::home_dir();
  {
    auto tree = co_await session.lock();
    Set pending, closed;
    {
      auto rs = respawn.lock();
      pending = rs->pending;
      closed = rs->closed;
    }
    // Read under the tree lock, as room_for_ids promises: no id a request
    // under way was promised goes to a window.
    plan = plan_reconcile(*tree, rows, pending, closed, keep_browsers, promised_ids_.get());

    for (const auto& id : plan.drop) (void)tree->remove_surface(id);
    for (const auto& [id, row] : plan.bind) {
      tree->set_pane_surface_size(id, row.width, row.height);
      // Saved too: the next start finds it under the pane it has.
      tree->set_surface_tmux(id, row.pane_id);
      tree->set_term(id, row.window_id, row.pane_id);
      observe_live(*tree, id, row);
    }
    for (const auto& row : plan.kill)
      spdlog::info("killing a closed terminal's leftover window {} {}", kv("surface", *row.surface),
                   kv("window", row.window_id));
    for (const auto& row : plan.unfinished)
      spdlog::info("closing a window of an import that did not finish {} {} {}", kv("surface", *row.surface),
                   kv("workspace", *row.import), kv("window", row.window_id));
    for (const auto& row : plan.refused)
      spdlog::warn("not adopting a window whose tag is out of range {} {}", kv("surface", *row.surface),
                   kv("window", row.window_id));
    for (const auto& row : plan.no_id)
      spdlog::warn("leaving a window as it is: the id it would take is used up {} {}", kv("surface", *row.surface),
                   kv("window", row.window_id));
    for (const auto& row : plan.adopt) {
      adopt(*tree, row, home);
      observe_live(*tree, *row.surface, row);
    }
    // Each second window gets an id no window carries yet.
    if (!plan.second.empty()) {
      Set refused;
      for (const auto& row : plan.refused) refused.insert(row.window_id);
      for (const auto& row : rows)
        if (row.surface && !refused.contains(row.window_id)) tree->observe_ref(*row.surface);
      for (auto& w : plan.second) {
        seconds.emplace_back(std::move(w), tree->next_surface());
        if (auto ws = tree->workspace_of_surface(seconds.back().first.surface)) seconds.back().first.row.workspace = ws;
      }
    }

    // A terminal whose window is gone keeps no binding: tmux numbers the
    // windows of a new server from the start again, so the ids it was bound
    // to may name another terminal's window by now, which a close or a key
    // for this one must never reach. Its new window binds it again.
    for (const auto& r : plan.respawn) (void)tree->remove_term(r.surface);

    if (!tree->selected_workspace && !tree->workspaces.empty())
      tree->selected_workspace = tree->workspaces.front().id;
    tree->prune_resume();
    // Still under the tree lock: a reconciliation that runs next sees these
    // as pending and does not queue them a second time.
    auto rs = respawn.lock();
    for (const auto& r : plan.respawn) {
      rs->pending.insert(r.surface);
      rs->queued_at[r.surface] = ++rs->queued;
    }
    std::erase_if(rs->queued_at, [&](const auto& e) { return !tree->surface(e.first); });
  }
  spdlog::info("reconciled with tmux {} {}", kv("windows", rows.size()), kv("respawn", plan.respawn.size()));
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& row : plan.kill) async::spawn(ex, kill_leftover(tmux, std::move(row)), "kill leftover window");
  for (auto& row : plan.unfinished)
    async::spawn(ex, kill_leftover(tmux, std::move(row)), "kill unfinished import window");
  if (!plan.finished.empty())
    spdlog::info("unmarking windows of an import saved before its daemon stopped {}",
                 kv("windows", plan.finished.size()));
  for (auto& row : plan.finished)
    async::spawn(ex, unmark_finished(tmux, std::move(row)), "unmark finished import window");
  if (!plan.respawn.empty())
    async::spawn(ex, respawn_terminals(shared_from_this(), std::move(plan.respawn)), "respawn");
  for (auto& [w, own] : seconds) co_await keep_second_window(std::move(w), std::move(own), home);
  mark_dirty();
}

namespace {

// Until a client of tmux's newest start runs and a reconciliation has
// looked at its windows. None runs while the server is another daemon's,
// and nothing is made again then.
async::Task<void> caught_up_with_tmux(std::shared_ptr<Inner> in) {
  auto seen = in->reconciled_on.subscribe();
  // Named: g++ 12 miscompiles a co_await inside a loop condition.
  bool open = true;
  while (open) {
    if (in->tmux.refusal()) co_return;
    const bool ready = co_await in->tmux.until_ready();
    if (!ready) co_return;
    if (seen.get() >= in->tmux.clients_ready()) co_return;
    open = co_await seen.changed();
  }
}

}  // namespace

async::Task<bool> Inner::remade_since(const std::string& surface, std::uint64_t mark) {
  // Named: g++ 12 destroys temporaries inside a co_await expression twice.
  auto caught_up = caught_up_with_tmux(shared_from_this());
  (void)co_await async::timeout(kRemadeWait, std::move(caught_up));
  auto tree = co_await session.lock();
  if (!tree->surface(surface)) co_return false;
  auto rs = respawn.lock();
  const auto it = rs->queued_at.find(surface);
  co_return it != rs->queued_at.end() && it->second > mark;
}

async::Task<void> Inner::keep_second_window(SecondWindow w, std::string own, std::string home) {
  spdlog::warn("a second window of a terminal becomes a terminal of its own {} {} {} {}", kv("surface", w.surface),
               kv("window", w.row.window_id), kv("kept", w.kept), kv("new_surface", own));
  // Retagged first, and only while it still carries the tag it was listed
  // with: the tree never holds a surface whose window does not carry its id.
  // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
  tmux::Meant meant{w.row.window_id, w.surface};
  auto retagged = co_await tmux.set_window_option(std::move(meant), "@tarn_surface", own);
  if (!retagged) {
    // Still a second window of the terminal: the next reconciliation tries again.
    spdlog::warn("keeping a second window of a terminal: {} {} {}", retagged.error().message(),
                 kv("surface", w.surface), kv("window", w.row.window_id));
    co_return;
  }
  w.row.surface = own;
  auto tree = co_await session.lock();
  // A reconciliation that listed the window once it carried its new tag
  // has adopted it already.
  if (tree->surface(own)) co_return;
  // Its pane was counted as the plan was made, but requests may have taken
  // ids since; a window not taken in now is adopted, or left, by the next
  // reconciliation.
  const tree::Counters in_use = counters_plus(tree->counters, promised_ids_.get());
  if (in_use.pane == kLastId || (!w.row.workspace && in_use.workspace == kLastId)) {
    spdlog::warn("leaving a window as it is: the id it would take is used up {} {}", kv("surface", own),
                 kv("window", w.row.window_id));
    co_return;
  }
  adopt(*tree, w.row, home);
  observe_live(*tree, own, w.row);
}

async::Task<void> Inner::kill_closed_terminal(std::string surface, std::string window) {
  {
    auto rs = respawn.lock();
    rs->closed.insert(surface);
  }
  if (!window.empty()) {
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    tmux::Meant meant{window, surface};
    auto r = co_await tmux.kill_window(std::move(meant));
    if (!r) {
      // Not looked into further: the closed mark has the next
      // reconciliation kill the window.
      spdlog::warn("closing terminal: {} {} {}", r.error().message(), kv("surface", surface), kv("window", window));
      co_return;
    }
  }
  // Then any other window of it: with no window known, or one that is not
  // the surface's any more, tmux has started again since it was learnt and
  // a window made for the surface since (its re-creation) carries its tag;
  // and a terminal being made as tmux died may have been made twice.
  co_await kill_tagged(surface);
}

async::Task<void> Inner::kill_tagged(std::string surface) {
  auto listed = co_await async::timeout(5s, tmux.list_windows());
  if (!listed) {
    spdlog::warn("closing terminal: tmux did not list its windows within 5 s {}", kv("surface", surface));
    co_return;
  }
  if (!*listed) {
    spdlog::warn("closing terminal: {} {}", listed->error().message(), kv("surface", surface));
    co_return;
  }
  std::vector<std::string> windows;
  for (const auto& row : **listed)
    if (row.surface == surface) windows.push_back(row.window_id);
  for (auto& window : windows) {
    tmux::Meant meant{window, surface};
    auto r = co_await tmux.kill_window(std::move(meant));
    if (!r) spdlog::warn("closing terminal: {} {} {}", r.error().message(), kv("surface", surface), kv("window", window));
  }
}

async::Task<void> Inner::forget_scrollback(const std::string& surface) {
  {
    auto sb = scrollback.lock();
    sb->dirty.erase(surface);
  }
  if (co_await may_write_state_dir()) co_await scrollback::forget(config.state_dir, surface);
}

}  // namespace tarn_core::daemon

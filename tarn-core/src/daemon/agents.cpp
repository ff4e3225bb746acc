// Agent sessions of live terminals: Codex sessions found through the rollout
// file a Codex process holds open, and each window's directory and session
// tag carried into the surface's resume record.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"

#include <algorithm>

namespace tarn_core::daemon {

using namespace std::chrono_literals;

namespace {

async::Task<void> clear_session_tag(tmux::Tmux tmux, tmux::Meant window) {
  (void)co_await tmux.set_window_option(std::move(window), "@tarn_agent_session", "");
}

}  // namespace

void Inner::observe_live(tree::SessionState& state, const std::string& surface, const tmux::WinInfo& row) {
  bool recently_resumed = false;
  {
    auto rs = respawn.lock();
    if (auto it = rs->recent.find(surface); it != rs->recent.end())
      recently_resumed = probe::is_fresh(it->second, async::Clock::now(), probe::kRecentResume);
  }
  probe::LiveWindow live{row.current_path, row.current_command, row.agent_session};
  if (probe::observe_window(state.resume_mut(surface), live, recently_resumed) && executor)
    async::spawn(executor, clear_session_tag(tmux, tmux::Meant{row.window_id, surface}), "clear agent tag");
}

async::Task<void> Inner::refresh_resume() {
  auto listed = co_await tmux.list_windows();
  if (!listed) co_return;
  const auto& rows = *listed;
  auto pids = co_await tmux.pane_pids();
  probe::PanePids panes = pids ? std::move(*pids) : probe::PanePids{};
  auto sessions = co_await probe::codex_sessions(std::move(panes));

  for (const auto& [pane, id] : sessions) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const tmux::WinInfo& r) { return r.pane_id == pane; });
    // Only a terminal of the tree: a window that carries its tag.
    if (row == rows.end() || !row->surface) continue;
    auto tag = probe::session_tag("codex", id);
    if (row->agent_session == tag) continue;
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    tmux::Meant window{row->window_id, *row->surface};
    auto tagged = co_await tmux.set_window_option(std::move(window), "@tarn_agent_session", tag);
    if (!tagged) continue;
    auto tree = co_await session.lock();
    if (tree->surface_of_pane(pane) == row->surface) (void)probe::record_codex_session(*tree, pane, id);
  }

  bool changed = false;
  {
    auto tree = co_await session.lock();
    auto before = tree->resume;
    // A pane bound to a surface whose window is not tagged with it is a
    // binding from before tmux started again: that window is another's.
    for (const auto& row : rows)
      if (auto it = tree->term_by_pane.find(row.pane_id); it != tree->term_by_pane.end() && row.surface == it->second)
        observe_live(*tree, std::string(it->second), row);
    changed = tree->resume != before;
  }
  if (changed) mark_dirty();
}

async::Task<void> resume_refresher(std::shared_ptr<Inner> inner) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Interval tick(ex, 30s, async::Interval::skip_first);
  for (;;) {
    co_await tick.tick();
    co_await inner->refresh_resume();
  }
}

}  // namespace tarn_core::daemon

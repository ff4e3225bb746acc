// Scrollback capture: the last 2000 lines of every terminal with new output
// or window activity, saved every 30 s and at shutdown; files of surfaces
// that left the tree are pruned.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/scrollback/scrollback.hpp"

#include <algorithm>

namespace tarn_core::daemon {

using namespace std::chrono_literals;

async::Task<void> Inner::capture_scrollback() {
  auto listed = co_await tmux.list_windows();
  if (!listed) co_return;
  const auto& rows = *listed;

  std::unordered_set<std::string> taken;
  {
    auto sb = scrollback.lock();
    note_activity(sb->window_activity, sb->dirty, rows);
    taken.swap(sb->dirty);
  }
  CapturePlan plan;
  {
    auto tree = co_await session.lock();
    plan = plan_capture(*tree, rows, taken);
  }
  {
    auto sb = scrollback.lock();
    for (auto& id : plan.later) sb->dirty.insert(std::move(id));
  }
  // Nothing is written, nor pruned, in a directory that is not this
  // daemon's any more: the files there may be another daemon's.
  if (!co_await may_write_state_dir()) co_return;

  for (auto& [surface, pane] : plan.targets) {
    if (!tmux::valid_pane_id(pane)) continue;
    auto line = fmt::format("capture-pane -p -e -J -t {} -S -{}", pane, 2000);
    // Read in one tmux command line with the check that the pane is still
    // this surface's: tmux may have started again since the listing, and
    // another terminal's screen must not become this one's scrollback.
    // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    tmux::Meant meant{pane, surface};
    auto captured = co_await tmux.read_if_meant(std::move(meant), std::move(line));
    if (!captured || !*captured) {
      if (!captured) spdlog::debug("capturing scrollback: {} {}", captured.error().message(), kv("surface", surface));
      note_output(surface);
      continue;
    }
    // Saves of one surface take turns inside scrollback::save, so this pass
    // and the final one at shutdown never share its temporary file.
    auto text = scrollback::prepare(**captured);
    auto saved = co_await scrollback::save(config.state_dir, surface, std::move(text));
    if (!saved) spdlog::warn("saving scrollback: {} {}", saved.error().message(), kv("surface", surface));
  }
  co_await scrollback::prune(config.state_dir, std::move(plan.terminals));
}

async::Task<void> scrollback_capturer(std::shared_ptr<Inner> inner) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Interval tick(ex, 30s, async::Interval::skip_first);
  for (;;) {
    co_await tick.tick();
    co_await inner->capture_scrollback();
  }
}

}  // namespace tarn_core::daemon

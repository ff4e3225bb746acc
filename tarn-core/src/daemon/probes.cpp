// The probe passes: listening ports and pull requests of every workspace
// (every 10 s) and git branches (every 5 s). They only announce changes
// with tree_changed; the fields they write are refreshed after a restart.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"

namespace tarn_core::daemon {

using namespace std::chrono_literals;

// Each pass copies what it needs out of the tree under the session lock, lets the lock go while
// the slow probes run, then takes it again to write the results. Requests can therefore change the
// tree in between, so results are matched to the tree as it stands at the second lock. Branch
// lookups all go through detect_branch, which shares one cache kept with the tree. Two endless
// loops at the end drive the passes.
async::Task<void> Inner::refresh_probes() {
  auto pids = co_await tmux.pane_pids();
  // A failed pane listing counts as no panes; the pass goes on, so pull requests are still looked
  // up.
  probe::PanePids panes = pids ? std::move(*pids) : probe::PanePids{};
  std::vector<probe::WorkspaceRoots> roots;
  std::vector<probe::PrWork> work;
  {
    auto tree = co_await session.lock();
    roots = probe::terminal_roots(*tree, panes);
    work = probe::pr_work(*tree);
  }
  auto ports = co_await probe::ports_by_workspace(std::move(roots));
  auto prs = co_await probe::pull_requests(pr_cache, std::move(work));
  bool changed = false;
  {
    auto tree = co_await session.lock();
    changed = probe::apply_probes(*tree, ports, prs);
  }
  if (changed) tree_changed();
}

async::Task<std::optional<std::string>> Inner::detect_branch(std::string dir) {
  {
    auto tree = co_await session.lock();
    if (auto hit = probe::cached_branch(*tree, dir, async::Clock::now())) co_return *hit;
  }
  // Runs unlocked, so two callers that both miss the cache for one directory may each run this;
  // the later store comes last.
  auto branch = co_await probe::git_branch(dir);
  auto tree = co_await session.lock();
  probe::store_branch(*tree, dir, branch, async::Clock::now());
  co_return branch;
}

async::Task<void> Inner::refresh_branches() {
  std::vector<std::pair<std::string, std::string>> dirs;  // workspace, cwd
  {
    auto tree = co_await session.lock();
    for (const auto& ws : tree->workspaces) dirs.emplace_back(ws.id, ws.cwd);
  }
  bool changed = false;
  for (auto& [id, cwd] : dirs) {
    if (cwd.empty()) continue;
    auto branch = co_await detect_branch(cwd);
    // Locked only after detect_branch returns, since that takes the same lock itself.
    auto tree = co_await session.lock();
    // With |= the call runs for each workspace; a short-circuiting || would skip those after the
    // first change.
    changed |= probe::set_git_branch(*tree, id, branch);
  }
  if (changed) tree_changed();
}

// Does one workspace on request and drops the changed flag, so nothing is announced from here.
async::Task<void> Inner::refresh_branch_of(std::string workspace) {
  std::string cwd;
  {
    auto tree = co_await session.lock();
    const auto* ws = tree->workspace(workspace);
    if (!ws) co_return;
    cwd = ws->cwd;
  }
  if (cwd.empty()) co_return;
  auto branch = co_await detect_branch(std::move(cwd));
  auto tree = co_await session.lock();
  (void)probe::set_git_branch(*tree, workspace, branch);
}

async::Task<void> probe_refresher(std::shared_ptr<Inner> inner) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Interval tick(ex, 10s);
  for (;;) {
    co_await tick.tick();
    // Awaited, not spawned: a pass longer than the interval delays the next instead of overlapping
    // it.
    co_await inner->refresh_probes();
  }
}

async::Task<void> branch_refresher(std::shared_ptr<Inner> inner) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Interval tick(ex, 5s, async::Interval::skip_first);
  for (;;) {
    co_await tick.tick();
    co_await inner->refresh_branches();
  }
}

}  // namespace tarn_core::daemon

// What the sidebar shows for each workspace: listening ports, git branch
// and pull request, with the caches that keep git and gh from running on
// every pass.

#include <algorithm>

#include "tarn_core/probe/probe.hpp"

namespace tarn_core::probe {

// ---------------------------------------------------------------- ports

WorkspacePorts assign_ports(const ProcessTable& table, const ListeningList& listening,
                            const std::vector<WorkspaceRoots>& roots) {
  WorkspacePorts out;
  for (const auto& ws : roots) {
    // A port counts for a workspace when the pid that holds it is in this set, so a server started
    // from a shell in a pane is found through its ancestors.
    auto procs = descendants(table, ws.roots);
    std::vector<Port> ports;
    for (const auto& [pid, port] : listening)
      if (procs.contains(pid)) ports.push_back(port);
    // unique() drops only adjacent repeats, so the sort must come first: 8080, 3000, 8080 becomes
    // 3000, 8080. The fixed order also keeps apply_probes from seeing a change when lsof merely
    // lists sockets in another order.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    out[ws.workspace] = std::move(ports);
  }
  return out;
}

async::Task<ListeningList> listening() {
  // Spelled out: g++ 12 miscompiles braced string lists inside co_await.
  std::vector<std::string> args{"-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pn"};
  auto text = co_await run("lsof", std::move(args), std::nullopt, kQuickLimit);
  // A failed lsof looks the same as no listeners, so every workspace then ends up with an empty
  // port list.
  if (!text) co_return ListeningList{};
  co_return parse_lsof(*text);
}

async::Task<WorkspacePorts> ports_by_workspace(std::vector<WorkspaceRoots> roots) {
  std::vector<std::string> args{"-axo", "pid=,ppid="};
  auto ps = co_await run("ps", std::move(args), std::nullopt, kQuickLimit);
  if (!ps) {
    WorkspacePorts none;
    // Without a process table no port can be matched to a workspace, so each gets an empty list
    // and lsof is not run.
    for (const auto& ws : roots) none[ws.workspace] = {};
    co_return none;
  }
  auto table = parse_ps(*ps);
  // The process table is older than the socket list: a process started between the two reads is
  // not in the table, and its ports are left out of this result.
  auto sockets = co_await listening();
  co_return assign_ports(table, sockets, roots);
}

// ---------------------------------------------------------------- branches

async::Task<std::optional<std::string>> git_quick(std::string dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"-C", std::move(dir)};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  co_return co_await run("git", std::move(argv), std::nullopt, kQuickLimit);
}

std::optional<std::string> parse_branch_output(std::string_view text) {
  static constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // With " main\n" the first kept character is at 1 and the last at 4, so the length is 4 - 1 + 1
  // = 4.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (text == "HEAD") return std::nullopt;
  return std::string(text);
}

async::Task<std::optional<std::string>> git_branch(std::string dir) {
  // Spelled out: g++ 12 miscompiles braced string lists inside co_await.
  std::vector<std::string> name_args{"rev-parse", "--abbrev-ref", "HEAD"};
  // dir is copied here, not moved, because the detached case below needs it again.
  auto name = co_await git_quick(dir, std::move(name_args));
  if (!name) co_return std::nullopt;
  if (auto branch = parse_branch_output(*name)) co_return branch;
  // A detached HEAD is named "HEAD": show the commit instead.
  std::vector<std::string> commit_args{"rev-parse", "--short", "HEAD"};
  auto commit = co_await git_quick(std::move(dir), std::move(commit_args));
  if (!commit) co_return std::nullopt;
  co_return parse_branch_output(*commit);
}

// The outer optional tells whether the cache can answer, the inner one what it answers: an outer
// nullopt means git must be asked, while an inner nullopt is a remembered "no branch".
std::optional<std::optional<std::string>> cached_branch(const tree::SessionState& state, std::string_view dir,
                                                        async::Clock::time_point now) {
  auto it = state.branch_cache.find(dir);
  // A stale entry stays in the map until store_branch overwrites it.
  if (it == state.branch_cache.end() || !is_fresh(it->second.read_at, now, kBranchTtl)) return std::nullopt;
  return it->second.branch;
}

void store_branch(tree::SessionState& state, std::string_view dir, std::optional<std::string> branch,
                  async::Clock::time_point now) {
  state.branch_cache.insert_or_assign(std::string(dir), tree::BranchCacheEntry{std::move(branch), now});
}

// ---------------------------------------------------------------- pull requests

namespace {
std::string pr_key(std::string_view cwd, std::string_view branch) {
  std::string key(cwd);
  // Without a separator, "/a" with "bc" and "/ab" with "c" would share the key "/abc".
  key.push_back('\0');  // neither a path nor a branch name holds one
  key.append(branch);
  return key;
}
}  // namespace

std::optional<std::optional<tarn_proto::PullRequest>> PrCache::lookup(std::string_view cwd,
                                                                      std::string_view branch,
                                                                      async::Clock::time_point now) const {
  auto key = pr_key(cwd, branch);
  // The lock is held until the return, so the iterator stays valid while the entry is copied out;
  // the key is built beforehand to keep that time short.
  auto entries = entries_.lock();
  auto it = entries->find(key);
  if (it == entries->end() || !is_fresh(it->second.read_at, now, kPrTtl)) return std::nullopt;
  return it->second.pr;
}

void PrCache::store(std::string_view cwd, std::string_view branch, std::optional<tarn_proto::PullRequest> pr,
                    async::Clock::time_point now) {
  auto key = pr_key(cwd, branch);
  entries_.lock()->insert_or_assign(std::move(key), Entry{std::move(pr), now});
}

async::Task<std::optional<tarn_proto::PullRequest>> pull_request(PrCache& cache, std::string cwd,
                                                                 std::string branch) {
  // A remembered "no pull request" is a hit too and returns here without running gh.
  if (auto hit = cache.lookup(cwd, branch, async::Clock::now())) co_return std::move(*hit);
  std::optional<tarn_proto::PullRequest> pr;
  std::vector<std::string> args{"pr", "view", "--json", "number,state,isDraft,url"};
  if (auto text = co_await run("gh", std::move(args), std::filesystem::path(cwd), kGhLimit))
    pr = parse_gh_pr(*text);
  // An empty result is stored as well, even when gh failed, so gh is not run again for this key
  // until kPrTtl has passed. The clock is read anew because gh may have taken a while, and the age
  // should count from its answer.
  cache.store(cwd, branch, pr, async::Clock::now());
  co_return pr;
}

async::Task<WorkspacePrs> pull_requests(PrCache& cache, std::vector<PrWork> work) {
  WorkspacePrs prs;
  for (auto& w : work) {
    // Each lookup is awaited before the next begins, so one call never has two gh processes
    // running at once.
    auto pr = co_await pull_request(cache, std::move(w.cwd), std::move(w.branch));
    prs.insert_or_assign(std::move(w.workspace), std::move(pr));
  }
  co_return prs;
}

// ---------------------------------------------------------------- the tree

std::vector<WorkspaceRoots> terminal_roots(const tree::SessionState& state, const PanePids& panes) {
  std::vector<WorkspaceRoots> out;
  out.reserve(state.workspaces.size());
  for (const auto& ws : state.workspaces) {
    // A workspace without terminals still gets an entry with no roots, which lets assign_ports
    // report an empty list for it.
    WorkspaceRoots roots{ws.id, {}};
    for (const auto& pane : ws.panes) {
      for (const auto& surface : pane.surfaces) {
        const tree::TermMeta* term = state.term(surface.id);
        if (!term) continue;
        // A terminal whose pane has no known pid adds no root.
        if (auto pid = panes.find(term->pane); pid != panes.end()) roots.roots.push_back(pid->second);
      }
    }
    out.push_back(std::move(roots));
  }
  return out;
}

// Workspaces without a branch are left out, so they have no entry in the results and apply_probes
// clears any pull request they still show.
std::vector<PrWork> pr_work(const tree::SessionState& state) {
  std::vector<PrWork> out;
  for (const auto& ws : state.workspaces)
    if (ws.git_branch) out.push_back(PrWork{ws.id, ws.cwd, *ws.git_branch});
  return out;
}

// Both maps are taken as the full picture: a workspace missing from one loses its ports or its
// pull request. Returns true only if something differs from before.
bool apply_probes(tree::SessionState& state, const WorkspacePorts& ports, const WorkspacePrs& prs) {
  bool changed = false;
  for (auto& ws : state.workspaces) {
    auto p = ports.find(ws.id);
    // No entry equals an empty list, so a workspace that had no ports and has no entry does not
    // count as changed.
    if (p == ports.end() ? !ws.ports.empty() : ws.ports != p->second) {
      ws.ports = p == ports.end() ? std::vector<Port>{} : p->second;
      changed = true;
    }
    auto pr = prs.find(ws.id);
    std::optional<tarn_proto::PullRequest> next = pr == prs.end() ? std::nullopt : pr->second;
    if (ws.pr != next) {
      ws.pr = std::move(next);
      changed = true;
    }
  }
  return changed;
}

bool set_git_branch(tree::SessionState& state, std::string_view workspace,
                    const std::optional<std::string>& branch) {
  auto* ws = state.workspace_mut(workspace);
  // An unknown workspace is no error, just no change; it may be gone by the time git has answered.
  if (!ws || ws->git_branch == branch) return false;
  ws->git_branch = branch;
  return true;
}

}  // namespace tarn_core::probe

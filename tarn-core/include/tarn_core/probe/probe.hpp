#pragma once
// Probes: the runner of external programs (git, gh, ps, lsof) and the pure
// readers of their output, from which the daemon keeps each workspace's git
// branch, listening ports and pull request current, and finds the Codex
// sessions running in its terminals.
//
// Nothing here locks the tree or holds a lock while a program runs. The
// functions that take a SessionState expect the caller to hold the tree lock
// for the duration of the call; the asynchronous ones take no tree at all,
// only values copied out of it.

#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/tree/session_state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarn_core::probe {

using Pid = std::uint32_t;
using Port = std::uint16_t;

// Parent process id -> its children, in the order ps listed them.
using ProcessTable = std::unordered_map<Pid, std::vector<Pid>>;
// (process id, port) of every listening TCP socket, in lsof's order, duplicates kept.
using ListeningList = std::vector<std::pair<Pid, Port>>;
// (process id, path) of every open file, in lsof's order.
using OpenFiles = std::vector<std::pair<Pid, std::string>>;
// tmux pane id -> process id of the program running in it (Tmux::pane_pids).
using PanePids = std::unordered_map<std::string, Pid>;
// tmux pane id -> Codex session id.
using CodexSessions = std::unordered_map<std::string, std::string>;
// Workspace id -> the ports its terminals listen on, ascending.
using WorkspacePorts = std::unordered_map<std::string, std::vector<Port>>;
// Workspace id -> its pull request, or nothing.
using WorkspacePrs = std::unordered_map<std::string, std::optional<tarn_proto::PullRequest>>;

inline constexpr std::chrono::milliseconds kQuickLimit{3000};  // git, ps, lsof
inline constexpr std::chrono::milliseconds kGhLimit{8000};
inline constexpr std::chrono::seconds kBranchTtl{3};
inline constexpr std::chrono::seconds kPrTtl{60};
inline constexpr std::chrono::seconds kRecentResume{30};

// ---------------------------------------------------------------- runner

// Runs `program` (looked up on PATH) with `args`, standard input from
// /dev/null and standard error discarded, in `cwd` when given. Gives its
// standard output, invalid UTF-8 replaced by U+FFFD, when it exits with
// status 0 within `limit`; nothing when it cannot start, fails, is killed
// or overruns. A program that overruns is killed with its whole process
// group and reaped before this returns, so hung runs never pile up.
async::Task<std::optional<std::string>> run(std::string program, std::vector<std::string> args,
                                            std::optional<std::filesystem::path> cwd,
                                            std::chrono::milliseconds limit);

// ---------------------------------------------------------------- readers
// All pure. Lines end with "\n"; a "\r" before it is dropped.

// An unsigned decimal with an optional leading "+", as ps and lsof print
// process ids; "", "+", "-1", "1x" and overflows give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// `ps -axo pid=,ppid=`: the first two fields of each line; lines with fewer
// fields or fields that are not numbers are skipped.
ProcessTable parse_ps(std::string_view text);

// `ps -axo pid=,ppid=,comm=`: the process table plus each process's command
// name (the fields after the second joined by single blanks; a later line
// for the same process replaces it).
struct ProcessList {
  ProcessTable table;
  std::unordered_map<Pid, std::string> names;
  friend bool operator==(const ProcessList&, const ProcessList&) = default;
};
ProcessList parse_ps_names(std::string_view text);

// `ps -axo pid=,pgid=,tpgid=,comm=`: the name of the first process, in ps's
// order, that shares the foreground process group of `pid`'s terminal
// without leading it, its directory left off ("/bin/sleep" gives "sleep").
// Nothing when `pid` is not listed, has no terminal, or the group holds
// nobody else. This is the program a shell without job control (`sh -c
// "cd x && make"`) waits for while it stays in the foreground itself.
std::optional<std::string> other_foreground_process(std::string_view ps_text, Pid pid);

// The port after the last ":" of an lsof address ("*:8080", "[::1]:3000").
std::optional<Port> port_of(std::string_view address);

// `lsof -nP -iTCP -sTCP:LISTEN -F pn`: (process, port) for every "n" line
// under a valid "p" line.
ListeningList parse_lsof(std::string_view text);

// `lsof -n -P -p PIDS -F pn`: (process, name) for every "n" line under a
// valid "p" line.
OpenFiles parse_open_files(std::string_view text);

// The roots and all their descendants, each once; cycles do no harm.
std::unordered_set<Pid> descendants(const ProcessTable& table, std::span<const Pid> roots);

// `gh pr view --json number,state,isDraft,url`: number, state ("open",
// "draft", "merged" or "closed") and url; nothing when the text is not an
// object with a non-negative 32-bit "number" and a string "state".
std::optional<tarn_proto::PullRequest> parse_gh_pr(std::string_view text);

// The session id in a Codex rollout file's path:
// ".../.codex/sessions/.../rollout-<anything>-<uuid>.jsonl" gives the uuid.
std::optional<std::string> codex_session_id(std::string_view path);

// A command name whose last "/"-separated part begins with "codex"
// ("codex", "/opt/bin/codex", "codex-x86_64-unknown-linux-musl").
bool is_codex_command(std::string_view name);

// ---------------------------------------------------------------- ports

// The ports of the listening sockets owned by each workspace's terminal
// processes or their descendants, ascending, without duplicates. Every
// workspace of `roots` gets an entry.
struct WorkspaceRoots {
  std::string workspace;
  std::vector<Pid> roots;  // process ids of the programs in its terminals
  friend bool operator==(const WorkspaceRoots&, const WorkspaceRoots&) = default;
};
WorkspacePorts assign_ports(const ProcessTable& table, const ListeningList& listening,
                            const std::vector<WorkspaceRoots>& roots);

// Every listening TCP socket on the machine, through lsof; empty when lsof
// gives nothing.
async::Task<ListeningList> listening();

// ps, then lsof, then assign_ports. Without an answer from ps every
// workspace gets no ports and lsof is not run.
async::Task<WorkspacePorts> ports_by_workspace(std::vector<WorkspaceRoots> roots);

// ---------------------------------------------------------------- agents

// The open files of the processes: lsof, or the processes' fd directories
// under /proc where lsof is not installed. Empty for no processes.
async::Task<OpenFiles> open_files(std::vector<Pid> pids);

// The same list read from "<proc>/<pid>/fd" (link targets, invalid UTF-8
// replaced); unreadable directories and links are skipped.
OpenFiles open_files_from_proc(std::span<const Pid> pids, const std::filesystem::path& proc = "/proc");

// For each pane, the session id of the first Codex rollout file held open
// by a Codex process among the pane's program and its descendants. Panes
// without one get no entry; without an answer from ps the map is empty.
async::Task<CodexSessions> codex_sessions(PanePids panes);

// The window tag "@tarn_agent_session" for a session: "codex:<id>".
std::string session_tag(std::string_view agent, std::string_view id);

// The session a window tag names: "codex" or "claude", ":", and an id that
// tree::valid_agent_session_id accepts; anything else gives nothing.
std::optional<tree::AgentSession> parse_session_tag(std::string_view tag);

// A pane's current command that is a plain shell ("-zsh" for a login shell).
bool is_plain_shell(std::string_view command);

// True while fewer than `ttl` whole seconds have passed since `then`.
bool is_fresh(async::Clock::time_point then, async::Clock::time_point now, std::chrono::seconds ttl);

// What tmux reports about a live terminal window (the fields of its
// window-list row that the resume record follows).
struct LiveWindow {
  std::optional<std::string> current_path;
  std::optional<std::string> current_command;
  std::optional<std::string> agent_session;  // the "@tarn_agent_session" tag
};

// Brings a surface's resume record in line with its live window: the
// directory follows the pane, a record without an agent adopts the window
// tag's session, and a pane back at a plain shell forgets the agent unless
// the surface was resumed moments ago. True when the agent was forgotten
// and the window's tag must be emptied.
bool observe_window(tree::TermResume& record, const LiveWindow& window, bool recently_resumed);

// ---------------------------------------------------------------- branches

// `git -C dir args...` through run, with the 3 s limit.
async::Task<std::optional<std::string>> git_quick(std::string dir, std::vector<std::string> args);

// The trimmed text; nothing for "" or "HEAD".
std::optional<std::string> parse_branch_output(std::string_view text);

// The checked-out branch of the repository at `dir`, the short commit id
// on a detached HEAD, nothing outside a repository or when git fails.
async::Task<std::optional<std::string>> git_branch(std::string dir);

// ---------------------------------------------------------------- caches

// The branch cache inside the tree (SessionState::branch_cache): a stored
// answer (present or absent) younger than 3 s, else nothing.
std::optional<std::optional<std::string>> cached_branch(const tree::SessionState& state, std::string_view dir,
                                                        async::Clock::time_point now);
void store_branch(tree::SessionState& state, std::string_view dir, std::optional<std::string> branch,
                  async::Clock::time_point now);

// Pull requests by directory and branch, failures included, each kept 60 s.
// Safe to share between tasks: every call locks for one lookup or insert.
class PrCache {
 public:
  std::optional<std::optional<tarn_proto::PullRequest>> lookup(std::string_view cwd, std::string_view branch,
                                                               async::Clock::time_point now) const;
  void store(std::string_view cwd, std::string_view branch, std::optional<tarn_proto::PullRequest> pr,
             async::Clock::time_point now);

 private:
  struct Entry {
    std::optional<tarn_proto::PullRequest> pr;
    async::Clock::time_point read_at;
  };
  async::Locked<std::unordered_map<std::string, Entry>> entries_;  // key: cwd NUL branch
};

// The pull request of `branch` in `cwd`: from the cache, else from gh
// (run in `cwd`, 8 s), whose answer (or lack of one) is then cached.
async::Task<std::optional<tarn_proto::PullRequest>> pull_request(PrCache& cache, std::string cwd,
                                                                 std::string branch);

// One pull request to look up: a workspace, its directory and its branch.
struct PrWork {
  std::string workspace;
  std::string cwd;
  std::string branch;
  friend bool operator==(const PrWork&, const PrWork&) = default;
};
// pull_request of each work item in turn: workspace id -> its pull request.
async::Task<WorkspacePrs> pull_requests(PrCache& cache, std::vector<PrWork> work);

// ---------------------------------------------------------------- the tree
// These read or write a SessionState; the caller holds the tree lock.

// For every workspace in tree order, the process ids of its bound terminals
// found in `panes`, in pane and tab order.
std::vector<WorkspaceRoots> terminal_roots(const tree::SessionState& state, const PanePids& panes);

// (workspace id, directory, branch) of every workspace that has a branch.
std::vector<PrWork> pr_work(const tree::SessionState& state);

// Writes one probe pass into the tree: each workspace's ports (none when
// missing from `ports`) and pull request (none when missing from `prs`).
// True when any workspace changed.
bool apply_probes(tree::SessionState& state, const WorkspacePorts& ports, const WorkspacePrs& prs);

// Sets a workspace's git_branch; true when it existed and changed.
bool set_git_branch(tree::SessionState& state, std::string_view workspace,
                    const std::optional<std::string>& branch);

// Records a Codex session in the resume record of the surface bound to the
// pane, replacing any agent; false when no surface is bound to it.
bool record_codex_session(tree::SessionState& state, std::string_view pane, std::string_view id);

}  // namespace tarn_core::probe

// The daemon calls the git helpers by these names.
namespace tarn_core::daemon {
using probe::git_branch;
using probe::git_quick;
using probe::parse_branch_output;
}  // namespace tarn_core::daemon

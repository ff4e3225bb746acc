// Finding agent sessions: Codex processes in a pane and the rollout files
// they hold open, window tags, and the resume record of a live terminal.

#include "tarn_core/probe/probe.hpp"

#include "probe/internal.hpp"
#include "tarn_proto/utf8.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace tarn_core::probe {

namespace {

std::string join_pids(std::span<const Pid> pids) {
  std::string out;
  for (Pid pid : pids) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(pid);
  }
  return out;
}

}  // namespace

OpenFiles open_files_from_proc(std::span<const Pid> pids, const std::filesystem::path& proc) {
  namespace fs = std::filesystem;
  OpenFiles out;
  for (Pid pid : pids) {
    std::error_code ec;
    fs::directory_iterator it(proc / std::to_string(pid) / "fd", ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto target = fs::read_symlink(it->path(), ec);
      if (ec) continue;
      out.emplace_back(pid, tarn_proto::utf8::repair(target.native()));
    }
  }
  return out;
}

async::Task<OpenFiles> open_files(std::vector<Pid> pids) {
  if (pids.empty()) co_return OpenFiles{};
  if (!detail::find_program("lsof")) {
    // Named first: g++ 12 destroys a capturing lambda inside co_await twice.
    auto read = [pids = std::move(pids)] { return open_files_from_proc(pids); };
    auto files = co_await async::blocking(std::move(read));
    co_return files ? std::move(*files) : OpenFiles{};
  }
  // Spelled out: g++ 12 miscompiles braced string lists inside co_await.
  std::vector<std::string> args{"-n", "-P", "-p", join_pids(pids), "-F", "pn"};
  auto text = co_await run("lsof", std::move(args), std::nullopt, kQuickLimit);
  if (!text) co_return OpenFiles{};
  co_return parse_open_files(*text);
}

async::Task<CodexSessions> codex_sessions(PanePids panes) {
  CodexSessions sessions;
  std::vector<std::string> args{"-axo", "pid=,ppid=,comm="};
  auto text = co_await run("ps", std::move(args), std::nullopt, kQuickLimit);
  if (!text) co_return sessions;
  auto procs = parse_ps_names(*text);
  for (const auto& [pane, root] : panes) {
    std::vector<Pid> codex;
    for (Pid pid : descendants(procs.table, std::span(&root, 1))) {
      auto name = procs.names.find(pid);
      if (name != procs.names.end() && is_codex_command(name->second)) codex.push_back(pid);
    }
    if (codex.empty()) continue;
    std::sort(codex.begin(), codex.end());
    auto files = co_await open_files(std::move(codex));
    for (const auto& [pid, path] : files) {
      if (auto id = codex_session_id(path)) {
        sessions.emplace(pane, std::move(*id));
        break;
      }
    }
  }
  co_return sessions;
}

std::string session_tag(std::string_view agent, std::string_view id) {
  std::string tag(agent);
  tag.push_back(':');
  tag.append(id);
  return tag;
}

std::optional<tree::AgentSession> parse_session_tag(std::string_view tag) {
  auto colon = tag.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto agent = tag.substr(0, colon), id = tag.substr(colon + 1);
  if ((agent != "codex" && agent != "claude") || !tree::valid_agent_session_id(id)) return std::nullopt;
  return tree::AgentSession{std::string(agent), std::string(id)};
}

bool is_plain_shell(std::string_view command) {
  static constexpr std::array<std::string_view, 9> kShells = {"sh",   "nu",   "zsh",  "ksh", "csh",
                                                              "bash", "fish", "dash", "tcsh"};
  command.remove_prefix(std::min(command.find_first_not_of('-'), command.size()));
  return std::find(kShells.begin(), kShells.end(), command) != kShells.end();
}

bool is_fresh(async::Clock::time_point then, async::Clock::time_point now, std::chrono::seconds ttl) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) < ttl;
}

bool observe_window(tree::TermResume& record, const LiveWindow& window, bool recently_resumed) {
  if (window.current_path) record.cwd = *window.current_path;
  if (!record.agent) {
    if (window.agent_session) record.agent = parse_session_tag(*window.agent_session);
    // A session adopted from the tag is still dropped below when the pane
    // is back at its shell; one just resumed is given time to start.
    if (recently_resumed || !record.agent) return false;
  } else if (recently_resumed) {
    return false;
  }
  if (window.current_command && is_plain_shell(*window.current_command)) {
    record.agent.reset();
    return true;
  }
  return false;
}

bool record_codex_session(tree::SessionState& state, std::string_view pane, std::string_view id) {
  auto surface = state.term_by_pane.find(pane);
  if (surface == state.term_by_pane.end()) return false;
  state.resume_mut(surface->second).agent = tree::AgentSession{"codex", std::string(id)};
  return true;
}

}  // namespace tarn_core::probe

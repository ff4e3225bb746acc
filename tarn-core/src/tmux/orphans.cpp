// Control clients of the private server whose daemon is gone. In control
// mode the tmux server writes to the client's output itself, and a client
// told to go (its input ended, the server asked to exit) is kept until what
// was queued for it is written. Once the daemon that read that output is
// gone, a client with output queued is never let go: it stays attached, and
// a server told to exit waits for it, refusing every new client meanwhile.
// Only killing the client's process lets the server drop it.
//
// Which clients those are is told by the mark each daemon puts into the
// environment of the clients it starts: its pid and the time it started, so
// a pid taken again by another process still reads as gone. A client with
// no mark (a user's own `tmux -C`, whoever reads its output) or one that
// cannot be read is never ended.

#include "tarn_core/process/identity.hpp"
#include "tarn_core/tmux/tmux.hpp"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarn_core::tmux {

namespace {

constexpr std::string_view kMarkName = "TARN_CONTROL_CLIENT_OF";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> nul_separated(const std::string& blob) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < blob.size()) {
    auto end = blob.find('\0', start);
    if (end == std::string::npos) end = blob.size();
    out.push_back(blob.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
}

// The socket directory a process with this TMUX_TMPDIR reaches.
std::filesystem::path socket_directory_for(std::optional<std::string_view> tmpdir) {
  std::filesystem::path base = "/tmp";
  if (tmpdir && !tmpdir->empty()) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(std::filesystem::path(*tmpdir), ec);
    if (!ec) base = std::move(resolved);
  }
  if (base == "/tmp") {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(base, ec);
    if (!ec) base = std::move(resolved);
  }
  return base / ("tmux-" + std::to_string(::getuid()));
}

// What tmux's own options, before its command, say of a run of it; none
// for a run of another program.
struct TmuxRun {
  bool control = false;  // -C
  bool named = false;    // -L <socket>
  bool by_path = false;  // -S: the socket is named by path, whatever -L says
  bool shell = false;    // -c: runs a shell command, attaches nothing
  std::size_t command = 0;  // where its command begins (the end of argv for none)
};
std::optional<TmuxRun> read_tmux_run(const std::vector<std::string>& argv, std::string_view socket) {
  if (argv.empty() || std::filesystem::path(argv[0]).filename() != "tmux") return std::nullopt;
  TmuxRun run;
  // Options that take a value take the rest of their word or the next word.
  std::size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char flag = a[k];
      if (flag == 'C') {
        run.control = true;
        continue;
      }
      if (flag != 'L' && flag != 'S' && flag != 'f' && flag != 'c' && flag != 'T') continue;
      std::string value;
      if (k + 1 < a.size()) value = a.substr(k + 1);
      else if (i + 1 < argv.size()) value = argv[++i];
      if (flag == 'L') run.named = value == socket;
      if (flag == 'S') run.by_path = true;
      if (flag == 'c') run.shell = true;
      break;
    }
  }
  run.command = i;
  return run;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (n > 0 && *end == '\0') out.push_back(static_cast<pid_t>(n));
  }
  ::closedir(proc);
  return out;
}

// The arguments of a process of this user's, by its /proc directory; none
// for another user's or one that is gone.
std::optional<std::vector<std::string>> own_process_argv(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  return nul_separated(slurp(dir + "/cmdline"));
}

// The control clients of the server `cfg` names, run by this user with the
// same socket directory, whose daemon is gone; each is killed. The pids of
// those ended.
std::vector<pid_t> end_orphans(const TmuxConfig& cfg, const std::filesystem::path& ours) {
  const pid_t self = ::getpid();
  std::vector<pid_t> ended;
  for (pid_t pid : all_pids()) {
    if (pid == self) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto argv = own_process_argv(dir);
    if (!argv || !control_client_of(*argv, cfg.socket)) continue;
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) continue;
    // Looked at once the process is held: the same process, or none.
    const auto env = nul_separated(slurp(dir + "/environ"));
    if (socket_directory_for(env_value(env, "TMUX_TMPDIR")) == ours && marked_by_gone_daemon(env) &&
        pidfd_kill(pidfd) == 0)
      ended.push_back(pid);
    ::close(pidfd);
  }
  return ended;
}

// "pid P (parent Q, state S): tmux <options> <command> [mark]" of each of
// this user's runs of tmux on the server `cfg` names with the same socket
// directory. What the command was given is left out: it may be anything a
// user typed.
std::vector<std::string> describe_runs(const TmuxConfig& cfg, const std::filesystem::path& ours) {
  std::vector<std::string> out;
  for (pid_t pid : all_pids()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto argv = own_process_argv(dir);
    if (!argv) continue;
    const auto run = read_tmux_run(*argv, cfg.socket);
    if (!run || !run->named || run->by_path) continue;
    const auto env = nul_separated(slurp(dir + "/environ"));
    if (socket_directory_for(env_value(env, "TMUX_TMPDIR")) != ours) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string fields = slurp(dir + "/stat");
    std::string state = "?", parent = "?";
    if (const auto close = fields.rfind(')'); close != std::string::npos) {
      std::istringstream rest(fields.substr(close + 1));
      rest >> state >> parent;
    }
    std::string line = "pid " + std::to_string(pid) + " (parent " + parent + ", state " + state + "):";
    for (std::size_t k = 0; k < argv->size() && k <= run->command; ++k) line += " " + (*argv)[k];
    if (const auto mark = env_value(env, kMarkName)) line += " [" + std::string(kMarkName) + "=" + std::string(*mark) + "]";
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

const std::string& control_client_mark() {
  static const std::string mark = std::string(kMarkName) + "=" + process::own_identity();
  return mark;
}

bool marked_by_gone_daemon(const std::vector<std::string>& env) {
  const auto mark = env_value(env, kMarkName);
  if (!mark) return false;
  const auto daemon = process::parse_identity(*mark);
  // A mark without its start time names no process for certain.
  if (!daemon || !daemon->start) return false;
  return process::presence(*daemon) == process::Presence::gone;
}

std::filesystem::path socket_directory() {
  const char* tmpdir = std::getenv("TMUX_TMPDIR");
  return socket_directory_for(tmpdir ? std::optional<std::string_view>(tmpdir) : std::nullopt);
}

bool control_client_of(const std::vector<std::string>& argv, std::string_view socket) {
  const auto run = read_tmux_run(argv, socket);
  return run && run->control && run->named && !run->by_path && !run->shell;
}

async::Task<std::size_t> end_orphaned_clients(TmuxConfig cfg) {
  // Named: gcc 12 mishandles temporaries inside a co_await expression.
  auto scan = [cfg, ours = socket_directory()] { return end_orphans(cfg, ours); };
  auto ended = co_await async::blocking(std::move(scan));
  if (!ended) co_return 0;
  for (pid_t pid : *ended)
    spdlog::info("tmux: ended a control client whose tarn server is gone pid={}", pid);
  co_return ended->size();
}

async::Task<std::vector<std::string>> tmux_runs(TmuxConfig cfg) {
  auto scan = [cfg, ours = socket_directory()] { return describe_runs(cfg, ours); };
  auto runs = co_await async::blocking(std::move(scan));
  co_return runs ? std::move(*runs) : std::vector<std::string>{};
}

}  // namespace tarn_core::tmux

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

// The control clients of the server `cfg` names, run by this user with the
// same socket directory, whose daemon is gone; each is killed. The pids of
// those ended.
std::vector<pid_t> end_orphans(const TmuxConfig& cfg, const std::filesystem::path& ours) {
  const pid_t self = ::getpid();
  std::vector<pid_t> ended;
  for (pid_t pid : all_pids()) {
    if (pid == self) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!control_client_of(nul_separated(slurp(dir + "/cmdline")), cfg.socket)) continue;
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
  if (argv.empty() || std::filesystem::path(argv[0]).filename() != "tmux") return false;
  bool control = false, named = false, by_path = false;
  // tmux's own options come before its command; those that take a value
  // take the rest of their word or the next word.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char flag = a[k];
      if (flag == 'C') {
        control = true;
        continue;
      }
      if (flag != 'L' && flag != 'S' && flag != 'f' && flag != 'c' && flag != 'T') continue;
      std::string value;
      if (k + 1 < a.size()) value = a.substr(k + 1);
      else if (i + 1 < argv.size()) value = argv[++i];
      if (flag == 'L') named = value == socket;
      if (flag == 'S') by_path = true;
      if (flag == 'c') return false;  // runs a shell command, attaches nothing
      break;
    }
  }
  return control && named && !by_path;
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

}  // namespace tarn_core::tmux

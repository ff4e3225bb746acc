// Control clients of the private server that nobody reads any more. In
// control mode the tmux server writes to the client's output itself, and a
// client told to go (its input ended, the server asked to exit) is kept
// until what was queued for it is written. Once the reader of that output
// is gone, a client with output queued is never let go: it stays attached,
// and a server told to exit waits for it, refusing every new client
// meanwhile. Only killing the client's process lets the server drop it.

#include "tarn_core/tmux/tmux.hpp"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tarn_core::tmux {

namespace {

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

// The directory tmux keeps its sockets under: TMUX_TMPDIR when set and not
// empty, else /tmp (as tmux itself decides).
std::string socket_dir(std::optional<std::string_view> tmpdir) {
  std::string dir = tmpdir && !tmpdir->empty() ? std::string(*tmpdir) : std::string("/tmp");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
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

struct PipeId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const PipeId&, const PipeId&) = default;
};

// The pipe an open descriptor (a /proc/<pid>/fd/<n> path) is, if it is one.
std::optional<PipeId> pipe_of(const std::string& fd) {
  struct stat st{};
  if (::stat(fd.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return PipeId{st.st_dev, st.st_ino};
}

// A control client found, with the pipe its output goes to.
struct Candidate {
  pid_t pid;
  int pidfd;  // held from the look on, so the kill reaches this very process
  PipeId output;
};

// Drops every candidate whose output pipe some process holds open for
// reading. Every descriptor of the processes this one may look at is
// looked at: the link of an open descriptor carries its access mode.
void drop_heard(std::vector<Candidate>& found, const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) continue;
    while (const dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = dir + "/" + e->d_name;
      struct stat link{};
      if (::lstat(path.c_str(), &link) != 0 || !(link.st_mode & S_IRUSR)) continue;
      auto pipe = pipe_of(path);
      if (!pipe) continue;
      std::erase_if(found, [&](const Candidate& c) {
        if (!(c.output == *pipe)) return false;
        ::close(c.pidfd);
        return true;
      });
    }
    ::closedir(fds);
    if (found.empty()) return;
  }
}

// The control clients of the server `cfg` names, run by this user with the
// same socket directory, whose output nobody reads; each is killed. The
// pids of those ended.
std::vector<pid_t> end_unheard(const TmuxConfig& cfg, const std::string& ours) {
  const std::vector<pid_t> pids = all_pids();
  const pid_t self = ::getpid();
  std::vector<Candidate> found;
  for (pid_t pid : pids) {
    if (pid == self) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!control_client_of(nul_separated(slurp(dir + "/cmdline")), cfg.socket)) continue;
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) continue;
    // Looked at once the process is held: the same process, or none.
    auto output = pipe_of(dir + "/fd/1");
    if (!output || socket_dir(env_value(nul_separated(slurp(dir + "/environ")), "TMUX_TMPDIR")) != ours) {
      ::close(pidfd);
      continue;
    }
    found.push_back({pid, pidfd, *output});
  }
  if (found.empty()) return {};
  drop_heard(found, pids);
  std::vector<pid_t> ended;
  for (const auto& c : found) {
    if (pidfd_kill(c.pidfd) == 0) ended.push_back(c.pid);
    ::close(c.pidfd);
  }
  return ended;
}

}  // namespace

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

async::Task<std::size_t> end_unheard_clients(TmuxConfig cfg) {
  const char* tmpdir = std::getenv("TMUX_TMPDIR");
  std::string ours = socket_dir(tmpdir ? std::optional<std::string_view>(tmpdir) : std::nullopt);
  // Named: gcc 12 mishandles temporaries inside a co_await expression.
  auto scan = [cfg, ours = std::move(ours)] { return end_unheard(cfg, ours); };
  auto ended = co_await async::blocking(std::move(scan));
  if (!ended) co_return 0;
  for (pid_t pid : *ended) spdlog::info("tmux: ended a control client that nobody reads any more pid={}", pid);
  co_return ended->size();
}

}  // namespace tarn_core::tmux

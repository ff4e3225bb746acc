// How long a daemon takes to serve: from the start of `tarn server
// --no-browser` to its first answered ping on the control socket, beside
// the time tmux takes to start a server with one session and answer one
// command (`new-session -d`, then `display-message -p`). Every run of
// either starts from nothing: a tmux server of its own, a state directory
// of its own.
//
// Two rows: an empty state, and a state that holds 20 terminals whose tmux
// server is gone (a cold start after a reboot; the terminals are made again
// after the daemon answers). Runs alternate between tarn and tmux, so a
// change in the machine's load falls on both alike. Goals: <= 2x and <= 3x.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_dir;
int g_label = 0;

pid_t spawn(std::vector<std::string> args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int ws = 0;
  if (pid < 0 || ::waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

int run(std::vector<std::string> args) { return wait_exit(spawn(std::move(args))); }

// One ping over the control socket; true when it was answered.
bool ping(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kPing[] = "{\"id\":1,\"method\":\"system.ping\"}\n";
    if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) == sizeof kPing - 1) {
      std::string got;
      char buf[512];
      ssize_t n;
      while (got.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
      answered = got.find("\"pong\"") != std::string::npos;
    }
  }
  ::close(fd);
  return answered;
}

std::string next_label() { return "tarn-startup-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++g_label); }

void kill_tmux(const std::string& label) { run({"tmux", "-L", label, "kill-server"}); }

// Milliseconds from `tarn server` to its first answered ping, or nullopt.
std::optional<double> tarn_start(const fs::path& state) {
  const std::string label = next_label();
  const auto start = Clock::now();
  pid_t pid = spawn({TARN_EXE, "server", "--no-browser", "--state-dir", state.string(), "--tmux-socket", label,
                     "--ws-addr", "127.0.0.1:0"});
  std::optional<double> ms;
  const auto socket = state / "tarn.sock";
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (ping(socket)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(pid, SIGTERM);
  wait_exit(pid);
  kill_tmux(label);
  return ms;
}

// Milliseconds for tmux to start a server with one session and answer one command.
std::optional<double> tmux_start() {
  const std::string label = next_label();
  const auto start = Clock::now();
  bool ok = run({"tmux", "-L", label, "new-session", "-d"}) == 0 &&
            run({"tmux", "-L", label, "display-message", "-p", "x"}) == 0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  kill_tmux(label);
  if (!ok) return std::nullopt;
  return ms;
}

// A state directory whose tree holds `terminals` terminals, made by a real
// daemon whose tmux server is then gone.
bool make_state(const fs::path& state, int terminals) {
  const std::string label = next_label();
  pid_t pid = spawn({TARN_EXE, "server", "--no-browser", "--state-dir", state.string(), "--tmux-socket", label,
                     "--ws-addr", "127.0.0.1:0"});
  const auto socket = state / "tarn.sock";
  const auto start = Clock::now();
  while (!ping(socket))
    if (Clock::now() - start > std::chrono::seconds(30)) return false;
  bool ok = true;
  for (int i = 0; i < terminals && ok; ++i)
    ok = run({TARN_EXE, "--socket", socket.string(), "new-workspace", "--name", "w" + std::to_string(i)}) == 0;
  ::kill(pid, SIGTERM);
  ok = wait_exit(pid) == 0 && ok;
  kill_tmux(label);
  return ok;
}

// The saved files of a state directory (not its socket).
void copy_state(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const auto target = to / fs::relative(e.path(), from);
    if (e.is_directory())
      fs::create_directories(target);
    else if (e.is_regular_file())
      fs::copy_file(e.path(), target);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  const char* what;
  int terminals;
  double goal;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarn-startup-bench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  ::setenv("TMUX_TMPDIR", g_dir.c_str(), 1);
  ::setenv("HOME", g_dir.c_str(), 1);
  ::unsetenv("TMUX");
  ::unsetenv("TARN_SOCKET");
  ::unsetenv("TARN_WORKSPACE_ID");
  ::unsetenv("TARN_SURFACE_ID");
  int status = 0;
  const Row rows[] = {{"empty state", 0, 2.0}, {"20 saved terminals", 20, 3.0}};
  for (const auto& row : rows) {
    const fs::path tmpl_state = g_dir / ("template-" + std::to_string(row.terminals));
    if (row.terminals > 0 && !make_state(tmpl_state, row.terminals)) {
      std::fprintf(stderr, "could not prepare a state with %d terminals\n", row.terminals);
      status = 1;
      continue;
    }
    std::vector<double> tarn_ms, tmux_ms;
    for (int i = 0; i < 15; ++i) {
      const fs::path state = g_dir / ("state-" + std::to_string(g_label));
      if (row.terminals > 0) copy_state(tmpl_state, state);
      auto a = tarn_start(state);
      auto b = tmux_start();
      std::error_code ec;
      fs::remove_all(state, ec);
      if (!a || !b) {
        std::fprintf(stderr, "a start failed\n");
        status = 1;
        break;
      }
      tarn_ms.push_back(*a);
      tmux_ms.push_back(*b);
    }
    const double tarn = median(tarn_ms), tmux = median(tmux_ms);
    if (tarn > 0 && tmux > 0) {
      std::printf("%s: median tarn %.1f ms, tmux %.1f ms: %.2fx (goal <= %.0fx)\n", row.what, tarn, tmux,
                  tarn / tmux, row.goal);
      std::printf("row|daemon start to first answered ping, %s|%.1f ms|%.1f ms (tmux: new server, one command)|%.2fx\n",
                  row.what, tarn, tmux, tarn / tmux);
    }
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return status;
}

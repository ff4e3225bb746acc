// One whole `tarn ping` process (start, connect, request, print, exit) beside
// one `tmux display-message -p x` client process against a running private
// tmux server. tarn's peer is a socket that answers "system.ping" at once,
// so the comparison is between the two clients' own costs.
//
// Prints the ratio of the medians; the goal is tarn <= 1.0x tmux. The ratio
// comes from a run that alternates the two clients, so a change in the
// machine's load falls on both alike.

#include "bench_util.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using tarn_bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_dir;
std::string g_socket;
std::string g_tmux_label;

// Runs a program with its output discarded; returns its exit status.
int spawn_wait(std::vector<std::string> args, char** envp) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Answers every connection's request line with a pong.
struct PongServer {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit PongServer(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) std::abort();
    thread = std::thread([this] {
      static constexpr char kReply[] = "{\"id\":1,\"result\":{\"pong\":true}}\n";
      char buf[4096];
      while (!stop) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string got;
        ssize_t n;
        while (got.find('\n') == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, n);
        (void)!::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~PongServer() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    // Wake the accept with one last connection.
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, g_socket.c_str(), sizeof addr.sun_path - 1);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(c);
    thread.join();
    ::close(fd);
  }
};

std::vector<std::string> tarn_ping() { return {TARN_EXE, "--socket", g_socket, "ping"}; }
std::vector<std::string> tmux_display() { return {"tmux", "-L", g_tmux_label, "display-message", "-p", "x"}; }

// Microseconds for one whole client process, or a negative value when it failed.
double timed(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const int rc = spawn_wait(args, environ);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return rc == 0 ? us : -1;
}

void run_client(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    if (spawn_wait(args, environ) != 0) {
      state.SkipWithError("the client failed");
      return;
    }
  }
}

void BM_TarnPing(benchmark::State& state) { run_client(state, tarn_ping()); }
void BM_TmuxDisplayMessage(benchmark::State& state) { run_client(state, tmux_display()); }
BENCHMARK(BM_TarnPing)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_TmuxDisplayMessage)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tarn-ping-bench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  g_socket = (g_dir / "tarn.sock").string();
  g_tmux_label = "tarn-bench-" + std::to_string(::getpid());
  // The private tmux server and its clients live under the temp directory.
  ::setenv("TMUX_TMPDIR", g_dir.c_str(), 1);
  ::setenv("HOME", g_dir.c_str(), 1);
  ::unsetenv("TMUX");
  ::unsetenv("TARN_WORKSPACE_ID");
  ::unsetenv("TARN_SURFACE_ID");
  if (spawn_wait({"tmux", "-L", g_tmux_label, "-f", "/dev/null", "new-session", "-d"}, environ) != 0) {
    std::fprintf(stderr, "could not start a tmux server\n");
    return 1;
  }
  int status = 0;
  std::vector<double> tarn_us, tmux_us;
  {
    PongServer pong(g_socket);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int i = 0; i < 400; ++i) {
      const double a = timed(tarn_ping()), b = timed(tmux_display());
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "a client failed\n");
        status = 1;
        break;
      }
      tarn_us.push_back(a);
      tmux_us.push_back(b);
    }
  }
  spawn_wait({"tmux", "-L", g_tmux_label, "kill-server"}, environ);
  std::error_code ec;
  fs::remove_all(g_dir, ec);

  const double tarn = median(tarn_us), tmux = median(tmux_us);
  if (tarn > 0 && tmux > 0) {
    std::printf("median tarn ping %.0f us, tmux display-message %.0f us: tarn/tmux = %.2fx (goal <= 1.00x)\n", tarn,
                tmux, tarn / tmux);
    std::printf("row|request round trip (tarn ping)|%.0f us|%.0f us (tmux display-message)|%.2fx\n", tarn, tmux,
                tarn / tmux);
  }
  return status;
}

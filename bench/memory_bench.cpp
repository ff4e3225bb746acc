// The daemon's memory when idle with 50 terminals, beside the memory of the
// tmux server that holds those terminals: the real `tarn server` process on a
// private tmux server and state directory, 50 workspaces made through its
// control socket, then both processes' resident memory after a quiet second.
// Then, with Chromium, what a page that logs 40 console messages of 8 MiB
// each leaves behind in the daemon two seconds after the last of them,
// beside the same daemon idle with that page open.
//
// Prints "row|...": tarn's RSS, the tmux server's RSS and their ratio; the
// daemon's growth after the burst, its idle RSS and their ratio.

#include "bench_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kTerminals = 50;

std::string run(std::vector<std::string> argv, const fs::path& dir) {
  const auto out = dir / "run.out";
  pid_t pid = tarn_bench::spawn_logged(std::move(argv), out);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  std::ifstream f(out);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A line of /proc/<pid>/status, in MiB: "VmRSS", "RssAnon", "RssFile".
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024;
  return 0;
}
double rss_mib(pid_t pid) { return status_mib(pid, "VmRSS"); }

// One request line and its reply over the control socket.
std::string call(const fs::path& socket, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = line + "\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while (reply.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Whether the daemon answers a ping within 30 s.
bool wait_ping(const fs::path& socket) {
  for (int i = 0; i < 600; ++i) {
    if (call(socket, R"({"id":1,"method":"system.ping"})").find("pong") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The console burst: a daemon with Chromium and one blank page, its RSS idle,
// then 40 console messages of 8 MiB from that page. Each kept entry is cut to
// 64 KiB, so what the daemon keeps of the burst is 2.5 MiB.
int console_burst_row(const fs::path& dir) {
  constexpr int kMessages = 40;
  const std::string label = "tarn-memory-bench-web-" + std::to_string(::getpid());
  const auto state = dir / "web-state";
  const auto socket = state / "tarn.sock";
  const auto log = dir / "web-daemon.log";
  pid_t daemon = tarn_bench::spawn_logged({TARN_EXE, "server", "--chromium", "--tmux-socket", label, "--state-dir", state.string(),
                        "--ws-addr", "127.0.0.1:0"},
                       log);
  int status = 1;
  std::string why;
  std::string surface;
  if (!wait_ping(socket)) {
    why = "the daemon did not come up";
  } else {
    const auto made = nlohmann::json::parse(
        run({TARN_EXE, "--socket", socket.string(), "--json", "browser", "open", "about:blank"}, dir), nullptr, false);
    if (made.is_object() && made.value("surface", nlohmann::json()).is_string()) surface = made["surface"];
    if (surface.empty()) why = "no browser surface was made";
  }
  double idle = 0, after = 0, took = 0;
  if (!surface.empty()) {
    tarn_bench::Connection c(socket);
    auto eval = [&](const std::string& script) {
      return c.call("browser.eval", {{"surface", surface}, {"script", script}});
    };
    // Settled: the page has loaded and the daemon has made its state file.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle = rss_mib(daemon);
    const auto start = std::chrono::steady_clock::now();
    eval("setTimeout(() => { const m = 'x'.repeat(8 << 20); for (let i = 0; i < " + std::to_string(kMessages) +
         "; i++) console.log(m + i); }, 0); 0");
    // Chromium sends an evaluation's answer after the messages the page
    // logged before it: once one answers, every message has reached the
    // daemon. While Chromium is still sending them, a call fails after 20 s.
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - start < std::chrono::minutes(10))
      answered = eval("1").is_object();
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    after = rss_mib(daemon);
    // Read after the measure: the list itself is 2.5 MiB of answer.
    const auto logged = c.call("browser.console", {{"surface", surface}});
    std::size_t cut = 0;
    if (logged.is_object() && logged.value("entries", nlohmann::json()).is_array())
      for (const auto& e : logged["entries"])
        if (e.value("text", std::string()).ends_with("[cut at 64 KiB]")) ++cut;
    if (!answered) {
      why = "the page did not answer after its burst";
    } else if (cut != kMessages) {
      why = "the daemon kept " + std::to_string(cut) + " cut messages of " + std::to_string(kMessages);
    } else {
      std::printf("daemon %.1f MiB idle with a blank page, %.1f MiB two seconds after the burst (%.0f s to send)\n",
                  idle, after, took);
      std::printf("row|daemon memory growth, 2 s after 40 console messages of 8 MiB|%.1f MiB"
                  "|%.1f MiB (the same daemon idle)|%.2fx\n",
                  after - idle, idle, idle > 0 ? (after - idle) / idle : 0.0);
      status = 0;
    }
  }
  if (status != 0) std::fprintf(stderr, "console burst: %s; see %s\n", why.c_str(), log.c_str());
  if (daemon > 0) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
  run({"tmux", "-L", label, "kill-server"}, dir);
  return status;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarn-memory-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string label = "tarn-memory-bench-" + std::to_string(::getpid());
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("TMUX");
  const auto state = dir / "state";
  const auto socket = state / "tarn.sock";
  pid_t daemon = tarn_bench::spawn_logged({TARN_EXE, "server", "--no-browser", "--tmux-socket", label, "--state-dir", state.string(),
                        "--ws-addr", "127.0.0.1:0"},
                       dir / "daemon.log");
  int status = 1;
  int made = 0;
  if (wait_ping(socket)) {
    for (int i = 0; i < kTerminals; ++i)
      made += call(socket, R"({"id":1,"method":"workspace.new","params":{"name":"t)" + std::to_string(i) + "\"}}")
                      .find("\"result\"") != std::string::npos;
  }
  if (made == kTerminals) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the start-up and creation saves are done
    const pid_t tmux = std::atoi(run({"tmux", "-L", label, "display-message", "-p", "#{pid}"}, dir).c_str());
    const double ours = rss_mib(daemon), theirs = tmux > 0 ? rss_mib(tmux) : 0;
    std::printf("daemon %.1f MiB, tmux server %.1f MiB with %d terminals\n", ours, theirs, kTerminals);
    // Resident memory is the process's own (anonymous) memory plus the
    // pages of files it has mapped: for a static executable, its code;
    // for tmux, its code and its shared libraries'.
    std::printf("of which anonymous: daemon %.1f MiB, tmux server %.1f MiB; mapped files: %.1f MiB, %.1f MiB\n",
                status_mib(daemon, "RssAnon"), tmux > 0 ? status_mib(tmux, "RssAnon") : 0.0,
                status_mib(daemon, "RssFile"), tmux > 0 ? status_mib(tmux, "RssFile") : 0.0);
    if (ours > 0 && theirs > 0) {
      std::printf("row|daemon memory idle, %d terminals|%.1f MiB|%.1f MiB (the tmux server)|%.2fx\n", kTerminals, ours,
                  theirs, ours / theirs);
      status = 0;
    }
  } else {
    std::fprintf(stderr, "the daemon did not come up or made %d of %d terminals; see %s\n", made, kTerminals,
                 (dir / "daemon.log").c_str());
  }
  if (daemon > 0) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
  run({"tmux", "-L", label, "kill-server"}, dir);
  if (console_burst_row(dir) != 0) status = 1;
  std::error_code ec;
  if (status == 0) fs::remove_all(dir, ec);
  return status;
}

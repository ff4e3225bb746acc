#pragma once
// A real daemon for end-to-end tests: `tarn server --no-browser` (or with the
// server options a test gives) as a child process with its own HOME, state
// directory, tmux server and WebSocket port, and the built executable run
// against it the way a user types commands.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarn_test/answer.hpp"
#include "tarn_test/processes.hpp"

extern char** environ;

namespace tarn::e2e {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // exit status; -1 when ended by a signal or killed for taking too long
  std::string out;
  std::string err;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a `--json` command printed, read as JSON: one that printed none
// fails the test at the caller's line with its status and standard error
// (see tarn_test/answer.hpp), and gives an empty object.
inline nlohmann::json answer(const Outcome& r, std::source_location at = std::source_location::current()) {
  return tarn_test::answer(r.out, "status " + std::to_string(r.status) + ", stderr: " + r.err, at);
}

inline std::string slurp(const std::filesystem::path& path) {
  std::string s;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Starts `argv` with exactly `env`, standard input from `in` (a file) and
// standard output and error into files. The child gets SIGTERM should the test
// process die, so a crashed test leaves no daemon running.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& in,
                   const std::string& out, const std::string& err) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const bool same_file = out == err;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  int fds[3] = {::open(in.c_str(), O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), -1};
  // One file for both keeps their lines in order instead of overwriting each other.
  fds[2] = same_file ? fds[1] : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int i = 0; i < 3; ++i)
    if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(127);
  ::execve(av[0], av.data(), ev.data());
  ::_exit(127);
}

// Waits for `pid` until `limit`; then kills it. Returns the exit status, -1
// for a signal or a kill.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = 1ms;
  int ws = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "process " << pid << " still running after " << limit.count() << " ms; killing it";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      return -1;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
  }
}

// A TCP port nobody listens on right now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Where a daemon starts, when not where the test runs: a folder under the
// server's own (made when missing) and variables of its own environment
// ("NAME=value") over the server's, which the commands run with keep.
struct Where {
  std::filesystem::path folder;
  std::vector<std::string> env;
};

class Server {
 public:
  // Without `wait_ready` the first start does not wait for "zezov ready"
  // and its browser engine (nor retry): for servers that are meant to be
  // caught while starting.
  explicit Server(std::vector<std::string> server_args = {"--no-browser"}, bool wait_ready = true, Where where = {})
      : server_args_(std::move(server_args)), where_(std::move(where)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    static std::atomic<int> counter{0};
    tmux_socket_ = "tarn-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(dir_ / "tmux");
    {
      // A fixed prompt makes screens comparable byte for byte; the login
      // shell of every terminal reads it.
      std::FILE* f = std::fopen((home() / ".profile").c_str(), "w");
      std::fputs("PS1='e2e$ '\n", f);
      std::fclose(f);
    }
    env_.push_back("HOME=" + home().string());
    env_.push_back("TMUX_TMPDIR=" + (dir_ / "tmux").string());
    env_.push_back("TARN_STATE_DIR=" + state_dir().string());
    env_.push_back("SHELL=/bin/sh");
    env_.push_back("TMPDIR=" + dir_.string());
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      const std::string_view name = kv.substr(0, kv.find('='));
      // The test may itself run inside a tarn terminal or a tmux client.
      if (name == "HOME" || name == "TMUX_TMPDIR" || name == "SHELL" || name == "TMPDIR" || name == "TMUX" ||
          name == "TMUX_PANE" || name.starts_with("TARN_"))
        continue;
      env_.emplace_back(kv);
    }
    // The tmux server outlives the daemon by design, and a test process
    // may die without unwinding (a crash, a time-out kill).
    tarn_test::end_at_exit(dir_);
    if (!wait_ready) {
      start(false);
      return;
    }
    for (int attempt = 0; attempt < 3 && !ready_ && start() == Start::exited; ++attempt) {
    }
    if (!ready_) ADD_FAILURE() << "tarn server did not get ready; its log:\n" << log();
  }

  ~Server() {
    stop();
    if (dir_.empty()) return;
    for (int start = 0; start < starts_; ++start) {
      const std::string log = slurp(log_of_start(start));
      if (tarn_test::holds_sanitizer_report(log)) ADD_FAILURE() << "the daemon reported:\n" << log;
    }
    // The tmux server outlives the daemon by design; end ours, and
    // whatever else still runs in its name.
    Outcome killed = run_in_env({"/usr/bin/env", "tmux", "-L", tmux_socket_, "kill-server"});
    (void)killed;
    tarn_test::end_processes_with_env("TMUX_TMPDIR=" + (dir_ / "tmux").string());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }
  const std::string& ws_addr() const { return ws_addr_; }
  const std::string& tmux_socket() const { return tmux_socket_; }
  pid_t pid() const { return pid_; }
  // The log of the daemon's latest start.
  std::string log() const { return slurp(log_file_); }

  // `tarn args...` with the daemon's environment, `input` on standard input.
  Outcome tarn(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), TARN_EXE);
    return run_in_env(std::move(args), std::move(input));
  }

  // A command left running while the test goes on; `finish` waits for it.
  class Background {
   public:
    Background(pid_t pid, std::string base) : pid_(pid), base_(std::move(base)) {}
    Background(Background&& o) noexcept : pid_(std::exchange(o.pid_, -1)), base_(std::move(o.base_)) {}
    // One the test no longer waits for (it failed early) is killed, not awaited.
    ~Background() {
      if (pid_ < 0) return;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    Background& operator=(Background&&) = delete;
    // What it has written to standard output (error) so far.
    std::string out() const { return slurp(base_ + ".out"); }
    std::string err() const { return slurp(base_ + ".err"); }
    Outcome finish() {
      Outcome r;
      if (pid_ < 0) return r;
      r.status = wait_exit(std::exchange(pid_, -1), 60s);
      r.out = slurp(base_ + ".out");
      r.err = slurp(base_ + ".err");
      std::error_code ec;
      for (const char* ext : {".in", ".out", ".err"}) std::filesystem::remove(base_ + ext, ec);
      return r;
    }

   private:
    pid_t pid_;
    std::string base_;
  };

  Background start_tarn(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), TARN_EXE);
    return start_in_env(std::move(args), std::move(input));
  }

  Background start_in_env(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) const {
    static std::atomic<int> counter{0};
    std::string base = (dir_ / ("run" + std::to_string(counter++))).string();
    std::string in = "/dev/null";
    if (input) {
      in = base + ".in";
      std::FILE* f = std::fopen(in.c_str(), "w");
      std::fwrite(input->data(), 1, input->size(), f);
      std::fclose(f);
    }
    const pid_t pid = spawn(argv, env_, in, base + ".out", base + ".err");
    return Background(pid, std::move(base));
  }

  // Any program with the daemon's environment (tmux itself, for instance).
  Outcome run_in_env(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) const {
    return start_in_env(std::move(argv), std::move(input)).finish();
  }

  // Stops the daemon and starts it again on the same state, HOME and tmux server.
  bool restart() {
    stop();
    ready_ = false;
    for (int attempt = 0; attempt < 3 && !ready_ && start() == Start::exited; ++attempt) {
    }
    return ready_;
  }

  // Stops the daemon and starts it again on the same state, HOME and tmux
  // server with other server options. Without `wait_ready` it does not wait
  // for the start (nor retry it): for a start that is meant to be caught.
  bool restart_with(std::vector<std::string> server_args, bool wait_ready = true) {
    server_args_ = std::move(server_args);
    if (wait_ready) return restart();
    stop();
    ready_ = false;
    start(false);
    return pid_ > 0;
  }

  // SIGSTOP, once the daemon has stopped; a failure saying how it ended
  // when it no longer runs.
  ::testing::AssertionResult pause() {
    if (pid_ <= 0) return ::testing::AssertionFailure() << "the daemon is not running";
    ::kill(pid_, SIGSTOP);
    int ws = 0;
    pid_t r = -1;
    do {
      r = ::waitpid(pid_, &ws, WUNTRACED);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ && WIFSTOPPED(ws)) return ::testing::AssertionSuccess();
    pid_ = -1;
    if (r < 0) return ::testing::AssertionFailure() << "the daemon could not be waited for: " << std::strerror(errno);
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (WIFSIGNALED(ws))
      return ::testing::AssertionFailure() << "the daemon was ended by signal " << WTERMSIG(ws) << " ("
                                           << ::strsignal(WTERMSIG(ws)) << "); its log:\n"
                                           << log();
    return ::testing::AssertionFailure() << "the daemon exited with status " << status_ << "; its log:\n" << log();
  }
  // SIGCONT, for a daemon `pause` stopped.
  void resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // SIGKILL: the daemon gets no chance to clean up after itself.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGTERM, then the daemon's exit status (0 for a clean shutdown).
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    status_ = wait_exit(pid_, 30s);
    pid_ = -1;
    return status_;
  }

 private:
  enum class Start { ready, exited, slow };

  // The daemon answers before its browser engine is up; a test's daemon is
  // ready once both are, or the engine has failed.
  static bool started(const std::string& log) {
    if (log.find("zezov ready") == std::string::npos) return false;
    for (const char* engine : {" info no browser engine here", " info browser backend ready",
                               " warning browser backend unavailable", " warning WebKit helper unavailable"})
      if (log.find(engine) != std::string::npos) return true;
    return false;
  }

  // Only a daemon that exited is started again: one that is merely slow (a
  // loaded machine, an engine that takes its full start limit) would leave
  // a second start's processes beside the first's.
  Start start(bool wait_ready = true) {
    ws_addr_ = "127.0.0.1:" + std::to_string(free_port());
    const std::string log_file = log_of_start(starts_++);
    log_file_ = log_file;
    std::vector<std::string> argv;
    if (!where_.folder.empty() || !where_.env.empty()) {
      argv = {"/usr/bin/env"};
      if (!where_.folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir_ / where_.folder, ec);
        argv.insert(argv.end(), {"-C", (dir_ / where_.folder).string()});
      }
      argv.insert(argv.end(), where_.env.begin(), where_.env.end());
    }
    argv.insert(argv.end(), {TARN_EXE, "server", "--tmux-socket", tmux_socket_, "--ws-addr", ws_addr_});
    argv.insert(argv.end(), server_args_.begin(), server_args_.end());
    pid_ = spawn(argv, env_, "/dev/null", log_file, log_file);
    if (pid_ < 0) return Start::exited;
    if (!wait_ready) return Start::slow;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (started(log())) {
        ready_ = true;
        return Start::ready;
      }
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        // Most likely someone took the port between our look and the bind.
        pid_ = -1;
        return Start::exited;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop();
    return Start::slow;
  }

  std::string log_of_start(int start) const { return (dir_ / ("server" + std::to_string(start) + ".log")).string(); }

  std::vector<std::string> server_args_;
  Where where_;
  std::filesystem::path dir_;
  std::string tmux_socket_;
  std::string ws_addr_;
  std::vector<std::string> env_;
  std::filesystem::path log_file_;
  int starts_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
  bool ready_ = false;
};

// A browser tab in a new workspace of its own; its surface reference, or
// empty.
inline std::string open_page(const Server& s, const std::string& url) {
  auto made = s.tarn({"new-workspace", "--name", "web"});
  EXPECT_EQ(made.status, 0) << made.err;
  const std::string workspace = made.out.substr(3, made.out.find(' ', 3) - 3);
  auto opened = s.tarn({"new-surface", "--workspace", workspace, "--type", "browser", "--url", url});
  EXPECT_EQ(opened.status, 0) << opened.err;
  const auto at = opened.out.find("surface:");
  if (at == std::string::npos) return {};
  return opened.out.substr(at, opened.out.find_first_of(" \n", at) - at);
}

// The url of each browser surface in the server's tree, by surface id.
inline std::map<std::string, std::string> browser_urls(const Server& s) {
  std::map<std::string, std::string> out;
  const nlohmann::json t = nlohmann::json::parse(s.tarn({"--json", "tree"}).out, nullptr, false);
  if (!t.is_object()) return out;
  for (const auto& ws : t["workspaces"])
    for (const auto& p : ws["panes"])
      for (const auto& sf : p["surfaces"])
        if (sf.value("kind", "") == "browser") out[sf["id"].get<std::string>()] = sf.value("url", "");
  return out;
}

}  // namespace tarn::e2e

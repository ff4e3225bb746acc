#pragma once
// A private tmux server for one test: a temp dir that serves as HOME and
// TMUX_TMPDIR (so no user configuration is read and no other server is
// reached), a socket name unique to the process, and kill-server plus
// removal of the dir at teardown.
//
// It sets process environment, so build it before the test's
// async::Runtime starts its threads. Tests run one per process under CTest.

#include "file_util.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/tmux/tmux.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn_test {

// Runs a program synchronously and returns its standard output.
inline std::string run_program(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (status) *status = st;
  } else if (status) {
    *status = -1;
  }
  ::close(fds[0]);
  return out;
}

// Polls until pred() holds or the limit passes; gives the last result.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Alive and not a zombie waiting for its parent.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return false;
  auto paren = s.rfind(')');
  return paren == std::string::npos || paren + 2 >= s.size() || s[paren + 2] != 'Z';
}

class TmuxTestServer {
 public:
  TmuxTestServer() {
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path();
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    dir_ = base / ("tarn-tmux-test-" + tag);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    socket_ = "tarn-test-" + tag;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("TMUX_TMPDIR", dir_.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    ::setenv("SHELL", "/bin/sh", 1);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
  }
  ~TmuxTestServer() {
    ::setenv("PATH", old_path_.c_str(), 1);
    kill_server();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TmuxTestServer(const TmuxTestServer&) = delete;
  TmuxTestServer& operator=(const TmuxTestServer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  tarn_core::tmux::TmuxConfig config() const { return {socket_, "tarn"}; }

  // tmux -L <socket> args..., run directly; gives standard output.
  std::string tmux(std::vector<std::string> args, int* status = nullptr) const {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    return run_program(args, status);
  }
  // The same with the trailing line feed removed.
  std::string tmux1(std::vector<std::string> args) const {
    auto out = tmux(std::move(args));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Ends the server and every client attached to it, by signal when
  // kill-server does not finish the job.
  void kill_server() const {
    std::vector<pid_t> pids;
    auto collect = [&](std::vector<std::string> args) {
      std::string out = tmux(std::move(args));
      std::size_t pos = 0;
      while (pos < out.size()) {
        auto nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        if (nl > pos) pids.push_back(static_cast<pid_t>(std::atoi(out.substr(pos, nl - pos).c_str())));
        pos = nl + 1;
      }
    };
    collect({"display-message", "-p", "#{pid}"});
    collect({"list-clients", "-F", "#{client_pid}"});
    tmux({"kill-server"});
    for (pid_t pid : pids) {
      if (pid <= 0) continue;
      bool gone = eventually([&] { return !process_alive(pid); }, std::chrono::milliseconds(2000));
      if (!gone) ::kill(pid, SIGKILL);
    }
  }

  // Puts an executable script first on PATH under the given name.
  void fake_program(const std::string& name, const std::string& script) {
    auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    auto path = bin / name;
    std::ofstream(path) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::string old_path_;
};

// A server, a runtime and a ready client with its event receiver.
struct Client {
  TmuxTestServer server;
  tarn_core::async::Runtime rt{4};
  std::optional<tarn_core::tmux::Tmux> tmux;
  std::optional<tarn_core::async::Receiver<tarn_core::tmux::TmuxEvent>> events;

  Client() {
    auto [tx, rx] = tarn_core::async::unbounded_channel<tarn_core::tmux::TmuxEvent>();
    events.emplace(std::move(rx));
    auto r = rt.block_on(tarn_core::tmux::Tmux::spawn(server.config(), tx));
    if (!r) ADD_FAILURE() << r.error().full();
    else tmux.emplace(std::move(*r));
  }

  tarn_proto::Result<std::string> cmd(std::string line) { return rt.block_on(tmux->command(std::move(line))); }

  // Receives events until pred accepts one; false after the limit.
  bool wait_event(const std::function<bool(const tarn_core::tmux::TmuxEvent&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return rt.block_on([&]() -> tarn_core::async::Task<bool> {
      auto deadline = tarn_core::async::Clock::now() + limit;
      while (tarn_core::async::Clock::now() < deadline) {
        auto ev = co_await tarn_core::async::timeout(deadline - tarn_core::async::Clock::now(), events->recv());
        if (!ev || !*ev) co_return false;
        if (pred(**ev)) co_return true;
      }
      co_return false;
    }());
  }
};

}  // namespace tarn_test

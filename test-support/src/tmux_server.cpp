/*
 * Runs a private tmux server for a test, apart from any server the user has. The constructor
 * points this process's environment at a fresh directory, which child processes inherit, and each
 * command names the server's own socket. Teardown restores PATH, stops the server and its clients,
 * then ends processes that still carry the directory in their environment.
 */
#include "tarn_test/tmux_server.hpp"

#include "tarn_test/processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace tarn_test {

namespace {
// The pid separates processes and the counter separates servers within one, as in 4242-0 and then
// 4242-1.
std::string next_tag() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}
}  // namespace

// A directory of its own (mkdtemp), not a name from the pid alone: the
// watcher of a process that is gone must never match the directory of a
// later process with its pid.
TmuxTestServer::TmuxTestServer()
    : tag_(next_tag()), dir_("tarn-tmux-test-" + tag_), socket_("tarn-test-" + tag_) {
  end_at_exit(dir_.path);
  ::setenv("HOME", dir_.path.c_str(), 1);
  ::setenv("TMUX_TMPDIR", dir_.path.c_str(), 1);
  ::unsetenv("TMUX");
  ::unsetenv("TMUX_PANE");
  ::setenv("SHELL", "/bin/sh", 1);
  if (const char* p = std::getenv("PATH")) old_path_ = p;
}

// PATH goes back first, so a fake tmux in the test's bin directory no longer comes first when
// kill_server looks for tmux.
TmuxTestServer::~TmuxTestServer() {
  ::setenv("PATH", old_path_.c_str(), 1);
  kill_server();
  end_processes_with_env("TMUX_TMPDIR=" + dir_.path.string());
}

std::string TmuxTestServer::tmux(std::vector<std::string> args, int* status) const {
  args.insert(args.begin(), {"tmux", "-L", socket_});
  return run_program(args, status);
}

std::string TmuxTestServer::tmux1(std::vector<std::string> args) const {
  auto out = tmux(std::move(args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The pids must be collected before kill-server, because afterwards no server is left to ask.
void TmuxTestServer::kill_server() const {
  std::vector<pid_t> pids;
  auto collect = [&](std::vector<std::string> args) {
    const std::string out = tmux(std::move(args));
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
    // Text that is not a number becomes 0 through atoi, and kill with 0 would signal this
    // process's own group.
    if (pid <= 0) continue;
    if (!eventually([&] { return !running(pid); }, std::chrono::milliseconds(2000))) ::kill(pid, SIGKILL);
  }
}

// PATH is built from old_path_ rather than the current value, so repeated calls do not stack the
// bin directory.
void TmuxTestServer::fake_program(const std::string& name, const std::string& script) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto path = bin / name;
  std::ofstream(path) << "#!/bin/sh\n" << script;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
}

}  // namespace tarn_test

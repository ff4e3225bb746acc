#include "tarn_test/test_chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarn_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Every name but two loopback addresses resolves to nothing, so no page of
// a test reaches the network; the second stands for another site.
// Follows a line that sets TARN_TEST_DIR.
constexpr const char* kWrapperBody = R"(echo $$ >> "$TARN_TEST_DIR/pids"
export HOME="$TARN_TEST_DIR/home" TMPDIR="$TARN_TEST_DIR/tmp"
export XDG_CONFIG_HOME="$TARN_TEST_DIR/home/.config" XDG_CACHE_HOME="$TARN_TEST_DIR/home/.cache"
unset TARN_TEST_DIR
exec /usr/bin/chromium --disable-component-update --disable-sync --no-pings \
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE 127.0.0.2' "$@"
)";

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

}  // namespace

bool TestChromium::available() { return ::access(kChromium, X_OK) == 0; }

TestChromium::TestChromium() {
  std::string tmpl = (fs::temp_directory_path() / "tarn-chromium-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
  fs::create_directories(home());
  fs::create_directories(dir_ / "tmp");
  {
    std::ofstream out(wrapper());
    out << "#!/bin/sh\nTARN_TEST_DIR='" << dir_.string() << "'\n" << kWrapperBody;
  }
  fs::permissions(wrapper(), fs::perms::owner_all);

  // The watchdog waits for the end of a pipe only this process holds; should
  // the test die without unwinding, it ends the Chromiums and the directory.
  // It leads a group of its own and ignores the signals a runner sends to
  // end a test, so it outlives the test it guards.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string script =
      "trap '' TERM INT HUP; read _; for p in $(cat \"$1/pids\" 2>/dev/null); do kill -KILL -- \"-$p\" 2>/dev/null; "
      "done; rm -rf -- \"$1\"";
  const std::string d = dir_.string();
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", d.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ) == 0) {
    watchdog_ = pid;
    watchdog_pipe_ = fds[1];
  } else {
    ::close(fds[1]);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
}

TestChromium::~TestChromium() {
  kill_all();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (watchdog_pipe_ >= 0) ::close(watchdog_pipe_);
  if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
}

std::vector<pid_t> TestChromium::started() const {
  std::vector<pid_t> pids;
  std::ifstream in(dir_ / "pids");
  for (long p; in >> p;)
    if (p > 1) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

void TestChromium::kill_all() const {
  const auto pids = started();
  for (pid_t p : pids) ::kill(-p, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (pid_t p : pids)
    while (group_alive(p) && std::chrono::steady_clock::now() < deadline) {
      // A leader whose parent is this process stays a zombie until reaped.
      ::waitpid(p, nullptr, WNOHANG);
      std::this_thread::sleep_for(10ms);
    }
}

}  // namespace tarn_test

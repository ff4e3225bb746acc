// What a test's private tmux server leaves behind: nothing, also when a
// server was started behind the fixture's back or the test process was
// killed outright.

#include "tarn_test/processes.hpp"
#include "tarn_test/temp_dir.hpp"
#include "tarn_test/tmux_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarn_test::eventually;
using tarn_test::running;

// Starts a detached session on `socket` in the fixture's directory; the
// server's pid, or 0.
pid_t start_server(const std::string& socket) {
  int status = -1;
  tarn_test::run_program({"tmux", "-L", socket, "new-session", "-d", "-s", "s"}, &status);
  EXPECT_EQ(status, 0) << "tmux new-session on " << socket;
  return static_cast<pid_t>(std::atoi(tarn_test::run_program({"tmux", "-L", socket, "display-message", "-p", "#{pid}"}).c_str()));
}

TEST(TmuxTestServerCleanup, EndsEveryServerOfItsDirectoryAtTeardown) {
  // The fixture's own server, one restarted after the fixture ended it, and
  // one on a socket the fixture never heard of.
  pid_t own = 0, restarted = 0, stray = 0;
  std::filesystem::path dir;
  {
    tarn_test::TmuxTestServer server;
    dir = server.dir();
    own = start_server(server.socket());
    ASSERT_GT(own, 0);
    server.kill_server();
    ASSERT_TRUE(eventually([&] { return !running(own); }, 10s));
    restarted = start_server(server.socket());
    stray = start_server(server.socket() + "-stray");
    ASSERT_GT(restarted, 0);
    ASSERT_GT(stray, 0);
  }
  for (pid_t pid : {own, restarted, stray}) EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << pid;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Run only by the next test, in a process of its own that it then kills.
TEST(TmuxTestServerCleanup, DISABLED_HoldsAServerUntilKilled) {
  const char* report = std::getenv("TARN_TEST_CLEANUP_REPORT");
  ASSERT_NE(report, nullptr);
  tarn_test::TmuxTestServer server;
  const pid_t own = start_server(server.socket());
  const pid_t stray = start_server(server.socket() + "-stray");
  {
    std::ofstream out(std::string(report) + ".part");
    out << own << ' ' << stray << ' ' << server.dir().string() << '\n';
  }
  std::filesystem::rename(std::string(report) + ".part", report);
  // Bounded, should the killer itself have died.
  std::this_thread::sleep_for(120s);
}

TEST(TmuxTestServerCleanup, ATestProcessKilledBySigkillLeavesNoServer) {
  tarn_test::TempDir tmp;
  const auto report = tmp / "report";
  const std::string filter = "--gtest_filter=TmuxTestServerCleanup.DISABLED_HoldsAServerUntilKilled";
  ASSERT_EQ(::setenv("TARN_TEST_CLEANUP_REPORT", report.c_str(), 1), 0);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), const_cast<char*>(filter.c_str()), also.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::unsetenv("TARN_TEST_CLEANUP_REPORT");
  ASSERT_EQ(rc, 0);

  const bool reported = eventually([&] { return std::filesystem::exists(report); }, 60s);
  pid_t own = 0, stray = 0;
  std::string dir;
  std::ifstream(report) >> own >> stray >> dir;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(reported);
  ASSERT_GT(own, 0);
  ASSERT_GT(stray, 0);
  for (pid_t pid : {own, stray}) EXPECT_TRUE(eventually([&] { return !running(pid); }, 20s)) << pid;
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir); }, 20s)) << dir;
}

}  // namespace

#include "tarn_core/process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace tarn_core;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

TEST(Process, CapturesOutputAndExitStatus) {
  async::Runtime rt(2);
  auto r = rt.block_on(process::run({"sh", "-c", "printf out; printf err >&2; exit 3"},
                                    {.out = process::Stdio::pipe, .err = process::Stdio::pipe}));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.code(), 3);
  EXPECT_FALSE(r->status.success());
}

TEST(Process, PipesStdinAndRunsInDirectory) {
  async::Runtime rt(2);
  rt.block_on([]() -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(ex, {"sh", "-c", "cat; pwd"},
                                       {.in = process::Stdio::pipe, .out = process::Stdio::pipe,
                                        .cwd = std::filesystem::path("/")});
    EXPECT_TRUE(child);
    if (!child) co_return;
    co_await asio::async_write(*child->in(), asio::buffer(std::string("hello\n")), asio::use_awaitable);
    child->in().reset();  // end of input
    auto out = co_await process::read_to_end(*child->out());
    EXPECT_EQ(out, "hello\n/\n");
    auto st = co_await child->wait();
    EXPECT_TRUE(st && st->success());
  }());
}

// Added variables reach the child, each in place of the inherited one of
// its name; the rest of the environment is inherited as it is.
TEST(Process, AddedVariablesReplaceInheritedOnesOfTheirName) {
  ::setenv("TARN_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("TARN_PROCESS_TEST_SET", "old", 1);
  async::Runtime rt(2);
  auto r = rt.block_on(process::run(
      {"sh", "-c", "env | grep '^TARN_PROCESS_TEST_' | sort"},
      {.out = process::Stdio::pipe, .env = {"TARN_PROCESS_TEST_SET=new=1", "TARN_PROCESS_TEST_NEW="}}));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "TARN_PROCESS_TEST_KEPT=kept\nTARN_PROCESS_TEST_NEW=\nTARN_PROCESS_TEST_SET=new=1\n");
}

TEST(Process, ChildGetsDefaultSignalsAndEmptyMask) {
  // Block and ignore a signal here; the child must see neither.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_handler = ::signal(SIGUSR2, SIG_IGN);
  async::Runtime rt(2);
  auto r = rt.block_on(process::run({"sh", "-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"},
                                    {.out = process::Stdio::pipe}));
  ::signal(SIGUSR2, old_handler);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  // SIGUSR2 is signal 12: bit 11 of the ignore mask.
  auto pos = r->out.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  auto mask = std::stoull(r->out.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 11), 0u) << r->out;
}

TEST(Process, TimeLimitKillsTheGroupAndReaps) {
  async::Runtime rt(2);
  auto dir = std::filesystem::temp_directory_path() / ("tarn-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pidfile = dir / "grandchild";
  // The grandchild keeps the pipe open; only killing the group ends the run.
  auto r = rt.block_on(process::run(
      {"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"},
      {.out = process::Stdio::pipe, .own_group = true}, 200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out after 200ms");
  std::ifstream f(pidfile);
  pid_t grandchild = 0;
  f >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with its group (it may linger as a zombie of init briefly).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
    std::string s;
    std::getline(st, s);
    gone = !st || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove_all(dir);
}

// Whether the process is gone or a zombie left to init.
bool dead(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(st, s);
  return !st || s.find(") Z") != std::string::npos;
}

TEST(Process, EndTellsHowTheChildEndedByItselfAndLeavesNothingOfItsGroup) {
  struct Case {
    const char* name;
    std::string script;  // run with its group's other member's pid written first
    std::chrono::milliseconds grace;
    bool wait_for_exit;  // end is called only once the leader has exited
    std::optional<int> code, signal;
    bool ended_by_itself;
  };
  const std::vector<Case> cases = {
      {"exits", "exit 3", 5s, false, 3, std::nullopt, true},
      {"killed", "kill -SEGV $$", 5s, false, std::nullopt, SIGSEGV, true},
      {"exited before, no grace", "exit 5", 0ms, true, 5, std::nullopt, true},
      {"runs on", "wait", 200ms, false, std::nullopt, std::nullopt, false},
      {"runs on, no grace", "wait", 0ms, false, std::nullopt, std::nullopt, false},
  };
  auto dir = std::filesystem::temp_directory_path() / ("tarn-proc-end-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pidfile = dir / "member";
  for (const auto& c : cases) {
    std::filesystem::remove(pidfile);
    async::Runtime rt(2);
    auto [ended, leader] = rt.block_on([&]() -> async::Task<std::pair<std::optional<process::ExitStatus>, pid_t>> {
      auto ex = co_await asio::this_coro::executor;
      auto child = process::Child::spawn(
          ex, {"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; " + c.script}, {.own_group = true});
      EXPECT_TRUE(child) << c.name;
      if (!child) co_return std::pair{std::optional<process::ExitStatus>(), pid_t{-1}};
      while (!std::filesystem::exists(pidfile) || (c.wait_for_exit && !dead(child->pid())))
        co_await async::sleep(5ms);
      auto got = co_await child->end(c.grace);
      co_return std::pair{got, child->pid()};
    }());
    ASSERT_GT(leader, 0) << c.name;
    EXPECT_EQ(ended.has_value(), c.ended_by_itself) << c.name;
    if (ended) {
      EXPECT_EQ(ended->code(), c.code) << c.name;
      EXPECT_EQ(ended->signal(), c.signal) << c.name;
    }
    // Reaped, and the rest of its group killed with it.
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1) << c.name;
    pid_t member = 0;
    std::ifstream(pidfile) >> member;
    ASSERT_GT(member, 0) << c.name;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = dead(member);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << c.name;
  }
  std::filesystem::remove_all(dir);
}

TEST(Process, DestroyingTheHandleKillsAndReaps) {
  async::Runtime rt(2);
  pid_t pid = rt.block_on([]() -> async::Task<pid_t> {
    auto ex = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(ex, {"sleep", "30"});
    co_return child ? child->pid() : -1;
  }());
  ASSERT_GT(pid, 0);
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A descriptor the parent left inheritable (as a library may) must not
// reach a child: a long-lived child such as the tmux server would keep a
// listening socket or a client's connection open for good.
TEST(Process, ChildrenInheritOnlyTheirStandardStreams) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // deliberately without O_CLOEXEC
  async::Runtime rt(2);
  auto r = rt.block_on(process::run({"sh", "-c", "ls /proc/$$/fd; :"}, {.out = process::Stdio::pipe}));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

// A program driven over two descriptors of its own (as Chromium is over 3
// and 4) gets exactly those, whatever numbers they had here, and still
// nothing else.
TEST(Process, PassedDescriptorsBecomeThreeFourAndNothingElseLeaks) {
  int to_child[2], from_child[2], stray[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(stray), 0);  // inheritable, and must still not reach the child
  ASSERT_EQ(::write(to_child[1], "hello\n", 6), 6);
  ::close(to_child[1]);
  async::Runtime rt(2);
  auto r = rt.block_on(process::run({"sh", "-c", "read line <&3; echo \"got $line\" >&4; ls /proc/$$/fd"},
                                    {.out = process::Stdio::pipe, .pass_fds = {to_child[0], from_child[1]}}));
  ::close(to_child[0]);
  ::close(from_child[1]);
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "0\n1\n2\n3\n4\n");
  char buf[64] = {};
  const auto n = ::read(from_child[0], buf, sizeof buf);
  ::close(from_child[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "got hello\n");
}

TEST(Process, MissingProgramIsAnError) {
  async::Runtime rt(2);
  auto r = rt.block_on(process::run({"/nonexistent/tarn-no-such-program"}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");
}

}  // namespace

/*
 * Checks both kinds of wait. A named signal is a file in a directory private to the user:
 * send_signal creates it and wait_signal takes it away, so a signal serves one waiter. A text wait
 * asks the daemon for the screen again and again until the pattern shows or the time is up. The
 * signal tests open their directory under a TempDir; those that go through `run` set TMPDIR
 * instead, since it finds the base itself. The text tests script a FakeDaemon's replies and
 * compare the requests it got.
 */
#include "tarn/wait/wait.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "agent_test_util.hpp"

namespace tarn::wait {
namespace {

using namespace std::chrono_literals;
using tarn::agent_testing::ScopedEnv;
using tarn::testing::FakeDaemon;
using tarn::testing::TempDir;
namespace fs = std::filesystem;

// The user id keeps users who share one temp directory apart. It is built here separately, so a
// change of the name in the code fails the tests.
std::string dir_name() { return "tarn-wait-for-" + std::to_string(::getuid()); }

cli::cmd::WaitFor wait_for(std::optional<std::string> name, bool signal, std::optional<std::string> text,
                          double timeout) {
  cli::cmd::WaitFor cmd;
  cmd.name = std::move(name);
  cmd.signal = signal;
  cmd.text = std::move(text);
  cmd.timeout = timeout;
  return cmd;
}

// Uses lstat, so a symbolic link is reported as a link and not as what it points to.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// In hex no name can hold a slash or dots that lead out of the directory: "../x" becomes 2e 2e 2f
// 78. The empty name has no bytes, so it gets the word "empty", which no hex name can equal
// because m, p, t and y are not hex digits.
TEST(WaitSignal, FileNamesAreTheNamesBytesInHex) {
  const std::pair<std::string, std::string> cases[] = {
      {"build", "6275696c64.sig"}, {"a-b", "612d62.sig"},   {"", "empty.sig"},
      {"../x", "2e2e2f78.sig"},    {"\xC3\xA9", "c3a9.sig"}, {"A Z", "41205a.sig"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(signal_file_name(name), file) << name;
}

TEST(WaitSignal, DirectoryIsCreatedPrivateAndReused) {
  TempDir tmp;
  auto dir = signal_dir_in(tmp.path);
  ASSERT_TRUE(dir) << dir.error().full();
  EXPECT_EQ(dir->path(), tmp.path / dir_name());
  EXPECT_TRUE(S_ISDIR(mode_of(dir->path())));
  // The mask 077 covers all group and other bits; none may be set.
  EXPECT_EQ(mode_of(dir->path()) & 077, 0u);
  EXPECT_EQ(signal_path(*dir, "build"), dir->path() / "6275696c64.sig");
  // A directory left by an earlier call has to pass the same checks, since sender and waiter each
  // open it.
  auto again = signal_dir_in(tmp.path);
  EXPECT_TRUE(again) << again.error().full();
}

TEST(WaitSignal, SentSignalIsTakenOnceAndGone) {
  TempDir tmp;
  auto dir = signal_dir_in(tmp.path);
  ASSERT_TRUE(dir);
  // Two sends leave one pending signal: signals are not counted.
  ASSERT_TRUE(send_signal(*dir, "build"));
  ASSERT_TRUE(send_signal(*dir, "build"));
  const fs::path file = signal_path(*dir, "build");
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  // The file's presence is the whole message; it has no content.
  EXPECT_EQ(fs::file_size(file), 0u);

  // A timeout of zero still looks once, so a signal already there is taken.
  auto first = wait_signal(*dir, "build", 0ns);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(fs::exists(file));
  auto second = wait_signal(*dir, "build", 0ns);
  ASSERT_TRUE(second);
  // Running out of time is a good result holding false; errors are kept for real failures.
  EXPECT_FALSE(*second);

  ASSERT_TRUE(send_signal(*dir, ""));
  EXPECT_TRUE(fs::exists(dir->path() / "empty.sig"));
  EXPECT_TRUE(*wait_signal(*dir, "", 0ns));
}

TEST(WaitSignal, WaiterPicksUpASignalSentLater) {
  TempDir tmp;
  auto dir = signal_dir_in(tmp.path);
  ASSERT_TRUE(dir);
  auto waiter = std::async(std::launch::async, [&] { return wait_signal(*dir, "later", 20s); });
  // Gives the waiter time to start and find nothing. Should it start later than this, the test
  // still passes, because the file stays until taken.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(send_signal(*dir, "later"));
  auto taken = waiter.get();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

TEST(WaitSignal, OfTwoWaitersExactlyOneTakesTheSignal) {
  TempDir tmp;
  auto dir = signal_dir_in(tmp.path);
  ASSERT_TRUE(dir);
  auto wait = [&] {
    auto own = signal_dir_in(tmp.path);  // each waiter as its own process would have it
    // The timeout is well past the send at 200 ms, so both are waiting by then. The loser goes on
    // to its deadline and returns false, which makes the sum below 1 + 0.
    return wait_signal(*own, "x", 1500ms);
  };
  auto a = std::async(std::launch::async, wait);
  auto b = std::async(std::launch::async, wait);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(send_signal(*dir, "x"));
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(int(*ra) + int(*rb), 1);
  EXPECT_FALSE(fs::exists(signal_path(*dir, "x")));
}

TEST(WaitSignal, LooseOrLinkedDirectoryIsRefused) {
  TempDir tmp;
  const fs::path path = tmp.path / dir_name();
  const std::string refused = path.string() + " is not a private directory of this user";

  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // chmod sets the mode exactly, while the mode given to mkdir is cut by the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  auto loose = signal_dir_in(tmp.path);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().full(), refused);
  EXPECT_EQ(mode_of(path) & 0777, 0755u);  // left as found

  fs::remove(path);
  const fs::path elsewhere = tmp.path / "elsewhere";
  // The link's target is itself a private directory of this user, so only the link can be the
  // reason for the refusal.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, path);
  auto linked = signal_dir_in(tmp.path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().full(), refused);

  fs::remove(path);
  if (::geteuid() == 0) {  // only root can hand a directory to another user
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The mode stays 0700, so the owner is the only thing wrong.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = signal_dir_in(tmp.path);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().full(), refused);
    fs::remove(path);
  }
  std::ofstream(path) << "";
  auto file = signal_dir_in(tmp.path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().full(), refused);
}

TEST(WaitSignal, MissingBaseGivesCreatingError) {
  TempDir tmp;
  // Two levels are missing, and the parents are not made: only the last directory is created, so
  // the call fails with one cause beneath the message.
  auto dir = signal_dir_in(tmp.path / "no" / "such");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "creating " + (tmp.path / "no" / "such" / dir_name()).string());
  EXPECT_EQ(dir.error().causes().size(), 1u);
}

TEST(WaitSignal, PlantedLinkIsNotWrittenThrough) {
  TempDir tmp;
  auto dir = signal_dir_in(tmp.path);
  ASSERT_TRUE(dir);
  const fs::path victim = tmp.path / "victim";
  // The link points to a file that does not exist. Opening it for creation through the link would
  // make `victim`, which the last check would see.
  fs::create_symlink(victim, signal_path(*dir, "build"));
  auto sent = send_signal(*dir, "build");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "creating signal file " + signal_path(*dir, "build").string());
  EXPECT_FALSE(fs::exists(victim));
}

TEST(WaitSignal, OverlongNameGivesErrorsNotACrash) {
  TempDir tmp;
  auto dir = signal_dir_in(tmp.path);
  ASSERT_TRUE(dir);
  // 300 bytes give 600 hex digits, 604 characters with ".sig", over the 255-byte limit for a file
  // name on common file systems. The wait must report this as an error and not as false, which
  // would read as a timeout.
  const std::string name(300, 'n');
  auto sent = send_signal(*dir, name);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "creating signal file " + signal_path(*dir, name).string());
  auto taken = wait_signal(*dir, name, 0ns);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "taking signal " + signal_path(*dir, name).string());
}

TEST(WaitSignal, TempBaseIgnoresEmptyAndRelativeTmpdir) {
  {
    ScopedEnv env("TMPDIR", "/some/where");
    EXPECT_EQ(temp_base(), "/some/where");
  }
  // A relative path would depend on the working directory, so sender and waiter could look in
  // different places.
  for (const char* unusable : std::initializer_list<const char*>{"", "relative/dir", nullptr}) {
    ScopedEnv env("TMPDIR", unusable);
    EXPECT_EQ(temp_base(), "/tmp") << (unusable ? unusable : "(unset)");
  }
}

TEST(WaitRun, ArgumentChecksComeFirstAndCreateNothing) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path.c_str());
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<std::string> name;
    bool signal;
    std::optional<std::string> text;
    double timeout;
    std::string error;
  };
  // Several rows break more than one rule, which fixes the order of the checks. The third has a
  // valid pattern but an infinite timeout, and the timeout is reported. The fifth has a pattern
  // and -S without a name, and the missing name is reported.
  const Case cases[] = {
      {"x", true, {}, -1, "--timeout must be a number of seconds"},
      {"x", false, {}, nan, "--timeout must be a number of seconds"},
      {{}, false, "p", inf, "--timeout must be a number of seconds"},
      {{}, false, {}, 1, "wait-for requires a name (or --text PATTERN)"},
      {{}, true, "p", 1, "-S/--signal needs a name"},
      {"x", false, "p", 1, "wait-for takes a signal name or --text, not both"},
      {"x", true, "p", 1, "wait-for takes a signal name or --text, not both"},
      {{}, false, "", 1, "--text must not be empty"},
  };
  for (const Case& c : cases) {
    // Nothing listens on this socket, so a check made only after connecting would give another
    // error.
    auto r = run((tmp.path / "none.sock").string(), wait_for(c.name, c.signal, c.text, c.timeout));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
  }
  // The first row asks to send a signal, so this shows that the directory is not made before the
  // checks pass.
  EXPECT_FALSE(fs::exists(tmp.path / dir_name()));
}

TEST(WaitRun, SignalRoundTripAndTimeOut) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path.c_str());
  // The empty socket path shows that signals need no daemon. Negative zero is not below zero, so
  // it passes the timeout check.
  EXPECT_TRUE(run("", wait_for("go", true, {}, -0.0)));
  EXPECT_TRUE(fs::exists(tmp.path / dir_name() / "676f.sig"));
  EXPECT_TRUE(run("", wait_for("go", false, {}, 0)));
  // The wait before took the signal. Here `run` turns the false of wait_signal into an error.
  auto late = run("", wait_for("go", false, {}, 0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "wait-for timed out waiting for 'go'");
}

TEST(WaitRun, TimeoutsConvertAndHugeOnesAreCapped) {
  EXPECT_EQ(*timeout_from_seconds(1.5), 1500ms);
  EXPECT_EQ(*timeout_from_seconds(-0.0), 0ns);
  // 0.6 ns is rounded to 1 ns; cutting it off would give 0.
  EXPECT_EQ(*timeout_from_seconds(1e-9 * 0.6), 1ns);
  // 1e300 seconds is far beyond what a 64-bit count of nanoseconds can hold, about 292 years, so
  // it has to be capped before it is converted.
  auto huge = timeout_from_seconds(1e300);
  ASSERT_TRUE(huge);
  EXPECT_GT(*huge, std::chrono::hours(24 * 365));
}

// ---------------------------------------------------------------- text waits

FakeDaemon::Reply screen(const std::string& text) {
  // The text is pasted into the JSON as it is, so it must not hold quotes or backslashes.
  return FakeDaemon::line(R"({"id":1,"result":{"text":")" + text + "\"}}");
}

// `rest` starts with a comma and closes both objects. The caller is this process, as the waits run
// inside the test.
std::string expected_read(const std::string& rest) {
  return R"({"id":1,"method":"term.read_screen","params":{"caller_pid":)" + std::to_string(::getpid()) + rest;
}

TEST(WaitText, PollsUntilThePatternShows) {
  TempDir tmp;
  // Both variables are unset, so that the surroundings of the test run cannot change the target
  // that is sent.
  ScopedEnv w("TARN_WORKSPACE_ID", nullptr), s("TARN_SURFACE_ID", nullptr);
  FakeDaemon daemon(tmp.path / "d.sock");
  // Two screens without the pattern make it poll on. The third matches inside a longer word, so
  // the pattern may stand anywhere, and no fourth request follows.
  daemon.script({screen("booting"), screen("booting"), screen("$ ready_now")});
  cli::Target target{"surface:3", std::nullopt};
  auto r = wait_for_text(daemon.path(), target, "ready", true, 10s);
  ASSERT_TRUE(r) << r.error().full();
  const auto lines = daemon.requests();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines)
    EXPECT_EQ(line, expected_read(R"(,"scrollback":true,"surface":"surface:3","workspace":null}})"));
}

TEST(WaitText, DefaultTargetAndNoScrollbackAreSentAsSuch) {
  TempDir tmp;
  ScopedEnv w("TARN_WORKSPACE_ID", nullptr), s("TARN_SURFACE_ID", nullptr);
  FakeDaemon daemon(tmp.path / "d.sock");
  daemon.script({screen("ok")});
  // With no target given, surface and workspace are sent as null and not left out.
  auto r = run(daemon.path(), wait_for({}, false, "ok", 5));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0], expected_read(R"(,"scrollback":false,"surface":null,"workspace":null}})"));
}

TEST(WaitText, TimeOutQuotesThePattern) {
  TempDir tmp;
  FakeDaemon daemon(tmp.path / "d.sock");
  daemon.script({FakeDaemon::line(R"({"id":1,"result":{"text":5}})")});  // not a text: never matches
  auto r = wait_for_text(daemon.path(), {}, "a\"b", false, 0ns);
  ASSERT_FALSE(r);
  // The quote inside the pattern comes out escaped in the message.
  EXPECT_EQ(r.error().full(), R"(wait-for timed out waiting for "a\"b" on screen)");
  EXPECT_EQ(daemon.requests().size(), 1u);  // one read even with no time at all
}

TEST(WaitText, RequestErrorsEndTheWaitAtOnce) {
  TempDir tmp;
  FakeDaemon daemon(tmp.path / "d.sock");
  daemon.script({FakeDaemon::line(R"({"id":1,"error":{"code":"not_found","message":"surface not found"}})")});
  // With 30 s to go, a single request shows that an error reply is not tried again.
  auto refused = wait_for_text(daemon.path(), {}, "x", false, 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "surface not found (NotFound)");
  EXPECT_EQ(daemon.requests().size(), 1u);

  const std::string missing = (tmp.path / "missing.sock").string();
  auto absent = wait_for_text(missing, {}, "x", false, 30s);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "connecting to daemon socket " + missing + " (is `tarn server` running?)");
}

}  // namespace
}  // namespace tarn::wait

#include "tarn_core/process/identity.hpp"
#include "tarn_core/process/process.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace tarn_core;
using tarn_test::TmuxTestServer;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Takeover, TerminalsOfAnotherStateDirectoryAreNeverTaken) {
  using T = tmux::Takeover;
  struct Case {
    tmux::ServerFound found;
    T expected;
  };
  const Case cases[] = {
      {{false, std::nullopt}, T::free},
      {{false, "/state/b"}, T::free},  // nothing of b's to take
      {{true, "/state/a"}, T::ours},
      {{true, std::nullopt}, T::unrecorded},
      {{true, "/state/b"}, T::foreign},
      {{true, "/state/a/"}, T::foreign},  // one name for one directory: the caller's canonical one
      {{true, ""}, T::foreign},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tmux::takeover(c.found, "/state/a"), c.expected)
        << c.found.terminals << " " << c.found.recorded.value_or("(none)");
}

// The claim on a server is one daemon's at a time; the next takes it once
// the holder lets it go, and is told whose it is meanwhile.
TEST(ServerClaim, OneDaemonAtATimeAndTheNextOnceItIsGone) {
  TmuxTestServer server;
  auto a = server.config();
  a.owner = "/state/a";
  auto b = server.config();
  b.owner = "/state/b";
  {
    auto held = tmux::ServerClaim::take(a);
    ASSERT_TRUE(held) << held.error().full();
    const auto file = tmux::socket_directory() / (".tarn-claim-" + server.socket());
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(tarn_test::read_file(file), std::to_string(::getpid()) + "\n/state/a\n");

    auto second = tmux::ServerClaim::take(b);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full(), "tmux server \"" + server.socket() +
                                         "\" is driven by the tarn server of state directory /state/a (pid " +
                                         std::to_string(::getpid()) +
                                         "); a second tarn server needs a tmux server of its own: give it another "
                                         "--tmux-socket");
    // Another server beside it is another claim.
    auto beside = server.config();
    beside.socket += "-beside";
    beside.owner = "/state/b";
    EXPECT_TRUE(tmux::ServerClaim::take(beside));
  }
  EXPECT_TRUE(tmux::ServerClaim::take(b));
}

// The claim lives where the server's socket does, and only in a place that
// is this user's alone: not in a socket directory others may enter, nor
// through a link planted at its name.
TEST(ServerClaim, OnlyInAPrivateSocketDirectory) {
  TmuxTestServer server;
  auto cfg = server.config();
  cfg.owner = "/state/a";
  const auto dir = tmux::socket_directory();
  EXPECT_EQ(dir, server.dir() / ("tmux-" + std::to_string(::getuid())));
  ASSERT_TRUE(tmux::ServerClaim::take(cfg));
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "made as tmux makes it";

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto open_dir = tmux::ServerClaim::take(cfg);
  ASSERT_FALSE(open_dir);
  EXPECT_TRUE(has(open_dir.error().full(), "is not a private directory of this user")) << open_dir.error().full();
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  const auto claim = dir / (".tarn-claim-" + server.socket());
  const auto target = server.dir() / "elsewhere";
  std::filesystem::remove(claim);
  std::filesystem::create_symlink(target, claim);
  auto linked = tmux::ServerClaim::take(cfg);
  ASSERT_FALSE(linked);
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link was followed";
}

// Two daemons' configurations on one private tmux server: state
// directories a and b.
// A process that runs until the test ends: a pid a server may record as
// its driver's.
struct OtherProcess {
  pid_t pid = ::fork();
  OtherProcess() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class ClaimServer : public ::testing::Test {
 protected:
  static tmux::TmuxConfig owned_by(const TmuxTestServer& server, std::string owner) {
    auto cfg = server.config();
    cfg.owner = std::move(owner);
    return cfg;
  }
  TmuxTestServer server;
  async::Runtime rt{2};
  tmux::TmuxConfig a = owned_by(server, "/state/a");
  tmux::TmuxConfig b = owned_by(server, "/state/b");
};

// A server's windows are the terminals of the state directory recorded on
// it: a daemon of another one does not take them, also when their own
// daemon is not running; with no terminal there, or none recorded, it does.
TEST_F(ClaimServer, RefusesAServerThatHoldsAnotherStateDirectorysTerminals) {

  // No server at all.
  EXPECT_TRUE(rt.block_on(tmux::claim_server(b)));
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(a)));
  EXPECT_EQ(server.tmux1({"show-options", "-sv", "@tarn_state_dir"}), "/state/a");
  // Only the idle window and one made by hand: nothing of a's.
  server.tmux({"new-window", "-d", "-t", "=tarn:", "-n", "by-hand"});
  EXPECT_TRUE(rt.block_on(tmux::claim_server(b)));

  const std::string window = server.tmux1({"new-window", "-d", "-P", "-F", "#{window_id}", "-t", "=tarn:"});
  server.tmux({"set-option", "-w", "-t", window, "@tarn_surface", "surface:1"});
  auto refused = rt.block_on(tmux::claim_server(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "tmux server \"" + server.socket() +
                "\" holds the terminals of state directory /state/a, whose tarn server is not running: start that "
                "one (tarn server --state-dir /state/a), or give this one another --tmux-socket");
  // Refused, it holds nothing: a's daemon takes the server.
  EXPECT_TRUE(rt.block_on(tmux::claim_server(a)));

  // A server that no daemon recorded itself on.
  server.tmux({"set-option", "-su", "@tarn_state_dir"});
  EXPECT_TRUE(rt.block_on(tmux::claim_server(b)));
}

// Every start of the session records the daemon's state directory and its
// process again, on a server of its own as on one it found (which someone
// may have changed), but never over another daemon's process: whether that
// one still runs is the claim's to judge, and of two daemons making the
// session at once only one is recorded. Refused, it makes and changes
// nothing there.
TEST(EnsureSession, RecordsTheStateDirectoryOfItsDaemon) {
  TmuxTestServer server;
  async::Runtime rt(2);
  auto cfg = server.config();
  cfg.owner = "/state/with blanks/and ; # $x";
  auto recorded = [&](const char* option) { return server.tmux1({"show-options", "-sv", option}); };
  auto made = rt.block_on(tmux::ensure_session(cfg));
  ASSERT_TRUE(made && !made->refused);
  EXPECT_EQ(recorded("@tarn_state_dir"), cfg.owner);
  EXPECT_EQ(recorded("@tarn_daemon"), process::own_identity());
  server.tmux({"set-option", "-s", "@tarn_state_dir", "/elsewhere"});
  made = rt.block_on(tmux::ensure_session(cfg));
  ASSERT_TRUE(made && !made->refused);
  EXPECT_EQ(recorded("@tarn_state_dir"), cfg.owner);
  server.tmux({"set-option", "-su", "@tarn_daemon"});
  made = rt.block_on(tmux::ensure_session(cfg));
  ASSERT_TRUE(made && !made->refused);
  EXPECT_EQ(recorded("@tarn_daemon"), process::own_identity());

  // Another daemon's, on a server with the session and on one without it.
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "with the session" : "without it");
    if (!session) {
      server.kill_server();
      server.tmux({"new-session", "-d", "-s", "by-hand"});
    }
    server.tmux({"set-option", "-s", "@tarn_state_dir", "/state/b"});
    server.tmux({"set-option", "-s", "@tarn_daemon", "1:1"});
    server.tmux({"set-environment", "-g", "FOO", "bar"});
    auto refused = rt.block_on(tmux::ensure_session(cfg));
    ASSERT_TRUE(refused) << refused.error().full();
    ASSERT_TRUE(refused->refused);
    EXPECT_EQ(refused->refused->daemon, "1:1");
    EXPECT_EQ(refused->refused->recorded, "/state/b");
    EXPECT_EQ(recorded("@tarn_state_dir"), "/state/b");
    EXPECT_EQ(recorded("@tarn_daemon"), "1:1");
    EXPECT_EQ(server.tmux1({"show-environment", "-g", "FOO"}), "FOO=bar") << "the environment was cleaned";
    int status = -1;
    server.tmux({"has-session", "-t", "=tarn"}, &status);
    EXPECT_EQ(status == 0, session);
  }
}

// A pid no process has any more.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The server says which daemon drives it: while that one runs, no daemon of
// another state directory starts there, though the claim file is gone and
// the server holds none of its terminals at the moment. A pid taken by
// another process since, or one whose daemon has ended, holds nothing.
TEST_F(ClaimServer, RefusesWhileTheDaemonRecordedOnTheServerRuns) {
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(a)));
  const OtherProcess running;
  const pid_t other = running.pid;
  ASSERT_GT(other, 0);
  auto runs = process::identity_of(other);
  ASSERT_TRUE(runs && runs->start);
  const std::string pid = std::to_string(other);
  const std::string refused = "tmux server \"" + server.socket() +
                              "\" is driven by the tarn server of state directory /state/a (pid " + pid +
                              "); a second tarn server needs a tmux server of its own: give it another --tmux-socket";
  struct Case {
    std::string recorded;
    bool refused;
  };
  const Case cases[] = {
      {process::written(*runs), true},
      {pid + ":", true},  // when it started cannot be told: it may be that one
      {pid, true},
      {pid + ":" + std::to_string(*runs->start + 1), false},  // the pid, taken since
      {std::to_string(gone_pid()) + ":1", false},
      {"not a process", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    server.tmux({"set-option", "-s", "@tarn_daemon", c.recorded});
    auto claimed = rt.block_on(tmux::claim_server(b));
    if (c.refused) {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error().full(), refused);
    } else {
      EXPECT_TRUE(claimed) << claimed.error().full();
    }
  }

  // A daemon of this very process runs while this process holds a claim
  // on the server: the one whose claim file was removed under it.
  server.tmux({"set-option", "-s", "@tarn_daemon", process::own_identity()});
  {
    auto held = tmux::ServerClaim::take(a);
    ASSERT_TRUE(held) << held.error().full();
    std::filesystem::remove(tmux::socket_directory() / (".tarn-claim-" + server.socket()));
    auto second = rt.block_on(tmux::claim_server(b));
    ASSERT_FALSE(second);
    EXPECT_TRUE(has(second.error().full(), "is driven by the tarn server of state directory /state/a (pid " +
                                               std::to_string(::getpid()) + ")"))
        << second.error().full();
  }
  EXPECT_TRUE(rt.block_on(tmux::claim_server(b)));
}

// A server holding the terminals of a whose daemon is gone: the window a
// daemon left to show that.
void hold_terminals_of_gone_daemon(const TmuxTestServer& server, async::Runtime& rt, const tmux::TmuxConfig& a) {
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(a)));
  const std::string window = server.tmux1({"new-window", "-d", "-P", "-F", "#{window_id}", "-t", "=tarn:"});
  server.tmux({"set-option", "-w", "-t", window, "@tarn_surface", "surface:1"});
  server.tmux({"set-option", "-s", "@tarn_daemon", std::to_string(gone_pid()) + ":1"});
}

const std::string kHoldsTheTerminalsOfA =
    "\" holds the terminals of state directory /state/a, whose tarn server is not running";

// A daemon killed while a child it had just forked had not yet closed what
// it inherited (a loaded machine may keep such a child from running for a
// while): the child holds the claim until its exec, and the claim names a
// daemon that is gone. A daemon of another state directory is told whose
// terminals the server holds, not that a dead daemon drives it; the gone
// daemon's own next start goes ahead.
TEST_F(ClaimServer, AClaimLeftWithAChildOfAGoneDaemonIsWaitedFor) {
  hold_terminals_of_gone_daemon(server, rt, a);
  for (const auto* starting : {&b, &a}) {
    SCOPED_TRACE(starting->owner);
    const auto file = tmux::socket_directory() / (".tarn-claim-" + server.socket());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string named = std::to_string(gone_pid()) + "\n/state/a\n";
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, named.data(), named.size(), 0), static_cast<ssize_t>(named.size()));
    const pid_t child = ::fork();
    if (child == 0) {
      ::usleep(300 * 1000);
      ::_exit(0);
    }
    ::close(fd);
    auto claimed = rt.block_on(tmux::claim_server(*starting));
    if (starting == &b) {
      ASSERT_FALSE(claimed);
      EXPECT_TRUE(claimed.error().full().starts_with("tmux server \"" + server.socket() + kHoldsTheTerminalsOfA))
          << claimed.error().full();
    } else {
      EXPECT_TRUE(claimed) << claimed.error().full();
    }
    ::waitpid(child, nullptr, 0);
  }
}

// Two daemons started at once on a server that holds the terminals of the
// first, whose daemon is gone: the second may claim it first, and is then
// refused; the first waits for it rather than being turned away by it, and
// runs. Had the second a server holding none of the first's terminals, the
// first would be turned away at once.
TEST_F(ClaimServer, TheDaemonWhoseTerminalsTheServerHoldsWaitsForAnotherStartingThere) {
  hold_terminals_of_gone_daemon(server, rt, a);
  auto refused = rt.block_on(tmux::claim_server(b));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has(refused.error().full(), kHoldsTheTerminalsOfA)) << refused.error().full();

  auto starting = tmux::ServerClaim::take(b);
  ASSERT_TRUE(starting) << starting.error().full();
  std::jthread gives_way([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    starting->reset();
  });
  auto claimed = rt.block_on(tmux::claim_server(a));
  gives_way.join();
  ASSERT_TRUE(claimed) << claimed.error().full();
  claimed->reset();

  auto c = server.config();
  c.owner = "/state/c";
  auto held = tmux::ServerClaim::take(b);
  ASSERT_TRUE(held);
  auto turned_away = rt.block_on(tmux::claim_server(c));
  ASSERT_FALSE(turned_away);
  EXPECT_TRUE(has(turned_away.error().full(), "is driven by the tarn server of state directory /state/b"))
      << turned_away.error().full();
}

// A running daemon about to make its server again, whose claim file was
// removed (a cleaner of /tmp, a user) while another daemon may have started
// there: it takes the claim again where nobody else holds the server, and
// otherwise is refused, told whose the server is, and holds nothing.
TEST_F(ClaimServer, ARunningDaemonTakesItsClaimAgainOnlyWhereNoOtherHoldsTheServer) {
  const auto file = tmux::socket_directory() / (".tarn-claim-" + server.socket());
  auto held = tmux::ServerClaim::take(a);
  ASSERT_TRUE(held) << held.error().full();
  auto& claim = **held;
  const std::string not_ours = "tmux server \"" + server.socket() + "\" is not this tarn server's any more: ";

  // Its file still there: nothing to do.
  EXPECT_TRUE(rt.block_on(tmux::reclaim_server(a, claim)));
  EXPECT_TRUE(claim.file_is_held());

  // Removed, with nobody else there: taken anew, naming it.
  std::filesystem::remove(file);
  EXPECT_FALSE(claim.file_is_held());
  auto again = rt.block_on(tmux::reclaim_server(a, claim));
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(claim.file_is_held());
  EXPECT_EQ(tarn_test::read_file(file), std::to_string(::getpid()) + "\n/state/a\n");
  EXPECT_FALSE(tmux::ServerClaim::take(b));

  // Removed, and b started meanwhile and claimed the server.
  std::filesystem::remove(file);
  {
    auto b_holds = tmux::ServerClaim::take(b);
    ASSERT_TRUE(b_holds);
    auto refused = rt.block_on(tmux::reclaim_server(a, claim));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().full().starts_with(
        not_ours + "the tarn server of state directory /state/b (pid " + std::to_string(::getpid()) +
        ") claimed it while this one's claim file was gone. None of this one's terminals is made there"))
        << refused.error().full();
    EXPECT_FALSE(claim.file_is_held());
  }

  // b stopped, its terminals left on the server it made.
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(b)));
  const std::string window = server.tmux1({"new-window", "-d", "-P", "-F", "#{window_id}", "-t", "=tarn:"});
  server.tmux({"set-option", "-w", "-t", window, "@tarn_surface", "surface:1"});
  server.tmux({"set-option", "-s", "@tarn_daemon", std::to_string(gone_pid()) + ":1"});
  auto foreign = rt.block_on(tmux::reclaim_server(a, claim));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().full().starts_with(not_ours + "it holds the terminals of state directory /state/b."))
      << foreign.error().full();
  EXPECT_FALSE(claim.file_is_held());
  // Refused, it holds nothing there: b's next start may claim the server.
  EXPECT_TRUE(tmux::ServerClaim::take(b));

  // Another daemon that runs drives the server.
  const OtherProcess running;
  const pid_t other = running.pid;
  ASSERT_GT(other, 0);
  auto runs = process::identity_of(other);
  ASSERT_TRUE(runs && runs->start);
  server.tmux({"kill-window", "-t", window});
  server.tmux({"set-option", "-s", "@tarn_daemon", process::written(*runs)});
  auto driven = rt.block_on(tmux::reclaim_server(a, claim));
  ASSERT_FALSE(driven);
  EXPECT_TRUE(driven.error().full().starts_with(not_ours + "the tarn server of state directory /state/b (pid " +
                                                std::to_string(other) + ") drives it."))
      << driven.error().full();

  // The server gone: the claim is a's again.
  server.kill_server();
  EXPECT_TRUE(rt.block_on(tmux::reclaim_server(a, claim)));
  EXPECT_TRUE(claim.file_is_held());
}

}  // namespace

#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

// A server's windows are the terminals of the state directory recorded on
// it: a daemon of another one does not take them, also when their own
// daemon is not running; with no terminal there, or none recorded, it does.
TEST(ClaimServer, RefusesAServerThatHoldsAnotherStateDirectorysTerminals) {
  TmuxTestServer server;
  async::Runtime rt(2);
  auto a = server.config();
  a.owner = "/state/a";
  auto b = server.config();
  b.owner = "/state/b";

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

// Every start of the session records the daemon's state directory again, on
// a server of its own as on one it found (which someone may have changed).
TEST(EnsureSession, RecordsTheStateDirectoryOfItsDaemon) {
  TmuxTestServer server;
  async::Runtime rt(2);
  auto cfg = server.config();
  cfg.owner = "/state/with blanks/and ; # $x";
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(cfg)));
  EXPECT_EQ(server.tmux1({"show-options", "-sv", "@tarn_state_dir"}), cfg.owner);
  server.tmux({"set-option", "-s", "@tarn_state_dir", "/elsewhere"});
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(cfg)));
  EXPECT_EQ(server.tmux1({"show-options", "-sv", "@tarn_state_dir"}), cfg.owner);
}

}  // namespace

#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"
#include "tarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace tarn_core;
using tarn_test::TmuxTestServer;

namespace {

TEST(KeepEnv, KeepsTheListedNamesAndLocaleVariables) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"PATH", true},   {"SSH_AUTH_SOCK", true}, {"LC_ALL", true}, {"LC_", true},
      {"HOME", true},   {"__CF_USER_TEXT_ENCODING", true}, {"DBUS_SESSION_BUS_ADDRESS", true},
      {"TERM", false},  {"LC", false},           {"home", false},  {"FOO", false},
      {"", false},      {"LANGUAGES", false},    {"lc_all", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tmux::keep_env(c.name), c.kept) << c.name;
}

TEST(EnsureSession, StartsServerWithOptionsCleanEnvironmentAndIdleWindow) {
  TmuxTestServer server;
  ::setenv("TARN_TEST_SECRET", "x", 1);
  ::setenv("LC_TARN_TEST", "kept", 1);
  async::Runtime rt(2);
  auto r = rt.block_on(tmux::ensure_session(server.config()));
  ASSERT_TRUE(r) << r.error().full();

  EXPECT_EQ(server.tmux1({"show-options", "-gv", "status"}), "off");
  EXPECT_EQ(server.tmux1({"show-options", "-gv", "history-limit"}), "50000");
  EXPECT_EQ(server.tmux1({"show-options", "-gv", "exit-empty"}), "off");
  EXPECT_EQ(server.tmux1({"show-options", "-gv", "window-size"}), "latest");
  EXPECT_EQ(server.tmux1({"show-options", "-gv", "default-terminal"}), "screen-256color");
  EXPECT_EQ(server.tmux1({"show-options", "-sv", "focus-events"}), "on");
  EXPECT_EQ(server.tmux1({"display-message", "-p", "-t", "=tarn:", "#{window_name}"}), "_tarn_idle");
  EXPECT_EQ(server.tmux1({"display-message", "-p", "-t", "=tarn:", "#{pane_current_command}"}), "tail");

  auto env = server.tmux({"show-environment", "-g"});
  EXPECT_EQ(env.find("TARN_TEST_SECRET"), std::string::npos) << env;
  EXPECT_NE(env.find("LC_TARN_TEST=kept"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_NE(env.find("COLORTERM=truecolor"), std::string::npos) << env;
}

TEST(EnsureSession, ExistingSessionGetsDefaultsButNotNewSessionOptions) {
  TmuxTestServer server;
  server.tmux({"new-session", "-d", "-s", "tarn", "-n", "bash"});
  server.tmux({"set-option", "-g", "status", "on"});
  server.tmux({"set-environment", "-g", "TARN_STRAY", "1"});
  server.tmux({"new-window", "-d", "-t", "=tarn:", "-n", "_tarn_idle2"});
  async::Runtime rt(2);
  auto r = rt.block_on(tmux::ensure_session(server.config()));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(server.tmux1({"show-options", "-gv", "status"}), "on");
  EXPECT_EQ(server.tmux({"show-environment", "-g"}).find("TARN_STRAY"), std::string::npos);
  auto names = server.tmux({"list-windows", "-t", "=tarn", "-F", "#{window_name}"});
  EXPECT_EQ(names, "bash\n_tarn_idle2\n_tarn_idle\n");
  EXPECT_EQ(server.tmux1({"display-message", "-p", "-t", "=tarn:", "#{window_name}"}), "_tarn_idle");
  // A second run finds the idle window and makes no other.
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(server.config())));
  EXPECT_EQ(server.tmux({"list-windows", "-t", "=tarn", "-F", "#{window_name}"}), names);
}

// Each tmux process costs far more than its command: a new server is set up
// in two, and a name tmux could read as a command separator stays a name.
TEST(EnsureSession, ANewServerTakesTwoTmuxProcesses) {
  TmuxTestServer server;
  for (int i = 0; i < 30; ++i) ::setenv(("TARN_TEST_STRAY_" + std::to_string(i)).c_str(), "x", 1);
  ::setenv("TARN_TEST_SEMI;", "x", 1);
  const auto calls = server.dir() / "calls";
  server.fake_program("tmux", "echo \"$3\" >> '" + calls.string() + "'\nexec /usr/bin/tmux \"$@\"\n");
  async::Runtime rt(2);
  auto r = rt.block_on(tmux::ensure_session(server.config()));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(tarn_test::read_file(calls), "new-session\nset-environment\n");

  auto env = server.tmux({"show-environment", "-g"});
  EXPECT_EQ(env.find("TARN_TEST_STRAY_"), std::string::npos) << env;
  EXPECT_EQ(env.find("TARN_TEST_SEMI"), std::string::npos) << env;
  EXPECT_NE(env.find("COLORTERM=truecolor"), std::string::npos) << env;
  EXPECT_EQ(server.tmux1({"show-options", "-gv", "history-limit"}), "50000");
  EXPECT_EQ(server.tmux1({"display-message", "-p", "-t", "=tarn:", "#{window_name}"}), "_tarn_idle");
  // No shell sits in a first window of its own.
  EXPECT_EQ(server.tmux({"list-windows", "-t", "=tarn", "-F", "#{window_name} #{pane_current_command}"}),
            "_tarn_idle tail\n");
  for (int i = 0; i < 30; ++i) ::unsetenv(("TARN_TEST_STRAY_" + std::to_string(i)).c_str());
  ::unsetenv("TARN_TEST_SEMI;");
}

TEST(EnsureSession, ReportsMissingTmux) {
  TmuxTestServer server;
  ::setenv("PATH", (server.dir() / "empty").c_str(), 1);
  async::Runtime rt(2);
  auto r = rt.block_on(tmux::Tmux::spawn(server.config(), async::unbounded_channel<tmux::TmuxEvent>().first));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "running tmux new-session: No such file or directory");
}

TEST(EnsureSession, ReportsNewSessionFailureWithTrimmedStderr) {
  TmuxTestServer server;
  server.fake_program("tmux", R"(case "$3" in
  has-session) exit 1 ;;
  new-session) printf '  no room here  \n' >&2; exit 1 ;;
esac
exit 0
)");
  async::Runtime rt(2);
  auto r = rt.block_on(tmux::ensure_session(server.config()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "tmux new-session failed: no room here");
}

// A new session that reaches a server on its way out is asked for again
// (the first tries fail here as tmux words it, then the real tmux answers);
// any other refusal ends the start at once.
TEST(EnsureSession, AsksAgainOnlyWhileTheServerGoesAway) {
  struct Case {
    const char* said;
    int refusals;  // new-session fails this many times before the real tmux runs
    bool ok;
    int tries;     // new-session runs; 0: more than one
  };
  const Case cases[] = {
      {"server exited unexpectedly", 1, true, 2},
      {"lost server", 3, true, 4},
      {"no room here", 1, false, 1},
      {"server exited unexpectedly", 1000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.said) + " x" + std::to_string(c.refusals));
    TmuxTestServer server;
    const auto calls = server.dir() / "calls";
    server.fake_program("tmux", "if [ \"$3\" = new-session ]; then\n  echo >> '" + calls.string() +
                                    "'\n  if [ $(wc -l < '" + calls.string() + "') -le " +
                                    std::to_string(c.refusals) + " ]; then echo '" + c.said +
                                    "' >&2; exit 1; fi\nfi\nexec /usr/bin/tmux \"$@\"\n");
    async::Runtime rt(2);
    auto r = rt.block_on(tmux::ensure_session(server.config()));
    const auto tries = static_cast<int>(tarn_test::read_file(calls).size());
    if (c.tries > 0) EXPECT_EQ(tries, c.tries);
    else EXPECT_GT(tries, 1);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().full());
    if (c.ok) {
      EXPECT_EQ(server.tmux1({"display-message", "-p", "-t", "=tarn:", "#{window_name}"}), "_tarn_idle");
      EXPECT_EQ(server.tmux1({"show-options", "-gv", "history-limit"}), "50000");
    } else {
      EXPECT_EQ(r.error().full(), std::string("tmux new-session failed: ") + c.said);
    }
  }
}

// A refused new session whose message does not say why is looked for: one
// that is there is used, whatever tmux's words.
TEST(EnsureSession, ARefusedNewSessionThatExistsIsUsed) {
  TmuxTestServer server;
  server.fake_program("tmux", R"(case "$3" in
  has-session) exit 0 ;;
  new-session) printf 'it is there already\n' >&2; exit 1 ;;
esac
exit 0
)");
  async::Runtime rt(2);
  auto r = rt.block_on(tmux::ensure_session(server.config()));
  EXPECT_TRUE(r) << r.error().full();
}

}  // namespace

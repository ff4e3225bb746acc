#include "tarn_core/process/process.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"
#include "tarn_test/temp_dir.hpp"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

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
// (the first tries fail here as tmux words it, or without a word as when
// the server is gone before it answers, then the real tmux answers); any
// other refusal ends the start at once. No failure is told without a reason.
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
      {"", 2, true, 3},
      {"", 1000, false, 0},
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
      const std::string said = *c.said ? c.said : "tmux ended with exit status 1 and said nothing";
      EXPECT_EQ(r.error().full(), "tmux new-session failed: " + said);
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

TEST(ControlClientOf, TellsTheServersControlClientsFromOtherTmuxRuns) {
  struct Case {
    std::vector<std::string> argv;
    bool ours;
  };
  const Case cases[] = {
      {{"tmux", "-L", "tarn", "-C", "attach", "-t", "tarn"}, true},
      // A daemon's own: no server started, and attached behind its guard.
      {{"tmux", "-L", "tarn", "-C", "-N", "if-shell", "-F", "#{?1,,1}", "{", ";", "attach", "-t", "tarn"}, true},
      {{"/usr/bin/tmux", "-Ltarn", "-CC", "attach"}, true},
      {{"tmux", "-vC", "-L", "tarn", "a"}, true},
      {{"tmux", "-C", "-L", "other", "attach"}, false},
      {{"tmux", "-L", "tarn", "attach", "-t", "tarn"}, false},
      {{"tmux", "-L", "tarn", "-S", "/x/sock", "-C", "attach"}, false},
      {{"tmux", "-L", "tarn", "new-session", "-C"}, false},
      {{"tmux", "-c", "tmux -L tarn -C", "-L", "tarn", "-C"}, false},
      {{"tmux", "-L"}, false},
      {{"tarn", "-L", "tarn", "-C"}, false},
      {{"/bin/sh", "tmux", "-L", "tarn", "-C"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tmux::control_client_of(c.argv, "tarn"), c.ours) << testing::PrintToString(c.argv);
}

// The pid of a process that has ended and been reaped.
pid_t gone_pid(async::Runtime& rt) {
  return rt.block_on([]() -> async::Task<pid_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = process::Child::spawn(ex, {"true"});
    EXPECT_TRUE(child) << child.error().full();
    if (!child) co_return -1;
    const pid_t pid = child->pid();
    (void)co_await child->wait();
    co_return pid;
  }());
}

// A process's mark names the process and its start: a gone one, or a pid
// that another process has taken since (its start differs), is gone; a mark
// that cannot be read is not taken for one.
TEST(ControlClientMark, TellsAGoneDaemonByPidAndStart) {
  async::Runtime rt(2);
  const std::string mine = tmux::control_client_mark();
  ASSERT_TRUE(mine.starts_with("TARN_CONTROL_CLIENT_OF=" + std::to_string(::getpid()) + ":")) << mine;
  const std::string self = std::to_string(::getpid());
  const std::string gone = std::to_string(gone_pid(rt));
  struct Case {
    std::vector<std::string> env;
    bool gone;
  };
  const Case cases[] = {
      {{"HOME=/h", mine}, false},
      {{"HOME=/h"}, false},
      {{}, false},
      {{"TARN_CONTROL_CLIENT_OF=" + gone + ":1"}, true},
      {{"TARN_CONTROL_CLIENT_OF=" + self + ":1"}, true},  // the pid, taken again since
      {{"TARN_CONTROL_CLIENT_OF=" + self + ":"}, false},
      {{"TARN_CONTROL_CLIENT_OF=" + gone}, false},
      {{"TARN_CONTROL_CLIENT_OF=:1"}, false},
      {{"TARN_CONTROL_CLIENT_OF=0:1"}, false},
      {{"TARN_CONTROL_CLIENT_OF=99999999999999999999:1"}, false},
      {{"TARN_CONTROL_CLIENT_OF=-" + gone + ":1"}, false},
      {{"TARN_CONTROL_CLIENT_OF= " + gone + ":1"}, false},
      {{"TARN_CONTROL_CLIENT_OFF=" + gone + ":1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tmux::marked_by_gone_daemon(c.env), c.gone) << testing::PrintToString(c.env);
}

// A control client whose output nobody reads any more: output queued for it
// (here the replies to many commands), its output's read end closed, its
// input at its end, as a daemon that died leaves its own. `env`: what its
// environment gets on top of this process's (a daemon's mark).
async::Task<process::Child> plant_client(const TmuxTestServer& server, std::vector<std::string> env) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto spawned = process::Child::spawn(ex, {"tmux", "-L", server.socket(), "-C", "attach", "-t", "tarn"},
                                       {.in = process::Stdio::pipe, .out = process::Stdio::pipe, .env = env});
  EXPECT_TRUE(spawned) << spawned.error().full();
  process::Child child = std::move(*spawned);
  std::string commands;
  for (int i = 0; i < 200; ++i) commands += "list-keys\n";
  co_await boost::asio::async_write(*child.in(), boost::asio::buffer(commands), boost::asio::use_awaitable);
  // Until tmux has filled the pipe: what it could not write is queued
  // for the client. A fixed pause was not always long enough on a busy
  // machine.
  // (A pipe may hold less than 64 KiB: a full one stops growing.)
  int last = -1, still = 0;
  for (int i = 0; i < 1000 && still < 10; ++i) {
    int queued = 0;
    if (::ioctl(child.out()->native_handle(), FIONREAD, &queued) != 0) break;
    if (queued >= 64 * 1024) break;
    still = queued > 0 && queued == last ? still + 1 : 0;
    last = queued;
    co_await async::sleep(std::chrono::milliseconds(10));
  }
  child.out().reset();
  child.in().reset();
  co_return child;
}

bool attached(const TmuxTestServer& server, pid_t pid) {
  return server.tmux({"list-clients", "-F", "#{client_pid}"}).find(std::to_string(pid) + "\n") != std::string::npos;
}

// tmux never lets a control client go while output is queued for it, so one
// whose daemon died stays attached, and a server told to exit waits for it
// and refuses every new client: each start ends such clients, and only
// those. A user's own client, whoever reads it or not, and one of a daemon
// that still runs are never ended.
TEST(EnsureSession, EndsOnlyControlClientsOfADaemonThatIsGone) {
  TmuxTestServer server;
  async::Runtime rt(2);
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(server.config())));
  const std::string orphaned = "TARN_CONTROL_CLIENT_OF=" + std::to_string(gone_pid(rt)) + ":1";
  {
    process::Child users = rt.block_on(plant_client(server, {}));
    process::Child live = rt.block_on(plant_client(server, {tmux::control_client_mark()}));
    process::Child orphan = rt.block_on(plant_client(server, {orphaned}));
    ASSERT_TRUE(tarn_test::eventually([&] {
      return attached(server, users.pid()) && attached(server, live.pid()) && attached(server, orphan.pid());
    })) << server.tmux({"list-clients", "-F", "#{client_pid} #{client_flags}"});
    // Still there a while later: tmux does not let it go by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(attached(server, orphan.pid()));
    auto r = rt.block_on(tmux::ensure_session(server.config()));
    ASSERT_TRUE(r) << r.error().full();
    auto ended = rt.block_on(orphan.wait_for(std::chrono::seconds(5)));
    ASSERT_TRUE(ended) << ended.error().full();
    EXPECT_EQ(ended->signal(), SIGKILL);
    EXPECT_TRUE(tarn_test::eventually([&] { return !attached(server, orphan.pid()); }));
    for (const auto* kept : {&users, &live}) {
      EXPECT_TRUE(attached(server, kept->pid()));
      EXPECT_FALSE(kept->reaped());
    }
  }
  // A server told to exit with such a client attached.
  process::Child orphan = rt.block_on(plant_client(server, {orphaned}));
  ASSERT_TRUE(tarn_test::eventually([&] { return attached(server, orphan.pid()); }));
  server.tmux({"kill-server"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  server.tmux({"has-session"}, &status);
  ASSERT_NE(status, 0) << "the server should be on its way out";
  auto r = rt.block_on(tmux::ensure_session(server.config()));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(server.tmux1({"display-message", "-p", "-t", "=tarn:", "#{window_name}"}), "_tarn_idle");
  EXPECT_TRUE(rt.block_on(orphan.wait_for(std::chrono::seconds(5))));
}

// What keeps a server told to exit from going is named when a start gives
// up on it: every run of tmux on the server, with its daemon's mark.
TEST(TmuxRuns, NamesEachRunOnTheServerWithItsMark) {
  TmuxTestServer server;
  TmuxTestServer other;
  async::Runtime rt(2);
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(server.config())));
  ASSERT_TRUE(rt.block_on(tmux::ensure_session(other.config())));
  process::Child users = rt.block_on(plant_client(server, {}));
  process::Child live = rt.block_on(plant_client(server, {tmux::control_client_mark()}));
  process::Child elsewhere = rt.block_on(plant_client(other, {tmux::control_client_mark()}));
  const auto runs = rt.block_on(tmux::tmux_runs(server.config()));
  auto of = [&](pid_t pid) {
    for (const auto& r : runs)
      if (r.starts_with("pid " + std::to_string(pid) + " (parent " + std::to_string(::getpid()) + ", state "))
        return r;
    return std::string();
  };
  // Its command's name, not what it was given.
  EXPECT_TRUE(of(users.pid()).ends_with(": tmux -L " + server.socket() + " -C attach")) << of(users.pid());
  EXPECT_TRUE(of(live.pid()).ends_with(" -C attach [" + tmux::control_client_mark() + "]")) << of(live.pid());
  EXPECT_EQ(of(elsewhere.pid()), "");
  // The server itself is among them.
  EXPECT_EQ(runs.size(), 3u) << testing::PrintToString(runs);
}

}  // namespace

// The promise of the daemon, end to end with its executable: a terminal's
// output survives SIGTERM of the daemon and the loss of the tmux server.

#include "daemon/fixture.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_core/scrollback/scrollback.hpp"
#include "tarn_test/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

using namespace tarn_test;
using namespace std::chrono_literals;
using tarn_core::tree::SessionState;
using namespace std::chrono_literals;

// The daemon executable, its log in a file; killed at the end if still alive.
class DaemonProcess {
 public:
  DaemonProcess(const TmuxTestServer& server, const fs::path& state_dir, const fs::path& log) {
    std::vector<std::string> argv{TARN_DAEMON_EXE, "--state-dir", state_dir.string(), "--tmux-socket", server.socket()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM and the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  bool started() const { return pid_ > 0; }
  // Waits for "zezov ready" in the log; false as soon as the process has
  // ended without it.
  bool ready(const fs::path& log) const {
    bool seen = false;
    eventually([&] {
      seen = read_file(log).find("zezov ready") != std::string::npos;
      return seen || !running(pid_);
    }, std::chrono::seconds(30));
    return seen;
  }

 private:
  pid_t pid_ = -1;
};

// Has the shell in the pane print "MARK-42", from a command line that does
// not hold it.
bool prints_mark(DaemonFixture& d, const std::string& pane) {
  d.server.tmux({"send-keys", "-t", pane, "-l", "echo MARK-$((40+2))"});
  d.server.tmux({"send-keys", "-t", pane, "Enter"});
  return eventually([&] { return d.pane_text(pane).find("MARK-42") != std::string::npos; });
}

// The pane shows the output it had before the restart ("MARK-42"), then
// the line tarn prints after what it played back.
testing::AssertionResult shows_restored_output(DaemonFixture& d, const std::string& pane) {
  std::string text;
  if (eventually([&] {
        text = d.pane_text(pane);
        auto mark = text.find("MARK-42");
        return mark != std::string::npos && text.find("--- restored by tarn ---", mark) != std::string::npos;
      }))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << text;
}

TEST(DaemonRestart, TerminalOutputSurvivesTheDaemonAndTmux) {
  DaemonFixture d;  // not started: the daemon runs as its own process
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"shell"});
  d.save(st);
  auto log = d.server.dir() / "daemon.log";
  // As long as DaemonProcess::ready waits: a start that brings terminals
  // back after tmux was lost replays their scrollback first, which a
  // loaded machine running the sanitizer build takes its time over.
  auto ready = [&](std::size_t n) {
    return eventually([&] {
      auto text = read_file(log);
      std::size_t count = 0;
      for (auto at = text.find("zezov ready"); at != std::string::npos; at = text.find("zezov ready", at + 1)) ++count;
      return count >= n;
    }, std::chrono::seconds(30));
  };

  {
    DaemonProcess daemon(d.server, d.state_dir, log);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(ready(1)) << read_file(log);
    ASSERT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value(); })) << read_file(log);
    ASSERT_TRUE(prints_mark(d, d.window_of(ids[0])->pane));
    EXPECT_EQ(daemon.stop(), 0);
  }
  EXPECT_NE(read_file(tarn_core::scrollback::path(d.state_dir, ids[0])).find("MARK-42"), std::string::npos)
      << read_file(log);
  d.server.kill_server();

  DaemonProcess daemon(d.server, d.state_dir, log);
  ASSERT_TRUE(ready(2)) << read_file(log);
  ASSERT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value(); })) << read_file(log);
  EXPECT_TRUE(shows_restored_output(d, d.window_of(ids[0])->pane));
  EXPECT_EQ(daemon.stop(), 0);
  // The surface kept its id in the saved tree.
  auto saved = tarn_core::tree::read_state_file(read_file(d.state_dir / "state.json"));
  ASSERT_TRUE(saved);
  ASSERT_NE(saved->surface(ids[0]), nullptr);
  EXPECT_EQ(saved->workspaces.size(), 1u);
}

// The tmux server is killed and the daemon started at once, so that the
// daemon's first tmux command may reach a server that is still exiting:
// every start must bring the terminals back with their output.
TEST(DaemonRestart, StartsAtOnceAfterTheTmuxServerWasKilled) {
  DaemonFixture d;
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"one", "two", "three"});
  d.save(st);
  {
    auto log = d.server.dir() / "daemon-0.log";
    DaemonProcess daemon(d.server, d.state_dir, log);
    ASSERT_TRUE(daemon.ready(log)) << read_file(log);
    ASSERT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value(); })) << read_file(log);
    ASSERT_TRUE(prints_mark(d, d.window_of(ids[0])->pane));
    ASSERT_EQ(daemon.stop(), 0);
  }
  // Mostly no pause at all: the server is then still going away.
  const std::chrono::microseconds pauses[] = {0us,   0us,    0us,    0us,    0us,     0us,    0us,  0us,
                                              0us, 200us, 1000us, 2000us, 5000us, 10000us, 20000us};
  int n = 0;
  for (auto pause : pauses) {
    SCOPED_TRACE("start " + std::to_string(++n) + ", " + std::to_string(pause.count()) + " us after kill-server");
    auto log = d.server.dir() / ("daemon-" + std::to_string(n) + ".log");
    d.server.tmux({"kill-server"});
    std::this_thread::sleep_for(pause);
    DaemonProcess daemon(d.server, d.state_dir, log);
    ASSERT_TRUE(daemon.ready(log)) << read_file(log);
    for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return d.window_of(id).has_value(); })) << id;
    EXPECT_TRUE(shows_restored_output(d, d.window_of(ids[0])->pane));
    ASSERT_EQ(daemon.stop(), 0) << read_file(log);
  }
}

TEST(DaemonRestart, TerminalsComeBackAfterTheTmuxServerDiesUnderARunningDaemon) {
  DaemonFixture d;
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"one", "two"});
  d.save(st);
  d.start();
  ASSERT_TRUE(eventually([&] { return d.tagged_windows().size() == 2; }));
  d.server.tmux({"kill-server"});
  // Made again, and bound once each shell is in its directory.
  EXPECT_TRUE(eventually([&] {
    if (d.tagged_windows().size() != 2) return false;
    return d.tree([&](SessionState& t) { return t.term(ids[0]) && t.term(ids[1]); });
  }, std::chrono::seconds(30)));
  d.tree([&](SessionState& t) {
    for (const auto& id : ids) {
      ASSERT_NE(t.surface(id), nullptr) << id;
      ASSERT_NE(t.term(id), nullptr) << id;
      EXPECT_EQ(t.term(id)->pane, d.window_of(id)->pane);
    }
  });
}

// The daemon is a library as well as a program: a host that keeps SIGPIPE's
// default action, as this test process does, must outlive a tmux server that
// dies while the daemon writes commands to its control client, whose end of
// the pipe then closes.
TEST(DaemonRestart, AHostKeepingSigpipesDefaultOutlivesTheTmuxServerDyingUnderWrites) {
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  DaemonFixture d;
  SessionState st("testhost");
  auto ids = add_terminals(st, d.server.dir().string(), {"one"});
  d.save(st);
  d.start();
  ASSERT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value(); }));

  // Commands long enough that a write is under way most of the time.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  const std::string line = "display-message -p " + std::string(16 * 1024, 'x');
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      while (!done) {
        if (d.rt->block_on(d.inner->tmux.command(line))) ++answered;
      }
    });
  }
  // Killed at once, and after the writers had a moment to fill the pipe.
  const std::chrono::milliseconds pauses[] = {0ms, 0ms, 1ms, 5ms, 20ms, 50ms};
  int round = 0;
  for (auto pause : pauses) {
    SCOPED_TRACE("kill " + std::to_string(++round) + ", " + std::to_string(pause.count()) + " ms after the last");
    const int before = answered;
    std::this_thread::sleep_for(pause);
    d.server.kill_server();
    EXPECT_TRUE(eventually([&] { return d.window_of(ids[0]).has_value() && answered > before; },
                           std::chrono::seconds(30)));
  }
  done = true;
  for (auto& t : writers) t.join();
}

// A state file whose id counters are missing or behind its ids (edited by
// hand, or written by something else): the next workspace gets ids of its
// own, so closing the old one leaves it be, and the daemon warns that it
// raised the counters.
TEST(DaemonRestart, IdCountersBehindTheStatesIdsAreRaisedPastThem) {
  const struct {
    const char* name;
    std::string counters;  // the "counters" member, with its comma
  } cases[] = {
      {"counters missing", ""},
      {"all counters 0", R"("counters":{"folder":0,"workspace":0,"pane":0,"surface":0,"notification":0},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture d;
    SessionState st("testhost");
    const auto old_terminal = add_terminals(st, d.server.dir().string(), {"shell"})[0];
    std::string text = tarn_core::tree::write_state_file(st);
    const auto at = text.find(R"("counters":)");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, text.find('}', at) + 2 - at, c.counters);
    std::ofstream(d.state_dir / "state.json") << text;
    tarn_test::LogCapture log;
    d.start();
    ASSERT_TRUE(eventually([&] { return d.window_of(old_terminal).has_value(); }));
    auto request = [&](const std::string& method, nlohmann::json params) {
      tarn_proto::RpcRequest r{1, method, std::move(params)};
      return d.run(tarn_core::rpc::dispatch(d.inner, std::move(r)));
    };
    auto made = request("workspace.new", {{"name", "next"}});
    ASSERT_FALSE(made.error) << made.error->message;
    EXPECT_EQ(made.result->value("workspace", ""), "workspace:2");
    EXPECT_EQ(made.result->value("pane", ""), "pane:2");
    const std::string terminal = made.result->value("surface", "");
    EXPECT_EQ(terminal, "surface:2");
    EXPECT_TRUE(log.wait_for("warning id counter"));
    auto closed = request("workspace.close", {{"workspace", "workspace:1"}});
    ASSERT_FALSE(closed.error) << closed.error->message;
    EXPECT_TRUE(eventually([&] { return !d.window_of(old_terminal); }));
    EXPECT_TRUE(d.window_of(terminal)) << "the new workspace's terminal was closed with the old one";
    d.tree([&](SessionState& t) { EXPECT_NE(t.surface(terminal), nullptr); });
  }
}

}  // namespace

#include "tarn_core/tmux/tmux.hpp"
#include "tmux/fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>

using namespace tarn_core;
using namespace std::chrono_literals;
using tarn_test::Client;
using tarn_test::TmuxTestServer;
using tmux::Tmux;
using tmux::TmuxEvent;

namespace {

TEST(TmuxClient, AnswersCommandsAndReportsErrors) {
  Client c;
  ASSERT_TRUE(c.tmux);
  EXPECT_EQ(c.cmd("display-message -p hello"), tarn_proto::Result<std::string>("hello"));
  EXPECT_EQ(c.cmd("display-message -p \"a\\nb\""), tarn_proto::Result<std::string>("a\nb"));
  EXPECT_EQ(c.cmd("set-option -g @tarn_x 1"), tarn_proto::Result<std::string>(""));
  auto err = c.cmd("kill-window -t @999");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "tmux: can't find window: @999");
  EXPECT_EQ(c.tmux->session_name(), "tarn");
}

TEST(TmuxClient, RefusesLinesThatWouldShiftReplies) {
  Client c;
  ASSERT_TRUE(c.tmux);
  const char* refused[] = {"", "   ", "# a comment", "  #x", "display -p a\ndisplay -p b", "display -p a\r",
                            "display -p a ; display -p b", "display -p a; display -p b",
                            "display -p \"x\" \\\\; display -p b"};
  for (const char* line : refused) EXPECT_FALSE(c.cmd(line)) << line;
  EXPECT_FALSE(c.cmd(std::string("display -p a\0b", 14)));
  // Nothing was sent: the next reply is still the next command's.
  EXPECT_EQ(c.cmd("display-message -p after"), tarn_proto::Result<std::string>("after"));
  // A quoted or escaped ";" is text, not a second command.
  EXPECT_EQ(c.cmd("display-message -p \"a ; b\""), tarn_proto::Result<std::string>("a ; b"));
  EXPECT_EQ(c.cmd("display-message -p 'c;d'"), tarn_proto::Result<std::string>("c;d"));
  EXPECT_EQ(c.cmd("display-message -p e\\;f"), tarn_proto::Result<std::string>("e;f"));
}

using Replies = std::vector<tarn_proto::Result<std::string>>;

std::string show(const Replies& replies) {
  std::string out;
  for (const auto& r : replies) out += (r ? "ok(" + *r : "error(" + r.error().message()) + ") ";
  return out;
}

// A sequence goes as one line: one reply per command tmux ran, none after
// the first that failed, and the next caller's reply is still its own.
TEST(TmuxClient, SequencesAreAnsweredCommandByCommand) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto seq = [&](std::vector<std::string> commands) { return show(c.rt.block_on(c.tmux->sequence(std::move(commands)))); };
  struct Case {
    std::vector<std::string> commands;
    std::string replies;
  };
  const Case cases[] = {
      {{"display-message -p a"}, "ok(a) "},
      {{"display-message -p a", "display-message -p \"b;c\"", "set-option -g @tarn_x 1"}, "ok(a) ok(b;c) ok() "},
      {{"display-message -p a", "kill-window -t @999", "display-message -p c"},
       "ok(a) error(tmux: can't find window: @999) "},
      {{"display-message -p a", "no-such-command"}, "error(tmux: parse error: unknown command: no-such-command) "},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(seq(k.commands), k.replies);
    EXPECT_EQ(c.cmd("display-message -p next"), tarn_proto::Result<std::string>("next"));
  }
  // Commands that would not end where they seem to, or hold more than one,
  // are refused whole: nothing is sent.
  const std::vector<std::string> refused[] = {
      {},
      {"display-message -p a", ""},
      {"display-message -p \"a", "display-message -p b\""},
      {"display-message -p 'a", "display-message -p b'"},
      {"display-message -p a\\", "display-message -p b"},
      {"display-message -p a #", "display-message -p b"},
      {"display-message -p {", "display-message -p }"},
      {"display-message -p a ; display-message -p b"},
      {"X=1", "display-message -p b"},
      {"display-message -p a", "%if 1"},
      {"display-message -p a", "display-message -p b\nkill-server"},
  };
  for (const auto& commands : refused) {
    const Replies r = c.rt.block_on(c.tmux->sequence(commands));
    ASSERT_EQ(r.size(), 1u) << testing::PrintToString(commands);
    EXPECT_FALSE(r.front()) << testing::PrintToString(commands);
  }
  EXPECT_EQ(c.cmd("display-message -p after"), tarn_proto::Result<std::string>("after"));
  EXPECT_EQ(c.server.tmux1({"show-options", "-gv", "@tarn_x"}), "1");
}

// Runs `callers` callers at once, caller i as `call(tmux, i)`, which tells
// whether its replies were its own; how many were not.
template <class Call>
int wrong_replies(Client& c, int callers, Call call) {
  std::atomic<int> wrong{0};
  c.rt.block_on([&]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    async::Notify done;
    std::atomic<int> left{callers};
    for (int i = 0; i < callers; ++i) {
      async::spawn(ex, [](Call call, Tmux t, int i, std::atomic<int>& wrong, std::atomic<int>& left,
                          async::Notify done) -> async::Task<void> {
        if (!co_await call(std::move(t), i)) ++wrong;
        if (--left == 0) done.notify();
      }(call, *c.tmux, i, wrong, left, done), "caller");
    }
    co_await done.wait();
  }());
  return wrong.load();
}

// Sequences and single commands of many callers at once, each answered
// with its own replies.
TEST(TmuxClient, ConcurrentSequencesGetTheirOwnReplies) {
  Client c;
  ASSERT_TRUE(c.tmux);
  EXPECT_EQ(wrong_replies(c, 200, [](Tmux t, int i) -> async::Task<bool> {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) {
      auto r = co_await t.command("display-message -p " + n);
      co_return r && *r == n;
    }
    std::vector<std::string> commands;
    for (int k = 0; k < i % 3 + 1; ++k) commands.push_back("display-message -p " + n + "." + std::to_string(k));
    if (i % 7 == 0) commands.push_back("kill-window -t @999");
    auto r = co_await t.sequence(commands);
    if (r.size() != commands.size()) co_return false;
    for (std::size_t k = 0; k < r.size(); ++k) {
      const bool failing = commands[k].starts_with("kill-window");
      if (failing ? static_cast<bool>(r[k]) : (!r[k] || *r[k] != n + "." + std::to_string(k))) co_return false;
    }
    co_return true;
  }), 0);
}

TEST(TmuxClient, ConcurrentCallersGetTheirOwnReplies) {
  Client c;
  ASSERT_TRUE(c.tmux);
  EXPECT_EQ(wrong_replies(c, 300, [](Tmux t, int i) -> async::Task<bool> {
    auto r = co_await t.command("display-message -p " + std::to_string(i));
    co_return r && *r == std::to_string(i);
  }), 0);
}

TEST(TmuxClient, ScreenTextThatLooksLikeControlLinesStaysInItsReply) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto pane = c.cmd(
      "new-window -d -P -F '#{pane_id}' \"printf '%%end 1 2 3\\\\n%%window-close @0\\\\n%%error x\\\\n'; exec sleep 60\"");
  ASSERT_TRUE(pane) << pane.error().full();
  std::string screen;
  ASSERT_TRUE(tarn_test::eventually([&] {
    auto r = c.cmd("capture-pane -p -t " + *pane);
    if (r) screen = *r;
    return r && r->find("%error x") != std::string::npos;
  })) << screen;
  EXPECT_TRUE(screen.starts_with("%end 1 2 3\n%window-close @0\n%error x")) << screen;
  EXPECT_EQ(c.cmd("display-message -p next"), tarn_proto::Result<std::string>("next"));
  // No window-close event was forged from the captured text.
  EXPECT_FALSE(c.wait_event([](const TmuxEvent& e) {
    return std::holds_alternative<TmuxEvent::WindowClosed>(e.kind);
  }, 300ms));
}

TEST(TmuxClient, CallerThatStopsWaitingLeavesNoShiftedReply) {
  Client c;
  ASSERT_TRUE(c.tmux);
  // run-shell answers at once but holds tmux's command queue until the
  // shell ends, so the next reply comes late.
  ASSERT_TRUE(c.cmd("run-shell 'sleep 0.4'"));
  auto late = c.rt.block_on(async::timeout(50ms, c.tmux->command("display-message -p late")));
  EXPECT_FALSE(late);
  EXPECT_EQ(c.cmd("display-message -p next"), tarn_proto::Result<std::string>("next"));
  EXPECT_EQ(c.cmd("display-message -p again"), tarn_proto::Result<std::string>("again"));
}

TEST(TmuxClient, DeliversPaneOutputAndWindowCloses) {
  Client c;
  ASSERT_TRUE(c.tmux);
  auto ids = c.cmd("new-window -d -P -F '#{window_id} #{pane_id}' 'cat'");
  ASSERT_TRUE(ids);
  auto window = ids->substr(0, ids->find(' '));
  auto pane = ids->substr(ids->find(' ') + 1);
  ASSERT_TRUE(c.cmd("send-keys -t " + pane + " -H 68 69 fe 0d"));
  std::string seen;
  EXPECT_TRUE(c.wait_event([&](const TmuxEvent& e) {
    if (auto* o = std::get_if<TmuxEvent::Output>(&e.kind); o && o->pane == pane) seen += o->data;
    return seen.find("hi\xfe") != std::string::npos;
  })) << seen;
  ASSERT_TRUE(c.cmd("kill-window -t " + window));
  EXPECT_TRUE(c.wait_event([&](const TmuxEvent& e) {
    auto* w = std::get_if<TmuxEvent::WindowClosed>(&e.kind);
    return w && w->window == window;
  }));
}

TEST(TmuxClient, RestartsAfterTheServerIsKilled) {
  Client c;
  ASSERT_TRUE(c.tmux);
  // Taken up front: asking tmux for it at the kill would take long enough
  // under load for the shell below to end first.
  const pid_t server = std::stoi(c.server.tmux1({"display-message", "-p", "#{pid}"}));
  c.rt.block_on([&]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = async::oneshot<tarn_proto::Result<std::string>>();
    // The display waits behind the shell, which also keeps the killed
    // server (and its socket) alive until it ends: restarts meanwhile fail.
    EXPECT_TRUE(co_await c.tmux->command("run-shell 'sleep 1.5'"));
    async::spawn(ex, [](Tmux t, async::OneshotSender<tarn_proto::Result<std::string>> tx) -> async::Task<void> {
      tx.send(co_await t.command("display-message -p never"));
    }(*c.tmux, std::move(tx)), "pending");
    co_await async::sleep(200ms);
    ::kill(server, SIGTERM);  // what kill-server does
    auto pending = co_await async::timeout(10s, rx.recv());
    EXPECT_TRUE(pending && *pending && !**pending);
    if (pending && *pending && !**pending) {
      EXPECT_EQ((**pending).error().message(), "tmux control client exited");
    }
  }());
  EXPECT_TRUE(c.wait_event([](const TmuxEvent& e) {
    return std::holds_alternative<TmuxEvent::ClientExited>(e.kind);
  }));
  // The next command waits for the restarted server and client.
  EXPECT_EQ(c.cmd("display-message -p back"), tarn_proto::Result<std::string>("back"));
  EXPECT_EQ(c.server.tmux1({"show-options", "-gv", "history-limit"}), "50000");
}

// The clients started so far: one time stamp each.
std::vector<long long> stamps_in(const std::filesystem::path& log) {
  std::vector<long long> stamps;
  std::ifstream f(log);
  for (long long t; f >> t;) stamps.push_back(t);
  return stamps;
}

// A client that fails to start is started again, while the start waits for
// its first client as later; the start gives up at its limit, saying why
// the last one failed, and nothing is started after that.
TEST(TmuxClient, FailedStartsBackOff) {
  TmuxTestServer server;
  auto log = server.dir() / "attempts";
  // A tmux whose control client never becomes ready; everything else succeeds.
  server.fake_program("tmux", "case \"$3\" in -C) date +%s%N >> " + log.string() + "; exit 1 ;; esac\nexit 0\n");
  async::Runtime rt(2);
  auto r = rt.block_on(Tmux::spawn(server.config(), async::unbounded_channel<TmuxEvent>().first));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "timed out waiting for tmux control client: tmux control client exited during startup");
  std::vector<long long> stamps = stamps_in(log);
  ASSERT_GE(stamps.size(), 4u);
  // Sleeps between failed runs double from 200 ms.
  const long long want_ms[] = {200, 400, 800};
  for (int i = 0; i < 3; ++i) {
    long long gap_ms = (stamps[i + 1] - stamps[i]) / 1000000;
    EXPECT_GE(gap_ms, want_ms[i]) << "gap " << i;
  }
  // The longest pause and one more start.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(stamps_in(log).size(), stamps.size()) << "a client was started after the start had failed";
}

// A server that is shutting down still accepts clients but has no session
// left: the attach is answered with an error block and the client exits.
// Such a client is not ready, or a command written to it would be lost: it
// is started again, and a start whose every attach fails so says it.
TEST(TmuxClient, AFailedAttachIsNoReadyClient) {
  TmuxTestServer server;
  server.fake_program("tmux",
                      "case \"$3\" in -C) printf '%%begin 1 1 0\\ncan'\\''t find session: tarn\\n%%error 1 1 0\\n'; "
                      "exit 0 ;; esac\nexit 0\n");
  async::Runtime rt(2);
  auto r = rt.block_on(Tmux::spawn(server.config(), async::unbounded_channel<TmuxEvent>().first));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "timed out waiting for tmux control client: tmux: can't find session: tarn");
}

// The server dies as the first client starts (killed, or told to exit): the
// attach is refused ("no sessions") or the client ends before it answers.
// The start makes the server again and starts a client on it, as a running
// daemon does, and is up; no event says a client exited, since no reader
// of them runs yet and the start looks at tmux itself.
TEST(TmuxClient, AStartWhoseServerDiesUnderItsFirstClientIsUp) {
  const std::string real_tmux = "/usr/bin/tmux";
  for (const char* first : {"printf '%%begin 1 1 0\\nno sessions\\n%%error 1 1 0\\n'; exit 0", "exit 1"}) {
    SCOPED_TRACE(first);
    TmuxTestServer server;
    const auto failed = server.dir() / "failed";
    // The first client meets a dying server; the server itself is the real
    // one, killed as the client fails.
    server.fake_program("tmux", "if [ \"$3\" = -C ] && [ ! -e '" + failed.string() + "' ]; then touch '" +
                                    failed.string() + "'; '" + real_tmux + "' -L \"$2\" kill-server; " + first +
                                    "; fi\nexec '" + real_tmux + "' \"$@\"\n");
    async::Runtime rt(2);
    auto [tx, rx] = async::unbounded_channel<TmuxEvent>();
    auto r = rt.block_on(Tmux::spawn(server.config(), tx));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(std::filesystem::exists(failed));
    EXPECT_EQ(rt.block_on(r->command("display-message -p -t =tarn: '#{session_name}'")),
              tarn_proto::Result<std::string>("tarn"));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    r->stop_supervising();
  }
}

TEST(TmuxClient, ClientThatNeverAnswersTimesOutAndIsKilled) {
  TmuxTestServer server;
  auto pidfile = server.dir() / "client.pid";
  server.fake_program("tmux", "case \"$3\" in -C) echo $$ > " + pidfile.string() + "; exec sleep 60 ;; esac\nexit 0\n");
  async::Runtime rt(2);
  auto r = rt.block_on(Tmux::spawn(server.config(), async::unbounded_channel<TmuxEvent>().first));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for tmux control client");
  std::ifstream f(pidfile);
  pid_t pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  // Killed (and reaped) right after the report.
  EXPECT_TRUE(tarn_test::eventually([&] { return !tarn_test::running(pid); }, 5s));
}

}  // namespace

// The DevTools connection against the scripted fake peer: ids, the wire
// form, replies and errors, events, the end of the connection, huge and
// broken messages, and the framing of the pipe.

#include "tarn_browser/cdp/connection.hpp"

#include "browser_test_util.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_test/fake_devtools.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::cdp::CdpAnswer;
using tarn_browser::cdp::CdpConnection;
using tarn_browser::cdp::CdpError;
using tarn_browser::cdp::CdpEvent;
using tarn_browser::cdp::DevToolsPipe;
using tarn_browser::cdp::OwnedFd;
using tarn_core::async::Runtime;
using tarn_core::async::Task;
using Action = tarn_test::FakeDevTools::Action;

struct PipePeer {
  tarn_test::FakeDevTools fake;
  Runtime rt{4};
  std::optional<CdpConnection> conn;

  PipePeer() {
    const auto ends = fake.connect();
    auto c = rt.block_on(CdpConnection::connect(DevToolsPipe{OwnedFd(ends.to_peer), OwnedFd(ends.from_peer)}));
    if (!c) ADD_FAILURE() << c.error().full();
    else conn.emplace(std::move(*c));
  }
  CdpAnswer call(std::string method, json params = json::object(), std::optional<std::string> session = {}) {
    return rt.block_on(conn->call(std::move(method), std::move(params), std::move(session)));
  }
  // The next event on a channel, or nullopt when it closed or the limit passed.
  std::optional<CdpEvent> next(tarn_core::async::Receiver<CdpEvent>& rx, std::chrono::milliseconds limit = 5s) {
    auto got = rt.block_on(tarn_core::async::timeout(limit, rx.recv()));
    if (!got) return std::nullopt;
    return *got;
  }
};

TEST(CdpConnection, CommandsCarryRisingIdsInTheWireForm) {
  PipePeer p;
  p.fake.on("Bad.method", Action::error(-32601, "'Bad.method' wasn't found"));
  EXPECT_EQ(p.call("Target.setDiscoverTargets", {{"discover", true}}), CdpAnswer(json::object()));
  EXPECT_FALSE(p.call("Bad.method"));
  EXPECT_TRUE(p.call("Runtime.evaluate", {{"expression", "1"}}, "SESSION"));
  EXPECT_TRUE(p.call("Page.enable", nullptr));
  const std::vector<std::string> want = {
      R"({"id":1,"method":"Target.setDiscoverTargets","params":{"discover":true}})",
      R"({"id":2,"method":"Bad.method","params":{}})",
      R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"1"},"sessionId":"SESSION"})",
      R"({"id":4,"method":"Page.enable","params":null})",
  };
  // Each arrived as one NUL-ended message: the peer cut them exactly there.
  EXPECT_EQ(p.fake.commands(), want);
}

TEST(CdpConnection, RepliesAndErrorsReachTheirCallers) {
  PipePeer p;
  p.fake.on("A.result", Action::reply({{"v", 1}}));
  p.fake.on("A.unsupported", Action::error(-32601, "'A.unsupported' wasn't found"));
  p.fake.on("A.nocode", Action::raw(R"({"id":{id},"error":{"message":"plain"}})"));
  p.fake.on("A.nullerror", Action::raw(R"({"id":{id},"error":null})"));
  p.fake.on("A.bare", Action::raw(R"({"id":{id}})"));
  EXPECT_EQ(p.call("A.result"), CdpAnswer(json{{"v", 1}}));
  EXPECT_EQ(p.call("A.unsupported"), CdpAnswer(std::unexpected(CdpError::protocol(-32601, "'A.unsupported' wasn't found"))));
  EXPECT_EQ(p.call("A.nocode"), CdpAnswer(std::unexpected(CdpError::protocol(-1, "plain"))));
  EXPECT_EQ(p.call("A.nullerror"), CdpAnswer(std::unexpected(CdpError::protocol(-1, "cdp error"))));
  EXPECT_EQ(p.call("A.bare"), CdpAnswer(nullptr));
}

TEST(CdpConnection, RepliesFindTheirCallsWhateverTheOrder) {
  PipePeer p;
  p.fake.on("Slow.call", Action::reply({{"who", "slow"}}).after(300ms));
  p.fake.on("Fast.call", Action::reply({{"who", "fast"}}));
  auto both = p.rt.block_on([](CdpConnection c) -> Task<std::pair<CdpAnswer, CdpAnswer>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = tarn_core::async::oneshot<CdpAnswer>();
    tarn_core::async::spawn(ex, [](CdpConnection c, tarn_core::async::OneshotSender<CdpAnswer> tx) -> Task<void> {
      tx.send(co_await c.call("Slow.call", json::object()));
    }(c, std::move(tx)), "slow call");
    auto fast = co_await c.call("Fast.call", json::object());
    auto got = co_await rx.recv();
    co_return std::pair{std::move(fast), std::move(*got)};
  }(*p.conn));
  EXPECT_EQ(both.first, CdpAnswer(json{{"who", "fast"}}));
  EXPECT_EQ(both.second, CdpAnswer(json{{"who", "slow"}}));
}

TEST(CdpConnection, EventsGoToTheirSessionOrTheBrowserSink) {
  PipePeer p;
  auto [page_tx, page_rx] = tarn_core::async::unbounded_channel<CdpEvent>();
  auto [browser_tx, browser_rx] = tarn_core::async::unbounded_channel<CdpEvent>();
  p.conn->register_session("S1", std::move(page_tx));
  p.conn->set_browser_sink(std::move(browser_tx));
  p.fake.on("Go", Action::reply({}).with_events({
                      {{"method", "Page.frameNavigated"}, {"params", {{"n", 1}}}, {"sessionId", "S1"}},
                      {{"method", "Page.lost"}, {"sessionId", "UNKNOWN"}},
                      {{"method", "Target.targetInfoChanged"}, {"params", {{"n", 2}}}},
                      {{"method", "Page.loadEventFired"}, {"sessionId", "S1"}},
                  }));
  ASSERT_TRUE(p.call("Go"));
  EXPECT_EQ(p.next(page_rx), (CdpEvent{"S1", "Page.frameNavigated", {{"n", 1}}}));
  EXPECT_EQ(p.next(page_rx), (CdpEvent{"S1", "Page.loadEventFired", nullptr}));
  EXPECT_EQ(p.next(browser_rx), (CdpEvent{std::nullopt, "Target.targetInfoChanged", {{"n", 2}}}));
  EXPECT_EQ(p.next(browser_rx, 100ms), std::nullopt);  // the unknown session reached nobody

  // A session given up closes its channel; one never known is no error.
  p.conn->unregister_session("S1");
  p.conn->unregister_session("NEVER");
  auto end = p.rt.block_on(page_rx.recv());
  EXPECT_EQ(end, std::nullopt);
}

TEST(CdpConnection, TheEndFailsEveryWaitingCallAndEveryLaterOne) {
  PipePeer p;
  p.fake.on("Hang.one", Action::silent());
  p.fake.on("Hang.two", Action::silent());
  p.fake.on("Close.now", Action::close().after(200ms));
  auto [sink_tx, sink_rx] = tarn_core::async::unbounded_channel<CdpEvent>();
  p.conn->set_browser_sink(std::move(sink_tx));
  auto answers = p.rt.block_on([](CdpConnection c) -> Task<std::vector<CdpAnswer>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<tarn_core::async::OneshotReceiver<CdpAnswer>> waits;
    for (const char* m : {"Hang.one", "Hang.two", "Close.now"}) {
      auto [tx, rx] = tarn_core::async::oneshot<CdpAnswer>();
      waits.push_back(std::move(rx));
      tarn_core::async::spawn(ex, [](CdpConnection c, std::string m, tarn_core::async::OneshotSender<CdpAnswer> tx) -> Task<void> {
        tx.send(co_await c.call(m, json::object()));
      }(c, m, std::move(tx)), "call");
    }
    std::vector<CdpAnswer> out;
    for (auto& w : waits) out.push_back(*co_await w.recv());
    co_return out;
  }(*p.conn));
  for (const auto& a : answers) EXPECT_EQ(a, CdpAnswer(std::unexpected(CdpError::closed())));
  EXPECT_TRUE(p.conn->closed());
  const auto sent = p.fake.commands().size();
  EXPECT_EQ(p.call("After.close"), CdpAnswer(std::unexpected(CdpError::closed())));
  EXPECT_EQ(p.fake.commands().size(), sent);
  // The browser sink lost its sender; so does one given afterwards.
  EXPECT_EQ(p.rt.block_on(sink_rx.recv()), std::nullopt);
  auto [late_tx, late_rx] = tarn_core::async::unbounded_channel<CdpEvent>();
  p.conn->register_session("LATE", std::move(late_tx));
  EXPECT_EQ(p.rt.block_on(late_rx.recv()), std::nullopt);
}

TEST(CdpConnection, ACallNobodyAnswersEndsAtItsLimitAndTheConnectionGoesOn) {
  PipePeer p;
  p.fake.on("Page.stuck", Action::silent());
  p.fake.on("Browser.stuck", Action::silent());
  p.fake.on("Late.reply", Action::reply(json{{"late", true}}).after(1500ms));
  struct Case {
    std::string method;
    std::optional<std::string> session;
    std::string error;
  };
  const Case cases[] = {
      {"Page.stuck", "S1", "page did not answer within 1 s"},
      {"Browser.stuck", std::nullopt, "chromium did not answer within 1 s"},
      // Its reply comes after the caller gave up, and is dropped.
      {"Late.reply", std::nullopt, "chromium did not answer within 1 s"},
  };
  for (const auto& c : cases) {
    auto a = p.rt.block_on(p.conn->call(c.method, json::object(), c.session, 1s));
    EXPECT_EQ(a, CdpAnswer(std::unexpected(CdpError::transport(c.error)))) << c.method;
  }
  EXPECT_FALSE(p.conn->closed());
  std::this_thread::sleep_for(1s);  // lets the late reply arrive to no one
  p.fake.on("Fine.now", Action::reply(json{{"ok", 1}}));
  EXPECT_EQ(p.call("Fine.now"), CdpAnswer(json{{"ok", 1}}));
}

TEST(CdpConnection, CallsRacingTheCloseNeverWaitForever) {
  // Many calls in flight while the peer closes: each ends, answered or failed.
  for (int round = 0; round < 5; ++round) {
    PipePeer p;
    p.fake.on("Close.now", Action::close());
    auto answers = p.rt.block_on([](CdpConnection c) -> Task<std::size_t> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [tx, rx] = tarn_core::async::unbounded_channel<int>();
      constexpr int kCalls = 200;
      for (int i = 0; i < kCalls; ++i)
        tarn_core::async::spawn(ex, [](CdpConnection c, int i, tarn_core::async::Sender<int> tx) -> Task<void> {
          auto r = co_await c.call(i == 50 ? "Close.now" : "Any.call", json::object());
          (void)r;
          tx.try_send(i);
        }(c, i, tx), "racing call");
      std::size_t done = 0;
      while (done < kCalls) {
        auto got = co_await tarn_core::async::timeout(10s, rx.recv());
        if (!got) break;
        ++done;
      }
      co_return done;
    }(*p.conn));
    EXPECT_EQ(answers, 200u) << round;
  }
}

TEST(CdpConnection, HugeMessagesPass) {
  PipePeer p;
  const std::string big(40u * 1024 * 1024, 'a');  // past the 16 MiB a WebSocket reader takes by default
  p.fake.on("Page.captureScreenshot", Action::reply({{"data", big}}));
  // Its size, not a time, is under test: a loaded machine may take longer
  // than a call's usual bound to copy 40 MiB through the fake and back.
  auto shot = p.rt.block_on(p.conn->call("Page.captureScreenshot", json::object(), std::nullopt, 300s));
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["data"].get_ref<const std::string&>().size(), big.size());
  EXPECT_TRUE(p.call("Still.there"));
}

TEST(CdpConnection, AMessagePastTheLimitFailsOnlyItsOwnCall) {
  PipePeer p;
  auto [tx, rx] = tarn_core::async::unbounded_channel<CdpEvent>();
  p.conn->register_session("S", std::move(tx));
  // Written as text: a JSON value of this size takes the fake peer long
  // to build.
  std::string huge = R"({"id":{id},"result":{"result":{"type":"string","value":")";
  huge.append(tarn_browser::cdp::kMaxMessage, 'a');
  huge += R"("}}})";
  p.fake.on("Runtime.evaluate", Action::raw(std::move(huge)));
  auto answer = p.rt.block_on(p.conn->call("Runtime.evaluate", {{"expression", "'a'.repeat(2**28)"}}, "S", std::nullopt));
  EXPECT_EQ(answer, CdpAnswer(std::unexpected(CdpError::transport("result too large (over 256 MiB)"))));
  // The connection goes on: replies and events after it arrive.
  EXPECT_FALSE(p.conn->closed());
  json event = {{"method", "Runtime.consoleAPICalled"}, {"sessionId", "S"}, {"params", {{"i", 1}}}};
  p.fake.on("Still.there", Action::reply({{"ok", 1}}).with_events({event}));
  EXPECT_EQ(p.call("Still.there"), CdpAnswer(json{{"ok", 1}}));
  auto ev = p.next(rx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->params, (json{{"i", 1}}));
}

// A call may bound its own reply below the connection's limit: a reply past
// it fails that call alone, and nothing else waits on it.
TEST(CdpConnection, AReplyPastItsCallsOwnBoundFailsOnlyThatCall) {
  PipePeer p;
  std::string long_reply = R"({"id":{id},"result":{"result":{"type":"string","value":")";
  long_reply.append(3u * 1024 * 1024, 'a');
  long_reply += R"("}}})";
  p.fake.on("Runtime.evaluate", Action::raw(std::move(long_reply)));
  const std::size_t two_mib = 2u * 1024 * 1024;
  auto bounded = p.rt.block_on(p.conn->call("Runtime.evaluate", json::object(), std::nullopt, 60s, two_mib));
  EXPECT_EQ(bounded, CdpAnswer(std::unexpected(CdpError::transport("result too large (over 2 MiB)"))));
  EXPECT_FALSE(p.conn->closed());
  // The same reply within a higher bound, and without one, is read whole.
  for (std::size_t bound : {std::size_t{4} * 1024 * 1024, tarn_browser::cdp::kMaxMessage}) {
    auto whole = p.rt.block_on(p.conn->call("Runtime.evaluate", json::object(), std::nullopt, 60s, bound));
    ASSERT_TRUE(whole) << bound;
    EXPECT_EQ((*whole)["result"]["value"].get_ref<const std::string&>().size(), 3u * 1024 * 1024);
  }
  p.fake.on("Still.there", Action::reply({{"ok", 1}}));
  EXPECT_EQ(p.call("Still.there"), CdpAnswer(json{{"ok", 1}}));
}

TEST(CdpConnection, BrokenMessagesNeverLeaveACallerWaiting) {
  PipePeer p;
  p.fake.on("Lone.surrogate", Action::raw(R"({"id":{id},"result":{"value":"x\ud800y"}})"));
  p.fake.on("Bad.escape", Action::raw(R"({"id":{id},"result":{"value":"\x"}})"));
  p.fake.on("Bad.utf8", Action::raw("{\"id\":{id},\"result\":{\"value\":\"\xff\xfe\"}}"));
  p.fake.on("Bad.start", Action::raw("\xff\xfe{\"id\":{id}}"));
  EXPECT_EQ(p.call("Lone.surrogate"), CdpAnswer(json{{"value", "x\xEF\xBF\xBDy"}}));
  EXPECT_EQ(p.call("Bad.escape"), CdpAnswer(std::unexpected(CdpError::transport("unreadable reply"))));
  EXPECT_EQ(p.call("Bad.utf8"), CdpAnswer(std::unexpected(CdpError::transport("unreadable reply"))));
  // Text that is no message at all is dropped and the connection goes on.
  p.fake.send_text("{{{ not json");
  p.fake.send_text(R"({"id":999999,"result":{}})");
  p.fake.send_text("\xff\xfe");
  p.fake.send_text("");
  EXPECT_EQ(p.call("Still.working"), CdpAnswer(json::object()));
  // A reply whose id cannot be found is dropped: its caller waits, as for
  // any reply that never comes, until the connection ends.
  auto waiting = p.rt.block_on(tarn_core::async::timeout(300ms, p.conn->call("Bad.start", json::object())));
  EXPECT_FALSE(waiting.has_value());
}

TEST(CdpConnection, EventsDuringTheCloseAreDeliveredThenTheChannelEnds) {
  PipePeer p;
  auto [tx, rx] = tarn_core::async::unbounded_channel<CdpEvent>();
  p.conn->register_session("S", std::move(tx));
  std::vector<json> burst;
  for (int i = 0; i < 100; ++i) burst.push_back({{"method", "Runtime.consoleAPICalled"}, {"params", {{"i", i}}}, {"sessionId", "S"}});
  p.fake.on("Close.now", Action::close().with_events(burst));
  EXPECT_EQ(p.call("Close.now"), CdpAnswer(std::unexpected(CdpError::closed())));
  for (int i = 0; i < 100; ++i) {
    auto ev = p.next(rx);
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->params["i"], i);
  }
  EXPECT_EQ(p.next(rx), std::nullopt);
}

TEST(CdpConnection, TheLastHandleClosesThePipe) {
  // Chromium quits when its end of the pipe closes: nothing it started
  // outlives the connection.
  PipePeer p;
  EXPECT_TRUE(p.call("Any.call"));
  p.conn.reset();
  EXPECT_TRUE(tarn_browser::testing::eventually([&] { return p.fake.ended() == 1; }));
}

TEST(CdpConnection, AWriteToAGoneBrowserFailsTheCallAndEndsTheConnection) {
  // Chromium's reading end is gone but its writing end is still open: the
  // write fails (EPIPE, never SIGPIPE, which would end this process).
  auto made = tarn_browser::cdp::make_devtools_pipe();
  ASSERT_TRUE(made) << made.error().full();
  made->browser.reads = OwnedFd();
  Runtime rt(2);
  auto conn = rt.block_on(CdpConnection::connect(std::move(made->ours)));
  ASSERT_TRUE(conn) << conn.error().full();
  auto first = rt.block_on(conn->call("Target.setDiscoverTargets", json::object()));
  EXPECT_EQ(first, CdpAnswer(std::unexpected(CdpError::transport("Broken pipe"))));
  EXPECT_TRUE(tarn_browser::testing::eventually([&] { return conn->closed(); }));
  EXPECT_EQ(rt.block_on(conn->call("After", json::object())), CdpAnswer(std::unexpected(CdpError::closed())));

  auto none = rt.block_on(CdpConnection::connect(DevToolsPipe{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "DevTools pipe is not open");
}

}  // namespace

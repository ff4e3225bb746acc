// The DevTools connection with a real headless Chromium on a fixture page
// served from loopback. One test, so one Chromium.

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/chromium/launch.hpp"

#include "tarn_test/http_server.hpp"
#include "tarn_test/test_chromium.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::cdp::CdpAnswer;
using tarn_browser::cdp::CdpConnection;
using tarn_browser::cdp::CdpEvent;
using tarn_core::async::Runtime;
using tarn_core::async::Task;

struct Page {
  Runtime& rt;
  CdpConnection conn;
  std::string session;

  CdpAnswer call(std::string method, json params,
                 std::chrono::milliseconds limit = CdpConnection::kCallLimit) {
    return rt.block_on(conn.call(std::move(method), std::move(params), session, limit));
  }
  json eval(const std::string& expression, std::chrono::milliseconds limit = CdpConnection::kCallLimit) {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                  limit);
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return nullptr;
    }
    return (*r)["result"].value("value", json());
  }
};

TEST(RealChromium, DevToolsOnAFixturePage) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  tarn_test::TestChromium chromium;
  tarn_test::HttpServer http;
  Runtime rt(4);
  tarn_browser::chromium::BrowserConfig config;
  config.chromium_path = chromium.wrapper();
  config.user_data_dir = chromium.profile();
  auto started = rt.block_on(tarn_browser::chromium::launch(config));
  ASSERT_TRUE(started) << started.error().full();
  auto conn = rt.block_on(CdpConnection::connect(std::move(started->pipe)));
  ASSERT_TRUE(conn) << conn.error().full();

  auto target = rt.block_on(conn->call("Target.createTarget", {{"url", http.url("/title.html")}}));
  ASSERT_TRUE(target) << target.error().display();
  nlohmann::json attach = {{"targetId", (*target)["targetId"]}, {"flatten", true}};
  auto attached = rt.block_on(conn->call("Target.attachToTarget", std::move(attach)));
  ASSERT_TRUE(attached) << attached.error().display();
  Page page{rt, *conn, (*attached)["sessionId"].get<std::string>()};
  auto [events_tx, events] = tarn_core::async::unbounded_channel<CdpEvent>();
  conn->register_session(page.session, std::move(events_tx));

  // The target opens about:blank first; wait for the fixture's document
  // (an evaluation that a navigation interrupts fails and is tried again).
  const std::string fixture = http.url("/title.html");
  json title;
  for (int i = 0; i < 200 && title != "tarn fixture"; ++i) {
    auto r = page.call("Runtime.evaluate",
                       {{"expression", "location.href === " + json(fixture).dump() +
                                           " && document.readyState === 'complete' ? document.title : null"},
                        {"returnByValue", true}});
    title = r ? (*r)["result"].value("value", json()) : json();
    if (title != "tarn fixture") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(title, "tarn fixture");
  EXPECT_GE(http.requests(), 1u);

  // Eight calls in flight at once each get their own reply.
  auto values = rt.block_on([](CdpConnection c, std::string session) -> Task<std::vector<json>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<tarn_core::async::OneshotReceiver<CdpAnswer>> waits;
    for (int i = 0; i < 8; ++i) {
      auto [tx, rx] = tarn_core::async::oneshot<CdpAnswer>();
      waits.push_back(std::move(rx));
      tarn_core::async::spawn(ex, [](CdpConnection c, std::string s, int i, tarn_core::async::OneshotSender<CdpAnswer> tx) -> Task<void> {
        json params = {{"expression", std::to_string(i) + " * 10"}, {"returnByValue", true}};
        tx.send(co_await c.call("Runtime.evaluate", std::move(params), s));
      }(c, session, i, std::move(tx)), "evaluate");
    }
    std::vector<json> out;
    for (auto& w : waits) {
      auto a = co_await w.recv();
      out.push_back(a && *a ? (**a)["result"]["value"] : json());
    }
    co_return out;
  }(*conn, page.session));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i * 10);

  // A reply far past the 16 MiB a WebSocket reader takes by default, in
  // many reads of the pipe. What is checked is that it arrives whole, not
  // how soon: on a busy machine Chromium alone takes longer than the
  // daemon's usual bound to build it.
  auto big = page.eval("'x'.repeat(24 * 1024 * 1024)", 120s);
  EXPECT_EQ(big.is_string() ? big.get_ref<const std::string&>().size() : 0u, 24u * 1024 * 1024);

  // A lone surrogate in a page string arrives as U+FFFD, not as a lost reply.
  EXPECT_EQ(page.eval("'a' + String.fromCharCode(0xD800) + 'b'"), "a\xEF\xBF\xBD" "b");

  // Page events reach the session's channel.
  ASSERT_TRUE(page.call("Page.enable", json::object()));
  ASSERT_TRUE(page.call("Page.navigate", {{"url", http.url("/title.html?again")}}));
  bool loaded = false;
  while (!loaded) {
    auto ev = rt.block_on(tarn_core::async::timeout(10s, events.recv()));
    if (!ev || !*ev) break;
    loaded = (*ev)->method == "Page.loadEventFired";
  }
  EXPECT_TRUE(loaded);

  // Chromium's own errors keep their code.
  auto unknown = page.call("No.suchMethod", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, -32601);
  EXPECT_EQ(tarn_browser::cdp::rpc_from_cdp(unknown.error()).code, tarn_proto::RpcErrorCode::Unsupported);

  // With the last handle the pipe closes, and Chromium quits by itself: a
  // daemon that died leaves no browser behind.
  const pid_t pid = started->child.pid();
  { CdpConnection last = std::move(*conn); }
  { Page gone = std::move(page); }
  auto exited = rt.block_on(tarn_core::async::timeout(20s, started->child.wait()));
  ASSERT_TRUE(exited) << "chromium " << pid << " still runs after its pipe closed";
  EXPECT_TRUE(*exited);
}

}  // namespace

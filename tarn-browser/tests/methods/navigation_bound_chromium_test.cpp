// Requests on the engine's own surfaces with a real Chromium while the page
// moves: how long one that moves it takes when the page's own way to
// another address is held up by a server that never answers, and what a
// call whose document is replaced under it answers.

#include "tarn_browser/engine.hpp"

#include "live_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace navigation_bound {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::ChromiumEngine;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

using Engine = tarn_browser::testing::LiveEngine;

// The page left by a link, a form's POST or a script for a server that
// never answers; then a goto asks for another such address. The goto
// waits for the page's own navigation, as for a form whose answer is slow,
// but within its own bound: the request as a whole answers within it and a
// little more, never that bound twice over.
TEST(RealChromiumNavigation, AGotoAfterThePagesOwnWayThatNeverArrivesTakesItsBoundOnce) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.hang("/never");
  e.http.page("/leave", "<!doctype html><title>Leave</title><a id=go href=/never?link>away</a>"
                        "<form method=post action=/never?post><input name=q value=x><button id=send>send</button></form>");
  e.http.page("/a", "<!doctype html><title>A</title><p>page A");
  struct Way {
    std::string how;
    std::string method;
    json params;
  };
  const Way ways[] = {
      {"a link", "browser.click", {{"target", "#go"}}},
      {"a POST", "browser.click", {{"target", "#send"}}},
      {"a script", "browser.eval", {{"script", "location.href = '/never?eval'; 1"}}},
  };
  struct Outcome {
    std::expected<json, RpcError> left;
    std::expected<json, RpcError> went = json();
    std::chrono::milliseconds took{};
  };
  std::vector<Outcome> outcomes(std::size(ways), Outcome{json()});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    const std::string id = "surface:" + std::to_string(i + 1);
    auto made = e.rt.block_on(e.m->create_surface(id, e.http.url("/leave")));
    ASSERT_TRUE(made) << made.error().full();
    ASSERT_TRUE(e.call(id, "browser.wait", {{"selector", "#send"}, {"load_state", "load"}, {"timeout_ms", 20000}}));
    threads.emplace_back([&, i, id] {
      Outcome& o = outcomes[i];
      o.left = e.call(id, ways[i].method, ways[i].params);
      const auto start = std::chrono::steady_clock::now();
      o.went = e.call(id, "browser.goto", {{"url", e.http.url("/never?goto")}});
      o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
  }
  for (auto& t : threads) t.join();
  const std::string prefix = e.http.url("/never?goto") + " did not answer within ";
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    SCOPED_TRACE(ways[i].how);
    const Outcome& o = outcomes[i];
    EXPECT_TRUE(o.left) << o.left.error().message;
    ASSERT_FALSE(o.went) << o.went->dump();
    EXPECT_EQ(o.went.error().code, RpcErrorCode::Busy);
    EXPECT_TRUE(o.went.error().message.starts_with(prefix)) << o.went.error().message;
    EXPECT_TRUE(o.went.error().message.ends_with(" s; the page is still loading it")) << o.went.error().message;
    // 10 s, then a moment for the address asked for last; a busy machine
    // adds a little. It took 20 s.
    EXPECT_LT(o.took, 15s);
    // The page goes elsewhere as usual after.
    const std::string id = "surface:" + std::to_string(i + 1);
    EXPECT_TRUE(e.call(id, "browser.goto", {{"url", e.http.url("/a")}}));
    EXPECT_EQ(e.call(id, "browser.eval", {{"script", "document.title"}}), json({{"value", "A"}}));
  }
}

// A call whose document is replaced before it answers (a caller's script
// waiting on a promise as the page leaves) may have run in part: it fails
// saying so, never with DevTools' own words.
TEST(RealChromiumNavigation, ACallCutOffByAnotherDocumentSaysSo) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/a", "<!doctype html><title>A</title><p>page A");
  e.http.page("/goes", "<!doctype html><title>goes</title><script>setTimeout(() => { location.href = '/a'; }, 300);"
                       "</script><p>goes");
  auto made = e.rt.block_on(e.m->create_surface("surface:1", e.http.url("/goes")));
  ASSERT_TRUE(made) << made.error().full();
  auto waited = e.call("surface:1", "browser.eval", {{"script", "new Promise((ok) => setTimeout(() => ok(1), 5000))"}});
  ASSERT_FALSE(waited) << waited->dump();
  EXPECT_EQ(waited.error(), (RpcError{RpcErrorCode::Busy, "the page went on to another document before the call "
                                                          "answered; what it ran there may have run in part"}))
      << waited.error().message;
  // The page is read on the document that came.
  EXPECT_EQ(e.call("surface:1", "browser.get", {{"what", "title"}}), json({{"value", "A"}}));
}

}  // namespace
}  // namespace navigation_bound

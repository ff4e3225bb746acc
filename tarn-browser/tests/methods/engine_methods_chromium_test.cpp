// The request methods on the engine's surfaces with a real Chromium: page
// logs, JavaScript dialogs, tabs (one whose page closes itself), and an
// evaluation that never settles while other surfaces go on.

#include "engine/inner.hpp"
#include "tarn_browser/engine.hpp"

#include "browser_test_util.hpp"
#include "live_engine.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::ChromiumEngine;
using tarn_browser::testing::eventually;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

using Engine = tarn_browser::testing::LiveEngine;

// Compares the whole text, and an entry without a text counts as empty.
bool has_text(const json& entries, const std::string& text) {
  for (const auto& e : entries)
    if (e.value("text", "") == text) return true;
  return false;
}

TEST(RealChromiumEngineMethods, LogsDialogsAndTabs) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  // The console arguments are expected back as one text joined by spaces, "hello 42 true". The
  // error is thrown from a timer, so it reaches no caller and is reported as an uncaught
  // exception, after the script itself has ended.
  e.http.page("/logs", R"(<!doctype html><title>logs</title><script>
    console.log('hello', 42, true);
    console.warn('careful');
    setTimeout(() => { throw new Error('boom'); }, 0);
  </script>)");
  // A dialog while the page loads would hold up every later call on it.
  e.http.page("/dialog", R"(<!doctype html><title>dialog</title><script>
    alert('loaded');
    window.answer = confirm('sure?');
  </script>)");
  e.open("surface:1", e.http.url("/logs"));
  e.loaded("surface:1", e.http.url("/logs"));
  // Looks for "boom" within the text, since an exception's text may hold more than the message.
  auto boom = [](const json& entries) {
    for (const auto& x : entries)
      if (x.value("type", "") == "exception" && x.value("text", "").find("boom") != std::string::npos) return true;
    return false;
  };
  // The timer may fire after the load has been reported, so the error is polled for instead of
  // read once.
  ASSERT_TRUE(eventually([&] { return boom(e.entries("surface:1", "browser.errors")); }))
      << e.entries("surface:1", "browser.errors").dump();
  auto console = e.entries("surface:1", "browser.console");
  EXPECT_TRUE(has_text(console, "hello 42 true")) << console.dump();
  EXPECT_TRUE(has_text(console, "careful")) << console.dump();
  // Clearing still answers with the entries it removes; only the read after it finds the list
  // empty.
  auto errors = e.call("surface:1", "browser.errors", {{"clear", true}});
  ASSERT_TRUE(errors);
  EXPECT_TRUE(boom((*errors)["entries"]));
  EXPECT_EQ(e.call("surface:1", "browser.errors"), json({{"entries", json::array()}}));

  e.call("surface:1", "browser.goto", {{"url", e.http.url("/dialog")}});
  e.loaded("surface:1", e.http.url("/dialog"));
  // A dismissed confirm() returns false and a dismissed prompt() returns null, even though the
  // prompt has a default text.
  EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", "window.answer"}}), json({{"value", false}}));
  EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", "prompt('name?', 'x')"}}), json({{"value", nullptr}}));
  console = e.entries("surface:1", "browser.console");
  EXPECT_TRUE(has_text(console, "alert dialog dismissed: loaded")) << console.dump();
  EXPECT_TRUE(has_text(console, "confirm dialog dismissed: sure?")) << console.dump();
  EXPECT_EQ(e.call("surface:1", "browser.url"), json({{"title", "dialog"}, {"url", e.http.url("/dialog")}}));

  // Tabs: a second one is shown; out-of-range switches fail; closing every
  // tab leaves one blank one.
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "new"}, {"url", e.http.url("/logs")}}),
            json({{"index", 1}}));
  e.loaded("surface:1", e.http.url("/logs"));
  // Two tabs exist, so index 5 is out of range. The list read next shows that the failed switch
  // left tab 1 active.
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "switch"}, {"index", 5}}),
            std::unexpected(RpcError{RpcErrorCode::InvalidParams, "tab index out of range"}));
  auto list = e.call("surface:1", "browser.tabs", {{"action", "list"}});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["active"], 1);
  ASSERT_EQ((*list)["tabs"].size(), 2u);
  EXPECT_EQ((*list)["tabs"][0]["url"], e.http.url("/dialog"));
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "switch"}, {"index", 0}}), json({{"index", 0}}));
  EXPECT_EQ(e.call("surface:1", "browser.get", {{"what", "title"}}), json({{"value", "dialog"}}));
  // Without an index the shown tab is closed. That is tab 0, the dialog page, so the logs page
  // takes its place and answers the title read that follows.
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "close"}}), json::object());
  EXPECT_EQ(e.call("surface:1", "browser.get", {{"what", "title"}}), json({{"value", "logs"}}));
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "close"}}), json::object());
  list = e.call("surface:1", "browser.tabs", {{"action", "list"}});
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["tabs"].size(), 1u);
  EXPECT_EQ((*list)["tabs"][0]["url"], "about:blank");
  // Asks the page itself, which shows that the blank tab has a working session and not just an
  // entry in the list.
  EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", "location.href"}}), json({{"value", "about:blank"}}));
}

TEST(RealChromiumEngineMethods, AnEvaluationThatNeverSettles) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.open("surface:1", std::nullopt);
  e.open("surface:2", std::nullopt);
  // The call blocks its thread until it is answered, so it runs on one of its own while the test
  // goes on.
  auto pending = std::async(std::launch::async, [&] {
    return e.call("surface:1", "browser.eval", {{"script", "new Promise(() => {})"}});
  });
  // The same page and other surfaces answer meanwhile.
  EXPECT_EQ(e.call("surface:2", "browser.eval", {{"script", "1+1"}}), json({{"value", 2}}));
  // Goes to the same page as the pending evaluation: a promise that never settles must hold up
  // neither the page nor the surface's other requests.
  EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", "2+2"}}), json({{"value", 4}}));
  // Shows that the evaluation is still waiting, so that its end below can be put down to closing
  // the surface.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  e.rt.block_on(e.m->close_surface("surface:1"));
  // Checked before get(), which would wait without any limit.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::unexpected(RpcError{RpcErrorCode::NotFound, "surface has no page"}));
  EXPECT_EQ(e.call("surface:2", "browser.eval", {{"script", "3+3"}}), json({{"value", 6}}));
}

// A tab shown whose page closes itself while calls go to it: each call
// answers from the page, or says that the tab closed as it went, never
// that the surface, which shows its other tab from then on, has no page.
TEST(RealChromiumEngineMethods, CallsToATabWhosePageClosesItselfSaySo) {
  if (!tarn_test::TestChromium::available()) GTEST_SKIP() << "no /usr/bin/chromium";
  Engine e;
  e.http.page("/opener", "<!doctype html><title>opener</title><p>opener");
  e.http.page("/closes", "<!doctype html><title>closes</title><p>closes");
  e.open("surface:1", e.http.url("/opener"));
  e.loaded("surface:1", e.http.url("/opener"));
  std::vector<std::string> wrong;
  // The delays are spread so that the window closes at different points of the switch and of the
  // calls after it. Seven delays, tried twice each, make 14 rounds.
  for (const int ms : {20, 40, 60, 80, 100, 130, 160}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The script ends in a plain 1, so the evaluation answers at once and does not wait for the
      // window to close.
      auto opened = e.call("surface:1", "browser.eval",
                           {{"script", "var w = window.open('/closes'); setTimeout(() => w.close(), " +
                                           std::to_string(ms) + "); 1"}});
      ASSERT_TRUE(opened) << opened.error().message;
      // The new tab's index stands beside the script's value in the answer, and is missing if the
      // window had closed before it was listed.
      const json tab = opened->value("opened_tab", json());
      if (!tab.is_number_unsigned()) continue;  // closed before it was a tab
      // A failed switch means that the tab went first. Such a round has nothing to check and is
      // skipped.
      if (!e.call("surface:1", "browser.tabs", {{"action", "switch"}, {"index", tab}})) continue;
      for (int i = 0; i < 40; ++i) {
        auto got = e.call("surface:1", "browser.eval", {{"script", "document.title"}});
        if (got) {
          // The title "opener" shows that the surface has fallen back to its first tab, so the
          // closing has been passed and the round is over.
          if ((*got)["value"] == "opener") break;  // the tab left shown
          continue;
        }
        // This is the one failure allowed while the tab closes. Any other message is collected
        // with its delay, so that one run reports how many there were.
        if (got.error().message.starts_with("the tab shown closed as the call went")) continue;
        wrong.push_back(std::to_string(ms) + " ms: " + got.error().message);
      }
      // The next round must start with the opener as the only tab, or its script could run in a
      // window that is about to close.
      ASSERT_TRUE(eventually([&] {
        auto l = e.call("surface:1", "browser.tabs", {{"action", "list"}});
        return l && (*l)["tabs"].size() == 1;
      }));
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls, such as " << (wrong.empty() ? "" : wrong.front());
  EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", "document.title"}}), json({{"value", "opener"}}));
}

}  // namespace

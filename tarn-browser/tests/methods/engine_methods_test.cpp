// The request methods on the engine's own surfaces, against the scripted
// DevTools peer: the surface lookup, a surface without a page, tabs, the
// answer to JavaScript dialogs, an evaluation that never settles and calls
// whose page goes away while they wait.

#include "surface/engine_fixture.hpp"
#include "tarn_proto/browser_js.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::testing::Action;
using tarn_browser::testing::eventually;
using tarn_browser::testing::FakeEngine;
using tarn_proto::RpcError;
using tarn_proto::RpcErrorCode;

struct TestEngine : FakeEngine {
  std::expected<json, RpcError> call(const std::string& id, std::string method, json params = json::object()) {
    return rt.block_on(manager.handle_rpc(id, std::move(method), std::move(params)));
  }
  void open(const std::string& id) {
    auto made = rt.block_on(manager.create_surface(id, std::nullopt));
    ASSERT_TRUE(made) << made.error().full();
  }
};

TEST(EngineMethods, SurfaceLookupComesFirst) {
  TestEngine e;
  // Unknown surface wins over an unknown method.
  EXPECT_EQ(e.call("surface:9", "browser.nope"),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "unknown surface surface:9"}));
  e.open("surface:1");
  EXPECT_EQ(e.call("surface:1", "browser.nope"),
            std::unexpected(RpcError{RpcErrorCode::UnknownMethod, "unknown browser method `browser.nope`"}));

  // The surface shows no page: calls fail, the records still answer.
  auto s = e.surface("surface:1");
  s->set_title("Recorded");
  s->set_active_tab(5);
  EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", "1"}}),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "surface has no page"}));
  EXPECT_EQ(e.call("surface:1", "browser.url"), json({{"title", "Recorded"}, {"url", "about:blank"}}));
  s->push_console({{"text", "kept"}});
  EXPECT_EQ(e.call("surface:1", "browser.console"), json({{"entries", {{{"text", "kept"}}}}}));

  // A protocol error of the page's session keeps its code.
  s->set_active_tab(0);
  e.peer.on("Page.reload", Action::error(-32601, "'Page.reload' wasn't found"));
  EXPECT_EQ(e.call("surface:1", "browser.reload"),
            std::unexpected(RpcError{RpcErrorCode::Unsupported, "'Page.reload' wasn't found"}));
  EXPECT_EQ(e.commands("Page.reload").back()["sessionId"], "S1");

  // After the engine's shutdown no connection is installed.
  e.inner->connection.set(std::nullopt);
  EXPECT_EQ(e.call("surface:1", "browser.reload"),
            std::unexpected(RpcError{RpcErrorCode::Internal, "chromium not running"}));
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "list"}}),
            std::unexpected(RpcError{RpcErrorCode::Internal, "chromium not running"}));
}

TEST(EngineMethods, Tabs) {
  TestEngine e;
  e.open("surface:1");
  auto s = e.surface("surface:1");
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "list"}})->dump(),
            R"({"active":0,"tabs":[{"active":true,"index":0,"title":"","url":"about:blank"}]})");
  struct Case {
    json params;
    std::expected<json, RpcError> want;
  };
  const Case errors[] = {
      {{{"action", "switch"}, {"index", 5}}, std::unexpected(RpcError{RpcErrorCode::InvalidParams, "tab index out of range"})},
      {{{"action", "switch"}, {"index", -1}}, std::unexpected(RpcError{RpcErrorCode::InvalidParams, "tabs switch needs `index`"})},
      {{{"action", "switch"}, {"index", 0.5}}, std::unexpected(RpcError{RpcErrorCode::InvalidParams, "tabs switch needs `index`"})},
      {{{"action", "close"}, {"index", 1}}, std::unexpected(RpcError{RpcErrorCode::InvalidParams, "tab index out of range"})},
      {{{"action", "shuffle"}}, std::unexpected(RpcError{RpcErrorCode::InvalidParams, "unknown tabs action `shuffle`"})},
      {json::object(), std::unexpected(RpcError{RpcErrorCode::InvalidParams, "missing required param `action`"})},
  };
  for (const auto& c : errors) EXPECT_EQ(e.call("surface:1", "browser.tabs", c.params), c.want) << c.params.dump();

  // Three tabs; the newest is shown.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T2"}}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S2"}}));
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "new"}, {"url", "http://127.0.0.1:1/two"}}),
            json({{"index", 1}}));
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T3"}}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S3"}}));
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "new"}}), json({{"index", 2}}));
  EXPECT_EQ(s->active_tab(), 2u);
  EXPECT_EQ(s->url(), "about:blank");
  EXPECT_FALSE(s->loading());

  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "switch"}, {"index", 1}}), json({{"index", 1}}));
  EXPECT_EQ(s->url(), "http://127.0.0.1:1/two");
  EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", "1"}}), json({{"value", nullptr}}));
  EXPECT_EQ(e.commands("Runtime.evaluate").back()["sessionId"], "S2");

  // Closing tab 0 keeps the same page (now tab 0) shown.
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "close"}, {"index", 0}}), json::object());
  EXPECT_EQ(s->active_tab(), 0u);
  EXPECT_EQ(s->current_session(), "S2");
  EXPECT_EQ(e.commands("Target.closeTarget").back()["params"], (json{{"targetId", "T1"}}));
  // Closing the shown tab without an index shows the one before, or the first.
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "close"}}), json::object());
  EXPECT_EQ(s->current_session(), "S3");
  // Closing the only tab leaves one about:blank tab.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T4"}}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S4"}}));
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "close"}}), json::object());
  EXPECT_EQ(e.call("surface:1", "browser.tabs", {{"action", "list"}})->dump(),
            R"({"active":0,"tabs":[{"active":true,"index":0,"title":"","url":"about:blank"}]})");
  EXPECT_EQ(s->current_session(), "S4");
  EXPECT_FALSE(e.events_of<tarn_proto::browser_event::PageMeta>().empty());
}

TEST(EngineMethods, DialogsAreAnsweredWhileEarlierEventsWait) {
  TestEngine e;
  e.open("surface:1");
  // The refresh after a load waits on a call Chromium holds back.
  e.peer.on("Page.getNavigationHistory", Action::silent());
  e.page_event("Page.loadEventFired", json::object());
  ASSERT_TRUE(eventually([&] { return !e.commands("Page.getNavigationHistory").empty(); }));
  e.page_event("Page.javascriptDialogOpening", {{"type", "confirm"}, {"message", "Leave?"}, {"url", "x"}});
  e.page_event("Page.javascriptDialogOpening", {{"type", "beforeunload"}, {"message", ""}, {"url", "x"}});
  ASSERT_TRUE(eventually([&] { return e.commands("Page.handleJavaScriptDialog").size() == 2; }));
  auto answers = e.commands("Page.handleJavaScriptDialog");
  EXPECT_EQ(answers[0]["params"], (json{{"accept", false}}));
  EXPECT_EQ(answers[0]["sessionId"], "S1");
  EXPECT_EQ(answers[1]["params"], (json{{"accept", true}}));
  auto console = e.call("surface:1", "browser.console");
  ASSERT_TRUE(console);
  ASSERT_EQ((*console)["entries"].size(), 2u);
  EXPECT_EQ((*console)["entries"][0]["text"], "confirm dialog dismissed: Leave?");
  EXPECT_EQ((*console)["entries"][0]["type"], "dialog");
}

// A dialog that a document opens as it is being left cannot be answered
// ("Not attached to an active page") and holds the navigation up for good:
// the navigation on its way is asked for again where that changes nothing,
// else the page's own is given up for the address shown. Without one under
// way nothing more is sent.
TEST(EngineMethods, ADialogThatCannotBeAnsweredHoldsNoNavigationUp) {
  const std::string here = "http://127.0.0.1:1/here";
  struct Case {
    const char* what;
    std::optional<std::string> reason;  // the page's own request, and why
    std::optional<std::string> to;      // the navigation under way
    std::optional<std::string> asked;   // asked for again
    bool goes_on = false;               // the navigation commits all the same
  };
  const Case cases[] = {
      {"a navigation from outside", std::nullopt, "http://127.0.0.1:1/next", "http://127.0.0.1:1/next"},
      {"none under way", std::nullopt, std::nullopt, std::nullopt},
      {"the page's own link to its origin", "anchorClick", "http://127.0.0.1:1/next", "http://127.0.0.1:1/next"},
      {"the page's own GET form to its origin", "formSubmissionGet", "http://127.0.0.1:1/next?q=1",
       "http://127.0.0.1:1/next?q=1"},
      {"the page's own POST form", "formSubmissionPost", "http://127.0.0.1:1/next", here},
      {"the page's own link to another origin", "anchorClick", "http://127.0.0.2:1/next", here},
      {"the page's own move to another scheme", "scriptInitiated", "data:text/html,hi", here},
      // Mostly Chromium goes on with the navigation all the same: asking for
      // it again would turn a history step into a new entry, or give a
      // form's POST up for nothing.
      {"a navigation from outside that goes on", std::nullopt, "http://127.0.0.1:1/next", std::nullopt, true},
      {"the page's own POST form that goes on", "formSubmissionPost", "http://127.0.0.1:1/next", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestEngine e;
    e.open("surface:1");
    const auto frame = e.surface("surface:1")->active_navigation()->main_frame();
    e.page_event("Page.frameNavigated", {{"frame", {{"id", frame}, {"loaderId", "L1"}, {"url", here}}}});
    e.page_event("Page.lifecycleEvent", {{"frameId", frame}, {"loaderId", "L1"}, {"name", "DOMContentLoaded"}});
    e.peer.on("Page.handleJavaScriptDialog", Action::error(-32000, "Not attached to an active page"));
    if (c.reason)
      e.page_event("Page.frameRequestedNavigation",
                   {{"frameId", frame}, {"reason", *c.reason}, {"url", *c.to}, {"disposition", "currentTab"}});
    if (c.to)
      e.page_event("Page.frameStartedNavigating",
                   {{"frameId", frame}, {"url", *c.to}, {"loaderId", "L2"}, {"navigationType", "differentDocument"}});
    e.page_event("Page.javascriptDialogOpening", {{"type", "prompt"}, {"message", "p"}, {"url", "x"}});
    ASSERT_TRUE(eventually([&] { return !e.commands("Page.handleJavaScriptDialog").empty(); }));
    if (c.goes_on) {
      e.page_event("Page.frameNavigated", {{"frame", {{"id", frame}, {"loaderId", "L2"}, {"url", *c.to}}}});
      e.page_event("Page.lifecycleEvent", {{"frameId", frame}, {"loaderId", "L2"}, {"name", "DOMContentLoaded"}});
      std::this_thread::sleep_for(1500ms);  // past the moment a navigation held up is asked for again
    }
    if (c.asked) {
      ASSERT_TRUE(eventually([&] { return !e.commands("Page.navigate").empty(); }));
    }
    std::this_thread::sleep_for(100ms);  // time for a navigation that should not be asked for
    const auto again = e.commands("Page.navigate");
    ASSERT_EQ(again.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(again[0]["params"], (json{{"url", *c.asked}}));
      EXPECT_EQ(again[0]["sessionId"], "S1");
    }
    // A navigation of the page's own given up is said where its caller looks.
    const auto console = e.call("surface:1", "browser.console");
    ASSERT_TRUE(console);
    const json& entries = (*console)["entries"];
    const bool given_up = c.asked == here;
    ASSERT_EQ(entries.size(), given_up ? 2u : 1u) << entries.dump();
    if (given_up) {
      EXPECT_EQ(entries[1]["text"], "a dialog the page opened as it was left held its way to " + *c.to +
                                        " up; it stays at " + here);
      EXPECT_EQ(entries[1]["level"], "warning");
    }
  }
}

TEST(EngineMethods, AnEvaluationThatNeverSettlesEndsWithItsSurface) {
  TestEngine e;
  e.open("surface:1");
  e.open("surface:2");
  e.peer.on("Runtime.evaluate", Action::silent());
  auto pending = std::async(std::launch::async, [&] {
    return e.call("surface:1", "browser.eval", {{"script", "new Promise(() => {})"}});
  });
  ASSERT_TRUE(eventually([&] { return !e.commands("Runtime.evaluate").empty(); }));
  // Other requests and surfaces go on meanwhile.
  EXPECT_EQ(e.call("surface:2", "browser.reload"), json::object());
  EXPECT_EQ(e.call("surface:1", "browser.stop"), json::object());
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);

  e.rt.block_on(e.manager.close_surface("surface:1"));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::unexpected(RpcError{RpcErrorCode::NotFound, "surface has no page"}));
  EXPECT_EQ(e.call("surface:1", "browser.url"),
            std::unexpected(RpcError{RpcErrorCode::NotFound, "unknown surface surface:1"}));
}

// An evaluation that the page leaves unanswered for its 20 s while it
// answers the question whether it yields says what it waited for, as its
// evaluator told: a promise only where the code gave one. The script of
// window.open is held so while the engine has not let the window it opens
// run.
TEST(EngineMethods, AnEvaluationThatOutlastsItsBoundSaysWhatItWaitedFor) {
  struct Case {
    const char* what;
    std::vector<std::string> said;  // by the evaluator, as the call arrives
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a promise its code gave", {"+", "~"}, "the promise did not settle within 20 s"},
      {"a call the browser holds", {"+"},
       "the script has not returned within 20 s, while the page answered other calls: it waits inside a call the "
       "browser has not answered (window.open waits so until its new window is ready)"},
      {"an evaluator that says nothing", {}, "the evaluation did not answer within 20 s"},
  };
  // Each waits out the bound: all at once.
  std::vector<std::future<void>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, [&c] {
      SCOPED_TRACE(c.what);
      TestEngine e;
      e.open("surface:1");
      // The question whether the page yields is answered; the evaluation is not.
      e.peer.on("Runtime.evaluate", Action::reply({{"result", {{"type", "number"}, {"value", 0}}}}));
      e.peer.on_next("Runtime.evaluate", Action::silent());
      auto pending = std::async(std::launch::async, [&] {
        return e.call("surface:1", "browser.eval", {{"script", "window.open('/pop') !== null"}});
      });
      ASSERT_TRUE(eventually([&] { return !e.commands("Runtime.evaluate").empty(); }));
      const std::string sent = e.commands("Runtime.evaluate").front()["params"]["expression"];
      ASSERT_NE(sent.find("window.open"), std::string::npos) << sent;
      // The mark is the last argument of the evaluator's call.
      std::smatch mark;
      ASSERT_TRUE(std::regex_search(sent, mark, std::regex(", ([0-9]+)\\) : null$"))) << sent;
      for (const auto& said : c.said)
        e.page_event("Runtime.bindingCalled",
                     {{"name", tarn_proto::browser_js::tell_binding(tarn_browser::surface::evaluator_name("S1"))},
                      {"payload", said + mark[1].str()},
                      {"executionContextId", 1}});
      const auto answer = pending.get();
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error().code, RpcErrorCode::Internal);
      EXPECT_EQ(answer.error().message, c.want);
    }));
  for (auto& r : runs) r.get();
}

TEST(EngineMethods, ACallWaitingOnAPageThatGoesEndsAtOnceSayingHow) {
  struct GoneCase {
    std::string name;
    std::string event;  // browser-level, about the surface's only page
    json params;
    RpcError want;
  };
  const std::vector<GoneCase> cases = {
      {"crashed", "Target.targetCrashed", {{"targetId", "T1"}},
       {RpcErrorCode::Internal, "the page of surface:1 crashed; it is being made again at its address"}},
      {"destroyed", "Target.targetDestroyed", {{"targetId", "T1"}},
       {RpcErrorCode::NotFound, "the tab shown closed as the call went; `tab list` shows the tabs left"}},
      {"detached", "Target.detachedFromTarget", {{"sessionId", "S1"}},
       {RpcErrorCode::NotFound, "the tab shown closed as the call went; `tab list` shows the tabs left"}},
  };
  for (const auto& c : cases) {
    TestEngine e;
    e.open("surface:1");
    e.peer.on("Runtime.evaluate", Action::silent());
    auto pending = std::async(std::launch::async, [&] {
      return e.call("surface:1", "browser.eval", {{"script", "new Promise(() => {})"}});
    });
    ASSERT_TRUE(eventually([&] { return !e.commands("Runtime.evaluate").empty(); })) << c.name;
    // The page made again after it went stays unmade: only the first call counts.
    e.peer.on("Target.createTarget", Action::silent());
    e.page_event(c.event, c.params, std::nullopt);
    // Well inside the 20 s a DevTools call may wait for its answer.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(pending.get(), std::unexpected(c.want)) << c.name;
  }
}

}  // namespace

// An evaluation on the engine's surface is one DevTools call, also one
// after another: what a script asks for, Chromium reports before its
// answer, so no call is added to learn of it.
TEST(EngineMethods, AnEvaluationIsOneDevToolsCall) {
  TestEngine e;
  e.open("surface:1");
  e.peer.on("Runtime.evaluate", Action::reply({{"result", {{"type", "object"}, {"value", {{"v", 6}}}}}}));
  const std::size_t before = e.commands().size();
  for (const char* script : {"var a = 2; a * 3", "6", "location.href = '/x'; 6"})
    EXPECT_EQ(e.call("surface:1", "browser.eval", {{"script", script}}), json({{"value", 6}})) << script;
  std::vector<std::string> sent;
  const auto cmds = e.commands();
  for (std::size_t i = before; i < cmds.size(); ++i) sent.push_back(cmds[i]["method"]);
  EXPECT_EQ(sent, std::vector<std::string>(3, "Runtime.evaluate"));
}

namespace {

// Chromium commits a document of `url` in the surface's first tab and
// parses it.
std::vector<json> commit(const std::string& url) {
  static int loaders = 0;
  const std::string loader = "L" + std::to_string(++loaders);
  return {
      {{"method", "Page.frameNavigated"},
       {"sessionId", "S1"},
       {"params", {{"frame", {{"id", "T1"}, {"loaderId", loader}, {"url", url}}}, {"type", "Navigation"}}}},
      {{"method", "Page.domContentEventFired"}, {"sessionId", "S1"}, {"params", {{"timestamp", 1}}}},
      {{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", {{"timestamp", 1}}}},
  };
}

// The page sets off to `url` in the surface's first tab: its document is
// being left.
std::vector<json> sets_off(const std::string& url) {
  return {{{"method", "Page.frameStartedNavigating"},
           {"sessionId", "S1"},
           {"params", {{"frameId", "T1"}, {"url", url}, {"loaderId", "L-" + url}, {"navigationType", "differentDocument"}}}}};
}

const std::string kOne = "http://127.0.0.1:1/one";
const std::string kTwo = "http://127.0.0.1:1/two";
const std::string kThree = "http://127.0.0.1:1/three";

// An element of either page, and where it is: drawn, holding the focus.
json element() {
  return {{"result",
           {{"type", "object"},
            {"value",
             {{"v",
               {{"found", true}, {"visible", true}, {"x", 40}, {"y", 20}, {"focused", true}, {"editable", true}}}}}}}};
}

}  // namespace

// The page goes on to another document (its own navigation, which takes no
// turn) at some point of an action: what went before went to the document
// the action found its element in, nothing goes to the new one, and before
// anything counted went, the element is looked up again there.
TEST(EngineMethods, InputGoesOnlyToTheDocumentItFoundItsElementIn) {
  struct Case {
    std::string name;
    std::string method;
    json params;
    // The page commits kTwo (then kThree, ...) as the nth DevTools command
    // of this method answers, counted from 1; for -n, it sets off to it.
    std::string on;
    std::vector<int> commits_at;
    std::expected<json, RpcError> want;
    std::size_t input_events;  // of `on`'s kind, sent in all
  };
  const std::string cannot_say = "; " + kTwo + " cannot say whether any of it reached it";
  const std::vector<Case> cases = {
      {"the move before the press: looked up again", "browser.click", {{"target", "#b"}}, "Input.dispatchMouseEvent",
       {1}, json::object(), 4},
      {"every move: the page keeps changing", "browser.click", {{"target", "#b"}}, "Input.dispatchMouseEvent",
       {1, 2, 3},
       std::unexpected(RpcError{RpcErrorCode::Busy, "the page went on from http://127.0.0.1:1/three to "
                                                    "http://127.0.0.1:1/four before the click was sent; nothing of "
                                                    "it was sent"}),
       3},
      {"the lookup itself: looked up again", "browser.click", {{"target", "#b"}}, "Runtime.callFunctionOn", {1},
       json::object(), 3},
      // Without its release, the press clicked nothing.
      {"the press: no release into the new document", "browser.click", {{"target", "#b"}},
       "Input.dispatchMouseEvent", {2},
       std::unexpected(RpcError{RpcErrorCode::Busy, "the click's press went to " + kOne + "; the page went on to " +
                                                        kTwo + " before its release, which was not sent" + cannot_say}),
       2},
      {"the first click of a double click", "browser.dblclick", {{"target", "#b"}}, "Input.dispatchMouseEvent", {3},
       std::unexpected(RpcError{RpcErrorCode::Busy, "the double click's first click went to " + kOne +
                                                        "; the page went on to " + kTwo +
                                                        " before its second press, which was not sent" + cannot_say}),
       3},
      {"the first key of the text: typed there", "browser.type", {{"target", "#f"}, {"text", "abc"}},
       "Runtime.callFunctionOn", {1}, json({{"typed", 3}}), 0},
      {"after the first character", "browser.type", {{"target", "#f"}, {"text", "abc"}}, "Input.dispatchKeyEvent",
       {2},
       std::unexpected(RpcError{RpcErrorCode::Busy, "1 of 3 characters went to " + kOne + "; the page went on to " +
                                                        kTwo + " before the rest, which was not sent" + cannot_say}),
       2},
      // Keys sent to a document being left would be lost with it.
      {"the page sets off after the first character", "browser.type", {{"target", "#f"}, {"text", "abc"}},
       "Input.dispatchKeyEvent", {-2},
       std::unexpected(RpcError{RpcErrorCode::Busy, "1 of 3 characters went to " + kOne + "; the page went on to " +
                                                        kTwo + " before the rest, which was not sent"}),
       2},
      {"the key-down of a press sets the page off", "browser.press", {{"key", "Enter"}}, "Input.dispatchKeyEvent",
       {-1}, json::object(), 1},
      {"after a key-down", "browser.type", {{"target", "#f"}, {"text", "abc"}}, "Input.dispatchKeyEvent", {3},
       std::unexpected(RpcError{RpcErrorCode::Busy, "2 of 3 characters went to " + kOne + "; the page went on to " +
                                                        kTwo + " before the rest, which was not sent" + cannot_say}),
       3},
      // Each key went while the document was shown, and the new one cannot
      // say it got any.
      {"after the last key", "browser.type", {{"target", "#f"}, {"text", "abc"}}, "Input.dispatchKeyEvent", {6},
       json({{"typed", 3}}), 6},
      // As when Enter sends a form and its page comes at once.
      {"the key-down of a press: no key-up into the new document", "browser.press", {{"key", "Enter"}},
       "Input.dispatchKeyEvent", {1}, json::object(), 1},
      {"the focus of a press: pressed there", "browser.press", {{"key", "Enter"}, {"target", "#f"}},
       "Runtime.callFunctionOn", {1}, json::object(), 0},
      {"the text of a fill: read nowhere", "browser.fill", {{"target", "#f"}, {"text", "abc"}}, "Input.insertText",
       {1},
       std::unexpected(RpcError{RpcErrorCode::Busy, "the text went to " + kOne + " as the page went on to " + kTwo}),
       1},
  };
  const std::vector<std::string> addresses = {kTwo, "http://127.0.0.1:1/three", "http://127.0.0.1:1/four"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e;
    e.open("surface:1");
    e.peer.on("Runtime.callFunctionOn", Action::reply(element()));
    for (const json& ev : commit(kOne)) e.peer.send_text(ev.dump());
    ASSERT_TRUE(eventually([&] { return e.surface("surface:1")->active_navigation()->address() == kOne; }));
    const json answer = c.on == "Runtime.callFunctionOn" ? element() : json::object();
    for (int n = 1, next = 0; n <= std::abs(c.commits_at.back()); ++n) {
      const int at = c.commits_at[static_cast<std::size_t>(next)];
      if (n != std::abs(at)) {
        e.peer.on_next(c.on, Action::reply(answer));
        continue;
      }
      const std::string& to = addresses[static_cast<std::size_t>(next++)];
      e.peer.on_next(c.on, Action::reply(answer).with_events(at > 0 ? commit(to) : sets_off(to)));
    }
    EXPECT_EQ(e.call("surface:1", c.method, c.params), c.want);
    if (c.on != "Runtime.callFunctionOn") {
      EXPECT_EQ(e.commands(c.on).size(), c.input_events);
    }
    // Every input event went to the page's own tab.
    for (const char* input : {"Input.dispatchMouseEvent", "Input.dispatchKeyEvent", "Input.insertText"})
      for (const json& sent : e.commands(input)) EXPECT_EQ(sent["sessionId"], "S1");
  }
}

// tarn's world of the first tab's document, as Chromium reports it made.
json own_world_made(int id, const std::string& unique) {
  return {{"method", "Runtime.executionContextCreated"},
          {"sessionId", "S1"},
          {"params",
           {{"context",
             {{"id", id},
              {"name", std::string(tarn_proto::browser_js::kOwnWorld)},
              {"uniqueId", unique},
              {"auxData", {{"frameId", "T1"}}}}}}}};
}

// A document goes, and tarn's world with it, as a read is sent there:
// Chromium says so whichever way the world was named, and the read goes to
// the next document's world once that is known.
TEST(EngineMethods, AReadWhoseWorldWentWithItsDocumentGoesToTheNextOne) {
  const std::pair<std::int64_t, const char*> said[] = {{-32000, "Cannot find context with specified id"},
                                                        {-32602, "uniqueContextId not found"}};
  for (const auto& [code, message] : said) {
    SCOPED_TRACE(message);
    TestEngine e;
    e.open("surface:1");
    for (const json& ev : commit(kOne)) e.peer.send_text(ev.dump());
    e.peer.send_text(own_world_made(7, "W1").dump());
    ASSERT_TRUE(eventually([&] {
      const auto at = e.surface("surface:1")->own_world_shown();
      return at && at->world && at->world->unique_id == "W1";
    }));
    e.peer.on("Runtime.callFunctionOn", Action::reply({{"result", {{"type", "object"}, {"value", {{"v", "T"}}}}}}));
    e.peer.on_next("Runtime.callFunctionOn", Action::error(code, message).with_events({own_world_made(8, "W2")}));
    EXPECT_EQ(e.call("surface:1", "browser.get", {{"what", "title"}}), json({{"value", "T"}}));
    const auto calls = e.commands("Runtime.callFunctionOn");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["params"]["uniqueContextId"], "W1");
    EXPECT_EQ(calls[1]["params"]["uniqueContextId"], "W2");
  }
}

// The main world of the first tab's document, as Chromium reports it made.
json page_world_made(int id, const std::string& unique) {
  return {{"method", "Runtime.executionContextCreated"},
          {"sessionId", "S1"},
          {"params",
           {{"context", {{"id", id}, {"name", ""}, {"uniqueId", unique}, {"auxData", {{"frameId", "T1"}, {"isDefault", true}}}}}}}};
}

// A document of `url` comes in the first tab and is not parsed yet: the
// events up to its worlds, without its DOMContentLoaded.
std::vector<json> committed_unparsed(const std::string& url, const std::string& loader, int world) {
  return {{{"method", "Page.frameNavigated"},
           {"sessionId", "S1"},
           {"params", {{"frame", {{"id", "T1"}, {"loaderId", loader}, {"url", url}}}, {"type", "Navigation"}}}},
          page_world_made(world, "P" + std::to_string(world)),
          own_world_made(world + 1, "W" + std::to_string(world + 1))};
}

// A read goes to a document that is parsed, in the world Chromium named:
// should its document go as it is sent, nothing of it ran there, and it
// goes to the next one once that is parsed, not to half of it. A caller's
// script too, in the page's main world.
TEST(EngineMethods, AReadGoesToTheWorldOfAParsedDocumentOnly) {
  const struct {
    const char* name;
    const char* method;
    json params;
    const char* call;     // the DevTools method that carries it
    const char* world;    // the world it names first, then the next document's
    const char* next;
  } cases[] = {
      {"tarn's read", "browser.get", {{"what", "title"}}, "Runtime.callFunctionOn", "W11", "W21"},
      {"a caller's script", "browser.eval", {{"script", "document.title"}}, "Runtime.evaluate", "P10", "P20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e;
    e.open("surface:1");
    for (const json& ev : committed_unparsed(kOne, "L-one", 10)) e.peer.send_text(ev.dump());
    e.peer.send_text(json({{"method", "Page.domContentEventFired"}, {"sessionId", "S1"}, {"params", json::object()}}).dump());
    ASSERT_TRUE(eventually([&] {
      const auto at = e.surface("surface:1")->own_world_shown();
      return at && at->world && at->world->unique_id == "W11";
    }));
    e.peer.on(c.call, Action::reply({{"result", {{"type", "object"}, {"value", {{"v", "T"}}}}}}));
    // The document goes as the read is sent; the next one has come, and
    // its HTML is still on its way.
    e.peer.on_next(c.call, Action::error(-32602, "uniqueContextId not found")
                               .with_events(committed_unparsed(kTwo, "L-two", 20)));
    auto answer = std::async(std::launch::async, [&] { return e.call("surface:1", c.method, c.params); });
    ASSERT_TRUE(eventually([&] { return e.commands(c.call).size() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.commands(c.call).size(), 1u) << "read half of a document";
    e.peer.send_text(json({{"method", "Page.domContentEventFired"}, {"sessionId", "S1"}, {"params", json::object()}}).dump());
    EXPECT_EQ(answer.get(), json({{"value", "T"}}));
    const auto calls = e.commands(c.call);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["params"]["uniqueContextId"], c.world);
    EXPECT_EQ(calls[1]["params"]["uniqueContextId"], c.next);
  }
}

// Events of the first tab's main frame: a navigation of `loader` to `url`
// starts (the page asked for it first when `by_page`), its document comes,
// and is parsed.
std::vector<json> starts(const std::string& loader, const std::string& url, bool by_page = false) {
  std::vector<json> out;
  if (by_page)
    out.push_back({{"method", "Page.frameRequestedNavigation"},
                   {"sessionId", "S1"},
                   {"params", {{"frameId", "T1"}, {"url", url}, {"reason", "scriptInitiated"}, {"disposition", "currentTab"}}}});
  out.push_back({{"method", "Page.frameStartedNavigating"},
                 {"sessionId", "S1"},
                 {"params", {{"frameId", "T1"}, {"url", url}, {"loaderId", loader}, {"navigationType", "differentDocument"}}}});
  return out;
}
std::vector<json> comes(const std::string& loader, const std::string& url, const std::string& unreachable = {}) {
  json frame = {{"id", "T1"}, {"loaderId", loader}, {"url", url}};
  if (!unreachable.empty()) frame["unreachableUrl"] = unreachable;
  return {{{"method", "Page.frameNavigated"}, {"sessionId", "S1"}, {"params", {{"frame", frame}, {"type", "Navigation"}}}},
          {{"method", "Page.lifecycleEvent"},
           {"sessionId", "S1"},
           {"params", {{"frameId", "T1"}, {"loaderId", loader}, {"name", "DOMContentLoaded"}}}}};
}
std::vector<json> joined(std::vector<json> a, const std::vector<json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A goto's failure says what happened to its navigation: Chromium that
// takes the address and says nothing by the bound leaves the page loading
// it (busy, not Chromium's own failure); one cut off by the page's own
// navigation, reported just after Chromium's answer, names where the page
// went; and the browser's error page it brought is named by a read right
// after, also while that page does not answer.
TEST(EngineMethods, AGotoSaysWhatBecameOfItsNavigation) {
  const std::string tried = "http://127.0.0.1:1/refused";
  const struct {
    const char* name;
    std::function<void(TestEngine&)> script;
    std::expected<json, RpcError> went;
    std::optional<json> url;  // what a url read says right after, while the page does not answer
  } cases[] = {
      {"Chromium says nothing by the bound",
       [](TestEngine& e) { e.peer.on("Page.navigate", Action::silent()); },
       std::unexpected(RpcError{RpcErrorCode::Busy, kTwo + " did not answer within 10 s; the page is still loading it"}),
       std::nullopt},
      {"cut off by the page, which says so just after",
       [](TestEngine& e) {
         e.peer.on("Page.navigate", Action::reply({{"loaderId", "L-mine"}, {"errorText", "net::ERR_ABORTED"}})
                                        .with_events(starts("L-mine", kTwo)));
         e.peer.on_next("Page.getNavigationHistory",
                        Action::reply(json::object()).with_events(joined(starts("L-own", kThree, true), comes("L-own", kThree))));
       },
       std::unexpected(RpcError{RpcErrorCode::Busy,
                                "the page went on to " + kThree + " before " + kTwo + " came; it shows " + kThree}),
       std::nullopt},
      {"refused, its error page not answering",
       [&](TestEngine& e) {
         e.peer.on("Page.navigate",
                   Action::reply({{"loaderId", "L-refused"}, {"errorText", "net::ERR_CONNECTION_REFUSED"}})
                       .with_events(joined(starts("L-refused", tried), comes("L-refused", "chrome-error://chromewebdata/", tried))));
       },
       std::unexpected(RpcError{RpcErrorCode::NotFound, "could not load " + tried + ": net::ERR_CONNECTION_REFUSED"}),
       json({{"load_error", "net::ERR_CONNECTION_REFUSED"}, {"title", ""}, {"url", tried}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine e;
    e.open("surface:1");
    for (const json& ev : commit(kOne)) e.peer.send_text(ev.dump());
    ASSERT_TRUE(eventually([&] { return e.surface("surface:1")->active_navigation()->address() == kOne; }));
    // The surface reads the history once the page has loaded: that call
    // is not the goto's.
    ASSERT_TRUE(eventually([&] { return !e.commands("Page.getNavigationHistory").empty(); }));
    c.script(e);
    const std::string to = c.url ? tried : kTwo;
    EXPECT_EQ(e.call("surface:1", "browser.goto", {{"url", to}}), c.went);
    if (!c.url) continue;
    // The error page's scripts do not answer; Chromium does.
    e.peer.on("Runtime.callFunctionOn", Action::silent());
    e.peer.on("Runtime.evaluate", Action::silent());
    const auto url = e.call("surface:1", "browser.url");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, *c.url);
  }
}

// A document whose world Chromium made without saying so (a tab's first,
// blank one, whose world was made before the tab was listed) is asked for
// it once: the reads and clicks after go there, until the document goes or
// the world is found gone.
TEST(EngineMethods, AWorldNeverReportedIsAskedForOncePerDocument) {
  TestEngine e;
  e.open("surface:1");
  for (const json& ev : commit(kOne)) e.peer.send_text(ev.dump());
  ASSERT_TRUE(eventually([&] { return e.surface("surface:1")->active_navigation()->address() == kOne; }));
  e.peer.on("Runtime.callFunctionOn", Action::reply(element()));
  const auto asked = [&] { return e.commands("Page.createIsolatedWorld").size(); };
  const struct {
    const char* name;
    std::function<void()> before;  // what happens to the page first
    std::size_t asked;             // the times its world was asked for by then
  } steps[] = {
      {"the first read", [] {}, 1},
      {"a click", [] {}, 1},
      {"another read", [] {}, 1},
      {"a read in the next document",
       [&] {
         for (const json& ev : commit(kTwo)) e.peer.send_text(ev.dump());
         ASSERT_TRUE(eventually([&] { return e.surface("surface:1")->active_navigation()->address() == kTwo; }));
       },
       2},
      {"a read after the world was found gone",
       [&] {
         e.peer.on_next("Runtime.callFunctionOn", Action::error(-32000, "Cannot find context with specified id"));
       },
       3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    if (std::string_view(step.name) == "a click")
      EXPECT_EQ(e.call("surface:1", "browser.click", {{"target", "#b"}}), json::object());
    else
      EXPECT_TRUE(e.call("surface:1", "browser.get", {{"what", "text"}, {"target", "#b"}}));
    EXPECT_EQ(asked(), step.asked);
  }
  // Each went to the world Chromium answered with, in the tab's session.
  for (const json& call : e.commands("Runtime.callFunctionOn")) {
    EXPECT_EQ(call["params"]["executionContextId"], 1);
    EXPECT_EQ(call["sessionId"], "S1");
  }
}

// A navigation or a change of tab takes its place in the surface's input
// line: it goes once the text asked for before it has been typed, and a
// click asked for after it acts on what it brought. Reads and scripts go on
// meanwhile.
TEST(EngineMethods, NavigationsAndTabChangesWaitForInputAskedBeforeThem) {
  TestEngine e;
  e.open("surface:1");
  e.peer.on("Runtime.callFunctionOn", Action::reply(element()));
  e.peer.on("Input.dispatchKeyEvent", Action::reply(json::object()).after(50ms));
  auto typing = std::async(std::launch::async,
                           [&] { return e.call("surface:1", "browser.type", {{"target", "#f"}, {"text", "abcdef"}}); });
  ASSERT_TRUE(eventually([&] { return !e.commands("Input.dispatchKeyEvent").empty(); }));
  const struct {
    const char* method;
    json params;
    const char* sends;  // the DevTools command it makes
  } moves[] = {
      {"browser.goto", {{"url", kTwo}}, "Page.navigate"},
      {"browser.reload", json::object(), "Page.reload"},
      {"browser.back", json::object(), "Page.getNavigationHistory"},
      {"browser.tabs", {{"action", "new"}}, "Target.createTarget"},
  };
  std::vector<std::future<std::expected<json, RpcError>>> asked;
  for (const auto& m : moves)
    asked.push_back(std::async(std::launch::async, [&] { return e.call("surface:1", m.method, m.params); }));
  // Reads, scripts and the tab list take no turn.
  EXPECT_TRUE(e.call("surface:1", "browser.eval", {{"script", "1"}}));
  EXPECT_TRUE(e.call("surface:1", "browser.tabs", {{"action", "list"}}));
  EXPECT_TRUE(e.call("surface:1", "browser.url"));
  EXPECT_LT(e.commands("Input.dispatchKeyEvent").size(), 12u) << "the reads waited for the text";
  EXPECT_EQ(typing.get(), json({{"typed", 6}}));
  for (auto& a : asked) a.wait();
  // Every key went before any of the navigations was sent.
  const auto methods = e.methods();
  const auto first_key = std::find(methods.begin(), methods.end(), "Input.dispatchKeyEvent");
  const auto last_key = std::find(methods.rbegin(), methods.rend(), "Input.dispatchKeyEvent").base();
  for (const auto& m : moves) {
    const auto sent = std::find(first_key, methods.end(), m.sends);
    ASSERT_NE(sent, methods.end()) << m.method;
    EXPECT_GE(sent, last_key) << m.method << " went before the text was typed";
  }
}

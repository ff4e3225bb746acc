// Browser surfaces against the scripted DevTools peer: page targets made and
// undone, screen images and their pacing, page events, target events, the
// screencast's exact parameters, and the rebuild after a restart.

#include "engine_fixture.hpp"
#include "tarn_browser/cdp/close.hpp"
#include "tarn_browser/surface/lifecycle.hpp"
#include "tarn_proto/browser_js.hpp"
#include "tarn_test/log_capture.hpp"

#include <algorithm>
#include <future>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::testing::Action;
using tarn_browser::testing::eventually;
using tarn_browser::testing::FakeEngine;
using tarn_browser::testing::jpeg_base64;
using tarn_browser::testing::TempDir;
using tarn_browser::testing::StderrCapture;
namespace be = tarn_proto::browser_event;
namespace async = tarn_core::async;

// The command that gives every document of the page its evaluator.
std::string evaluator(int id) {
  // nlohmann::json keeps object keys sorted and dump() writes no spaces, so this text can be
  // compared letter by letter with a recorded command. The evaluator's name is worked out from the
  // session id, so the result only fits a page attached as S1.
  return json{{"id", id},
              {"method", "Page.addScriptToEvaluateOnNewDocument"},
              {"params",
               {{"runImmediately", true},
                {"source", tarn_proto::browser_js::evaluator_script(tarn_browser::surface::evaluator_name("S1"))}}},
              {"sessionId", "S1"}}
      .dump();
}

// The command that gives every document of the page a world of the
// engine's own: its evaluator there, its count of the input it gets, the
// guard of typed text.
std::string own_world(int id) {
  // Unlike the evaluator above, this script takes no name from the session. The world it runs in
  // is given by worldName, and must be the same "tarn" as the executionContextName of the binding
  // sent just before it, or the two would not meet.
  return json{{"id", id},
              {"method", "Page.addScriptToEvaluateOnNewDocument"},
              {"params",
               {{"runImmediately", true},
                {"source", tarn_proto::browser_js::own_world_script()},
                {"worldName", "tarn"}}},
              {"sessionId", "S1"}}
      .dump();
}

// The whole conversation is pinned here: which commands go out, in which order, with which ids and
// parameters. A step added to the making of a page has to be added to this list, and moves the id
// of every later one.
TEST(Surfaces, ANewPageOpensBlankInItsOwnWindowAndLoadsItsUrlOnce) {
  FakeEngine e;
  auto made = e.rt.block_on(e.manager.create_surface("surface:1", "http://127.0.0.1:9/form"));
  ASSERT_TRUE(made) << made.error().full();
  const auto cmds = e.commands();
  // Comparing dumped text is stricter than comparing json values: nlohmann holds 1 and 1.0 equal,
  // while the text tells an integer from a floating point number, as in deviceScaleFactor.
  std::vector<std::string> sent;
  for (const auto& c : cmds) sent.push_back(c.dump());
  // The order carries the meaning. The target starts at about:blank, so commands 3 to 12 can
  // switch on the domains, set the size and install the bindings and scripts while there is
  // nothing of the site to miss. Only command 13 goes to the url, which makes its first document
  // one that already has the evaluator. Giving the url to createTarget would let the page's
  // scripts run ahead of that.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"id":1,"method":"Target.createTarget","params":{"newWindow":true,"url":"about:blank"}})",
                      R"({"id":2,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T1"}})",
                      R"({"id":3,"method":"Page.enable","params":{},"sessionId":"S1"})",
                      R"({"id":4,"method":"Runtime.enable","params":{},"sessionId":"S1"})",
                      R"({"id":5,"method":"Log.enable","params":{},"sessionId":"S1"})",
                      R"({"id":6,"method":"Page.setLifecycleEventsEnabled","params":{"enabled":true},"sessionId":"S1"})",
                      R"({"id":7,"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1.0,"height":800,"mobile":false,"width":1280},"sessionId":"S1"})",
                      R"({"id":8,"method":"Emulation.setFocusEmulationEnabled","params":{"enabled":true},"sessionId":"S1"})",
                      R"({"id":9,"method":"Runtime.addBinding","params":{"name":")" +
                          tarn_proto::browser_js::tell_binding(tarn_browser::surface::evaluator_name("S1")) +
                          R"("},"sessionId":"S1"})",
                      R"({"id":10,"method":"Runtime.addBinding","params":{"executionContextName":"tarn","name":"tarnEval_tell"},"sessionId":"S1"})",
                      evaluator(11),
                      own_world(12),
                      R"({"id":13,"method":"Page.navigate","params":{"url":"http://127.0.0.1:9/form"},"sessionId":"S1"})",
                  }));
  // Events are collected on another task than the one that answers create_surface, so they are
  // waited for and not read at once. The first one already says the page is loading, with an empty
  // title.
  ASSERT_TRUE(eventually([&] { return !e.events_of<be::PageMeta>().empty(); }));
  EXPECT_EQ(e.events_of<be::PageMeta>()[0],
            (be::PageMeta{"surface:1", "http://127.0.0.1:9/form", "", true, false, false}));
  auto s = e.surface("surface:1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->current_session(), "S1");

  // Without a url the page stays blank: no navigation.
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:2", std::nullopt)));
  // The one navigation counted is that of surface:1, so a count of 2 would mean that a missing url
  // was turned into a load of something.
  EXPECT_EQ(e.commands("Page.navigate").size(), 1u);
  EXPECT_EQ(e.surface("surface:2")->url(), "about:blank");
}

// Chromium may report the page's commit, and the blank document its target
// started on, before the surface is made whole: each meta says the page is
// loading its address, never the blank one's title.
TEST(Surfaces, ANewPageIsLoadingItsAddressInEveryMetaFromItsFirst) {
  FakeEngine e;
  // With no answer to Page.navigate, create_surface stays inside its last command. That holds open
  // the gap in which the events below arrive before the surface is whole.
  e.peer.on("Page.navigate", Action::silent());
  const std::string url = "http://127.0.0.1:9/form";
  // block_on keeps its thread until the result is there, so the call gets a thread of its own, and
  // the test's thread stays free to play Chromium's part.
  auto made = std::async(std::launch::async, [&] { return e.rt.block_on(e.manager.create_surface("surface:1", url)); });
  ASSERT_TRUE(eventually([&] { return e.commands("Page.navigate").size() == 1; }));
  e.page_event("Page.frameNavigated", {{"frame", {{"id", "T1"}, {"loaderId", "L1"}, {"url", url}}}});
  // Target events belong to the browser connection and not to a page's session, hence the
  // std::nullopt in place of S1. This one is the late report of the blank start document: neither
  // its address nor its title may reach a meta.
  e.page_event("Target.targetInfoChanged",
               {{"targetInfo", {{"targetId", "T1"}, {"type", "page"}, {"url", "about:blank"}, {"title", "about:blank"}}}},
               std::nullopt);
  e.page_event("Target.targetInfoChanged",
               {{"targetInfo", {{"targetId", "T1"}, {"type", "page"}, {"url", url}, {"title", "127.0.0.1:9/form"}}}},
               std::nullopt);
  // Two metas must be out before the navigation is answered. Otherwise the answer could overtake
  // the events, and the case this test is about would not come up.
  ASSERT_TRUE(eventually([&] { return e.events_of<be::PageMeta>().size() >= 2; }));
  // DevTools answers are matched to calls by id, so the id is read from the recorded command and
  // the answer is written by hand with it.
  const int id = e.commands("Page.navigate").at(0)["id"];
  e.peer.send_text(json{{"id", id}, {"result", {{"frameId", "T1"}, {"loaderId", "L1"}}}, {"sessionId", "S1"}}.dump());
  ASSERT_TRUE(made.get());
  ASSERT_TRUE(eventually([&] { return e.events_of<be::PageMeta>().size() >= 3; }));
  // Every meta is checked and not just the last, as a blank title shown for a moment is the very
  // thing to rule out.
  for (const auto& m : e.events_of<be::PageMeta>()) {
    EXPECT_EQ(m.url, url);
    EXPECT_TRUE(m.loading) << m.title;
    EXPECT_NE(m.title, "about:blank");
  }
  EXPECT_EQ(e.events_of<be::PageMeta>().back().title, "127.0.0.1:9/form");
}

// Each case breaks one step and then looks at what is left. What has to be undone depends on how
// far the making got: before a target id is known there is nothing to close, after that T1 has to
// be closed, or it would stay open with no surface to own it.
TEST(Surfaces, AHalfMadeSurfaceIsUndone) {
  struct Case {
    std::string name;
    std::string method;
    Action action;
    std::string error;
    bool target_closed;
  };
  // The second and third cases answer with success but leave out the id that the next step needs,
  // so a reply counts only with its field in it. In the last case the page itself went away during
  // the load, which is a failure of the page and not of its address.
  const Case cases[] = {
      {"no target", "Target.createTarget", Action::error(-32000, "no browser"), "create target: CDP error -32000: no browser", false},
      {"target id missing", "Target.createTarget", Action::reply({}), "create target: createTarget returned no targetId", false},
      {"not attached", "Target.attachToTarget", Action::reply({}), "create target: attachToTarget returned no sessionId", true},
      {"navigation broke off", "Page.navigate", Action::error(-32000, "Target closed"),
       "create target: CDP error -32000: Target closed", true},
  };
  for (const Case& c : cases) {
    // A fresh engine for each case keeps scripted answers and recorded commands apart, so the
    // counts below start from zero.
    FakeEngine e;
    e.peer.on(c.method, c.action);
    auto made = e.rt.block_on(e.manager.create_surface("surface:1", "http://x/"));
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message(), c.error) << c.name;
    EXPECT_EQ(e.surface_count(), 0u) << c.name;
    const auto closes = e.commands("Target.closeTarget");
    ASSERT_EQ(closes.size(), c.target_closed ? 1u : 0u) << c.name;
    if (c.target_closed) {
      EXPECT_EQ(closes[0]["params"], (json{{"targetId", "T1"}})) << c.name;
    }
    // A surface that was never made is not announced either: no meta of it and no PageClosed for
    // something the receiver has not heard of.
    EXPECT_TRUE(e.events().empty()) << c.name;
  }
}

// The counterpart of the test above: here the page is sound and only its address is bad, so the
// surface is kept and the reason is handed back beside it.
TEST(Surfaces, ASurfaceWhoseAddressFailsIsMadeAndSaysWhy) {
  struct Case {
    std::string name;
    Action navigate;
    tarn_proto::RpcError failure;
  };
  // Chromium tells of a bad address in two ways, and both are covered: a protocol error for an
  // address it will not take, and a successful reply carrying errorText for a load that failed.
  // The first error has the same code, -32000, as "Target closed" in the test above, where the
  // surface is undone, so the code alone cannot tell the two apart.
  const Case cases[] = {
      {"an address Chromium refuses", Action::error(-32000, "Cannot navigate to invalid URL"),
       {tarn_proto::RpcErrorCode::InvalidParams,
        "invalid URL `http://x/`: type it whole, with its scheme, such as https://example.org/ or "
        "http://localhost:8080/"}},
      {"a load that failed", Action::reply({{"frameId", "T1"}, {"loaderId", "L1"}, {"errorText", "net::ERR_CONNECTION_REFUSED"}}),
       {tarn_proto::RpcErrorCode::NotFound, "could not load http://x/: net::ERR_CONNECTION_REFUSED"}},
  };
  for (const Case& c : cases) {
    FakeEngine e;
    e.peer.on("Page.navigate", c.navigate);
    auto made = e.rt.block_on(e.manager.open_surface("surface:1", "http://x/"));
    ASSERT_TRUE(made) << c.name << ": " << made.error().full();
    // The call itself succeeds and its value holds the failure of the load, so a caller that
    // checks only for success would not notice that the page did not open.
    EXPECT_EQ(*made, c.failure) << c.name;
    EXPECT_EQ(e.surface_count(), 1u) << c.name;
    EXPECT_TRUE(e.commands("Target.closeTarget").empty()) << c.name;
    EXPECT_EQ(e.surface("surface:1")->current_session(), "S1") << c.name;
  }
}

// Works below the manager, with a state, a channel and an event task of its own, so that who holds
// what can be followed to the end.
TEST(Surfaces, AFailedTabForgetsItsSessionAndItsEventTaskEnds) {
  FakeEngine e;
  e.peer.on("Page.navigate", Action::error(-32000, "refused"));
  auto conn = *e.inner->conn();
  auto state = std::make_shared<tarn_browser::surface::SurfaceState>("surface:1");
  // The weak pointer sees when the last owner of the state is gone without being an owner itself.
  std::weak_ptr<tarn_browser::surface::SurfaceState> watch = state;
  {
    // The task takes the receiving end and ends when the last sender is gone. Senders are this tx
    // and whatever create_tab gave the connection for the session. The inner block drops tx at its
    // end, which leaves only the connection's, and that one must have been taken back when the tab
    // failed.
    auto [tx, rx] = async::unbounded_channel<tarn_browser::cdp::CdpEvent>();
    tarn_browser::surface::spawn_event_loop(e.rt.executor(), state, conn, e.inner->event_sender, std::move(rx));
    auto made = e.rt.block_on(tarn_browser::surface::create_tab(conn, state, "http://x/", tx));
    ASSERT_FALSE(made);
    EXPECT_TRUE(state->tabs().empty());
  }
  // This gives up the test's own reference, so from here only the event task could keep the state
  // alive.
  state.reset();
  // The connection holds no sender of the channel any more, so with ours
  // gone the task ends and lets the state go.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, 5s));
}

TEST(Surfaces, ScreenImagesArePacedByTheDaemonsAcknowledgements) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", std::nullopt)));
  // Ids start at 1 and go up by one for each command, so the number of commands so far is also the
  // last id used, and the next command carries before + 1.
  const std::size_t before = e.commands().size();
  // The sessionId inside the parameters is a number Chromium wants back in the acknowledgement of
  // this image. It has nothing to do with the DevTools session S1, which stands outside the
  // parameters; the expected command below shows both.
  e.page_event("Page.screencastFrame", {{"data", jpeg_base64(640, 480, 'a')}, {"sessionId", 7}});
  ASSERT_TRUE(eventually([&] { return e.events_of<be::ScreencastFrame>().size() == 1; }));
  auto first = e.events_of<be::ScreencastFrame>()[0];
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 480);
  // Chromium gets its acknowledgement although the daemon has not yet answered for the image. The
  // two are separate: this one lets Chromium send on, the daemon's ack_frame lets the engine pass
  // on the next image.
  ASSERT_TRUE(eventually([&] { return e.commands("Page.screencastFrameAck").size() == 1; }));
  EXPECT_EQ(e.commands("Page.screencastFrameAck")[0].dump(),
            R"({"id":)" + std::to_string(before + 1) +
                R"(,"method":"Page.screencastFrameAck","params":{"sessionId":7},"sessionId":"S1"})");

  // Not base64: dropped without an acknowledgement or a sequence number.
  e.page_event("Page.screencastFrame", {{"data", "***"}, {"sessionId", 8}});
  // Held while frame 1 is in flight; the next replaces it. Tokens of 0 or
  // below are not acknowledged.
  e.page_event("Page.screencastFrame", {{"data", jpeg_base64(640, 480, 'b')}, {"sessionId", 0}});
  // These bytes hold no JPEG header to read a size from, so width and height have to come from the
  // metadata, 800 by 600. The first image was measured as 640 by 480 with no metadata at all.
  e.page_event("Page.screencastFrame",
               {{"data", tarn_browser::testing::base64("no jpeg here")}, {"sessionId", -1},
                {"metadata", {{"deviceWidth", 800}, {"deviceHeight", 600}}}});
  // A marker: the events of a session are handled in the order they arrive, so once this line is
  // in the console the three images before it have been dealt with. That makes it possible to
  // check that nothing was sent without waiting for a fixed time.
  e.page_event("Runtime.consoleAPICalled", {{"type", "log"}, {"args", json::array({json{{"value", "marker"}}})}});
  auto s = e.surface("surface:1");
  ASSERT_TRUE(eventually([&] { return s->console.get().size() == 1; }));
  // Image 1 took number 1, the undecodable one took none, the image with 'b' took 2 and the last
  // took 3. Numbers are given on arrival, also to images that are replaced and never sent.
  EXPECT_EQ(s->frame_seq.load(), 3u);
  EXPECT_EQ(e.events_of<be::ScreencastFrame>().size(), 1u);
  // Still only token 7: the image with token 8 was dropped before that step, and 0 and -1 are not
  // sent back.
  EXPECT_EQ(e.commands("Page.screencastFrameAck").size(), 1u);

  // Acknowledging number 1 frees the way for the one image that was held. Number 2 had been
  // replaced by then, so the receiver sees 1 followed by 3 and must not take the gap for a loss.
  ASSERT_TRUE(e.rt.block_on(e.manager.ack_frame("surface:1", 1)));
  ASSERT_TRUE(eventually([&] { return e.events_of<be::ScreencastFrame>().size() == 2; }));
  auto frames = e.events_of<be::ScreencastFrame>();
  EXPECT_EQ(frames[1].seq, 3u);
  EXPECT_EQ(frames[1].data, "no jpeg here");
  EXPECT_EQ(frames[1].width, 800);
  EXPECT_EQ(frames[1].height, 600);
  EXPECT_FALSE(e.rt.block_on(e.manager.ack_frame("surface:9", 1)));
}

TEST(Surfaces, PageEventsKeepTheLogsAndTheShownPage) {
  FakeEngine e;
  // The address and title are Chromium's own, from its history, never what
  // the page's scripts say (a getter of the page's may answer anything).
  e.peer.on("Runtime.evaluate", Action::reply({{"result", {{"value", {{"url", "http://x/fake"}, {"title", "fake"}}}}}}));
  e.peer.on("Page.getNavigationHistory",
            Action::reply({{"currentIndex", 1},
                           {"entries", json::array({{{"url", "http://x/a"}, {"title", "A"}},
                                                    {{"url", "http://x/b"}, {"title", "B"}}})}}));
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  auto s = e.surface("surface:1");
  // An exception without any details must still leave an entry, which then gets the general text
  // "uncaught exception".
  e.page_event("Runtime.exceptionThrown", json::object());
  e.page_event("Log.entryAdded", {{"entry", {{"level", "error"}, {"text", "404"}}}});
  e.page_event("Log.entryAdded", {{"entry", {{"level", "warning"}, {"text", "slow"}}}});
  // A subframe's navigation is not the page's.
  e.page_event("Page.frameNavigated", {{"frame", {{"id", "F2"}, {"parentId", "F1"}, {"url", "http://ad/"}}}});
  // No parentId marks this as the main frame. Its id F1 replaces the one known before and becomes
  // the tab's main_frame_id, by which the loading event on the next line can be told from that of
  // a subframe.
  e.page_event("Page.frameNavigated", {{"frame", {{"id", "F1"}, {"url", "http://x/b"}}}});
  e.page_event("Page.frameStartedLoading", {{"frameId", "F1"}});
  e.page_event("Page.loadEventFired", json::object());
  ASSERT_TRUE(eventually([&] {
    auto m = e.events_of<be::PageMeta>();
    // After the load event, loading is false. With index 1 of two history entries there is one
    // page before and none after, which gives true and false for the last two values.
    return !m.empty() && m.back() == be::PageMeta{"surface:1", "http://x/b", "B", false, true, false};
  })) << e.events_of<be::PageMeta>().size();
  // Console: the exception, the 404 and the slow warning, three in all. The error log takes just
  // the exception and the 404, as a warning is no error.
  EXPECT_EQ(s->console.get().size(), 3u);
  ASSERT_EQ(s->errors.get().size(), 2u);
  EXPECT_EQ(s->errors.get()[0]["text"], "uncaught exception");
  EXPECT_EQ(s->errors.get()[1]["text"], "404");
  bool saw_loading = false;
  // The wait above looks at the last meta only, so the earlier ones are searched for the moment at
  // which the new address was still loading.
  for (auto& m : e.events_of<be::PageMeta>()) saw_loading |= m.loading && m.url == "http://x/b";
  EXPECT_TRUE(saw_loading);
  EXPECT_EQ(s->tabs()[0].main_frame_id, "F1");
}

TEST(Surfaces, APageThatFailedToLoadKeepsTheAddressItTried) {
  FakeEngine e;
  // What the page and Chromium's targets say of Chromium's error page.
  e.peer.on("Runtime.evaluate",
            Action::reply({{"result", {{"value", {{"url", "chrome-error://chromewebdata/"}, {"title", "x"}}}}}}));
  e.peer.on("Page.getNavigationHistory",
            Action::reply({{"currentIndex", 1}, {"entries", json::array({{{"url", "http://x/a"}}, {{"url", "http://x/dead"}}})}}));
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  // Chromium commits a failed load as a page of its own at a chrome-error address and gives the
  // wanted one as unreachableUrl. That second address is what the surface has to show, so that a
  // reload or a rebuild goes to the right place.
  e.page_event("Page.frameNavigated",
               {{"frame", {{"id", "T1"}, {"url", "chrome-error://chromewebdata/"}, {"unreachableUrl", "http://x/dead"}}}});
  e.page_event("Page.loadEventFired", json::object());
  // The target's report repeats the error address without naming the real one. Its title is taken
  // and its address is not, so the two fields are judged apart.
  e.page_event("Target.targetInfoChanged",
               {{"targetInfo", {{"type", "page"}, {"targetId", "T1"}, {"url", "chrome-error://chromewebdata/"}, {"title", "x"}}}},
               std::nullopt);
  // The title x arrives by the last of the three events, which makes it the sign that they have
  // been handled and the list of metas can be checked.
  ASSERT_TRUE(eventually([&] {
    auto m = e.events_of<be::PageMeta>();
    return !m.empty() && m.back().title == "x";
  }));
  for (const auto& m : e.events_of<be::PageMeta>()) EXPECT_FALSE(m.url.starts_with("chrome-error")) << m.url;
  auto s = e.surface("surface:1");
  EXPECT_EQ(s->url(), "http://x/dead");
  EXPECT_EQ(s->tabs()[0].url, "http://x/dead");
}

TEST(Surfaces, AResizedScreencastIsStoppedBeforeItStartsAgain) {
  FakeEngine e;
  EXPECT_EQ(e.rt.block_on(e.manager.start_screencast("surface:9", 10, 10, 1.0f)).error().message(),
            "unknown surface surface:9");
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", std::nullopt)));
  // Remembers where the making of the surface ends, so that the list compared below holds only
  // what the two casts sent.
  const std::size_t before = e.commands().size();
  ASSERT_TRUE(e.rt.block_on(e.manager.start_screencast("surface:1", 1000, 700, 2.0f)));
  ASSERT_TRUE(e.rt.block_on(e.manager.start_screencast("surface:1", 500, 400, 1.0f)));
  std::vector<std::string> sent;
  auto cmds = e.commands();
  for (std::size_t i = before; i < cmds.size(); ++i) {
    // The ids depend on how many commands it takes to make a page, which is not the matter here,
    // so they are taken out before comparing.
    cmds[i].erase("id");
    sent.push_back(cmds[i].dump());
  }
  // The size is given in page pixels and the image limits in device pixels: 1000 by 700 at a scale
  // of 2 gives at most 2000 by 1400, and 500 by 400 at 1 stays as it is. The first start needs no
  // stop, as nothing was running. The second sets the new metrics first, then stops the old cast
  // and starts the new one.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":2.0,"height":700,"mobile":false,"width":1000},"sessionId":"S1"})",
                      R"({"method":"Page.startScreencast","params":{"everyNthFrame":1,"format":"jpeg","maxHeight":1400,"maxWidth":2000,"quality":70},"sessionId":"S1"})",
                      R"({"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1.0,"height":400,"mobile":false,"width":500},"sessionId":"S1"})",
                      R"({"method":"Page.stopScreencast","params":{},"sessionId":"S1"})",
                      R"({"method":"Page.startScreencast","params":{"everyNthFrame":1,"format":"jpeg","maxHeight":400,"maxWidth":500,"quality":70},"sessionId":"S1"})",
                  }));
  EXPECT_EQ(e.surface("surface:1")->screencast.get(), (tarn_browser::surface::Screencast{500, 400, 1.0f}));
  ASSERT_TRUE(e.rt.block_on(e.manager.stop_screencast("surface:1")));
  EXPECT_FALSE(e.surface("surface:1")->screencast.get());
  // One stop came from the change of size and one from stop_screencast, which also clears the
  // remembered cast, so that nothing would start it again.
  EXPECT_EQ(e.commands("Page.stopScreencast").size(), 2u);
}

TEST(Surfaces, TargetEventsFollowTheShownPageAndACrashedPageIsMadeAgain) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  // All reports name T1, the surface's own target, so what sets them apart is only their type,
  // address and title.
  const auto info = [&](const std::string& type, const std::string& url, const std::string& title) {
    e.page_event("Target.targetInfoChanged",
                 {{"targetInfo", {{"type", type}, {"targetId", "T1"}, {"url", url}, {"title", title}}}}, std::nullopt);
  };
  info("iframe", "http://x/ignored", "ignored");
  info("page", "about:blank", "Blank keeps the url");
  info("page", "http://x/c", "C");
  // Three metas: the one from the making, the one with the new title and the one for C. The
  // iframe's report adds none, though it carries the same target id.
  ASSERT_TRUE(eventually([&] { return e.events_of<be::PageMeta>().size() == 3; }));
  auto metas = e.events_of<be::PageMeta>();
  EXPECT_EQ(metas[1].url, "http://x/a");
  EXPECT_EQ(metas[1].title, "Blank keeps the url");
  EXPECT_EQ(metas[2].url, "http://x/c");
  EXPECT_EQ(metas[2].title, "C");

  // A target that no surface owns: its end must change nothing, which the surface count and the
  // absence of PageClosed below confirm.
  e.page_event("Target.targetDestroyed", {{"targetId", "T-other"}}, std::nullopt);
  // The renderer crashes: the surface stays, its page is made again at its
  // address in the same place, and the crash is left in its logs.
  auto s = e.surface("surface:1");
  // The answers are changed before the crash is reported, as the new page is asked for right after
  // it. New ids T2 and S2 make the new page tell apart from the old one.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T2"}}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S2"}}));
  e.page_event("Target.targetCrashed", {{"targetId", "T1"}}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return s->current_session() == "S2"; }));
  EXPECT_EQ(e.commands("Page.navigate").back()["params"], (json{{"url", "http://x/c"}}));
  EXPECT_EQ(e.commands("Page.navigate").back()["sessionId"], "S2");
  // The crashed target does not go away by itself and is closed too, while the surface already
  // runs on its new session.
  ASSERT_TRUE(eventually([&] { return !e.commands("Target.closeTarget").empty(); }));
  EXPECT_EQ(e.commands("Target.closeTarget").back()["params"], (json{{"targetId", "T1"}}));
  EXPECT_EQ(e.surface_count(), 1u);
  EXPECT_FALSE(s->closed.load());
  EXPECT_TRUE(e.events_of<be::PageClosed>().empty());
  ASSERT_EQ(s->errors.get().size(), 1u);
  EXPECT_EQ(s->errors.get()[0]["type"], "crash");
  EXPECT_EQ(s->errors.get()[0]["url"], "http://x/c");
  // The same crash entry stands in both logs, so a reader of the console alone sees it as well.
  EXPECT_EQ(s->console.get().back(), s->errors.get()[0]);
  EXPECT_TRUE(eventually([&] {
    auto m = e.events_of<be::PageMeta>();
    return m.back().url == "http://x/c" && m.back().loading;
  }));
}

TEST(Surfaces, ACrashedOrClosedBackgroundTabIsDealtWithAlone) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  auto s = e.surface("surface:1");
  // Goes through create_tab with the surface's own event sender, so the events of the added tabs
  // reach the same task as those of the first one.
  const auto add_tab = [&](const std::string& target, const std::string& session, const std::string& url) {
    e.peer.on("Target.createTarget", Action::reply({{"targetId", target}}));
    e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", session}}));
    ASSERT_TRUE(e.rt.block_on(tarn_browser::surface::create_tab(*e.inner->conn(), s, url, *s->event_sender())));
  };
  add_tab("T2", "S2", "http://x/b");
  add_tab("T3", "S3", "http://x/c");
  // Indexes start at zero: the tabs are T1, T2 and T3, and 2 shows the third, with session S3.
  // Both tabs that are lost below stand before it.
  s->set_active_tab(2);
  const std::size_t metas = e.events_of<be::PageMeta>().size();

  // The crashed middle tab comes back in its place; the shown one stays.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T4"}}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S4"}}));
  e.page_event("Target.targetCrashed", {{"targetId", "T2"}}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return s->tabs().at(1).target_id == "T4"; }));
  EXPECT_EQ(s->tabs().at(1).url, "http://x/b");
  EXPECT_EQ(s->current_session(), "S3");

  // A tab whose page closed itself goes alone; the shown page stays shown.
  e.page_event("Target.targetDestroyed", {{"targetId", "T1"}}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return s->tabs().size() == 2; }));
  // Taking out T1 at index 0 moves the rest down by one, so the active index has to go from 2 to 1
  // to keep pointing at S3. Left at 2 it would lie past the end of the two remaining tabs.
  EXPECT_EQ(s->active_tab(), 1u);
  EXPECT_EQ(s->current_session(), "S3");
  // There is no event to wait for when nothing should happen, so an unwanted meta is given 100 ms
  // to turn up. What befalls a background tab must not be announced as news of the shown page.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.events_of<be::PageMeta>().size(), metas);
  EXPECT_TRUE(e.events_of<be::PageClosed>().empty());
}

TEST(Surfaces, APageThatCrashesAsItIsMadeAgainIsMadeOnceMore) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  auto s = e.surface("surface:1");
  e.peer.on("Target.closeTarget", tarn_browser::testing::closes_target());
  // Its new page is given a renderer that was lost too: Chromium reports
  // the crash before it answers with the page, so nobody owns it yet.
  const json crashed = {{"method", "Target.targetCrashed"}, {"params", {{"targetId", "T2"}}}};
  // The crash of T2 arrives when no tab carries that id yet. It must be remembered until the
  // answer ties T2 to the surface, or the tab would end up on a dead page with no further event to
  // wake it.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T2"}}).with_events({crashed}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S2"}}));
  e.page_event("Target.targetCrashed", {{"targetId", "T1"}}, std::nullopt);
  // That page is closed and made again, for as long as it crashes.
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : e.commands("Target.closeTarget"))
      if (c["params"]["targetId"] == "T2") return true;
    return false;
  }, 30s));
  // Only now is a page offered that does not crash. Changing the answers after T2 was seen to be
  // closed makes sure that at least one round failed.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T3"}}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S3"}}));
  // The tab is listed before its page is sent to its address.
  ASSERT_TRUE(eventually([&] { return e.commands("Page.navigate").back()["sessionId"] == "S3"; }, 30s));
  EXPECT_EQ(e.commands("Page.navigate").back()["params"], (json{{"url", "http://x/a"}}));
  EXPECT_EQ(s->current_session(), "S3");
  ASSERT_EQ(s->tabs().size(), 1u);
  EXPECT_EQ(s->tabs()[0].target_id, "T3");
  EXPECT_FALSE(s->closed.load());
  EXPECT_TRUE(e.events_of<be::PageClosed>().empty());
  // Requests to it were let through once it was back.
  EXPECT_EQ(e.rt.block_on(e.manager.handle_rpc("surface:1", "browser.reload", json::object())), json::object());
}

TEST(Surfaces, ACallOnAPageThatCrashesEndsAtOnce) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", std::nullopt)));
  // Leaves the call open for good, so that only the crash can end it.
  e.peer.on("Runtime.evaluate", Action::silent());
  auto conn = *e.inner->conn();
  auto waiting = std::async(std::launch::async, [&] {
    return e.rt.block_on(conn.call("Runtime.evaluate", json::object(), std::string("S1")));
  });
  ASSERT_TRUE(eventually([&] { return !e.commands("Runtime.evaluate").empty(); }));
  // The replacement page never comes, which shows that the waiting call is ended by the crash
  // itself and not by the page being made again.
  e.peer.on("Target.createTarget", Action::silent());
  e.page_event("Target.targetCrashed", {{"targetId", "T1"}}, std::nullopt);
  // The limited wait makes a call that hangs fail the test here, where get() would wait for it
  // without end.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().display(), "CDP transport error: page crashed");
  // And later calls on that session too, without reaching Chromium.
  EXPECT_EQ(e.rt.block_on(conn.call("Page.reload", json::object(), std::string("S1"))).error().message, "page crashed");
  EXPECT_TRUE(e.commands("Page.reload").empty());
}

TEST(Surfaces, ACloseCountsOnceChromiumReportsTheTargetDestroyed) {
  using tarn_browser::cdp::CloseStep;
  // Each step is one try: whether Page.stopLoading is sent with it, and how long to wait for the
  // report. A page that never goes uses all four, which gives the 4 closes and 2 stops in the
  // table below.
  const CloseStep steps[] = {{false, 50ms}, {false, 50ms}, {true, 50ms}, {true, 50ms}};
  const json destroyed = {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "T9"}}}};
  struct Case {
    std::string name;
    Action close;
    std::optional<Action> info;  // Target.getTargetInfo
    bool gone;
    std::size_t closes;
    std::size_t stops;
  };
  // Chromium's word on the close is not enough either way. A success without the destroyed event
  // leads to the next try. An error leads to the question whether the target is still known: an
  // error there too means it is gone and counts as closed, an answer means it is still there and
  // is tried again.
  const Case cases[] = {
      {"destroyed at once", Action::reply({}).with_events({destroyed}), std::nullopt, true, 1, 0},
      {"kept in spite of its success", Action::reply({{"success", true}}), std::nullopt, false, 4, 2},
      {"unknown to chromium", Action::error(-32602, "No target with given id found"), Action::error(-32602, "none"),
       true, 1, 0},
      {"refused but still there", Action::error(-32000, "busy"), Action::reply({{"targetInfo", json::object()}}), false,
       4, 2},
  };
  for (const Case& c : cases) {
    FakeEngine e;
    e.peer.on("Target.closeTarget", c.close);
    if (c.info) e.peer.on("Target.getTargetInfo", *c.info);
    auto conn = *e.inner->conn();
    const bool gone = e.rt.block_on(tarn_browser::cdp::close_target(conn, "T9", std::string("S9"), steps));
    EXPECT_EQ(gone, c.gone) << c.name;
    EXPECT_EQ(e.commands("Target.closeTarget").size(), c.closes) << c.name;
    EXPECT_EQ(e.commands("Page.stopLoading").size(), c.stops) << c.name;
  }
  // Asked again until Chromium reports it: the second close is the one,
  // however long the machine takes to send it.
  FakeEngine e;
  // on_next scripts a single answer each, used up in turn, where on stays in force for every call.
  // The first close is answered without the event, the second with it.
  e.peer.on_next("Target.closeTarget", Action::reply({}));
  e.peer.on_next("Target.closeTarget", Action::reply({}).with_events({destroyed}));
  // The first try may run out quickly, since it is meant to fail. The second has 20 s, but ends as
  // soon as the event is there, so the test is not slowed by it.
  const CloseStep patient[] = {{false, 50ms}, {false, 20s}};
  EXPECT_TRUE(e.rt.block_on(tarn_browser::cdp::close_target(*e.inner->conn(), "T9", std::nullopt, patient)));
  EXPECT_EQ(e.commands("Target.closeTarget").size(), 2u);
}

TEST(Surfaces, APageThatWillNotCloseIsReportedAsAnError) {
  // The pattern keeps level and message only, without a time, so the lines can be compared whole.
  tarn_test::LogCapture log("%l %v", spdlog::level::err);
  FakeEngine e;
  e.peer.on("Target.closeTarget", Action::reply({{"success", true}}));
  // A single short try is enough, since the scripted answer claims success and the destroyed event
  // never follows.
  const tarn_browser::cdp::CloseStep steps[] = {{false, 50ms}};
  e.rt.block_on(tarn_browser::surface::close_page(*e.inner->conn(), "T9", std::string("S9"), "surface:4", steps));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error a browser page would not close; Chromium still runs it surface=surface:4 target=T9"}));
}

TEST(Surfaces, RequestsWaitForAPageBeingMadeAndACloseMeanwhileWins) {
  FakeEngine e;
  // The delay is the window in which the request and, later, the close have to arrive. The answer
  // stays in force for the second surface as well.
  e.peer.on("Page.navigate", Action::reply({}).after(300ms));
  auto made = std::async(std::launch::async, [&] { return e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")); });
  // Once the target has been asked for, the surface can be found under its name, although it has
  // no page yet. Asking sooner could meet an unknown surface.
  ASSERT_TRUE(eventually([&] { return !e.commands("Target.createTarget").empty(); }));
  // Found while its page is made, and answered once it is.
  auto answer = e.rt.block_on(e.manager.handle_rpc("surface:1", "browser.reload", json::object()));
  EXPECT_EQ(answer, json::object());
  EXPECT_EQ(e.commands("Page.reload").back()["sessionId"], "S1");
  ASSERT_TRUE(made.get());

  // Closed while its page is made: the close wins, and no page is left.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T2"}}));
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "S2"}}));
  auto again = std::async(std::launch::async, [&] { return e.rt.block_on(e.manager.create_surface("surface:2", "http://x/b")); });
  // The first of the two was for surface:1, so the second shows that the making of surface:2 is
  // under way.
  ASSERT_TRUE(eventually([&] { return e.commands("Target.createTarget").size() == 2; }));
  e.rt.block_on(e.manager.close_surface("surface:2"));
  auto refused = again.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create target: the surface was closed while its page was made");
  // Both the close and the failed making could see to T2, yet it is closed exactly once, and the
  // surface that was there before is left alone.
  ASSERT_EQ(e.commands("Target.closeTarget").size(), 1u);
  EXPECT_EQ(e.commands("Target.closeTarget")[0]["params"], (json{{"targetId", "T2"}}));
  EXPECT_EQ(e.surface_count(), 1u);
  EXPECT_EQ(e.events_of<be::PageClosed>(), (std::vector<be::PageClosed>{{"surface:2"}}));
}

TEST(Surfaces, PopupsBecomeTabsOfTheirOpenersSurfaceUpToALimit) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  auto s = e.surface("surface:1");
  const auto popup = [&](const std::string& target, const std::string& opener) {
    // The event carries an empty address, as a popup has often not gone anywhere when it is
    // reported. Address and title of the tab therefore come from Target.getTargetInfo.
    e.page_event("Target.targetCreated",
                 {{"targetInfo", {{"type", "page"}, {"targetId", target}, {"openerId", opener}, {"url", ""}}}},
                 std::nullopt);
  };
  e.peer.on("Target.attachToTarget", Action::reply({{"sessionId", "SP"}}));
  e.peer.on("Target.getTargetInfo", Action::reply({{"targetInfo", {{"url", "http://x/pop"}, {"title", "Pop"}}}}));
  popup("P1", "T1");
  ASSERT_TRUE(eventually([&] { return s->tabs().size() == 2; }));
  EXPECT_EQ(s->tabs()[1], (tarn_browser::surface::Tab{"P1", "SP", "http://x/pop", "Pop", std::nullopt,
                                                       tarn_browser::surface::Navigation::opened("P1")}));
  // A popup is added behind the shown page and does not take its place.
  EXPECT_EQ(s->current_session(), "S1");
  // The console is told a moment after the tab is listed.
  EXPECT_TRUE(eventually([&] {
    const auto console = s->console.get();
    return !console.empty() && console.back()["type"] == "popup";
  }));

  // A popup its page closes before it is a tab never becomes one.
  const json destroyed = {{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "P0"}}}};
  // The destroyed event comes while the popup is being looked up, at a point where no tab has its
  // id. The end of P0 has to be noticed all the same, or a tab would be listed for a page that is
  // gone.
  e.peer.on("Target.getTargetInfo", Action::reply({{"targetInfo", {{"url", ""}}}}).with_events({destroyed}));
  popup("P0", "T1");
  ASSERT_TRUE(eventually([&] { return e.commands("Target.closeTarget").size() == 1; }, 10s));
  EXPECT_EQ(e.commands("Target.closeTarget")[0]["params"], (json{{"targetId", "P0"}}));
  EXPECT_EQ(s->tabs().size(), 2u);
  e.peer.on("Target.getTargetInfo", Action::reply({{"targetInfo", {{"url", "http://x/pop"}, {"title", "Pop"}}}}));

  // A popup whose opener no surface owns is closed.
  popup("P2", "T-elsewhere");
  ASSERT_TRUE(eventually([&] { return e.commands("Target.closeTarget").size() == 2; }, 10s));
  EXPECT_EQ(e.commands("Target.closeTarget")[1]["params"], (json{{"targetId", "P2"}}));

  // Past the limit popups are closed, and the surface's console says so.
  for (std::size_t i = 2; i < tarn_browser::surface::kMaxTabs; ++i)
    s->with_tabs([&](auto& tabs) { tabs.push_back(tarn_browser::surface::Tab{"X" + std::to_string(i), "SX", "", "", {}, tarn_browser::surface::Navigation()}); });
  // Two tabs are real and the loop fills up from 2, so the surface stands exactly at kMaxTabs. The
  // opener is P1, a popup itself: a surface owns what any of its tabs opens, not only its first
  // page.
  popup("P3", "P1");
  ASSERT_TRUE(eventually([&] { return e.commands("Target.closeTarget").size() == 3; }));
  EXPECT_EQ(e.commands("Target.closeTarget")[2]["params"], (json{{"targetId", "P3"}}));
  EXPECT_EQ(s->tabs().size(), tarn_browser::surface::kMaxTabs);
  // Told once the close has been asked for and answered.
  EXPECT_TRUE(eventually([&] {
    const auto console = s->console.get();
    return console.back()["type"] == "popup" && console.back()["level"] == "warning";
  })) << s->console.get().back();
}

// Chromium holds each page it makes until the engine lets it run: a popup
// is made a tab on the session it was attached on, and everything it needs
// before its first script is sent before it is let run; a page of the
// engine's own is let run and that session left; the engine's own attaches,
// reported alike but not held, are left alone; a held popup past the limit
// is closed.
TEST(Surfaces, AHeldPopupIsPreparedBeforeItRunsAndOtherHeldPagesJustRun) {
  FakeEngine e(true);
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  auto s = e.surface("surface:1");
  e.peer.on("Target.getTargetInfo", Action::reply({{"targetInfo", {{"url", "http://x/pop"}, {"title", "Pop"}}}}));
  // Here the event brings the session with it, so the engine has no need to attach to the page.
  // waitingForDebugger says whether Chromium is holding the page.
  const auto attached = [&](const std::string& session, bool waiting, json info) {
    info["type"] = "page";
    e.page_event("Target.attachedToTarget",
                 {{"sessionId", session}, {"waitingForDebugger", waiting}, {"targetInfo", std::move(info)}},
                 std::nullopt);
  };
  // Lists the methods sent on one session, in order. Commands without a session count as "" and so
  // match none of the names asked for.
  const auto on = [&](const std::string& session) {
    std::vector<std::string> out;
    for (auto& c : e.commands())
      if (c.value("sessionId", "") == session) out.push_back(c["method"]);
    return out;
  };

  attached("SP", true, {{"targetId", "P1"}, {"openerId", "T1"}, {"url", ""}});
  // Waits for the last step and not for the first, so the list compared next is complete.
  ASSERT_TRUE(eventually([&] { return !on("SP").empty() && on("SP").back() == "Runtime.runIfWaitingForDebugger"; }));
  // The first ten are the same preparation a page of the engine's own gets, commands 3 to 12 in
  // the first test. In place of a navigation comes the release, since the popup goes to its
  // address by itself. Anything moved behind the release could miss the popup's first script.
  EXPECT_EQ(on("SP"), (std::vector<std::string>{"Page.enable", "Runtime.enable", "Log.enable",
                                                 "Page.setLifecycleEventsEnabled", "Emulation.setDeviceMetricsOverride",
                                                 "Emulation.setFocusEmulationEnabled", "Runtime.addBinding",
                                                 "Runtime.addBinding", "Page.addScriptToEvaluateOnNewDocument",
                                                 "Page.addScriptToEvaluateOnNewDocument",
                                                 "Runtime.runIfWaitingForDebugger"}));
  ASSERT_EQ(s->tabs().size(), 2u);
  EXPECT_EQ(s->tabs()[1].session_id, "SP");
  EXPECT_EQ(s->tabs()[1].url, "http://x/pop");
  EXPECT_TRUE(e.commands("Target.attachToTarget").size() == 1u);  // the surface's own page only

  // Without an openerId this is no popup, so no surface takes it. It still has to be released, or
  // it would stand still for good.
  attached("SA", true, {{"targetId", "T7"}});
  ASSERT_TRUE(eventually([&] { return e.commands("Target.detachFromTarget").size() == 1; }));
  EXPECT_EQ(on("SA"), (std::vector<std::string>{"Runtime.runIfWaitingForDebugger"}));
  EXPECT_EQ(e.commands("Target.detachFromTarget")[0]["params"], (json{{"sessionId", "SA"}}));

  // Past the limit a held popup is closed, and let go once asked to close:
  // its opener waits in window.open until then, and for good once it is
  // gone.
  for (std::size_t i = 2; i < tarn_browser::surface::kMaxTabs; ++i)
    s->with_tabs([&](auto& tabs) {
      tabs.push_back(tarn_browser::surface::Tab{"X" + std::to_string(i), "SX", "", "", {}, tarn_browser::surface::Navigation()});
    });
  attached("SQ", true, {{"targetId", "P2"}, {"openerId", "P1"}, {"url", ""}});
  ASSERT_TRUE(eventually([&] { return !on("SQ").empty(); }));
  // One snapshot serves both searches below: iterators can only be compared when they belong to
  // the same vector, and commands() hands out a new one on each call.
  const auto cmds = e.commands();
  const auto close = std::ranges::find_if(cmds, [](const json& c) {
    return c["method"] == "Target.closeTarget" && c["params"] == json{{"targetId", "P2"}};
  });
  const auto let_go = std::ranges::find_if(cmds, [](const json& c) { return c.value("sessionId", "") == "SQ"; });
  ASSERT_NE(close, cmds.end());
  EXPECT_LT(close, let_go);
  // Only the release was sent to it: a popup that is about to be closed is not prepared as a tab.
  EXPECT_EQ(on("SQ"), (std::vector<std::string>{"Runtime.runIfWaitingForDebugger"}));

  // Not held: an attach of the engine's own, or a page that ran before.
  attached("SB", false, {{"targetId", "P3"}, {"openerId", "T1"}, {"url", ""}});
  // Held and without an opener, this page is sure to be let go, which makes it the marker for SB:
  // when its detach is seen, the second after that of SA, the event before it has been handled
  // too.
  attached("SC", true, {{"targetId", "T8"}});
  ASSERT_TRUE(eventually([&] { return e.commands("Target.detachFromTarget").size() == 2; }));
  EXPECT_TRUE(on("SB").empty());
  EXPECT_EQ(s->tabs().size(), tarn_browser::surface::kMaxTabs);
}

TEST(Surfaces, PagesChromiumTearsDownWhileTheEngineStopsStayInTheTable) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  // Set before the events, so that the engine already counts as stopping when the end of T1 is
  // reported. The surfaces have to outlast this, as they are what a restart rebuilds from.
  e.inner->process.shutting_down.store(true);
  e.page_event("Target.targetDestroyed", {{"targetId", "T1"}}, std::nullopt);
  // Doubles as marker and proof: it follows the destroyed event, and it can only give a second
  // meta if T1 still belongs to the surface.
  e.page_event("Target.targetInfoChanged", {{"targetInfo", {{"type", "page"}, {"targetId", "T1"}, {"title", "after"}}}},
               std::nullopt);
  ASSERT_TRUE(eventually([&] { return e.events_of<be::PageMeta>().size() == 2; }));
  EXPECT_TRUE(e.events_of<be::PageClosed>().empty());
  EXPECT_EQ(e.surface_count(), 1u);
}

TEST(Surfaces, ClosingASurfaceClosesItsTargetsOnce) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", std::nullopt)));
  auto s = e.surface("surface:1");
  e.rt.block_on(e.manager.close_surface("surface:1"));
  // Closing a name that is already gone must be harmless, since two sides may ask for it. The
  // counts below would show a second closeTarget or a second PageClosed.
  e.rt.block_on(e.manager.close_surface("surface:1"));
  ASSERT_EQ(e.commands("Target.closeTarget").size(), 1u);
  EXPECT_EQ(e.commands("Target.closeTarget")[0]["params"], (json{{"targetId", "T1"}}));
  // The events reach the test's collector on a task of their own.
  EXPECT_TRUE(eventually([&] { return !e.events_of<be::PageClosed>().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.events_of<be::PageClosed>(), (std::vector<be::PageClosed>{{"surface:1"}}));
  EXPECT_TRUE(s->closed.load());
  EXPECT_EQ(e.surface_count(), 0u);
}

TEST(Surfaces, ARestartRebuildsEachSurfaceAndGivesUpOnlyTheOnesThatFail) {
  TempDir dir;
  StderrCapture diagnostics(dir.path / "stderr");
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  auto s = e.surface("surface:1");
  s->set_title("A");
  ASSERT_TRUE(e.rt.block_on(e.manager.start_screencast("surface:1", 800, 600, 1.0f)));
  // There is only one tab, so 2 points past it. The rebuild has to put the index back to 0, where
  // the new page stands.
  s->set_active_tab(2);
  const std::size_t casts = e.commands("Page.startScreencast").size();
  e.rt.block_on(tarn_browser::chromium::rebuild_surfaces(e.inner));
  EXPECT_EQ(s->tabs().size(), 1u);
  EXPECT_EQ(s->active_tab(), 0u);
  // Its viewers see it again at the size they asked for.
  EXPECT_EQ(s->screencast.get(), (tarn_browser::surface::Screencast{800, 600, 1.0f}));
  EXPECT_EQ(e.commands("Page.startScreencast").size(), casts + 1);
  // Address and title are carried over from before the restart, so viewers see the page they knew,
  // marked as loading, and not a blank one.
  const be::PageMeta rebuilt{"surface:1", "http://x/a", "A", true, false, false};
  EXPECT_TRUE(eventually([&] {
    auto m = e.events_of<be::PageMeta>();
    return std::find(m.begin(), m.end(), rebuilt) != m.end();
  }));
  EXPECT_EQ(e.commands("Page.navigate").back()["params"], (json{{"url", "http://x/a"}}));

  // Now no page can be made at all. The surface is first tried at its address and then blank,
  // which gives the two lines on stderr below, and only after both is it closed and reported.
  e.peer.on("Target.createTarget", Action::reply({}));
  e.rt.block_on(tarn_browser::chromium::rebuild_surfaces(e.inner));
  EXPECT_TRUE(s->closed.load());
  EXPECT_TRUE(eventually([&] { return e.events_of<be::PageClosed>().size() == 1; }));
  EXPECT_EQ(diagnostics.text(),
            "tarn-browser: could not rebuild surface surface:1 at http://x/a: createTarget returned no targetId; "
            "opening it blank\n"
            "tarn-browser: could not rebuild surface surface:1: createTarget returned no targetId\n");
  // A second restart does not try it again.
  const std::size_t before = e.commands("Target.createTarget").size();
  e.rt.block_on(tarn_browser::chromium::rebuild_surfaces(e.inner));
  EXPECT_EQ(e.commands("Target.createTarget").size(), before);
}

TEST(Surfaces, ARestartRebuildsAllPagesSideBySideAndRequestsWaitForThem) {
  FakeEngine e;
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:1", "http://x/a")));
  ASSERT_TRUE(e.rt.block_on(e.manager.create_surface("surface:2", "http://x/b")));
  // From here requests are held back, although the old page of surface:2 is still listed. The
  // request is sent before the rebuild starts, so it has to wait through all of it.
  e.rt.block_on(e.inner->begin_restart());
  auto waiting = std::async(std::launch::async, [&] {
    return e.rt.block_on(e.manager.handle_rpc("surface:2", "browser.reload", json::object()));
  });
  // The delay tells the two ways of working apart. One after the other, the list would begin with
  // a createTarget and an attachToTarget; side by side, the second createTarget goes out while the
  // first is unanswered.
  e.peer.on("Target.createTarget", Action::reply({{"targetId", "T1"}}).after(200ms));
  const std::size_t before = e.commands().size();
  e.rt.block_on(tarn_browser::chromium::rebuild_surfaces(e.inner));
  e.inner->end_restart();
  // Both pages were asked for before either was attached.
  std::vector<std::string> order;
  auto cmds = e.commands();
  for (std::size_t i = before; i < cmds.size(); ++i) order.push_back(cmds[i]["method"]);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "Target.createTarget");
  EXPECT_EQ(order[1], "Target.createTarget");
  // The request that came meanwhile went to the new page: it waited for
  // its own page to be made (attached, then loaded at its address), which
  // may be done before or after the other surface's page.
  EXPECT_EQ(waiting.get(), json::object());
  const auto reloads = e.commands("Page.reload");
  ASSERT_EQ(reloads.size(), 1u);
  cmds = e.commands();
  std::optional<std::size_t> reload_at, own_load;
  // Both pages get the same target id, and the session does not tell them apart either, so the
  // load of surface:2 is known by its address. The search starts at before, to pass over the load
  // from when the surface was first made.
  for (std::size_t i = before; i < cmds.size(); ++i) {
    if (cmds[i]["method"] == "Page.reload") reload_at = i;
    if (cmds[i]["method"] == "Page.navigate" && cmds[i]["params"] == json{{"url", "http://x/b"}}) own_load = i;
  }
  ASSERT_TRUE(reload_at && own_load);
  // Positions in the record stand for time: the reload has to come after the load of its own page.
  // Ahead of it, the reload would have hit the page while it was still blank.
  EXPECT_GT(*reload_at, *own_load);
}

}  // namespace

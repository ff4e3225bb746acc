// The navigation tracker over the event sequences Chromium sends for each
// way a page moves, and the reading of addresses as people type them.

#include "tarn_browser/surface/navigation.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarn_browser::surface::Navigation;
using tarn_browser::surface::navigation_failure;
using tarn_browser::surface::read_navigate_reply;
using Phase = Navigation::Phase;

// The builders below put this id on their events unless told otherwise, and the trackers are
// mostly made with it; an event under another id belongs to a frame inside the page.
const std::string kMainFrame = "MAIN";

// One event as Chromium sends it, paired with the phase expected after it, so that a table of
// these reads as a script and is checked step by step.
struct NavEvent {
  std::string method;
  json params;
  Phase after;  // the phase once the event is taken
};

// The disposition decides whether this page is going to move: "currentTab" takes the phase to
// requested, while "newTab" and "newWindow" leave it where it was.
NavEvent on_request(const char* disposition, Phase after) {
  return {"Page.frameRequestedNavigation",
          {{"frameId", kMainFrame}, {"reason", "anchorClick"}, {"url", "http://x/b"}, {"disposition", disposition}},
          after};
}
// The loader names the document that is to come, and later events are matched against it. The type
// decides whether there is anything to wait for: sameDocument and historySameDocument bring no new
// document, so they leave a landed page landed.
NavEvent on_start(const char* loader, const char* type, Phase after, const std::string& frame = kMainFrame) {
  return {"Page.frameStartedNavigating",
          {{"frameId", frame}, {"url", "http://x/b"}, {"loaderId", loader}, {"navigationType", type}},
          after};
}
// The commit puts the loader's document on show. It normally still has to be parsed, so the phase
// is committed; with the type BackForwardCacheRestore the document comes back ready parsed and
// lands at once.
NavEvent on_commit(const char* loader, Phase after, const char* type = "Navigation") {
  return {"Page.frameNavigated", {{"frame", {{"id", kMainFrame}, {"loaderId", loader}, {"url", "http://x/b"}}}, {"type", type}},
          after};
}
// It carries a parentId and an id of its own, and must not be taken for a commit of the page.
NavEvent on_subframe_commit(Phase after) {
  return {"Page.frameNavigated", {{"frame", {{"id", "SUB"}, {"parentId", kMainFrame}, {"loaderId", "S1"}}}}, after};
}
// Lifecycle events name their document by its loader, so a late one from a document already left
// can be told from one of the new document.
NavEvent on_lifecycle(const char* name, const char* loader, Phase after) {
  return {"Page.lifecycleEvent", {{"frameId", kMainFrame}, {"loaderId", loader}, {"name", name}}, after};
}
// An end of loading names the frame but no loader. Whose end it is has to be worked out from the
// events before it, which is what many of the cases below are about.
NavEvent on_stop(Phase after) { return {"Page.frameStoppedLoading", {{"frameId", kMainFrame}}, after}; }
// Also without a loader. It leaves the phase alone, but shows that an end of loading is still to
// come.
NavEvent on_loading(Phase after) { return {"Page.frameStartedLoading", {{"frameId", kMainFrame}}, after}; }
NavEvent on_download(Phase after) {
  return {"Page.downloadWillBegin", {{"frameId", kMainFrame}, {"url", "http://x/a.zip"}}, after};
}
// Page-wide events carry a timestamp but neither frame nor loader, so the tracker has to decide
// from their place in the order which document they speak of.
NavEvent on_plain(const char* method, Phase after) { return {method, {{"timestamp", 1.0}}, after}; }

// A navigation goes from requested to started, committed and landed, and may skip steps: one given
// from outside has no request, and one without a document goes from started straight to landed.
// Landing takes DOMContentLoaded, not load, since the document can be read from then on.
TEST(Navigation, EachWayAPageMovesLandsOnItsNewDocument) {
  const auto t0 = Navigation::Clock::now();
  struct Case {
    const char* what;
    // Fed in this order to one tracker, so the phase expected after an event rests on the whole
    // list before it.
    std::vector<NavEvent> events;
  };
  // An end of loading is matched to what still owes one. Once the shown document has fired load,
  // the next end is its own, and the navigation under way stays started; without that load, the
  // end belongs to the navigation and lands it. A navigation replaced before it committed owes one
  // too: after L1 and L2 start, the first end leaves L2 started and the second lands it. If L1
  // commits late and fires no load, the first end is already L2's. Lifecycle events for a loader
  // other than the awaited one change nothing here.
  const Case cases[] = {
      {"goto",
       {on_start("L1", "differentDocument", Phase::started), on_lifecycle("networkIdle", "L0", Phase::started),
        on_commit("L1", Phase::committed), on_lifecycle("init", "L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_lifecycle("load", "L1", Phase::landed),
        on_stop(Phase::landed)}},
      {"click on a link",
       {on_request("currentTab", Phase::requested), on_start("L1", "differentDocument", Phase::started),
        on_commit("L1", Phase::committed), on_lifecycle("DOMContentLoaded", "L1", Phase::landed)}},
      {"reload and history steps",
       {on_start("L1", "reload", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "historyDifferentDocument", Phase::started),
        on_commit("L2", Phase::committed), on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"a reply without a page (204) or a download",
       {on_request("currentTab", Phase::requested), on_start("L1", "differentDocument", Phase::started),
        on_stop(Phase::landed)}},
      {"a failed load shows Chromium's error page, and its reload attempt stops",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "reload", Phase::started),
        on_stop(Phase::landed)}},
      {"a reload asked for while the error page still loads: that page's end of loading is its own",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "reload", Phase::started),
        on_plain("Page.loadEventFired", Phase::started), on_lifecycle("load", "L1", Phase::started),
        on_stop(Phase::started), on_commit("L2", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L2", Phase::landed), on_stop(Phase::landed)}},
      {"the same, the reload answered by a page of no content",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "reload", Phase::started),
        on_lifecycle("load", "L1", Phase::started), on_stop(Phase::started), on_stop(Phase::landed)}},
      {"same-document moves never wait",
       {on_start("L1", "sameDocument", Phase::landed), on_start("L1", "historySameDocument", Phase::landed),
        {"Page.navigatedWithinDocument", {{"frameId", kMainFrame}, {"url", "http://x/a#b"}}, Phase::landed}}},
      {"frames inside the page and other tabs do not count",
       {on_start("S1", "differentDocument", Phase::landed, "SUB"), on_subframe_commit(Phase::landed),
        on_request("newTab", Phase::landed), on_request("newWindow", Phase::landed)}},
      {"the old document finishing its load does not land the new one",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "differentDocument", Phase::started),
        on_lifecycle("load", "L1", Phase::started), on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"a commit that went by unseen",
       {on_start("L1", "differentDocument", Phase::started), on_lifecycle("DOMContentLoaded", "L1", Phase::landed)}},
      {"the page-wide DOMContentLoaded without lifecycle events",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_plain("Page.domContentEventFired", Phase::landed)}},
      {"a document brought back from the back-forward cache",
       {on_start("L1", "historyDifferentDocument", Phase::started),
        on_commit("L1", Phase::landed, "BackForwardCacheRestore")}},
      {"an earlier navigation's commit reported after the next one started",
       {on_start("L1", "differentDocument", Phase::started), on_start("L2", "differentDocument", Phase::started),
        on_commit("L1", Phase::started), on_lifecycle("DOMContentLoaded", "L1", Phase::started),
        on_lifecycle("load", "L1", Phase::started), on_commit("L2", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"the same, the next one answered by a page of no content",
       {on_start("L1", "differentDocument", Phase::started), on_start("L2", "differentDocument", Phase::started),
        on_commit("L1", Phase::started), on_lifecycle("DOMContentLoaded", "L1", Phase::started),
        on_stop(Phase::landed)}},
      {"a navigation started before the one asked for just earlier commits: that one's document loads and "
       "stops, and the one under way goes on",
       {on_start("L1", "differentDocument", Phase::started), on_start("L2", "differentDocument", Phase::started),
        on_commit("L1", Phase::started), on_plain("Page.domContentEventFired", Phase::started),
        on_lifecycle("DOMContentLoaded", "L1", Phase::started), on_plain("Page.loadEventFired", Phase::started),
        on_lifecycle("load", "L1", Phase::started), on_stop(Phase::started), on_commit("L2", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"the document shown loaded just before the next navigation started; its end of loading came after",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_lifecycle("load", "L1", Phase::landed),
        on_start("L2", "differentDocument", Phase::started), on_stop(Phase::started),
        on_commit("L2", Phase::committed), on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"the end of loading of the document replaced comes after the commit that replaced it",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "differentDocument", Phase::started),
        on_lifecycle("load", "L1", Phase::started), on_commit("L2", Phase::committed), on_stop(Phase::committed),
        on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"late page-wide events of the document replaced do not land the new one",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "differentDocument", Phase::started),
        on_commit("L2", Phase::committed), on_plain("Page.domContentEventFired", Phase::committed),
        on_plain("Page.loadEventFired", Phase::committed), on_lifecycle("load", "L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"a navigation replacing one that neither committed nor ended: the old one's end of loading, just before "
       "the new one's commit, does not land it",
       {on_start("L1", "differentDocument", Phase::started), on_loading(Phase::started),
        on_start("L2", "differentDocument", Phase::started), on_loading(Phase::started), on_stop(Phase::started),
        on_lifecycle("init", "L2", Phase::started), on_commit("L2", Phase::committed), on_loading(Phase::committed),
        on_lifecycle("DOMContentLoaded", "L2", Phase::landed), on_lifecycle("load", "L2", Phase::landed),
        on_stop(Phase::landed)}},
      {"the same, both asked for by the page",
       {on_request("currentTab", Phase::requested), on_start("L1", "differentDocument", Phase::started),
        on_request("currentTab", Phase::requested), on_start("L2", "differentDocument", Phase::started),
        on_stop(Phase::started), on_commit("L2", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
      {"the same, and a second end of loading: the new one's own, without a document",
       {on_start("L1", "differentDocument", Phase::started), on_start("L2", "differentDocument", Phase::started),
        on_stop(Phase::started), on_stop(Phase::landed)}},
      {"a second request replaces the first",
       {on_request("currentTab", Phase::requested), on_start("L1", "differentDocument", Phase::started),
        on_request("currentTab", Phase::requested), on_start("L2", "differentDocument", Phase::started),
        on_commit("L2", Phase::committed), on_lifecycle("DOMContentLoaded", "L2", Phase::landed)}},
  };
  for (const auto& c : cases) {
    // A fresh tracker for each case, since events of one navigation change how later ones are
    // read.
    Navigation nav(kMainFrame);
    // Made with a known frame and no events, the tracker counts as resting on a document. ASSERT
    // leaves the test here if it does not, as the phases after it would mean nothing.
    ASSERT_TRUE(nav.landed(t0));
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const NavEvent& e = c.events[i];
      (void)nav.on_event(e.method, e.params, t0);
      EXPECT_EQ(nav.phase(), e.after) << c.what << ", event " << i << " " << e.method;
      // Asked at the same moment the events came, so no grace period can have run out and landed
      // must agree with the phase alone.
      EXPECT_EQ(nav.landed(t0), e.after == Phase::landed) << c.what << ", event " << i;
    }
  }
}

// Chromium holds every call into a page while a navigation of it is on its
// way, and drops a navigation the page asked for without a word when the
// document that asked is replaced first. A call sent after a start and
// answered, naming the document shown, says that navigation is over; one
// answered for an earlier start, or naming another document, says nothing.
TEST(Navigation, ANavigationIsOverOnceACallSentAfterItsStartIsAnswered) {
  const auto t0 = Navigation::Clock::now();
  struct Answer {
    // Starts are numbered from 1 in the order they are seen, so 2 means the call went out after
    // the second start.
    std::uint64_t start;   // the navigation the call was sent under
    const char* loader;    // the document the answer names
    bool over;             // taken as the end of the navigation
    Phase after;
  };
  // A step holds either an event or an answer. The loop tries the event first and then reads the
  // answer without a check, so a step with neither would read an empty optional.
  struct Step {
    std::optional<NavEvent> event;
    std::optional<Answer> answer;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Checked once after the last step. It is true for the two downloads, whose navigation ended
    // with no document of its own, and false for the rest.
    bool ended_without_document;
  };
  // An answer ends the navigation when it was sent under the latest start and the document it
  // names came after that start, as with Answer{2, "L1"}: L1 committed once L2 had started, so L2
  // is over. In the case with L0, the document was already shown before start 2, so its answer
  // proves nothing: the old page may still be deciding whether it may be left. A download seen
  // since the start removes that doubt, and the same answer then counts.
  const Case cases[] = {
      {"the page's own, asked for as a goto's was on its way, dropped as the goto's document came",
       {{on_start("L1", "differentDocument", Phase::started)}, {on_request("currentTab", Phase::requested)},
        {on_start("L2", "differentDocument", Phase::started)}, {on_commit("L1", Phase::started)},
        {on_lifecycle("DOMContentLoaded", "L1", Phase::started)}, {on_lifecycle("load", "L1", Phase::started)},
        {on_stop(Phase::started)}, {std::nullopt, Answer{2, "L1", true, Phase::landed}}},
       false},
      {"the same, dropped before the goto's document was parsed",
       {{on_start("L1", "differentDocument", Phase::started)}, {on_request("currentTab", Phase::requested)},
        {on_start("L2", "differentDocument", Phase::started)}, {on_commit("L1", Phase::started)},
        {std::nullopt, Answer{2, "L1", true, Phase::committed}}, {on_lifecycle("DOMContentLoaded", "L1", Phase::landed)}},
       false},
      {"answered while the page left is asked whether it may go, before any document came",
       {{on_start("L0", "differentDocument", Phase::started)}, {on_commit("L0", Phase::committed)},
        {on_lifecycle("DOMContentLoaded", "L0", Phase::landed)}, {on_start("L1", "historyDifferentDocument", Phase::started)},
        {std::nullopt, Answer{2, "L0", false, Phase::started}}, {on_commit("L1", Phase::committed)}},
       false},
      {"turned into a download, its answer naming the document shown",
       {{on_start("L0", "differentDocument", Phase::started)}, {on_commit("L0", Phase::committed)},
        {on_lifecycle("DOMContentLoaded", "L0", Phase::landed)}, {on_start("L1", "differentDocument", Phase::started)},
        {on_download(Phase::started)}, {std::nullopt, Answer{2, "L0", true, Phase::landed}}},
       true},
      {"a new tab's first, turned into a download",
       {{on_start("L1", "differentDocument", Phase::started)}, {on_download(Phase::started)},
        {std::nullopt, Answer{1, "", true, Phase::landed}}},
       true},
      {"answered before the first document came",
       {{on_start("L1", "differentDocument", Phase::started)}, {std::nullopt, Answer{1, "", false, Phase::started}}},
       false},
      {"an answer to a call sent under an earlier start",
       {{on_start("L1", "differentDocument", Phase::started)}, {on_start("L2", "differentDocument", Phase::started)},
        {on_commit("L1", Phase::started)}, {std::nullopt, Answer{1, "L1", false, Phase::started}},
        {on_commit("L2", Phase::committed)}},
       false},
      {"an answer naming a document not yet seen",
       {{on_start("L1", "differentDocument", Phase::started)}, {on_commit("L1", Phase::committed)},
        {on_lifecycle("DOMContentLoaded", "L1", Phase::landed)}, {on_start("L2", "differentDocument", Phase::started)},
        {std::nullopt, Answer{2, "L2", false, Phase::started}}},
       false},
      {"an answer once the navigation came",
       {{on_start("L1", "differentDocument", Phase::started)}, {on_commit("L1", Phase::committed)},
        {std::nullopt, Answer{1, "L1", false, Phase::committed}}, {on_lifecycle("DOMContentLoaded", "L1", Phase::landed)}},
       false},
  };
  for (const auto& c : cases) {
    Navigation nav(kMainFrame);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.event) {
        (void)nav.on_event(step.event->method, step.event->params, t0);
        EXPECT_EQ(nav.phase(), step.event->after) << c.what << ", step " << i << " " << step.event->method;
      } else {
        // The return value and the phase are checked apart, since the end of a navigation need not
        // land the page. When L1 is shown but not yet parsed, the call returns true and the phase
        // goes back to committed, and L1's own DOMContentLoaded lands it.
        const bool changed = nav.not_under_way(step.answer->start, step.answer->loader);
        EXPECT_EQ(changed, step.answer->over) << c.what << ", step " << i;
        EXPECT_EQ(nav.phase(), step.answer->after) << c.what << ", step " << i;
      }
    }
    // Tells an end that left the page where it was from one where a document came after the start,
    // although both finish in the phase landed.
    EXPECT_EQ(nav.ended_without_document(), c.ended_without_document) << c.what;
  }
}

// A goto knows its navigation by Chromium's loader: whether its document
// came (and the page went on from there), is on its way, or neither.
TEST(Navigation, ANavigationIsKnownByItsLoader) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  // Before the first event no loader is known, so L1 has neither come nor is it on its way.
  EXPECT_FALSE(nav.came("L1") || nav.on_its_way("L1") || nav.came(""));
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params, t0);
  // The start alone puts the loader on its way, while came has to wait for the commit.
  EXPECT_TRUE(nav.on_its_way("L1"));
  EXPECT_FALSE(nav.came("L1") || nav.on_its_way("L2") || nav.on_its_way(""));
  (void)nav.on_event("Page.frameNavigated", on_commit("L1", Phase::committed).params, t0);
  EXPECT_TRUE(nav.came("L1"));
  // The commit moves the loader from one state to the other, so the two are not true of it
  // together.
  EXPECT_FALSE(nav.on_its_way("L1"));
  // Later documents do not make it forgotten at once.
  for (const char* later : {"L2", "L3", "L4"})
    (void)nav.on_event("Page.frameNavigated", on_commit(later, Phase::committed).params, t0);
  EXPECT_TRUE(nav.came("L1") && nav.came("L4"));
  // A loader that was not seen is not taken for one that came earlier.
  EXPECT_FALSE(nav.came("L5"));
}

// A goto knows its navigation by the loader Chromium answered with ("G"),
// and is answered by the document shown: its own, one its document sent
// the page on to, or another that took its place (the page's own, "P").
TEST(Navigation, AGotosCourseIsJudgedByTheDocumentShown) {
  const auto t0 = Navigation::Clock::now();
  using Course = Navigation::Course;
  // One of the three is set in a step. The loop looks at the event, then at ended, and takes what
  // is left as answered, which it reads without a check.
  struct Step {
    std::optional<NavEvent> event;
    const char* ended = nullptr;  // Chromium answered this navigation as over without a document
    std::optional<std::uint64_t> answered;  // a call sent under this start answered, naming "G"
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Course course;
    Phase phase;
  };
  // Wraps an event as a step and leaves the other two fields at their defaults, which keeps the
  // table short.
  const auto ev = [](NavEvent e) { return Step{std::move(e)}; };
  // The three events that put L0 on show and land it, used as the opening of the cases in which a
  // page is already there when the goto starts.
  const NavEvent shown[] = {on_start("L0", "differentDocument", Phase::started), on_commit("L0", Phase::committed),
                            on_lifecycle("DOMContentLoaded", "L0", Phase::landed)};
  // Whether P counts as sent_on or replaced depends on where it came from. If the page asked for
  // it after G's document had committed, G sent the page on. If it was asked for before that
  // commit, or only its start was seen after it, the document left behind may have set it off, and
  // G counts as replaced. In the case with the answer 2, P is the second start, so an answer
  // naming G says P was dropped and G came.
  const Case cases[] = {
      {"its own document came",
       {ev(on_start("G", "differentDocument", Phase::started)), ev(on_commit("G", Phase::committed)),
        ev(on_lifecycle("DOMContentLoaded", "G", Phase::landed))},
       Course::came,
       Phase::landed},
      {"the page's own, on its way as the goto's document came, committed over it (another site)",
       {ev(on_start("G", "differentDocument", Phase::started)), ev(on_start("P", "differentDocument", Phase::started)),
        ev(on_commit("G", Phase::started)), ev(on_lifecycle("DOMContentLoaded", "G", Phase::started)),
        ev(on_commit("P", Phase::committed)), ev(on_lifecycle("DOMContentLoaded", "P", Phase::landed))},
       Course::replaced,
       Phase::landed},
      {"the same, started just before the goto",
       {ev(on_request("currentTab", Phase::requested)), ev(on_start("P", "differentDocument", Phase::started)),
        ev(on_start("G", "differentDocument", Phase::started)), ev(on_commit("G", Phase::committed)),
        ev(on_commit("P", Phase::committed)), ev(on_lifecycle("DOMContentLoaded", "P", Phase::landed))},
       Course::replaced,
       Phase::landed},
      {"the page's own, on its way as the goto's document came, dropped",
       {ev(on_start("G", "differentDocument", Phase::started)), ev(on_start("P", "differentDocument", Phase::started)),
        ev(on_commit("G", Phase::started)), {std::nullopt, nullptr, 2}, ev(on_lifecycle("DOMContentLoaded", "G", Phase::landed))},
       Course::came,
       Phase::landed},
      {"the page's own, asked for as the goto's was on its way, came instead",
       {ev(on_start("G", "differentDocument", Phase::started)), ev(on_request("currentTab", Phase::requested)),
        ev(on_start("P", "differentDocument", Phase::started)), ev(on_commit("P", Phase::committed)),
        ev(on_lifecycle("DOMContentLoaded", "P", Phase::landed))},
       Course::replaced,
       Phase::landed},
      {"its own document sent the page on",
       {ev(on_start("G", "differentDocument", Phase::started)), ev(on_commit("G", Phase::committed)),
        ev(on_lifecycle("DOMContentLoaded", "G", Phase::landed)), ev(on_request("currentTab", Phase::requested)),
        ev(on_start("P", "differentDocument", Phase::started)), ev(on_commit("P", Phase::committed)),
        ev(on_lifecycle("DOMContentLoaded", "P", Phase::landed))},
       Course::sent_on,
       Phase::landed},
      {"the document left set one off as the goto's came, reported after the commit (another site)",
       {ev(on_start("G", "differentDocument", Phase::started)), ev(on_commit("G", Phase::committed)),
        ev(on_start("P", "differentDocument", Phase::started)), ev(on_commit("P", Phase::committed)),
        ev(on_lifecycle("DOMContentLoaded", "P", Phase::landed))},
       Course::replaced,
       Phase::landed},
      {"the page asked for one as the goto's was on its way, started once it came",
       {ev(on_start("G", "differentDocument", Phase::started)), ev(on_request("currentTab", Phase::requested)),
        ev(on_commit("G", Phase::committed)), ev(on_start("P", "differentDocument", Phase::started)),
        ev(on_commit("P", Phase::committed)), ev(on_lifecycle("DOMContentLoaded", "P", Phase::landed))},
       Course::replaced,
       Phase::landed},
      {"an earlier navigation's document came after it started: it is still on its way",
       {ev(on_start("P", "differentDocument", Phase::started)), ev(on_start("G", "differentDocument", Phase::started)),
        ev(on_commit("P", Phase::started)), ev(on_lifecycle("DOMContentLoaded", "P", Phase::started))},
       Course::on_its_way,
       Phase::started},
      {"cancelled on its way (a reply without content) while the page shown still loads",
       {ev(shown[0]), ev(shown[1]), ev(shown[2]), ev(on_start("G", "differentDocument", Phase::started)),
        {std::nullopt, "G"}, ev(on_lifecycle("load", "L0", Phase::landed)), ev(on_stop(Phase::landed))},
       Course::ended,
       Phase::landed},
      {"cut off by the page's own, which then came",
       {ev(shown[0]), ev(shown[1]), ev(shown[2]), ev(on_start("G", "differentDocument", Phase::started)),
        ev(on_request("currentTab", Phase::requested)), {std::nullopt, "G"},
        ev(on_start("P", "differentDocument", Phase::started)), ev(on_commit("P", Phase::committed)),
        ev(on_lifecycle("DOMContentLoaded", "P", Phase::landed))},
       Course::replaced,
       Phase::landed},
      {"the page asks for another and its loading ends while the goto's is on its way",
       {ev(shown[0]), ev(shown[1]), ev(shown[2]), ev(on_start("G", "differentDocument", Phase::started)),
        ev(on_request("currentTab", Phase::requested)), ev(on_stop(Phase::landed))},
       Course::on_its_way,
       Phase::landed},
      {"the same, and then its document comes",
       {ev(shown[0]), ev(shown[1]), ev(shown[2]), ev(on_start("G", "differentDocument", Phase::started)),
        ev(on_request("currentTab", Phase::requested)), ev(on_stop(Phase::landed)), ev(on_commit("G", Phase::committed)),
        ev(on_lifecycle("DOMContentLoaded", "G", Phase::landed))},
       Course::came,
       Phase::landed},
  };
  // The phase is compared after events; what an ended or answered step did shows in the phase
  // expected of the event after it.
  for (const auto& c : cases) {
    Navigation nav(kMainFrame);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.event) {
        (void)nav.on_event(step.event->method, step.event->params, t0);
        EXPECT_EQ(nav.phase(), step.event->after) << c.what << ", step " << i << " " << step.event->method;
      } else if (step.ended) {
        (void)nav.ended(step.ended);
      } else {
        (void)nav.not_under_way(*step.answered, "G");
      }
    }
    // In the case where the page's loading ends after its own request, this gives on_its_way
    // although the phase is landed: that end settles the request, but not the goto, whose document
    // may still come.
    EXPECT_EQ(nav.course_of("G"), c.course) << c.what;
    EXPECT_EQ(nav.phase(), c.phase) << c.what;
    // No event names X, so the tracker must say that it does not know it and not judge it by the
    // document shown.
    EXPECT_EQ(nav.course_of("X"), Course::unknown) << c.what;
  }
}

// Chromium's word that a navigation came to nothing ends it: the document
// shown is read at once, and a later end of that document's loading is its
// own. Only the navigation under way is ended so.
TEST(Navigation, ANavigationChromiumSaysIsOverIsOnItsWayNoMore) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  // Puts L0 on show, parsed, and starts G over it, so there is a document to fall back to when G
  // comes to nothing.
  for (const NavEvent& e : {on_start("L0", "differentDocument", Phase::started), on_commit("L0", Phase::committed),
                            on_lifecycle("DOMContentLoaded", "L0", Phase::landed),
                            on_start("G", "differentDocument", Phase::started)})
    (void)nav.on_event(e.method, e.params, t0);
  // L0 has already committed, so word of its end has nothing to end and must not touch G.
  EXPECT_FALSE(nav.ended("L0"));  // not the one under way
  // G has started and the page has asked for nothing since.
  EXPECT_FALSE(nav.page_went_on_after("G"));
  EXPECT_TRUE(nav.ended("G"));
  // L0 was parsed before G started, so the page can be read as soon as G is over, without a
  // further event.
  EXPECT_TRUE(nav.landed(t0));
  EXPECT_TRUE(nav.ended_without_document());
  EXPECT_FALSE(nav.ended("G"));  // told again, nothing changes
  // With G over, the tracker is no longer heading for its address.
  EXPECT_EQ(nav.heading_to(), "");
  (void)nav.on_event("Page.lifecycleEvent", on_lifecycle("load", "L0", Phase::landed).params, t0);
  (void)nav.on_event("Page.frameStoppedLoading", on_stop(Phase::landed).params, t0);
  // The load and the end of loading after G's end belong to L0. Were they taken for a
  // navigation's, they could move a page that is already at rest.
  EXPECT_EQ(nav.phase(), Phase::landed);
  // The page's own asked for after it started may have cut it off.
  (void)nav.on_event("Page.frameRequestedNavigation", on_request("currentTab", Phase::requested).params, t0);
  // The order matters here: the same question gave false above, before the page made its request.
  EXPECT_TRUE(nav.page_went_on_after("G"));
  EXPECT_FALSE(nav.page_went_on_after("L9"));  // no start seen of it
}

TEST(Navigation, TheDocumentsReadinessFollowsItsOwnEvents) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  // A tracker without events takes the page as fully loaded, so reads are not held back for a
  // document that was there before the tracking began.
  EXPECT_TRUE(nav.dom_ready() && nav.loaded());
  EXPECT_EQ(nav.heading_to(), "");
  // The return value of on_event says whether anything changed, which is what a waiter is woken
  // for.
  EXPECT_TRUE(nav.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params, t0));
  EXPECT_TRUE(nav.dom_ready());  // the old document is still the one shown
  // The address being headed for is known from the start on, and is cleared by the commit, when it
  // becomes the address of the document shown.
  EXPECT_EQ(nav.heading_to(), "http://x/b");
  EXPECT_TRUE(nav.on_event("Page.frameNavigated", on_commit("L1", Phase::committed).params, t0));
  EXPECT_EQ(nav.heading_to(), "");  // arrived
  // The commit resets both marks, as the new document has to earn them by its own events.
  EXPECT_FALSE(nav.dom_ready() || nav.loaded());
  // Counts the documents committed, not the navigations started.
  EXPECT_EQ(nav.documents(), 1u);
  EXPECT_TRUE(nav.on_event("Page.lifecycleEvent", on_lifecycle("DOMContentLoaded", "L1", Phase::landed).params, t0));
  EXPECT_TRUE(nav.dom_ready());
  // DOMContentLoaded and load are kept apart: a document can be read before its images and other
  // resources are in.
  EXPECT_FALSE(nav.loaded());
  // The page-wide event names no document: once the lifecycle events come,
  // they say which document loaded.
  EXPECT_FALSE(nav.on_event("Page.loadEventFired", json::object(), t0));
  EXPECT_FALSE(nav.loaded());
  // The same load, now naming L1, does count, and the change is reported.
  EXPECT_TRUE(nav.on_event("Page.lifecycleEvent", on_lifecycle("load", "L1", Phase::landed).params, t0));
  EXPECT_TRUE(nav.loaded());
  // Nothing new: no change to wake anyone for.
  EXPECT_FALSE(nav.on_event("Page.lifecycleEvent", on_lifecycle("load", "L1", Phase::landed).params, t0));
  // Events the tracker has no use for, and lifecycle names other than those it follows, must
  // return false, or a page busy painting would keep waking its waiters.
  EXPECT_FALSE(nav.on_event("Page.screencastFrame", json::object(), t0));
  EXPECT_FALSE(nav.on_event("Page.lifecycleEvent", on_lifecycle("firstPaint", "L1", Phase::landed).params, t0));
}

TEST(Navigation, ARequestThatNeverStartsStopsHoldingReadsBack) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  // No request is pending, so there is no moment at which to stop waiting.
  EXPECT_EQ(nav.gives_up_at(), std::nullopt);
  (void)nav.on_event("Page.frameRequestedNavigation", on_request("currentTab", Phase::requested).params, t0);
  // Times are passed in, so both sides of the limit can be checked without waiting: one
  // millisecond before the grace is over the request still holds reads back, and at the exact
  // moment it no longer does.
  EXPECT_FALSE(nav.landed(t0 + Navigation::kStartGrace - 1ms));
  EXPECT_TRUE(nav.landed(t0 + Navigation::kStartGrace));
  // A waiter gets the moment at which landed turns true by itself, since no event will come to
  // wake it.
  EXPECT_EQ(nav.gives_up_at(), t0 + Navigation::kStartGrace);
  // Once started, the navigation holds reads back however long it takes.
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params, t0);
  // The start cancels the grace. An hour later the page still has not landed, and there is no time
  // at which it would be given up.
  EXPECT_FALSE(nav.landed(t0 + 1h));
  EXPECT_EQ(nav.gives_up_at(), std::nullopt);
}

// An end of loading that may be that of the navigation replaced lands the
// one under way only when no commit follows in time; a download's is its own.
TEST(Navigation, AnEndOfLoadingThatMayBeTheReplacedOnesLandsWithoutACommitInTime) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params, t0);
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L2", "differentDocument", Phase::started).params, t0);
  // Two starts alone set no deadline; it takes an end of loading that could belong to either.
  EXPECT_EQ(nav.gives_up_at(), std::nullopt);
  // The phase stays started, yet the event counts as a change, because from here on there is a
  // deadline that waiters have to learn of.
  EXPECT_TRUE(nav.on_event("Page.frameStoppedLoading", on_stop(Phase::started).params, t0 + 1s));
  // The grace runs from the end of loading, not from a start: that came at one second, so the
  // deadline is one second plus kStrayStopGrace after t0.
  EXPECT_EQ(nav.gives_up_at(), t0 + 1s + Navigation::kStrayStopGrace);
  // Held back until just before the deadline, so that a commit from L2 arriving right after L1's
  // end of loading is not missed.
  EXPECT_FALSE(nav.landed(t0 + 1s + Navigation::kStrayStopGrace - 1ms));
  EXPECT_TRUE(nav.landed(t0 + 1s + Navigation::kStrayStopGrace));
  // With no commit since, the navigation counts as one that brought no document.
  EXPECT_TRUE(nav.ended_without_document());
  // A navigation started afresh waits for its own.
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L3", "differentDocument", Phase::started).params,
                     t0 + 5s);
  // The deadline belonged to L2. If it were kept, L3 would land on the old document after a few
  // moments.
  EXPECT_FALSE(nav.landed(t0 + 1h));
  EXPECT_FALSE(nav.ended_without_document());

  // The same two starts, but a download is announced before the end of loading. That explains how
  // L2 ended, so the end is taken as L2's own and lands the page at once, without the grace.
  Navigation download(kMainFrame);
  (void)download.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params, t0);
  (void)download.on_event("Page.frameStartedNavigating", on_start("L2", "differentDocument", Phase::started).params, t0);
  (void)download.on_event("Page.downloadWillBegin", json{{"frameId", kMainFrame}, {"url", "http://x/a.zip"}}, t0);
  (void)download.on_event("Page.frameStoppedLoading", on_stop(Phase::landed).params, t0);
  EXPECT_EQ(download.phase(), Phase::landed);
  EXPECT_TRUE(download.ended_without_document());
}

// The time a navigation has had no answer counts from its start, whatever
// came before it; a new start counts afresh, and a commit ends it.
TEST(Navigation, ANavigationWithNoAnswerIsUnderWaySinceItsOwnStart) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  EXPECT_EQ(nav.under_way_since(), std::nullopt);
  (void)nav.on_event("Page.frameRequestedNavigation", on_request("currentTab", Phase::requested).params, t0);
  // A request alone is not yet under way: no server has been asked, and the time without an answer
  // has not begun.
  EXPECT_EQ(nav.under_way_since(), std::nullopt);
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params,
                     t0 + 1s);
  EXPECT_EQ(nav.under_way_since(), t0 + 1s);
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L2", "differentDocument", Phase::started).params,
                     t0 + 30s);
  // L2 takes the place of L1 and brings its own time, 30 seconds and not 1, so a slow first
  // navigation does not use up the patience meant for the second.
  EXPECT_EQ(nav.under_way_since(), t0 + 30s);
  (void)nav.on_event("Page.frameNavigated", on_commit("L2", Phase::committed).params, t0 + 31s);
  // The commit is the answer. What the document then takes to load is not counted here.
  EXPECT_EQ(nav.under_way_since(), std::nullopt);
  (void)nav.on_event("Page.lifecycleEvent", on_lifecycle("DOMContentLoaded", "L2", Phase::landed).params, t0 + 32s);
  EXPECT_EQ(nav.under_way_since(), std::nullopt);
}

// A request that gave up on the navigation under way at its bound, which
// it counted from before the navigation started (its turn behind input),
// moves the navigation's start back to its own: a read after it does not
// wait the bound out again. Nothing else moves it.
TEST(Navigation, ANavigationARequestWaitedOutCountsFromTheRequestsStart) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  // With nothing under way there is no start to move, and the call must not create one.
  EXPECT_FALSE(nav.waited_out(t0));
  EXPECT_EQ(nav.under_way_since(), std::nullopt);
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params,
                     t0 + 8s);
  // A request that began after it started leaves it as it was.
  EXPECT_FALSE(nav.waited_out(t0 + 9s));
  EXPECT_EQ(nav.under_way_since(), t0 + 8s);
  // The request began at t0, eight seconds before the navigation, so the start moves from t0 + 8s
  // to t0.
  EXPECT_TRUE(nav.waited_out(t0));
  EXPECT_EQ(nav.under_way_since(), t0);
  // The start is already there, so a second call with the same time reports no change.
  EXPECT_FALSE(nav.waited_out(t0));
  // The next navigation counts from its own start again.
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L2", "differentDocument", Phase::started).params,
                     t0 + 20s);
  EXPECT_EQ(nav.under_way_since(), t0 + 20s);
  (void)nav.on_event("Page.frameNavigated", on_commit("L2", Phase::committed).params, t0 + 21s);
  // After the commit there is nothing left to move, though t0 is earlier than the start was.
  EXPECT_FALSE(nav.waited_out(t0));
  EXPECT_EQ(nav.under_way_since(), std::nullopt);
}

// Chromium hands a reply to its downloads and shows no document for it:
// the tab says which address that was until its next navigation starts,
// and that its navigation ended without a document of its own.
TEST(Navigation, ADownloadIsNotedUntilTheNextNavigationStarts) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  EXPECT_EQ(nav.download(), std::nullopt);
  EXPECT_FALSE(nav.ended_without_document());
  // A navigation that ends without a commit: the end of loading comes first and the download is
  // told after it, so the tracker has landed before it knows why.
  EXPECT_TRUE(nav.on_event("Page.frameStartedNavigating", on_start("L1", "differentDocument", Phase::started).params, t0));
  EXPECT_TRUE(nav.on_event("Page.frameStoppedLoading", on_stop(Phase::landed).params, t0));
  EXPECT_TRUE(nav.ended_without_document());
  // A change although the phase stays landed: the address of the download is new.
  EXPECT_TRUE(nav.on_event("Page.downloadWillBegin", json{{"frameId", kMainFrame}, {"url", "http://x/a.zip"}}, t0));
  EXPECT_EQ(nav.download(), "http://x/a.zip");
  EXPECT_EQ(nav.phase(), Phase::landed);
  // Another frame's download is not the page's.
  EXPECT_FALSE(nav.on_event("Page.downloadWillBegin", json{{"frameId", "SUB"}, {"url", "http://x/b.zip"}}, t0));
  EXPECT_EQ(nav.download(), "http://x/a.zip");
  (void)nav.on_event("Page.frameStartedNavigating", on_start("L2", "differentDocument", Phase::started).params, t0);
  // Cleared by the start, not by the commit, so a download of the navigation before is not taken
  // for the result of this one.
  EXPECT_EQ(nav.download(), std::nullopt);
  EXPECT_FALSE(nav.ended_without_document());
  (void)nav.on_event("Page.frameNavigated", on_commit("L2", Phase::committed).params, t0);
  (void)nav.on_event("Page.frameStoppedLoading", on_stop(Phase::committed).params, t0);
  // L2 did commit, so the end of loading after it is that of its document and not a sign that none
  // came.
  EXPECT_FALSE(nav.ended_without_document());
}

// page_settled is looser than landed. A navigation given from outside may be replaced by a new
// address at once, but one the page asked for, such as a form being sent, has to land first, or
// the new address would cut it off.
TEST(Navigation, OnlyANavigationThePageAskedForHoldsANewAddressBack) {
  const auto t0 = Navigation::Clock::now();
  struct Step {
    NavEvent event;
    bool settled;  // a request with an address of its own may go ahead
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The request decides, not the phase: started is settled in the second case and not in the
  // first. A request made while an outside address loads changes the answer in mid-course, from
  // true to false. Landing forgets that the page asked, so the reload that follows in the last
  // case is settled from its start.
  const Case cases[] = {
      {"a form sent, answered by a redirect",
       {{on_request("currentTab", Phase::requested), false},
        {on_start("L1", "differentDocument", Phase::started), false},
        {on_commit("L1", Phase::committed), false},
        {on_lifecycle("DOMContentLoaded", "L1", Phase::landed), true}}},
      {"an address given from outside",
       {{on_start("L1", "differentDocument", Phase::started), true},
        {on_commit("L1", Phase::committed), true},
        {on_lifecycle("DOMContentLoaded", "L1", Phase::landed), true}}},
      {"the page moves itself while an address given from outside loads",
       {{on_start("L1", "differentDocument", Phase::started), true},
        {on_request("currentTab", Phase::requested), false},
        {on_start("L2", "differentDocument", Phase::started), false},
        {on_commit("L2", Phase::committed), false},
        {on_lifecycle("DOMContentLoaded", "L2", Phase::landed), true}}},
      {"a request to open another tab",
       {{on_request("newTab", Phase::landed), true}}},
      {"a reload after the page's own navigation landed",
       {{on_request("currentTab", Phase::requested), false},
        {on_start("L1", "differentDocument", Phase::started), false},
        {on_commit("L1", Phase::committed), false},
        {on_lifecycle("DOMContentLoaded", "L1", Phase::landed), true},
        {on_start("L2", "reload", Phase::started), true}}},
  };
  for (const auto& c : cases) {
    Navigation nav(kMainFrame);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const NavEvent& e = c.steps[i].event;
      (void)nav.on_event(e.method, e.params, t0);
      // The phase is checked beside the answer, so a failure shows whether the events were misread
      // or the rule was.
      EXPECT_EQ(nav.phase(), e.after) << c.what << ", event " << i;
      EXPECT_EQ(nav.page_settled(t0), c.steps[i].settled) << c.what << ", event " << i << " " << e.method;
    }
  }
  // A request that never starts holds a new address back no longer than reads.
  Navigation nav(kMainFrame);
  (void)nav.on_event("Page.frameRequestedNavigation", on_request("currentTab", Phase::requested).params, t0);
  // The same limit as for landed, with the same edge: held back one millisecond before it and free
  // at the exact moment.
  EXPECT_FALSE(nav.page_settled(t0 + Navigation::kStartGrace - 1ms));
  EXPECT_TRUE(nav.page_settled(t0 + Navigation::kStartGrace));
}

// Such a tab may be anywhere in its loading when its events are first heard, so some of what went
// before is missed. The lifecycle event named commit then stands in for the frameNavigated that
// was not seen.
TEST(Navigation, APageAnotherOneOpenedWaitsForWhatItsEventsSay) {
  const auto t0 = Navigation::Clock::now();
  struct Case {
    const char* what;
    std::vector<NavEvent> events;
  };
  // With no start seen, the commit event leads to committed, but while a started navigation is
  // awaited it leaves the phase alone and DOMContentLoaded lands it. The last two cases differ by
  // one event: where loading was seen to start, the end after load is the document's own and L2
  // stays started until a second end. Where it was not, load was merely told again, no end of it
  // will follow, and the first one is L2's.
  const Case cases[] = {
      {"its navigation under way, told again as its events are switched on",
       {on_start("L1", "differentDocument", Phase::started), on_commit("L1", Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed)}},
      {"its navigation under way, committed while its page held back what was sent",
       {on_start("L1", "differentDocument", Phase::started), on_lifecycle("commit", "L1", Phase::started),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed)}},
      {"committed, its body still coming",
       {on_lifecycle("commit", "L1", Phase::committed), on_lifecycle("networkIdle", "L1", Phase::committed),
        on_plain("Page.domContentEventFired", Phase::landed)}},
      {"parsed already: its DOMContentLoaded told again",
       {on_lifecycle("commit", "L1", Phase::committed), on_lifecycle("DOMContentLoaded", "L1", Phase::landed),
        on_lifecycle("load", "L1", Phase::landed)}},
      {"on about:blank, nothing loading", {on_stop(Phase::landed)}},
      {"its navigation failed", {on_start("L1", "differentDocument", Phase::started), on_stop(Phase::landed)}},
      {"loaded already: its load told again has no end of loading to follow, and one that ends a navigation "
       "asked of it is that navigation's",
       {on_lifecycle("commit", "L1", Phase::committed), on_lifecycle("DOMContentLoaded", "L1", Phase::landed),
        on_lifecycle("load", "L1", Phase::landed), on_start("L2", "differentDocument", Phase::started),
        on_stop(Phase::landed)}},
      {"still loading: the end of its loading after its load is its own",
       {on_lifecycle("commit", "L1", Phase::committed), on_loading(Phase::committed),
        on_lifecycle("DOMContentLoaded", "L1", Phase::landed), on_start("L2", "differentDocument", Phase::started),
        on_lifecycle("load", "L1", Phase::started), on_stop(Phase::started), on_stop(Phase::landed)}},
  };
  for (const auto& c : cases) {
    // Unlike the constructor with a frame, opened() assumes a page that has yet to show something.
    Navigation nav = Navigation::opened(kMainFrame);
    // An hour changes nothing, so no grace applies: it takes an event to land such a page.
    EXPECT_FALSE(nav.landed(t0 + 1h)) << c.what;
    EXPECT_FALSE(nav.dom_ready()) << c.what;
    EXPECT_TRUE(nav.page_settled(t0)) << c.what;  // a new address may replace it
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const NavEvent& e = c.events[i];
      (void)nav.on_event(e.method, e.params, t0);
      EXPECT_EQ(nav.phase(), e.after) << c.what << ", event " << i << " " << e.method;
    }
    // Whatever the point at which its events were joined, each list must end with a page that can
    // be read, or a tab opened by another would hold reads back for good.
    EXPECT_TRUE(nav.landed(t0)) << c.what;
  }
}

// Without a frame id the tracker takes the one in the first commit of a page, which has no
// parentId, and follows that frame from then on.
TEST(Navigation, TheMainFrameIsLearntWhenNotGiven) {
  const auto t0 = Navigation::Clock::now();
  Navigation nav;
  (void)nav.on_event("Page.frameNavigated", on_commit("L1", Phase::committed).params, t0);
  EXPECT_EQ(nav.main_frame(), kMainFrame);
  EXPECT_EQ(nav.phase(), Phase::committed);
  (void)nav.on_event("Page.lifecycleEvent", on_lifecycle("DOMContentLoaded", "L1", Phase::landed).params, t0);
  // The lifecycle event is matched against the frame just learnt; had it not been, the page would
  // stay committed.
  EXPECT_EQ(nav.phase(), Phase::landed);
}

TEST(NavigateReply, FailuresNameTheAddressAndChromiumsReason) {
  struct Case {
    json result;
    std::optional<std::string> failure;
  };
  // A download is named as such even when errorText says the load was aborted, as the abort is how
  // Chromium ends it. An empty errorText is no failure, and a reply that is null holds none. An
  // HTTP error status without a body still brings a document to show, so it is not reported as a
  // failure to load.
  const Case cases[] = {
      {{{"frameId", "F"}, {"loaderId", "L"}, {"isDownload", false}}, std::nullopt},
      {{{"frameId", "F"}, {"loaderId", "L"}, {"errorText", "net::ERR_CONNECTION_REFUSED"}, {"isDownload", false}},
       "could not load http://x/: net::ERR_CONNECTION_REFUSED"},
      {{{"frameId", "F"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}}, "could not load http://x/: net::ERR_NAME_NOT_RESOLVED"},
      // A download: the page stays where it was.
      {{{"frameId", "F"}, {"errorText", "net::ERR_ABORTED"}, {"isDownload", true}},
       "could not load http://x/: it is a download, not a page"},
      {{{"frameId", "F"}, {"isDownload", true}}, "could not load http://x/: it is a download, not a page"},
      // An HTTP error status without a page: Chromium shows its own page.
      {{{"frameId", "F"}, {"loaderId", "L"}, {"errorText", "net::ERR_HTTP_RESPONSE_CODE_FAILURE"}}, std::nullopt},
      {{{"frameId", "F"}, {"errorText", ""}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn_browser::surface::navigation_failure("http://x/", tarn_browser::surface::read_navigate_reply(c.result)),
              c.failure)
        << c.result.dump();
  // The loader is read from a failed reply too, since Chromium's error page commits under it and
  // the tracker can be asked about it.
  EXPECT_EQ(tarn_browser::surface::read_navigate_reply(cases[1].result).loader, "L");
}

TEST(Navigation, ChromiumsErrorPageStandsForTheAddressItCouldNotLoad) {
  EXPECT_EQ(tarn_browser::surface::committed_url({{"url", "http://x/b"}}), "http://x/b");
  // The error page has an address of its own that is no use to a reader, so the address that could
  // not be reached is given in its place.
  EXPECT_EQ(tarn_browser::surface::committed_url(
                {{"url", "chrome-error://chromewebdata/"}, {"unreachableUrl", "http://127.0.0.1:4/x"}}),
            "http://127.0.0.1:4/x");
  // An empty unreachableUrl counts as absent; taking it would wipe out a good address.
  EXPECT_EQ(tarn_browser::surface::committed_url({{"url", "http://x/b"}, {"unreachableUrl", ""}}), "http://x/b");
  EXPECT_EQ(tarn_browser::surface::committed_url(nullptr), "");
  EXPECT_TRUE(tarn_browser::surface::is_error_page("chrome-error://chromewebdata/"));
  // The scheme decides. A host that happens to be called chrome-error is an ordinary page.
  EXPECT_FALSE(tarn_browser::surface::is_error_page("http://chrome-error/"));

  // The tracker knows which document it shows, and for which address.
  const auto t0 = Navigation::Clock::now();
  Navigation nav(kMainFrame);
  EXPECT_FALSE(nav.error_page());
  EXPECT_EQ(nav.address(), "");
  // A commit as Chromium sends it for a failed load, with both addresses in the frame.
  json failed = {{"frame",
                  {{"id", kMainFrame}, {"loaderId", "L1"}, {"url", "chrome-error://chromewebdata/"},
                   {"unreachableUrl", "http://127.0.0.1:4/x"}}}};
  (void)nav.on_event("Page.frameNavigated", failed, t0);
  EXPECT_TRUE(nav.error_page());
  // The tracker gives the address asked for, while error_page still tells that what is shown is
  // not that page.
  EXPECT_EQ(nav.address(), "http://127.0.0.1:4/x");
  (void)nav.on_event("Page.frameNavigated", on_commit("L2", Phase::committed).params, t0);
  // Both are taken anew from each commit, so an error page leaves no trace on the document after
  // it.
  EXPECT_FALSE(nav.error_page());
  EXPECT_EQ(nav.address(), "http://x/b");

  struct Case {
    json history;
    // The last index is the number of entries less one: three entries give 2, and an empty list
    // gives -1. With no list at all it is 0, as is a missing currentIndex.
    std::int64_t current, last;
    std::optional<std::string> url;
  };
  // An index outside the list is passed on as it is, 5 in a list of one, but no entry is read for
  // it and the url stays empty. An entry without a url gives none either.
  const Case cases[] = {
      {{{"currentIndex", 1}, {"entries", json::array({{{"url", "a"}}, {{"url", "b"}}, {{"url", "c"}}})}}, 1, 2, "b"},
      {{{"currentIndex", 0}, {"entries", json::array()}}, 0, -1, std::nullopt},
      {{{"currentIndex", 5}, {"entries", json::array({{{"url", "a"}}})}}, 5, 0, std::nullopt},
      {{{"entries", json::array({{{"title", "no url"}}})}}, 0, 0, std::nullopt},
      {json::object(), 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto place = tarn_browser::surface::history_place(c.history);
    EXPECT_EQ(place.current, c.current) << c.history.dump();
    EXPECT_EQ(place.last, c.last) << c.history.dump();
    EXPECT_EQ(place.url, c.url) << c.history.dump();
  }
}

TEST(WithScheme, AddressesTypedWithoutASchemeGetHttp) {
  struct Case {
    const char* typed;
    const char* loaded;
  };
  // A host is known by being localhost in any case, by a dot inside the name, by an IPv4 address
  // or by a bracketed IPv6 one, each with or without a port. A port alone is not enough:
  // myhost:3000 has the same shape as tel:5551234, which is a scheme with its content. What
  // follows the colon must be a number, so example.test:http stays as it is, and so does a name
  // with a space, an @ or a leading dot.
  const Case cases[] = {
      {"localhost:8767", "http://localhost:8767"},
      {"LOCALHOST:8767/x?y#z", "http://LOCALHOST:8767/x?y#z"},
      {"localhost", "http://localhost"},
      {"example.test/path", "http://example.test/path"},
      {"example.test", "http://example.test"},
      {"127.0.0.1:8767/x", "http://127.0.0.1:8767/x"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"[::1]:8080/a", "http://[::1]:8080/a"},
      {"www.example.org:443", "http://www.example.org:443"},
      // Left alone: a scheme, or nothing like a host (Chromium refuses those).
      {"http://example.test/", "http://example.test/"},
      {"HTTPS://example.test/", "HTTPS://example.test/"},
      {"about:blank", "about:blank"},
      {"data:text/html,<p>hi", "data:text/html,<p>hi"},
      {"javascript:1", "javascript:1"},
      {"tel:5551234", "tel:5551234"},
      {"mailto:a@example.test", "mailto:a@example.test"},
      {"chrome://version", "chrome://version"},
      {"custom+scheme://x", "custom+scheme://x"},
      {"myhost:3000", "myhost:3000"},
      {"example", "example"},
      {"/tmp/page.html", "/tmp/page.html"},
      {"a b.test", "a b.test"},
      {"user@example.test", "user@example.test"},
      {".test", ".test"},
      {"example.test:http", "example.test:http"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn_browser::surface::with_scheme(c.typed), c.loaded) << c.typed;
}

}  // namespace

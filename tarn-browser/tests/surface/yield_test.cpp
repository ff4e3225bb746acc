// Whether a page's scripts yield: which question speaks for the page shown,
// and what a call into the page does while it waits, as a table over time.

#include "tarn_browser/surface/state.hpp"
#include "tarn_browser/surface/yield.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarn_browser::surface::call_wait;
using tarn_browser::surface::CallWait;
using tarn_browser::surface::next_look;
using tarn_browser::surface::unanswered_since;
using tarn_browser::surface::YieldClock;
using tarn_browser::surface::YieldProbe;

const YieldClock::time_point t0{};

TEST(PageYield, AQuestionSpeaksOnlyForThePageAndDocumentItWasAskedOf) {
  const YieldProbe asked{1, "S1", 3, t0 + 2s, true};
  struct Case {
    const char* what;
    std::optional<YieldProbe> probe;
    const char* session;
    std::uint64_t document;
    bool between;
    std::optional<YieldClock::time_point> since;
  };
  YieldProbe unconfirmed = asked;
  unconfirmed.chromium_answers = false;
  const Case cases[] = {
      {"the page and document asked", asked, "S1", 3, false, t0 + 2s},
      {"nothing asked", std::nullopt, "S1", 3, false, std::nullopt},
      {"another tab shown", asked, "S2", 3, false, std::nullopt},
      {"a new document came", asked, "S1", 4, false, std::nullopt},
      // Chromium holds every call into a page on its way to a document.
      {"between two documents", asked, "S1", 3, true, std::nullopt},
      // A stopped or swamped Chromium holds the page's answer too.
      {"Chromium has not answered either", unconfirmed, "S1", 3, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unanswered_since(c.probe, c.session, c.document, c.between), c.since) << c.what;
  // tarn's own work running there: the page's silence is that work's; once
  // it stopped, the page's own is counted from then.
  EXPECT_EQ(unanswered_since(asked, "S1", 3, false, true, std::nullopt), std::nullopt);
  EXPECT_EQ(unanswered_since(asked, "S1", 3, false, false, t0 + 5s), t0 + 5s);
  EXPECT_EQ(unanswered_since(asked, "S1", 3, false, false, t0 + 1s), t0 + 2s);
}

TEST(OwnWork, OnlyTheEvaluatorOfAnEvaluationBegunThereSaysWhenItRuns) {
  using tarn_browser::surface::OwnWork;
  struct Step {
    const char* what;
    std::function<void(OwnWork&)> act;
    std::optional<std::uint64_t> running;  // the mark running on S1 afterwards
    std::optional<YieldClock::time_point> stopped;
  };
  const std::vector<Step> steps = {
      {"begun, not yet running", [](OwnWork& w) { w.begin(1, "S1", "tarn's snapshot of the page"); }, std::nullopt,
       std::nullopt},
      {"a mark not begun", [](OwnWork& w) { w.said("S1", "+2", t0 + 1s); }, std::nullopt, std::nullopt},
      {"said by another page", [](OwnWork& w) { w.said("S2", "+1", t0 + 1s); }, std::nullopt, std::nullopt},
      {"not a saying", [](OwnWork& w) { w.said("S1", "+1x", t0 + 1s); }, std::nullopt, std::nullopt},
      {"started", [](OwnWork& w) { w.said("S1", "+1", t0 + 2s); }, 1, std::nullopt},
      {"said again", [](OwnWork& w) { w.said("S1", "+1", t0 + 3s); }, 1, std::nullopt},
      {"waits on a promise", [](OwnWork& w) { w.said("S1", "~1", t0 + 4s); }, std::nullopt, t0 + 4s},
      {"goes on after it", [](OwnWork& w) { w.said("S1", "+1", t0 + 5s); }, 1, t0 + 4s},
      // A call sent before it started, answered now, says nothing of it.
      {"an earlier call answered", [](OwnWork& w) { w.page_answered("S1", t0 + 4s, t0 + 6s); }, 1, t0 + 4s},
      {"another begins and starts", [](OwnWork& w) {
         w.begin(2, "S1", "the evaluation in the page");
         w.said("S1", "+2", t0 + 7s);
       }, 2, t0 + 7s},
      {"the first answers", [](OwnWork& w) { w.answered(1, t0 + 8s); }, 2, t0 + 7s},
      {"the first's late word counts for nothing", [](OwnWork& w) { w.said("S1", "+1", t0 + 9s); }, 2, t0 + 7s},
      // Given up by its caller, it may still run: until the page answers a
      // call sent after it started.
      {"the second given up", [](OwnWork& w) { w.given_up(2); }, 2, t0 + 7s},
      {"a later call answered", [](OwnWork& w) { w.page_answered("S1", t0 + 10s, t0 + 11s); }, std::nullopt,
       t0 + 11s},
      {"its word after that counts for nothing", [](OwnWork& w) { w.said("S1", "+2", t0 + 12s); }, std::nullopt,
       t0 + 11s},
  };
  OwnWork w;
  for (const auto& step : steps) {
    step.act(w);
    const auto running = w.running("S1");
    EXPECT_EQ(running ? std::optional(running->mark) : std::nullopt, step.running) << step.what;
    EXPECT_EQ(w.stopped("S1"), step.stopped) << step.what;
    EXPECT_FALSE(w.running("S2")) << step.what;
  }
  OwnWork fresh;
  fresh.begin(5, "S1", "tarn's read of the page");
  fresh.said("S1", "+5", t0 + 1s);
  EXPECT_EQ(fresh.running("S1"), (OwnWork::Running{5, "S1", "tarn's read of the page", t0 + 1s}));
}

// What an evaluation left unanswered waited for is what its evaluator said
// last: a promise only after "~", and code that ran and stopped without an
// answer otherwise.
TEST(OwnWork, AnEvaluationStandsWhereItsEvaluatorLastSaidItWas) {
  using tarn_browser::surface::OwnWork;
  using Stands = OwnWork::Stands;
  struct Step {
    const char* what;
    std::function<void(OwnWork&)> act;
    Stands stands;  // of mark 1 afterwards
  };
  const std::vector<Step> steps = {
      {"begun, nothing said", [](OwnWork& w) { w.begin(1, "S1", "the evaluation in the page"); }, Stands::unsaid},
      {"said by another page", [](OwnWork& w) { w.said("S2", "+1", t0 + 1s); }, Stands::unsaid},
      {"started", [](OwnWork& w) { w.said("S1", "+1", t0 + 1s); }, Stands::running},
      {"waits on a promise", [](OwnWork& w) { w.said("S1", "~1", t0 + 2s); }, Stands::on_a_promise},
      {"a later call answered meanwhile", [](OwnWork& w) { w.page_answered("S1", t0 + 3s, t0 + 4s); },
       Stands::on_a_promise},
      {"goes on after it", [](OwnWork& w) { w.said("S1", "+1", t0 + 5s); }, Stands::running},
      // window.open of a window the engine has not let run: the page
      // answers what was sent after, and the code does not come back.
      {"a later call answered while it ran", [](OwnWork& w) { w.page_answered("S1", t0 + 6s, t0 + 7s); },
       Stands::held},
      {"goes on again", [](OwnWork& w) { w.said("S1", "+1", t0 + 8s); }, Stands::running},
      // The page's own code, called by tarn's work, does not come back.
      {"hands the page its code", [](OwnWork& w) { w.said("S1", "-1", t0 + 9s); }, Stands::held},
      {"answered", [](OwnWork& w) { w.answered(1, t0 + 10s); }, Stands::unsaid},
      {"its late word", [](OwnWork& w) { w.said("S1", "~1", t0 + 11s); }, Stands::unsaid},
  };
  OwnWork w;
  for (const auto& step : steps) {
    step.act(w);
    EXPECT_EQ(w.stands(1), step.stands) << step.what;
  }
  EXPECT_EQ(w.stands(9), Stands::unsaid);
}

TEST(PageYield, ACallAsksOnceItHasWaitedAndGivesUpOnAnUnansweredQuestion) {
  using tarn_browser::surface::kAskAgain;
  using tarn_browser::surface::kProbeAfter;
  const auto limit = 8000ms;
  const auto asked = t0 + 10s;
  struct Case {
    const char* what;
    YieldClock::time_point now;
    std::optional<YieldClock::time_point> unanswered;
    std::optional<YieldClock::time_point> last_asked;
    CallWait wait;
    YieldClock::time_point look;
  };
  const Case cases[] = {
      {"just sent", asked, std::nullopt, std::nullopt, CallWait::on, asked + kProbeAfter},
      {"waited a moment", asked + kProbeAfter, std::nullopt, std::nullopt, CallWait::ask, asked + kProbeAfter},
      {"asked, no answer yet", asked + 1s, asked + kProbeAfter, asked + kProbeAfter, CallWait::on, asked + 1s + kProbeAfter},
      {"unanswered just short of the limit", asked + kProbeAfter + limit - 1ms, asked + kProbeAfter,
       asked + kProbeAfter, CallWait::on, asked + kProbeAfter + limit},
      {"unanswered for the limit", asked + kProbeAfter + limit, asked + kProbeAfter, asked + kProbeAfter,
       CallWait::give_up, asked + kProbeAfter + limit},
      // A page already known not to yield: the call gives up at once.
      {"asked by another call long before", asked, t0, std::nullopt, CallWait::give_up, t0 + limit},
      // The page answered: the call waits on (a promise), asking again now and then.
      {"answered, before asking again", asked + 2s, std::nullopt, asked + kProbeAfter, CallWait::on,
       asked + kProbeAfter + kAskAgain},
      {"answered, time to ask again", asked + kProbeAfter + kAskAgain, std::nullopt, asked + kProbeAfter,
       CallWait::ask, asked + kProbeAfter + kAskAgain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_wait(asked, c.now, c.unanswered, c.last_asked, limit), c.wait) << c.what;
    EXPECT_EQ(next_look(asked, c.now, c.unanswered, c.last_asked, limit), c.look) << c.what;
  }
}

TEST(PageYield, ACallWaitsOnTarnsOwnWorkUntilItsOwnBound) {
  using tarn_browser::surface::kOwnWorkLimit;
  using tarn_browser::surface::kProbeAfter;
  const auto limit = 8000ms;
  const auto asked = t0 + 10s;
  const auto own = asked + 1s;
  struct Case {
    const char* what;
    YieldClock::time_point now;
    std::optional<YieldClock::time_point> last_asked;
    CallWait wait;
    YieldClock::time_point look;
  };
  // The question goes unanswered while the work runs: that is not the page's.
  const Case cases[] = {
      {"running a moment", own + 1s, own, CallWait::on, own + 1s + kProbeAfter},
      {"running past a page's bound", own + limit + 1s, own + limit, CallWait::on, own + limit + 1s + kProbeAfter},
      {"running just short of its own", own + kOwnWorkLimit - 100ms, own + kOwnWorkLimit - 1s, CallWait::on,
       own + kOwnWorkLimit},
      {"running for its own bound", own + kOwnWorkLimit, own + kOwnWorkLimit - 1s, CallWait::own_too_long,
       own + kOwnWorkLimit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_wait(asked, c.now, std::nullopt, c.last_asked, limit, own), c.wait) << c.what;
    EXPECT_EQ(next_look(asked, c.now, std::nullopt, c.last_asked, limit, own), c.look) << c.what;
  }
  EXPECT_GT(kOwnWorkLimit, limit);
}

// A page that opened a popup waits inside window.open while tarn makes the
// popup a tab: its silence meanwhile is tarn's work, not a script of its
// own, and counts only from the moment the popup was made.
TEST(PageYield, APageWaitingForTarnToMakeItsPopupATabIsNotASilentScript) {
  using namespace tarn_browser::surface;
  SurfaceState s("surface:1");
  s.shown.with([](Shown& v) {
    Tab t{.target_id = "T1", .session_id = "S1", .navigation = Navigation("T1")};
    v.tabs.push_back(std::move(t));
    v.active = 0;
  });
  const auto sent = YieldClock::now() - 20s;
  s.yield_probe.set(YieldProbe{1, "S1", 0, sent, true});
  EXPECT_EQ(s.not_yielding_since(), sent);
  s.popups.with([](PopupLog& l) { ++l.begun; });
  EXPECT_EQ(s.not_yielding_since(), std::nullopt) << "while the popup is being made";
  const auto made = YieldClock::now() - 1s;
  s.popups.with([&](PopupLog& l) {
    ++l.settled;
    l.last_settled = made;
  });
  EXPECT_EQ(s.not_yielding_since(), made);
}

}  // namespace

// Whether a page's scripts yield: which question speaks for the page shown,
// and what a call into the page does while it waits, as a table over time.

#include "tarn_browser/surface/yield.hpp"

#include <gtest/gtest.h>

#include <optional>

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

}  // namespace

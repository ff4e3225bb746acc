#pragma once
// Whether a page's scripts yield. Every call into a page's document (an
// evaluation, input, a screenshot) waits for the page's main thread, which
// a script of the page's own may hold for good (`while (true) {}`); a slow
// page and a page that never yields look alike to the call itself. So once
// a call has waited kProbeAfter, the page is asked apart, with a trivial
// evaluation, whether it yields: it answers that as soon as it does, and a
// question left unanswered long enough tells the caller to give up.
//
//   auto since = unanswered_since(probe, session, documents, between);
//   switch (call_wait(asked, now, since, last_asked, limit)) { ... }
//
// Pure: no clock, no lock, no I/O. The surface keeps the question
// outstanding (SurfaceState::yield_probe); the engine asks it.

#include "tarn_core/async/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_browser::surface {

using YieldClock = tarn_core::async::Clock;

// How long a call into a page waits before the page is asked whether its
// scripts yield: far longer than a page that yields takes to answer one.
inline constexpr std::chrono::milliseconds kProbeAfter{500};
// How long the question may go unanswered before a call that needs the
// page gives up on it (busy). A page that answers a read takes a few
// milliseconds; one that runs its own script for seconds on end is read
// once the script ends, within the 10 s a read takes at most.
inline constexpr std::chrono::milliseconds kYieldLimit{8000};
// The same for what the surface knows without the page ("browser.url"):
// past this it answers from its own record instead.
inline constexpr std::chrono::milliseconds kQuickYieldLimit{1000};
// How long a call that found the page yielding waits before it asks again:
// the page may start a script that does not end while the call waits (on a
// promise, say).
inline constexpr std::chrono::milliseconds kAskAgain{2000};
// How long one question waits before it is sent again, while it still
// speaks for the page shown.
inline constexpr std::chrono::seconds kProbeResend{30};

// The question outstanding: a trivial evaluation sent to one document of
// one tab, numbered so that a late answer to an older one clears nothing.
// Chromium itself is asked something beside it: a Chromium that is stopped
// or swamped answers neither, and that is no script of the page's.
struct YieldProbe {
  std::uint64_t id = 0;
  std::string session;
  std::uint64_t document = 0;  // the tab's Navigation::documents() when sent
  YieldClock::time_point sent;
  bool chromium_answers = false;  // Chromium answered since it was sent
  friend bool operator==(const YieldProbe&, const YieldProbe&) = default;
};

// ---- tarn's own work in a page
//
// An evaluation of tarn's own (a snapshot, a read that measures what it
// sends, a caller's script) holds the page's main thread as a script of
// the page's does, for seconds on a large page or a busy machine, and the
// question above goes unanswered meanwhile. Each such evaluation carries a
// mark, and the page's evaluator says when it runs (see
// tarn_proto::browser_js::tell_binding): "+mark" as it starts or goes on
// after a promise, "~mark" as it waits on one, "-mark" as it has its
// value. While one runs, the page's silence is that work's, bounded by
// kOwnWorkLimit and named as tarn's; the page's own scripts are counted
// from the moment it stopped.
//
//   OwnWork own;
//   own.begin(7, session, "snapshot");       // before the evaluation is sent
//   own.said(session, "+7", now);            // the evaluator started it
//   own.running(session);                    // {7, "snapshot", since now}
//   own.answered(7, later);                  // its answer came
//
// Pure: no clock, no lock. The surface keeps one (SurfaceState::own_work).

// How long tarn's own work may hold a page before a call waiting on it
// gives up: three times what the outline of a page of 240,000 elements
// took on two cores shared with six busy loops (30-40 s), and still above
// what it took with the rest of the machine swamped as well.
inline constexpr std::chrono::seconds kOwnWorkLimit{120};

class OwnWork {
 public:
  struct Running {
    std::uint64_t mark = 0;
    std::string session;
    std::string what;  // as a message names it
    YieldClock::time_point since;
    friend bool operator==(const Running&, const Running&) = default;
  };

  // An evaluation with this mark is about to be sent to the page on
  // `session`; what the evaluator says of it counts from now on.
  void begin(std::uint64_t mark, std::string session, std::string what);
  // What the evaluator of the page on `session` said ("+mark", "~mark" or
  // "-mark"); anything else, or a mark not begun there or already answered,
  // counts for nothing (a page cannot speak for tarn).
  void said(std::string_view session, std::string_view text, YieldClock::time_point now);
  // The evaluation's answer came (or its call failed): it holds the page no
  // more, and what the evaluator says of it later counts for nothing.
  void answered(std::uint64_t mark, YieldClock::time_point now);
  // Its caller stopped waiting before it answered: it may go on running,
  // until the page answers a call sent after it started.
  void given_up(std::uint64_t mark);
  // A call into the page on `session`, sent at `sent`, answered at `now`:
  // work that started running before it was sent is over.
  void page_answered(std::string_view session, YieldClock::time_point sent, YieldClock::time_point now);

  // The work running in the page on `session`, if any.
  std::optional<Running> running(std::string_view session) const;
  // When work in the page on `session` last stopped running.
  std::optional<YieldClock::time_point> stopped(std::string_view session) const;

  // Where an evaluation begun with this mark, and not answered, stands by
  // what its evaluator said and what the page answered since: nothing said
  // of it (not begun, or an evaluator that cannot say), running, waiting on
  // a promise its code gave, or held: it ran and stopped running without
  // an answer (the page answered a call sent after it started, or it handed
  // the page's code a call of its own), so its code is inside a call the
  // browser has not returned from while the page goes on (window.open
  // waits so for the window it opens).
  enum class Stands { unsaid, running, on_a_promise, held };
  Stands stands(std::uint64_t mark) const;

 private:
  void stop(YieldClock::time_point now);

  struct Begun {
    std::string session;
    std::string what;
    bool ran = false;     // said "+" once
    bool awaits = false;  // said "~" last
  };
  std::map<std::uint64_t, Begun> begun_;
  std::optional<Running> running_;
  std::optional<std::pair<std::string, YieldClock::time_point>> stopped_;
};

// Since when the page shown (`session`, at `document`) has left the
// question unanswered while Chromium answered, counted from when tarn's
// own work there last stopped running (`own_stopped`) when that is later;
// nothing when none is outstanding, or when it was asked of another page
// or document, or while the page is between two documents (Chromium then
// holds every call into its scripts, whatever they do), or while Chromium
// has not answered either, or while tarn's own work runs there
// (`own_running`).
std::optional<YieldClock::time_point> unanswered_since(const std::optional<YieldProbe>& probe,
                                                       std::string_view session, std::uint64_t document,
                                                       bool between_documents, bool own_running = false,
                                                       std::optional<YieldClock::time_point> own_stopped = {});

// What a call into the page, sent at `asked`, does at `now`: wait on; ask
// the page whether it yields (kProbeAfter after it was sent, and kAskAgain
// after it `last_asked` when that was answered); give up, since the
// question has gone unanswered for `limit`; or give up on tarn's own work,
// which has run in the page since `own` for kOwnWorkLimit.
enum class CallWait { on, ask, give_up, own_too_long };
CallWait call_wait(YieldClock::time_point asked, YieldClock::time_point now,
                   std::optional<YieldClock::time_point> unanswered,
                   std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit,
                   std::optional<YieldClock::time_point> own = {});

// When a call waiting as call_wait says must look again: the moment it
// would ask, or give up; while a question is outstanding, also every
// kProbeAfter, for its answer (which a call does not hear of), and so
// while tarn's own work runs, to see it end.
YieldClock::time_point next_look(YieldClock::time_point asked, YieldClock::time_point now,
                                 std::optional<YieldClock::time_point> unanswered,
                                 std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit,
                                 std::optional<YieldClock::time_point> own = {});

}  // namespace tarn_browser::surface

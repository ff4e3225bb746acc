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

// Since when the page shown (`session`, at `document`) has left the
// question unanswered while Chromium answered; nothing when none is
// outstanding, or when it was asked of another page or document, or while
// the page is between two documents (Chromium then holds every call into
// its scripts, whatever they do), or while Chromium has not answered
// either.
std::optional<YieldClock::time_point> unanswered_since(const std::optional<YieldProbe>& probe,
                                                       std::string_view session, std::uint64_t document,
                                                       bool between_documents);

// What a call into the page, sent at `asked`, does at `now`: wait on; ask
// the page whether it yields (kProbeAfter after it was sent, and kAskAgain
// after it `last_asked` when that was answered); or give up, since the
// question has gone unanswered for `limit`.
enum class CallWait { on, ask, give_up };
CallWait call_wait(YieldClock::time_point asked, YieldClock::time_point now,
                   std::optional<YieldClock::time_point> unanswered,
                   std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit);

// When a call waiting as call_wait says must look again: the moment it
// would ask, or give up; while a question is outstanding, also every
// kProbeAfter, for its answer (which a call does not hear of).
YieldClock::time_point next_look(YieldClock::time_point asked, YieldClock::time_point now,
                                 std::optional<YieldClock::time_point> unanswered,
                                 std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit);

}  // namespace tarn_browser::surface

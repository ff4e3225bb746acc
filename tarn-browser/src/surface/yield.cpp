#include "tarn_browser/surface/yield.hpp"

#include <algorithm>

namespace tarn_browser::surface {

std::optional<YieldClock::time_point> unanswered_since(const std::optional<YieldProbe>& probe,
                                                       std::string_view session, std::uint64_t document,
                                                       bool between_documents) {
  if (!probe || between_documents || !probe->chromium_answers) return std::nullopt;
  if (probe->session != session || probe->document != document) return std::nullopt;
  return probe->sent;
}

namespace {
YieldClock::time_point ask_at(YieldClock::time_point asked, std::optional<YieldClock::time_point> last_asked) {
  return last_asked ? *last_asked + kAskAgain : asked + kProbeAfter;
}
}  // namespace

CallWait call_wait(YieldClock::time_point asked, YieldClock::time_point now,
                   std::optional<YieldClock::time_point> unanswered,
                   std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit) {
  if (unanswered) return now - *unanswered >= limit ? CallWait::give_up : CallWait::on;
  return now >= ask_at(asked, last_asked) ? CallWait::ask : CallWait::on;
}

YieldClock::time_point next_look(YieldClock::time_point asked, YieldClock::time_point now,
                                 std::optional<YieldClock::time_point> unanswered,
                                 std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit) {
  if (unanswered) return std::min(*unanswered + limit, now + kProbeAfter);
  return ask_at(asked, last_asked);
}

}  // namespace tarn_browser::surface

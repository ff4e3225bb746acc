/*
 * Follows which piece of own work is running, from short texts made of a sign and a mark, and
 * decides from times whether a waiting call goes on, asks or gives up. begin() must register a
 * mark before said() accepts it. One running entry serves all sessions; stop() turns it into the
 * last stopped session and time. call_wait() gives the decision for now, and next_look() gives the
 * moment to decide again.
 */
#include "tarn_browser/surface/yield.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tarn_browser::surface {

std::optional<YieldClock::time_point> unanswered_since(const std::optional<YieldProbe>& probe,
                                                       std::string_view session, std::uint64_t document,
                                                       bool between_documents, bool own_running,
                                                       std::optional<YieldClock::time_point> own_stopped) {
  if (!probe || between_documents || !probe->chromium_answers || own_running) return std::nullopt;
  if (probe->session != session || probe->document != document) return std::nullopt;
  // The later time counts: a probe sent at 10 s with own work stopped at 14 s gives 14 s, so the
  // wait does not include the time own work took.
  return own_stopped ? std::max(probe->sent, *own_stopped) : probe->sent;
}

void OwnWork::begin(std::uint64_t mark, std::string session, std::string what) {
  begun_[mark] = Begun{std::move(session), std::move(what)};
}

void OwnWork::said(std::string_view session, std::string_view text, YieldClock::time_point now) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-' && text[0] != '~')) return;
  std::uint64_t mark = 0;
  const auto digits = text.substr(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mark);
  // The whole rest must be a number that fits 64 bits: `+12` passes, while `+12x` and `+-3` are
  // ignored as ordinary text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return;
  const auto it = begun_.find(mark);
  if (it == begun_.end() || it->second.session != session) return;
  it->second.awaits = text[0] == '~';
  if (text[0] != '+') {
    if (running_ && running_->mark == mark) stop(now);
    return;
  }
  it->second.ran = true;
  if (running_ && running_->mark == mark) return;
  // One main thread: whatever ran before has stopped.
  if (running_) stop(now);
  running_ = Running{mark, it->second.session, it->second.what, now};
}

void OwnWork::answered(std::uint64_t mark, YieldClock::time_point now) {
  begun_.erase(mark);
  if (running_ && running_->mark == mark) stop(now);
}

// Leaves running_ alone, unlike answered(): work that has started still counts as running. Its own
// `-` is now ignored, since the mark is unknown.
void OwnWork::given_up(std::uint64_t mark) { begun_.erase(mark); }

void OwnWork::page_answered(std::string_view session, YieldClock::time_point sent, YieldClock::time_point now) {
  // Only a question sent after the work began proves by its answer that the work has ended; an
  // earlier one may have been answered before the start.
  if (running_ && running_->session == session && sent > running_->since) stop(now);
}

std::optional<OwnWork::Running> OwnWork::running(std::string_view session) const {
  if (running_ && running_->session == session) return running_;
  return std::nullopt;
}

std::optional<YieldClock::time_point> OwnWork::stopped(std::string_view session) const {
  if (stopped_ && stopped_->first == session) return stopped_->second;
  return std::nullopt;
}

OwnWork::Stands OwnWork::stands(std::uint64_t mark) const {
  const auto it = begun_.find(mark);
  if (it == begun_.end() || !it->second.ran) return Stands::unsaid;
  if (running_ && running_->mark == mark) return Stands::running;
  return it->second.awaits ? Stands::on_a_promise : Stands::held;
}

void OwnWork::stop(YieldClock::time_point now) {
  if (!running_) return;
  stopped_ = std::pair{std::move(running_->session), now};
  running_.reset();
}

namespace {
YieldClock::time_point ask_at(YieldClock::time_point asked, std::optional<YieldClock::time_point> last_asked) {
  return last_asked ? *last_asked + kAskAgain : asked + kProbeAfter;
}
}  // namespace

CallWait call_wait(YieldClock::time_point asked, YieldClock::time_point now,
                   std::optional<YieldClock::time_point> unanswered,
                   std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit,
                   std::optional<YieldClock::time_point> own) {
  // Tested first, so own work past its limit ends the call even while the page's own wait would go
  // on.
  if (own && now - *own >= kOwnWorkLimit) return CallWait::own_too_long;
  if (unanswered) return now - *unanswered >= limit ? CallWait::give_up : CallWait::on;
  return now >= ask_at(asked, last_asked) ? CallWait::ask : CallWait::on;
}

YieldClock::time_point next_look(YieldClock::time_point asked, YieldClock::time_point now,
                                 std::optional<YieldClock::time_point> unanswered,
                                 std::optional<YieldClock::time_point> last_asked, std::chrono::milliseconds limit,
                                 std::optional<YieldClock::time_point> own) {
  const auto look = unanswered ? std::min(*unanswered + limit, now + kProbeAfter) : ask_at(asked, last_asked);
  if (!own) return look;
  // Own work may stop at any moment, so the next look is at most kProbeAfter away.
  return std::min({look, *own + kOwnWorkLimit, now + kProbeAfter});
}

}  // namespace tarn_browser::surface

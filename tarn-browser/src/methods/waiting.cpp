// Waiting for conditions on the page, screenshots, and the page logs the
// surface has collected.

#include "methods/internal.hpp"

#include "tarn_browser/surface/navigation.hpp"
#include "tarn_core/browser/screenshot.hpp"
#include "tarn_core/browser/wait.hpp"

#include <algorithm>

namespace tarn_browser::methods {

namespace async = tarn_core::async;
namespace cb = tarn_core::browser;  // what every engine shares
using cb::WaitDeadline;

namespace {

Task<Answer> read_log(Request& r, PageLog log) {
  const bool clear = flag(r.params, "clear");
  auto entries = co_await r.surface.read_log(log, clear);
  Json list = Json::array();
  for (auto& e : entries) list.push_back(std::move(e));
  co_return Json{{"entries", std::move(list)}};
}

}  // namespace

namespace {

constexpr std::chrono::milliseconds kMinPassGap{10};

std::chrono::milliseconds left_of(std::uint64_t limit_ms, const WaitDeadline& deadline) {
  const std::uint64_t elapsed = deadline.elapsed_ms();
  const std::uint64_t left = elapsed >= limit_ms ? 0 : limit_ms - elapsed;
  // Far beyond any wait a caller means; keeps the clock's arithmetic whole.
  constexpr std::uint64_t kFar = std::uint64_t{1} << 40;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(left, kFar)));
}

}  // namespace

Task<Answer> wait(Request& r) {
  const std::uint64_t limit = cb::wait_limit(r.params);
  if (auto known = cb::check_load_state(r.params); !known) co_return failure(std::move(known.error()));
  // The address and the load state change only with the page's own events,
  // so a wait for them sleeps until the next one; what a selector or a text
  // needs can change at any moment, and is looked for again every poll.
  const bool polls = pstr(r.params, "selector") || pstr(r.params, "text");
  const bool looks = polls || pstr(r.params, "url_contains") || pstr(r.params, "load_state");
  const WaitDeadline deadline(limit);
  // No look at the page outlasts the wait; a page whose scripts do not
  // yield answers none, and is waited for as any condition is.
  r.surface.bound_calls(CallBounds{surface::kYieldLimit, async::Clock::now() + left_of(limit, deadline)});
  // What the last look that got an answer lacked, for a wait whose last
  // look was cut off by its end.
  std::optional<std::string> lacked;
  for (;;) {
    const auto pass_began = async::Clock::now();
    // The conditions are looked at on the document the last navigation
    // asked for, never on the one going away.
    const auto landing = std::min<std::chrono::milliseconds>(left_of(limit, deadline), surface::kLandingLimit);
    const bool landed = co_await r.surface.until_landed(landing);
    const std::uint64_t seen = r.surface.page_changes();
    // A page between two documents answers no look at it until one comes:
    // the wait goes on until its own limit instead.
    std::optional<std::string> on_its_way;
    if (!landed && looks) on_its_way = r.surface.between_documents();
    std::expected<std::optional<std::string>, RpcError> unmet;
    if (on_its_way)
      unmet = std::optional<std::string>((on_its_way->empty() ? std::string("a new page") : *on_its_way) + " to load");
    else
      unmet = co_await cb::unmet_wait_condition(r.scripts, r.params);
    // The page answers once its script ends, which it tells no one of: it
    // is looked at again every poll, as a selector is.
    const bool stalled = !unmet && r.surface.not_yielding_since();
    if (stalled) {
      const std::string address = co_await r.surface.recorded_url();
      unmet = std::optional<std::string>((address.empty() ? std::string("the page") : address) +
                                         " to answer (a script there does not yield)");
    } else if (!unmet && deadline.passed()) {
      const std::string address = co_await r.surface.recorded_url();
      unmet = std::optional<std::string>(lacked.value_or((address.empty() ? std::string("the page") : address) +
                                                         " to answer"));
    }
    if (!unmet) co_return failure(std::move(unmet.error()));
    if (!*unmet) co_return Json{{"waited_ms", deadline.elapsed_ms()}};
    lacked = **unmet;
    if (deadline.passed()) co_return failure(cb::wait_timed_out(limit, **unmet));
    auto pause = left_of(limit, deadline);
    if (polls || stalled) pause = std::min<std::chrono::milliseconds>(pause, cb::kWaitPoll);
    (void)co_await r.surface.page_changed_since(seen, pause);
    // A page that changes its address without end (its fragment, say)
    // would otherwise have it looked at just as often.
    const auto next_pass = pass_began + kMinPassGap;
    if (const auto now = async::Clock::now(); now < next_pass && !deadline.passed()) co_await async::sleep(next_pass - now);
  }
}

Task<Answer> screenshot(Request& r) {
  Json params{{"format", "png"}};
  auto shot = co_await r.surface.page_call("Page.captureScreenshot", std::move(params));
  if (!shot) co_return shot;
  auto data = tarn_core::browser::screenshot_data(*shot, "data");
  if (!data) co_return failure(std::move(data.error()));
  // The shared writer never opens what is already at the path, so a FIFO
  // planted there fails at once instead of holding a pool thread.
  co_return co_await tarn_core::browser::screenshot_result(std::move(*data), pstr(r.params, "path"),
                                                           "bad screenshot base64");
}

Task<Answer> console(Request& r) { co_return co_await read_log(r, PageLog::console); }
Task<Answer> errors(Request& r) { co_return co_await read_log(r, PageLog::errors); }

}  // namespace tarn_browser::methods

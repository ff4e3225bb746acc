// Waiting for conditions on the page, screenshots, and the page logs the
// surface has collected.

#include "methods/internal.hpp"

#include "tarn_browser/surface/navigation.hpp"
#include "tarn_core/app_browser/screenshot.hpp"
#include "tarn_core/app_browser/wait.hpp"
#include "tarn_core/text/base64.hpp"
#include "tarn_proto/browser_js.hpp"

#include <algorithm>

namespace tarn_browser::methods {

namespace js = tarn_proto::browser_js;
namespace async = tarn_core::async;
using tarn_core::app_browser::WaitDeadline;
namespace ab = tarn_core::app_browser;

namespace {

std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// One pass over the conditions given, in order; the first that does not
// hold ends it.
Task<std::expected<bool, RpcError>> wait_condition(Request& r) {
  if (auto selector = pstr(r.params, "selector")) {
    std::string expression = "!!document.querySelector(" + js::json_string(js::target_selector(*selector)) + ")";
    auto v = co_await eval(r.surface, std::move(expression));
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (*v != true) co_return false;
  }
  if (auto text = pstr(r.params, "text")) {
    std::string expression = "!!document.body && document.body.innerText.includes(" + js::json_string(*text) + ")";
    auto v = co_await eval(r.surface, std::move(expression));
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (*v != true) co_return false;
  }
  if (auto part = pstr(r.params, "url_contains")) {
    std::string expression = "location.href";
    auto v = co_await eval(r.surface, std::move(expression));
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (text_or_empty(*v).find(*part) == std::string::npos) co_return false;
  }
  if (auto word = pstr(r.params, "load_state")) {
    // The word was checked before the first pass.
    if (auto state = ab::load_state_named(*word)) {
      std::string expression = "document.readyState";
      auto v = co_await eval(r.surface, std::move(expression));
      if (!v) co_return std::unexpected(std::move(v.error()));
      if (!ab::ready_state_holds(*state, text_or_empty(*v))) co_return false;
    }
  }
  co_return true;
}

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
  const std::uint64_t limit = count(r.params, "timeout_ms").value_or(ab::kDefaultWaitMs);
  if (auto word = pstr(r.params, "load_state"); word && !ab::load_state_named(*word))
    co_return failure(err_invalid(ab::unknown_load_state(*word)));
  // The address and the load state change only with the page's own events,
  // so a wait for them sleeps until the next one; what a selector or a text
  // needs can change at any moment, and is looked for again every poll.
  const bool polls = pstr(r.params, "selector") || pstr(r.params, "text");
  const WaitDeadline deadline(limit);
  for (;;) {
    const auto pass_began = async::Clock::now();
    // The conditions are looked at on the document the last navigation
    // asked for, never on the one going away.
    const auto landing = std::min<std::chrono::milliseconds>(left_of(limit, deadline), surface::kLandingLimit);
    (void)co_await r.surface.until_landed(landing);
    const std::uint64_t seen = r.surface.page_changes();
    auto holds = co_await wait_condition(r);
    if (!holds) co_return failure(std::move(holds.error()));
    if (*holds) co_return Json{{"waited_ms", deadline.elapsed_ms()}};
    if (deadline.passed()) co_return failure(err_not_found("wait timed out"));
    auto pause = left_of(limit, deadline);
    if (polls) pause = std::min<std::chrono::milliseconds>(pause, ab::kWaitPoll);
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
  Json data = shot->is_object() ? shot->value("data", Json()) : Json();
  if (!data.is_string()) co_return failure(err_internal("screenshot returned no data"));
  auto path = pstr(r.params, "path");
  if (!path) co_return Json{{"png_base64", std::move(data)}};
  auto bytes = tarn_core::text::base64::decode(data.get_ref<const std::string&>());
  if (!bytes) co_return failure(err_internal("bad screenshot base64: " + bytes.error().message()));
  // The browser host's writer: never opens what is already at the path, so
  // a FIFO planted there fails at once instead of holding a pool thread.
  auto job = [p = *path, b = std::move(*bytes)] { return tarn_core::app_browser::write_image_file(p, b); };
  auto written = co_await async::blocking(std::move(job));
  std::string reason;
  if (!written) reason = "background task failed";
  else if (!*written) reason = written->error().message();
  if (!reason.empty()) co_return failure(err_internal("write " + *path + ": " + reason));
  co_return Json{{"path", std::move(*path)}};
}

Task<Answer> console(Request& r) { co_return co_await read_log(r, PageLog::console); }
Task<Answer> errors(Request& r) { co_return co_await read_log(r, PageLog::errors); }

}  // namespace tarn_browser::methods

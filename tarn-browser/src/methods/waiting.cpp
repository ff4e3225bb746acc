// Waiting for conditions on the page, screenshots, and the page logs the
// surface has collected.

#include "methods/internal.hpp"

#include "tarn_core/app_browser/screenshot.hpp"
#include "tarn_core/app_browser/wait.hpp"
#include "tarn_core/text/base64.hpp"
#include "tarn_proto/browser_js.hpp"

namespace tarn_browser::methods {

namespace js = tarn_proto::browser_js;
namespace async = tarn_core::async;
using tarn_core::app_browser::WaitDeadline;

namespace {

std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool load_state_holds(std::string_view wanted, std::string_view ready_state) {
  if (wanted == "load" || wanted == "networkidle") return ready_state == "complete";
  if (wanted == "domcontentloaded") return ready_state == "interactive" || ready_state == "complete";
  return true;
}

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
  if (auto state = pstr(r.params, "load_state")) {
    std::string expression = "document.readyState";
    auto v = co_await eval(r.surface, std::move(expression));
    if (!v) co_return std::unexpected(std::move(v.error()));
    if (!load_state_holds(*state, text_or_empty(*v))) co_return false;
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

Task<Answer> wait(Request& r) {
  const std::uint64_t limit = count(r.params, "timeout_ms").value_or(tarn_core::app_browser::kDefaultWaitMs);
  const WaitDeadline deadline(limit);
  for (;;) {
    auto holds = co_await wait_condition(r);
    if (!holds) co_return failure(std::move(holds.error()));
    if (*holds) co_return Json{{"waited_ms", deadline.elapsed_ms()}};
    if (deadline.passed()) co_return failure(err_not_found("wait timed out"));
    co_await async::sleep(tarn_core::app_browser::kWaitPoll);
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

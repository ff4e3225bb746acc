// The method table, the param readers, the error forms and the page access
// that every method shares.

#include "methods/internal.hpp"

#include "tarn_browser/surface/events.hpp"
#include "tarn_browser/surface/navigation.hpp"
#include "tarn_core/browser/wait.hpp"
#include "tarn_proto/browser_js.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tarn_browser::methods {

namespace {

Task<Answer> tabs(Request& r) { co_return co_await r.surface.tabs(r.params); }

Task<Answer> open(Request&) { co_return failure(err_unsupported("browser.open is routed by the daemon")); }

// What a method waits for before it acts: nothing; a navigation the page
// asked for itself (a form sent by the click before), which a new address
// would cut off; or the navigation last asked for, whatever it was, since
// the method acts on that document ("read" also says in its answer when it
// gave up waiting). "browser.wait" waits within its own limit.
enum class Before { nothing, page_asked, landed, read };
// Whether a method acts the way that may open a page (a click, a key, a
// script run with the user's gesture), and so answers once it is a tab.
enum class Opens : bool { no, pages };

struct MethodRow {
  std::string_view name;
  Method run;
  Before before;
  // It sends input, which may set the page moving by itself (the page's
  // handlers): the next request first learns whether it did. A caller's
  // script needs no such care: what it asks for (a navigation, a window)
  // Chromium reports before the script's own answer.
  bool acts;
  Opens opens = Opens::no;
};

constexpr auto kMethods = std::to_array<MethodRow>({
    {"browser.url", url, Before::read, false},
    {"browser.get", get, Before::read, false},
    {"browser.eval", eval_method, Before::read, false, Opens::pages},
    {"browser.snapshot", snapshot, Before::read, false},
    {"browser.link_at", link_at, Before::read, false},
    {"browser.goto", go_to, Before::page_asked, false},
    {"browser.back", back, Before::landed, false},
    {"browser.forward", forward, Before::landed, false},
    {"browser.reload", reload, Before::landed, false},
    {"browser.stop", stop, Before::nothing, false},
    {"browser.zoom", zoom, Before::nothing, false},
    {"browser.click", click, Before::read, true, Opens::pages},
    {"browser.dblclick", dblclick, Before::read, true, Opens::pages},
    {"browser.hover", hover, Before::read, true},
    {"browser.type", type, Before::read, true, Opens::pages},
    {"browser.fill", fill, Before::read, true, Opens::pages},
    {"browser.press", press, Before::read, true, Opens::pages},
    {"browser.select", select, Before::read, true, Opens::pages},
    {"browser.scroll", scroll, Before::read, false},
    {"browser.wait", wait, Before::nothing, false},
    {"browser.screenshot", screenshot, Before::read, false},
    {"browser.console", console, Before::nothing, false},
    {"browser.errors", errors, Before::nothing, false},
    {"browser.tabs", tabs, Before::nothing, false},
    {"browser.open", open, Before::nothing, false},
});

// The surface as a method that reads the page sees it: its first call into
// the page waits for the page to land. The wait comes after the params are
// read (they are read before any call), so a bad param fails at once.
class LandedPage final : public PageSurface {
 public:
  LandedPage(PageSurface& s, Landing which) : s_(s), which_(which) {}

  bool still_loading() const { return still_loading_; }

  Task<Answer> page_call(std::string method, Json params) override {
    co_await wait_once();
    co_return co_await s_.page_call(std::move(method), std::move(params));
  }
  Task<Answer> bounded_call(std::string method, Json params, std::size_t max_reply) override {
    co_await wait_once();
    co_return co_await s_.bounded_call(std::move(method), std::move(params), max_reply);
  }
  Task<std::string> recorded_url() override { co_return co_await s_.recorded_url(); }
  Task<std::string> recorded_title() override { co_return co_await s_.recorded_title(); }
  Task<void> navigation_started(std::string url) override { co_await s_.navigation_started(std::move(url)); }
  Task<void> loading_stopped() override { co_await s_.loading_stopped(); }
  double zoom() const override { return s_.zoom(); }
  void set_zoom(double z) override { s_.set_zoom(z); }
  Task<Viewport> viewport() override { co_return co_await s_.viewport(); }
  Task<std::vector<Json>> read_log(PageLog log, bool clear) override { co_return co_await s_.read_log(log, clear); }
  Task<Answer> tabs(Json params) override { co_return co_await s_.tabs(std::move(params)); }
  Task<bool> until_landed(std::chrono::milliseconds limit, Landing which) override {
    co_return co_await s_.until_landed(limit, which);
  }
  void input_sent() override { s_.input_sent(); }
  std::uint64_t page_changes() const override { return s_.page_changes(); }
  Task<bool> page_changed_since(std::uint64_t seen, std::chrono::milliseconds limit) override {
    co_return co_await s_.page_changed_since(seen, limit);
  }
  PopupMark popup_mark() const override { return s_.popup_mark(); }
  Task<std::optional<std::size_t>> opened_tab(PopupMark before, std::chrono::milliseconds limit) override {
    co_return co_await s_.opened_tab(before, limit);
  }

 private:
  Task<void> wait_once() {
    if (waited_) co_return;
    waited_ = true;
    const std::chrono::milliseconds limit = tarn_browser::surface::kLandingLimit;
    still_loading_ = !co_await s_.until_landed(limit, which_);
  }

  PageSurface& s_;
  const Landing which_;
  bool waited_ = false;
  bool still_loading_ = false;
};

}  // namespace

const std::vector<std::string_view>& method_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& row : kMethods) v.push_back(row.name);
    return v;
  }();
  return names;
}

Task<Answer> handle(PageSurface& surface, std::string method, Json params) {
  const MethodRow* found = nullptr;
  for (const auto& row : kMethods)
    if (row.name == method) found = &row;
  if (found == nullptr) co_return failure(err_unknown(method));
  const PopupMark popups = surface.popup_mark();
  Answer answer;
  if (found->before == Before::nothing) {
    Request r{surface, params, method};
    answer = co_await found->run(r);
  } else {
    LandedPage page(surface, found->before == Before::page_asked ? Landing::page_asked : Landing::any);
    Request r{page, params, method};
    answer = co_await found->run(r);
    // Said in the answer, so a caller knows what it read may be partial.
    if (found->before == Before::read && answer && page.still_loading() && answer->is_object())
      (*answer)["still_loading"] = true;
  }
  // Also after a failure: the part that ran may have set the page moving.
  if (found->acts) surface.input_sent();
  // A page the action opened is a tab by the time the caller is answered,
  // so the next step can switch to it.
  if (answer && answer->is_object() && found->opens == Opens::pages)
    if (auto tab = co_await surface.opened_tab(popups, kPopupLimit)) (*answer)["opened_tab"] = *tab;
  co_return answer;
}

Task<std::optional<std::size_t>> PageSurface::opened_tab(PopupMark, std::chrono::milliseconds) {
  co_return std::nullopt;
}

Task<bool> PageSurface::until_landed(std::chrono::milliseconds, Landing) { co_return true; }

Task<Answer> PageSurface::bounded_call(std::string method, Json params, std::size_t) {
  co_return co_await page_call(std::move(method), std::move(params));
}

Task<bool> PageSurface::page_changed_since(std::uint64_t, std::chrono::milliseconds limit) {
  const auto pause = std::min<std::chrono::milliseconds>(limit, tarn_core::browser::kWaitPoll);
  co_await tarn_core::async::sleep(pause);
  co_return false;
}

// ---------------------------------------------------------------- errors and params

RpcError err_unknown(std::string_view method) {
  return {RpcErrorCode::UnknownMethod, "unknown browser method `" + std::string(method) + "`"};
}

std::expected<std::string, RpcError> req(const Json& params, std::string_view key) {
  return tarn_core::browser::req(params, key, kMissing);
}

// ---------------------------------------------------------------- page access

namespace {
// The page's measure of a value it did not send: {over: bytes, cut}.
std::string too_large(const Json& measured) {
  const Json& over = measured["over"];
  const double mib = over.is_number() ? over.get<double>() / (1024.0 * 1024.0) : 0.0;
  const bool cut = measured.contains("cut") && measured["cut"] == true;
  return fmt::format("result too large: {}{:.1f} MiB (limit {} MiB)", cut ? "at least " : "", mib, kMaxResult >> 20);
}

// What DevTools may send for an evaluation: its bounded value and the
// message around it. The connection reads no more, whatever the page did.
constexpr std::size_t kMaxEvaluationReply = kMaxResult + 64 * 1024;

Task<Answer> evaluate(PageSurface& surface, std::string expression) {
  Json params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true},
              {"userGesture", true}};
  co_return co_await surface.bounded_call("Runtime.evaluate", std::move(params), kMaxEvaluationReply);
}

// The page has no evaluator of its own: the script answered null.
bool without_evaluator(const Json& res) {
  if (!res.is_object() || res.contains("exceptionDetails")) return false;
  auto result = res.find("result");
  if (result == res.end() || !result->is_object()) return false;
  auto value = result->find("value");
  return value != result->end() && value->is_null();
}
}  // namespace

Task<Answer> eval(PageSurface& surface, std::string code, Code kind) {
  namespace js = tarn_proto::browser_js;
  // One round trip: the page's evaluator runs the code, measures its value
  // and sends it wrapped.
  std::string expression = kind == Code::script ? js::bounded_script(code, kMaxResult, js::Evaluator::page)
                                                : js::bounded_expr(code, kMaxResult, js::Evaluator::page);
  auto answer = co_await evaluate(surface, std::move(expression));
  if (answer && without_evaluator(*answer)) {
    // A page that was made before the engine could give it one (a window a
    // page opened and wrote itself) gets it now, from the script.
    expression = kind == Code::script ? js::bounded_script(code, kMaxResult, js::Evaluator::brought)
                                      : js::bounded_expr(code, kMaxResult, js::Evaluator::brought);
    answer = co_await evaluate(surface, std::move(expression));
  }
  if (!answer) co_return answer;
  const Json& res = *answer;
  if (res.is_object() && res.contains("exceptionDetails")) {
    const Json& d = res["exceptionDetails"];
    std::string text = "evaluation failed";
    if (d.is_object()) {
      auto ex = d.find("exception");
      auto t = d.find("text");
      if (ex != d.end() && ex->is_object() && ex->contains("description") && (*ex)["description"].is_string())
        text = (*ex)["description"].get<std::string>();
      else if (ex != d.end() && ex->is_object() && ex->contains("value") && (*ex)["value"].is_string())
        text = (*ex)["value"].get<std::string>();  // a thrown text
      else if (t != d.end() && t->is_string())
        text = t->get<std::string>();
    }
    co_return failure(err_internal(std::move(text)));
  }
  Json result = res.is_object() ? res.value("result", Json()) : Json();
  if (result.is_object() && result.contains("value")) {
    Json& wrapped = result["value"];
    if (!wrapped.is_object()) co_return Json();
    if (wrapped.contains("over")) co_return failure(err_internal(too_large(wrapped)));
    if (wrapped.contains("deep")) co_return failure(err_internal("Object reference chain is too long"));
    // Without "v": a value DevTools sends as none (undefined, NaN, ...).
    if (auto v = wrapped.find("v"); v != wrapped.end()) co_return std::move(*v);
    co_return Json();
  }
  if (result.is_object() && result.value("subtype", Json()) == "error") {
    const Json desc = result.value("description", Json());
    co_return failure(err_internal(desc.is_string() ? desc.get<std::string>() : "evaluation error"));
  }
  co_return Json();
}

Task<std::expected<void, RpcError>> dispatch_key(PageSurface& surface, KeySpec key, std::uint32_t bits) {
  Json down = key_down_params(key, bits);
  auto sent = co_await surface.page_call("Input.dispatchKeyEvent", std::move(down));
  surface.input_sent();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  Json up = key_up_params(key, bits);
  auto released = co_await surface.page_call("Input.dispatchKeyEvent", std::move(up));
  if (!released) co_return std::unexpected(std::move(released.error()));
  co_return std::expected<void, RpcError>();
}

Task<std::expected<void, RpcError>> dispatch_mouse(PageSurface& surface, std::string type, double x, double y,
                                                   std::string button, std::uint32_t click_count,
                                                   std::uint32_t buttons) {
  Json params = mouse_params(type, x, y, button, click_count, buttons);
  auto sent = co_await surface.page_call("Input.dispatchMouseEvent", std::move(params));
  surface.input_sent();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, RpcError>();
}

// ---------------------------------------------------------------- dialogs

Json dialog_answer(const Json& opening) {
  const bool leaving = opening.is_object() && opening.value("type", Json()) == "beforeunload";
  return Json{{"accept", leaving}};
}

Json dialog_entry(const Json& opening) {
  std::string type;
  std::string message;
  if (opening.is_object()) {
    if (auto t = opening.value("type", Json()); t.is_string()) type = t.get<std::string>();
    if (auto m = opening.value("message", Json()); m.is_string()) message = m.get<std::string>();
  }
  const bool leaving = type == "beforeunload";
  return Json{{"type", "dialog"},
              {"level", "info"},
              {"text", surface::bounded_text((type.empty() ? "" : type + " ") +
                                             (leaving ? "dialog accepted" : "dialog dismissed") +
                                             (message.empty() ? std::string() : ": " + message))},
              {"timestamp", nullptr}};
}

}  // namespace tarn_browser::methods

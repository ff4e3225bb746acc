// The method table, the param readers, the error forms and the page access
// that every method shares.

#include "methods/internal.hpp"

#include "tarn_browser/surface/events.hpp"
#include "tarn_browser/surface/navigation.hpp"
#include "tarn_core/browser/wait.hpp"

#include <array>
#include <utility>

namespace tarn_browser::methods {

namespace {

Task<Answer> tabs(Request& r) { co_return co_await r.surface.tabs(r.params); }

Task<Answer> open(Request&) { co_return failure(err_unsupported("browser.open is routed by the daemon")); }

// Whether a method acts on the document shown, and so waits for a
// navigation to land first ("browser.wait" waits within its own limit).
enum class Reads : bool { no, page };
// Whether a method acts the way that may open a page (a click, a key, a
// script run with the user's gesture), and so answers once it is a tab.
enum class Opens : bool { no, pages };

struct MethodRow {
  std::string_view name;
  Method run;
  Reads reads;
  Opens opens = Opens::no;
};

constexpr auto kMethods = std::to_array<MethodRow>({
    {"browser.url", url, Reads::page},
    {"browser.get", get, Reads::page},
    {"browser.eval", eval_method, Reads::page, Opens::pages},
    {"browser.snapshot", snapshot, Reads::page},
    {"browser.link_at", link_at, Reads::page},
    {"browser.goto", go_to, Reads::no},
    {"browser.back", back, Reads::no},
    {"browser.forward", forward, Reads::no},
    {"browser.reload", reload, Reads::no},
    {"browser.stop", stop, Reads::no},
    {"browser.zoom", zoom, Reads::no},
    {"browser.click", click, Reads::page, Opens::pages},
    {"browser.dblclick", dblclick, Reads::page, Opens::pages},
    {"browser.hover", hover, Reads::page},
    {"browser.type", type, Reads::page, Opens::pages},
    {"browser.fill", fill, Reads::page, Opens::pages},
    {"browser.press", press, Reads::page, Opens::pages},
    {"browser.select", select, Reads::page, Opens::pages},
    {"browser.scroll", scroll, Reads::page},
    {"browser.wait", wait, Reads::no},
    {"browser.screenshot", screenshot, Reads::page},
    {"browser.console", console, Reads::no},
    {"browser.errors", errors, Reads::no},
    {"browser.tabs", tabs, Reads::no},
    {"browser.open", open, Reads::no},
});

// The surface as a method that reads the page sees it: its first call into
// the page waits for the page to land. The wait comes after the params are
// read (they are read before any call), so a bad param fails at once.
class LandedPage final : public PageSurface {
 public:
  explicit LandedPage(PageSurface& s) : s_(s) {}

  bool still_loading() const { return still_loading_; }

  Task<Answer> page_call(std::string method, Json params) override {
    if (!waited_) {
      waited_ = true;
      const std::chrono::milliseconds limit = tarn_browser::surface::kLandingLimit;
      still_loading_ = !co_await s_.until_landed(limit);
    }
    co_return co_await s_.page_call(std::move(method), std::move(params));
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
  Task<bool> until_landed(std::chrono::milliseconds limit) override { co_return co_await s_.until_landed(limit); }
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
  PageSurface& s_;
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
  if (found->reads == Reads::no) {
    Request r{surface, params, method};
    co_return co_await found->run(r);
  }
  LandedPage page(surface);
  Request r{page, params, method};
  const PopupMark before = surface.popup_mark();
  auto answer = co_await found->run(r);
  // Said in the answer, so a caller knows what it read may be partial.
  if (answer && page.still_loading() && answer->is_object()) (*answer)["still_loading"] = true;
  // A page the action opened is a tab by the time the caller is answered,
  // so the next step can switch to it.
  if (answer && answer->is_object() && found->opens == Opens::pages)
    if (auto tab = co_await surface.opened_tab(before, kPopupLimit)) (*answer)["opened_tab"] = *tab;
  co_return answer;
}

Task<std::optional<std::size_t>> PageSurface::opened_tab(PopupMark, std::chrono::milliseconds) {
  co_return std::nullopt;
}

Task<bool> PageSurface::until_landed(std::chrono::milliseconds) { co_return true; }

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

Task<Answer> eval(PageSurface& surface, std::string expression) {
  Json params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true},
              {"userGesture", true}};
  auto answer = co_await surface.page_call("Runtime.evaluate", std::move(params));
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
      else if (t != d.end() && t->is_string())
        text = t->get<std::string>();
    }
    co_return failure(err_internal(std::move(text)));
  }
  Json result = res.is_object() ? res.value("result", Json()) : Json();
  if (result.is_object() && result.contains("value")) co_return result["value"];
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

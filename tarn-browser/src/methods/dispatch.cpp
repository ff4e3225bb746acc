// The method table, the param readers, the error forms and the page access
// that every method shares.

#include "methods/internal.hpp"

#include "tarn_browser/surface/events.hpp"

#include <array>
#include <limits>
#include <utility>

namespace tarn_browser::methods {

namespace {

const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

Task<Answer> tabs(Request& r) { co_return co_await r.surface.tabs(r.params); }

Task<Answer> open(Request&) { co_return failure(err_unsupported("browser.open is routed by the daemon")); }

constexpr auto kMethods = std::to_array<std::pair<std::string_view, Method>>({
    {"browser.url", url},
    {"browser.get", get},
    {"browser.eval", eval_method},
    {"browser.snapshot", snapshot},
    {"browser.link_at", link_at},
    {"browser.goto", go_to},
    {"browser.back", back},
    {"browser.forward", forward},
    {"browser.reload", reload},
    {"browser.stop", stop},
    {"browser.zoom", zoom},
    {"browser.click", click},
    {"browser.dblclick", dblclick},
    {"browser.hover", hover},
    {"browser.type", type},
    {"browser.fill", fill},
    {"browser.press", press},
    {"browser.select", select},
    {"browser.scroll", scroll},
    {"browser.wait", wait},
    {"browser.screenshot", screenshot},
    {"browser.console", console},
    {"browser.errors", errors},
    {"browser.tabs", tabs},
    {"browser.open", open},
});

}  // namespace

const std::vector<std::string_view>& method_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& [name, _] : kMethods) v.push_back(name);
    return v;
  }();
  return names;
}

Task<Answer> handle(PageSurface& surface, std::string method, Json params) {
  Method run = nullptr;
  for (const auto& [name, fn] : kMethods)
    if (name == method) run = fn;
  if (run == nullptr) co_return failure(err_unknown(method));
  Request r{surface, params, method};
  co_return co_await run(r);
}

// ---------------------------------------------------------------- errors

RpcError err_unknown(std::string_view method) {
  return {RpcErrorCode::UnknownMethod, "unknown browser method `" + std::string(method) + "`"};
}
RpcError err_invalid(std::string message) { return {RpcErrorCode::InvalidParams, std::move(message)}; }
RpcError err_not_found(std::string message) { return {RpcErrorCode::NotFound, std::move(message)}; }
RpcError err_unsupported(std::string message) { return {RpcErrorCode::Unsupported, std::move(message)}; }
RpcError err_internal(std::string message) { return {RpcErrorCode::Internal, std::move(message)}; }

std::expected<void, RpcError> element_found(const Json& value, std::string_view selector) {
  if (value.is_object() && value.value("found", Json()) == true) return {};
  return std::unexpected(err_not_found("no element for `" + std::string(selector) + "`"));
}

// ---------------------------------------------------------------- params

std::expected<std::string, RpcError> req(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr || !v->is_string())
    return std::unexpected(err_invalid("missing required param `" + std::string(key) + "`"));
  return v->get<std::string>();
}

std::optional<std::string> pstr(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool flag(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return v != nullptr && *v == true;
}

std::optional<double> number(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> integer(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> count(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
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

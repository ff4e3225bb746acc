// Reading a page and moving it: address and title, page values, evaluation,
// the outline with element references, links under a point, navigation
// through the address and the history, reload, stop and zoom.

#include "methods/internal.hpp"

#include "tarn_browser/surface/navigation.hpp"
#include "tarn_browser/surface/pacing.hpp"
#include "tarn_proto/browser_js.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarn_browser::methods {

namespace js = tarn_proto::browser_js;

namespace {

// The page's address and title; on Chromium's error page, the code it
// shows ("ERR_CONNECTION_REFUSED", "HTTP ERROR 404": in the data the page
// is made from, and in its text once its script has run); the HTTP status
// its document came with, when known (for the error page, the status of
// the server's answer it stands for).
constexpr std::string_view kPageAddress =
    "({url: location.href, title: document.title,"
    " error: location.protocol === 'chrome-error:'"
    " ? String((window.loadTimeDataRaw || {}).errorCode"
    " || (document.querySelector('.error-code') || {}).textContent || '').trim() : null,"
    " status: ((performance.getEntriesByType('navigation') || [])[0] || {}).responseStatus || 0})";

std::optional<std::int64_t> as_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// How long a request that moves the page waits for its navigation: as long
// as a read waits for a page.
constexpr std::chrono::milliseconds kNavigationLimit = surface::kLandingLimit;

// How long the request as a whole waited for its address by the time it
// gave up: the wait for the page's own navigation before it counts (see
// handle).
std::chrono::milliseconds request_waited(const PageSurface& s) {
  const auto waited = s.waited_for_page();
  return waited + std::max(kNavigationLimit - waited, kLeastNavigationLimit);
}

// Chromium refuses the history, a history step and a reload while a
// navigation to another document that it cannot show yet is under way (a
// page held by a script that does not yield, say): "Not attached to an
// active page". The caller is told what "browser.goto" tells of that
// navigation; any other failure stays as it is.
RpcError held_by_navigation(const PageSurface& s, RpcError e) {
  if (e.message.find("Not attached to an active page") == std::string::npos) return e;
  auto to = s.between_documents();
  if (!to) return e;
  const auto since = s.under_way_since();
  const auto waited =
      since ? std::chrono::duration_cast<std::chrono::milliseconds>(tarn_core::async::Clock::now() - *since)
            : s.waited_for_page();
  return not_answered(*to, waited);
}

// Where a reload or a history step arrived, as its answer: a load that
// failed is an error as for "browser.goto"; an HTTP error status shown on
// Chromium's own page is a load as any other.
Task<Answer> arrived(Request& r, std::expected<Arrival, RpcError> went) {
  if (!went) co_return failure(held_by_navigation(r.surface, std::move(went.error())));
  if (went->kind == Arrival::Kind::still_loading)
    co_return failure(not_answered(went->address, request_waited(r.surface)));
  if (went->kind == Arrival::Kind::arrived) co_return Json::object();
  auto shown = co_await eval(r.surface, std::string(kPageAddress));
  std::string code;
  std::int64_t status = 0;
  if (shown && shown->is_object()) {
    if (auto e = shown->value("error", Json()); e.is_string()) code = e.get<std::string>();
    status = as_integer(shown->value("status", Json())).value_or(0);
  }
  const Json outcome = load_outcome(code, status);
  const Json reason = outcome.value("load_error", Json());
  if (!reason.is_string()) co_return Json::object();
  co_return failure(err_not_found("could not load " + went->address + ": " + reason.get<std::string>()));
}

Task<Answer> history_step(Request& r, std::int64_t direction) {
  Json none = Json::object();
  auto history = co_await r.surface.bounded_call("Page.getNavigationHistory", std::move(none), surface::kMaxHistoryReply);
  if (!history) co_return failure(held_by_navigation(r.surface, std::move(history.error())));
  const Json& h = *history;
  const std::int64_t current = h.is_object() ? as_integer(h.value("currentIndex", Json())).value_or(0) : 0;
  const Json entries = h.is_object() && h.contains("entries") && h["entries"].is_array() ? h["entries"] : Json::array();
  const std::int64_t wanted = current + direction;
  if (wanted < 0 || wanted >= static_cast<std::int64_t>(entries.size()))
    co_return failure(err_not_found("no such history entry"));
  const Json& entry = entries[static_cast<std::size_t>(wanted)];
  auto id = entry.is_object() ? as_integer(entry.value("id", Json())) : std::nullopt;
  if (!id) co_return failure(err_internal("history entry missing id"));
  Json params{{"entryId", *id}};
  auto went = co_await r.surface.navigate("Page.navigateToHistoryEntry", std::move(params), kNavigationLimit);
  co_return co_await arrived(r, std::move(went));
}

}  // namespace

Task<Answer> url(Request& r) {
  std::string u = co_await r.surface.recorded_url();
  std::string t = co_await r.surface.recorded_title();
  auto v = co_await eval(r.surface, std::string(kPageAddress));
  Json answer = Json::object();
  // A page still between two documents cannot say; the surface knows
  // where it is going.
  if (!v)
    if (auto to = r.surface.between_documents()) u = std::move(*to);
  if (v && v->is_object()) {
    if (auto pt = v->value("title", Json()); pt.is_string()) t = pt.get<std::string>();
    const Json pu = v->value("url", Json());
    if (pu.is_string() && surface::is_error_page(pu.get_ref<const std::string&>())) {
      // Chromium's error page: the address is the one that failed, as its
      // history entry has it.
      auto history =
          co_await r.surface.bounded_call("Page.getNavigationHistory", Json::object(), surface::kMaxHistoryReply);
      if (history)
        if (auto tried = surface::history_place(*history).url; tried && !surface::is_error_page(*tried)) u = *tried;
      const Json code = v->value("error", Json());
      answer.update(load_outcome(code.is_string() ? code.get<std::string>() : std::string(),
                                 as_integer(v->value("status", Json())).value_or(0)));
    } else {
      if (pu.is_string()) u = pu.get<std::string>();
      if (auto status = v->value("status", Json()); status.is_number_integer() && status.get<std::int64_t>() >= 400)
        answer["http_status"] = status;
    }
  }
  answer["url"] = std::move(u);
  answer["title"] = std::move(t);
  co_return answer;
}

Json load_outcome(std::string_view code, std::int64_t status) {
  // The page is read as soon as it is parsed, and may be read before: an
  // evaluation that was waiting while the page was between two documents
  // runs once the error page is there, before its script has written its
  // code. The status came with the navigation, before any script.
  if (code.empty() && status >= 400 && status <= 999) return Json{{"http_status", status}};
  constexpr std::string_view kHttp = "HTTP ERROR ";
  if (code.starts_with(kHttp)) {
    std::int64_t status = 0;
    const auto digits = code.substr(kHttp.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (ec == std::errc() && end == digits.data() + digits.size() && status >= 100 && status <= 999)
      return Json{{"http_status", status}};
  }
  if (code.starts_with("ERR_")) return Json{{"load_error", "net::" + std::string(code)}};
  return Json{{"load_error", "unknown reason"}};
}

Task<Answer> get(Request& r) { co_return co_await tarn_core::browser::get_value(r.scripts, r.params, kMissing); }

Task<Answer> SurfaceScripts::address() {
  auto v = co_await eval(s_, "location.href");
  if (!v) {
    if (auto to = s_.between_documents()) co_return Json(std::move(*to));
    co_return v;
  }
  // Chromium's error page stands for the address that failed, as its
  // history entry keeps it.
  if (v->is_string() && surface::is_error_page(v->get_ref<const std::string&>())) {
    auto history = co_await s_.bounded_call("Page.getNavigationHistory", Json::object(), surface::kMaxHistoryReply);
    if (history)
      if (auto tried = surface::history_place(*history).url; tried && !surface::is_error_page(*tried))
        co_return Json(std::move(*tried));
  }
  co_return v;
}

Task<Answer> eval_method(Request& r) {
  auto script = req(r.params, "script");
  if (!script) co_return failure(script.error());
  auto v = co_await eval(r.surface, std::move(*script), Code::script);
  if (!v) co_return v;
  co_return Json{{"value", std::move(*v)}};
}

Task<Answer> snapshot(Request& r) {
  const bool interactive = flag(r.params, "interactive");
  // Without the table of references the page sends only the outline (the
  // elements are tagged all the same).
  const bool refs_wanted = tarn_core::browser::refs_wanted(r.params);
  std::string expression = js::snapshot_expr(interactive);
  if (!refs_wanted) expression = "({text: (" + expression + ").text})";
  auto v = co_await eval(r.surface, std::move(expression));
  if (!v) co_return v;
  co_return tarn_core::browser::outline_answer(*v, refs_wanted);
}

Task<Answer> link_at(Request& r) {
  co_return co_await tarn_core::browser::link_at(r.scripts, r.params, r.surface.zoom());
}

Task<Answer> go_to(Request& r) {
  auto typed = req(r.params, "url");
  if (!typed) co_return failure(typed.error());
  if (auto refused = tarn_core::browser::address_refusal(*typed)) co_return failure(std::move(*refused));
  std::string u = surface::with_scheme(*typed);
  Json params{{"url", u}};
  // Chromium answers once the new document is on its way (or the load has
  // failed), not when it has arrived: reads wait for that themselves. A
  // server that sends nothing holds the answer back: the page goes on
  // loading the address, and the caller is told at the bound reads have.
  auto sent = co_await r.surface.page_call_within("Page.navigate", std::move(params), kNavigationLimit);
  if (!sent) {
    if (surface::is_invalid_url_error(sent.error().message)) co_return failure(err_invalid(surface::invalid_url_message(u)));
    if (r.surface.between_documents()) {
      co_await r.surface.navigation_started(u);
      co_return failure(not_answered(u, request_waited(r.surface)));
    }
    co_return sent;
  }
  co_await r.surface.navigation_started(u);
  if (auto failed = surface::navigate_error(u, *sent)) co_return failure(std::move(*failed));
  co_return Json{{"url", std::move(u)}};
}

Task<Answer> back(Request& r) { co_return co_await history_step(r, -1); }

Task<Answer> forward(Request& r) { co_return co_await history_step(r, +1); }

Task<Answer> reload(Request& r) {
  Json params{{"ignoreCache", false}};
  auto went = co_await r.surface.navigate("Page.reload", std::move(params), kNavigationLimit);
  co_return co_await arrived(r, std::move(went));
}

Task<Answer> stop(Request& r) {
  Json none = Json::object();
  auto sent = co_await r.surface.page_call("Page.stopLoading", std::move(none));
  if (!sent) co_return sent;
  co_await r.surface.loading_stopped();
  co_return Json::object();
}

Task<Answer> zoom(Request& r) {
  double z;
  if (auto given = number(r.params, "zoom")) {
    if (!std::isfinite(*given) || !(*given > 0)) co_return failure(err_invalid("zoom must be a positive number"));
    z = std::clamp(*given, kMinZoom, kMaxZoom);
  } else {
    z = step_zoom(integer(r.params, "step").value_or(0), r.surface.zoom());
  }
  r.surface.set_zoom(z);
  const Viewport view = co_await r.surface.viewport();
  Json metrics = surface::zoomed_metrics(view.width, view.height, view.scale, z);
  auto sent = co_await r.surface.page_call("Emulation.setDeviceMetricsOverride", std::move(metrics));
  if (!sent) co_return sent;
  co_return Json{{"zoom", z}};
}

double step_zoom(std::int64_t step, double zoom) {
  if (step == 0) return 1.0;
  if (step > 0) {
    const double above = zoom + 0.000001;
    for (double s : kZoomSteps)
      if (s > above) return s;
    return kMaxZoom;
  }
  const double below = zoom - 0.000001;
  for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
    if (*it < below) return *it;
  return kMinZoom;
}

}  // namespace tarn_browser::methods

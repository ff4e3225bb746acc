// Reading a page and moving it: address and title, page values, evaluation,
// the outline with element references, links under a point, navigation
// through the address and the history, reload, stop and zoom.

#include "methods/internal.hpp"

#include "tarn_browser/surface/navigation.hpp"
#include "tarn_browser/surface/pacing.hpp"
#include "tarn_proto/browser_js.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>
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
// Chromium answers a navigation as its document is about to be committed,
// and reports the commit a moment later: that moment is waited for also
// when the answer came at the bound.
constexpr std::chrono::milliseconds kCommitGrace{1000};

using Clock = tarn_core::async::Clock;

// How long the request as a whole waited for its address by the time it
// gave up: the wait for the page's own navigation before it counts (see
// handle).
std::chrono::milliseconds request_waited(const PageSurface& s) {
  const auto waited = s.waited_for_page();
  return waited + std::max(kNavigationLimit - waited, kLeastNavigationLimit);
}

// The request gives up on the navigation under way, having given it its
// bound: the reads after it do not wait that bound out again.
void give_up_on_navigation(PageSurface& s) { s.waited_out(s.began().value_or(Clock::now())); }

// A navigation asked for whose document has not come by the request's
// bound, said as "browser.goto" says it.
RpcError not_come(PageSurface& s, std::string_view address) {
  give_up_on_navigation(s);
  return not_answered(address, request_waited(s));
}

using Course = surface::Navigation::Course;

// Where the navigation a request asked for (Chromium's loader `mine`)
// stands on the shown page; unknown for pages that do not follow it.
Course course(const PageSurface& s, std::string_view mine) {
  const auto n = s.navigation();
  return n ? n->course_of(mine) : Course::unknown;
}

// A navigation asked for, to `asked`, whose document (Chromium's loader
// `mine`) another navigation's replaced: one that started after it and came
// instead (the page's own mostly, a script moving the page as it was left),
// or one that was on its way when its document came and committed over it.
// The page shows that one's document, or is still loading it.
std::optional<RpcError> replaced_before_it_came(PageSurface& s, const std::optional<std::string>& mine,
                                                std::string_view asked) {
  const auto n = s.navigation();
  if (!mine || !n) return std::nullopt;
  const Course c = n->course_of(*mine);
  if (c == Course::unknown) {
    // Its start went by unseen: judged by its own document alone.
    if (n->came(*mine) || n->on_its_way(*mine) || n->documents() == 0) return std::nullopt;
  } else if (c != Course::replaced) {
    return std::nullopt;
  }
  if (n->phase() != surface::Navigation::Phase::started) return went_elsewhere(asked, n->address());
  give_up_on_navigation(s);
  return went_elsewhere(asked, n->heading_to(), request_waited(s));
}

// How long a goto waits, once its document is shown, for Chromium's browser
// to have taken in that document's commit: it does so within milliseconds,
// also on a busy machine.
constexpr std::chrono::milliseconds kSettleLimit{1000};
// How often it asks meanwhile.
constexpr std::chrono::milliseconds kSettleLook{2};

// Whether Chromium's browser has taken in the commit of the document the
// page shows, asked once it was seen in the page's events. From the moment
// a navigation to another document is ready to commit until the browser has
// taken its commit in, Chromium refuses the history ("Not attached to an
// active page"); the browser answers it without the page's renderer, which
// may be busy laying out a large document. Once the commit is taken in, the
// document left can set no navigation off any more, and the start of any
// it set off before has been reported ahead of this answer.
// Any other failure leaves nothing to wait for.
Task<bool> commit_taken_in(PageSurface& s, std::chrono::milliseconds limit) {
  auto history = co_await s.page_call_within("Page.getNavigationHistory", Json::object(), limit);
  co_return history || history.error().message.find("Not attached to an active page") == std::string::npos;
}

// Chromium's word for a navigation cancelled on its way.
constexpr std::string_view kCancelled = "net::ERR_ABORTED";

// A navigation asked for, to `asked`, that Chromium cancelled on its way
// (Chromium's loader `mine`) while the page set off to another document of
// its own: that one cut it off. Once it has come (within `left` of the
// request's bound), the caller is told where the page went; nothing when
// the page asked for none, or its own came to nothing either.
Task<std::optional<RpcError>> cut_off_by_page(PageSurface& s, const std::string& mine, std::string_view asked,
                                              const std::function<std::chrono::milliseconds()>& left) {
  const auto n = s.navigation();
  if (!n || !n->page_went_on_after(mine)) co_return std::nullopt;
  (void)co_await s.until_landed(left(), Landing::any);
  if (auto elsewhere = replaced_before_it_came(s, mine, asked)) co_return elsewhere;
  // Still on its way at the bound: the page is loading it.
  if (auto to = s.between_documents()) {
    give_up_on_navigation(s);
    co_return went_elsewhere(asked, *to, request_waited(s));
  }
  co_return std::nullopt;
}

// While a navigation to another document that it cannot show yet is under
// way (a page held by a script that does not yield, say), Chromium refuses
// the history, a history step and a reload ("Not attached to an active
// page") where the new document has a frame host of its own, and holds
// them unanswered where it takes over the old one's. The caller is told
// what "browser.goto" tells of that navigation; any other failure stays as
// it is.
RpcError held_by_navigation(PageSurface& s, RpcError e) {
  if (e.message.find("Not attached to an active page") == std::string::npos && !surface::is_unanswered(e.message))
    return e;
  auto to = s.between_documents();
  if (!to) return e;
  // Counted from the request's start when it set the navigation off
  // itself: its own call was given what was left of its bound.
  give_up_on_navigation(s);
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
  if (went->kind == Arrival::Kind::still_loading) co_return failure(not_come(r.surface, went->address));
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

// The page's history as Chromium keeps it: the index of the current entry
// (0 when not given) and the entries.
struct History {
  std::int64_t current = 0;
  Json entries = Json::array();

  const Json* entry(std::int64_t index) const {
    if (index < 0 || index >= static_cast<std::int64_t>(entries.size())) return nullptr;
    return &entries[static_cast<std::size_t>(index)];
  }
  static std::optional<std::int64_t> id_of(const Json* entry) {
    return entry != nullptr && entry->is_object() ? as_integer(entry->value("id", Json())) : std::nullopt;
  }
  static std::string url_of(const Json* entry) {
    const Json u = entry != nullptr && entry->is_object() ? entry->value("url", Json()) : Json();
    return u.is_string() ? u.get<std::string>() : std::string();
  }
};

Task<std::expected<History, RpcError>> read_history(Request& r) {
  auto h = co_await r.surface.bounded_call("Page.getNavigationHistory", Json::object(), surface::kMaxHistoryReply);
  if (!h) co_return std::unexpected(std::move(h.error()));
  History history;
  if (!h->is_object()) co_return history;
  history.current = as_integer(h->value("currentIndex", Json())).value_or(0);
  if (auto e = h->find("entries"); e != h->end() && e->is_array()) history.entries = std::move(*e);
  co_return history;
}

// Until when a request that moves the page, whose method started at
// `start`, waits for its navigation: its bound, counted from when the
// request began, the waits before it (its turn at the page's input, the
// page's own navigation) counted in (see handle).
Clock::time_point step_deadline(const PageSurface& s, Clock::time_point start) {
  const Clock::time_point began = s.began().value_or(start);
  return navigation_deadline(began, began + s.waited_for_page());
}

// What a navigation asked for again gets of the request's bound: what is
// left, the wait for the page being counted once.
std::chrono::milliseconds left_until(const PageSurface& s, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0)) + s.waited_for_page();
}

// Said when a step asked for until its bound never got its page there.
std::string stopped_by(bool dialogs, std::string_view what) {
  return dialogs ? fmt::format("its dialogs stopped the {} each time it was asked", what)
                 : fmt::format("the {} was cancelled each time it was asked", what);
}

RpcError step_not_taken(std::int64_t direction, std::string_view to, bool dialogs, std::string_view shown) {
  return {RpcErrorCode::Busy, fmt::format("the page did not go {} to {}: {}; it stays at {}",
                                          direction < 0 ? "back" : "forward", to, stopped_by(dialogs, "step"), shown)};
}

RpcError reload_not_taken() {
  return {RpcErrorCode::Busy, "the page was not loaded again: " + stopped_by(true, "reload") + "; it stays as it was"};
}

// A step through the history lands on the entry it names. One that ended
// without a document of its own is a step within the document, or one that
// was cancelled on its way (a page opening dialogs dismisses its question
// before it is left, or has its way held up): it is asked for again, within
// the request's bound, until the history stands at that entry.
Task<Answer> history_step(Request& r, std::int64_t direction) {
  const auto start = Clock::now();
  auto history = co_await read_history(r);
  if (!history) co_return failure(held_by_navigation(r.surface, std::move(history.error())));
  const std::int64_t wanted = history->current + direction;
  const Json* entry = history->entry(wanted);
  if (entry == nullptr) co_return failure(err_not_found("no such history entry"));
  const auto id = History::id_of(entry);
  if (!id) co_return failure(err_internal("history entry missing id"));
  const std::string to = History::url_of(entry);
  const DialogMark dialogs = r.surface.dialog_mark();
  const auto deadline = step_deadline(r.surface, start);
  for (;;) {
    Json params{{"entryId", *id}};
    auto went =
        co_await r.surface.navigate("Page.navigateToHistoryEntry", std::move(params), left_until(r.surface, deadline));
    if (!went || went->kind != Arrival::Kind::arrived || !went->without_document)
      co_return co_await arrived(r, std::move(went));
    auto now_at = co_await read_history(r);
    if (!now_at) co_return failure(held_by_navigation(r.surface, std::move(now_at.error())));
    const Json* shown = now_at->entry(now_at->current);
    if (History::id_of(shown) == id) co_return Json::object();
    if (Clock::now() >= deadline) {
      const bool by_dialogs = co_await r.surface.dialog_since(dialogs);
      co_return failure(step_not_taken(direction, to, by_dialogs, History::url_of(shown)));
    }
  }
}

}  // namespace

Task<Answer> url(Request& r) {
  std::string u = co_await r.surface.recorded_url();
  std::string t = co_await r.surface.recorded_title();
  auto v = co_await eval(r.surface, std::string(kPageAddress));
  // Chromium's own error page runs no script that holds it: one slow to
  // answer has a busy renderer, and is given the time any read has.
  if (const auto n = r.surface.navigation(); !v && n && n->error_page()) {
    r.surface.bound_calls(CallBounds{surface::kYieldLimit, {}});
    v = co_await eval(r.surface, std::string(kPageAddress));
  }
  Json answer = Json::object();
  // A page still between two documents cannot say; the surface knows
  // where it is going, and whether what it shows is the browser's error
  // page for a navigation asked for that failed.
  if (!v) {
    if (auto to = r.surface.between_documents()) {
      u = std::move(*to);
    } else if (const auto n = r.surface.navigation()) {
      if (auto reason = n->load_failure()) {
        u = n->address();
        constexpr std::string_view kNet = "net::";
        std::string_view code = *reason;
        if (code.starts_with(kNet)) code.remove_prefix(kNet.size());
        answer.update(load_outcome(code, 0));
      }
    }
  }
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
  const auto start = Clock::now();
  const std::uint64_t before = r.surface.documents();
  Json params{{"url", u}};
  // Chromium answers once the new document is on its way (or the load has
  // failed). A server that sends nothing holds the answer back: the page
  // goes on loading the address, and the caller is told at the bound reads
  // have.
  auto sent = co_await r.surface.page_call_within("Page.navigate", std::move(params), kNavigationLimit);
  if (!sent) {
    if (surface::is_invalid_url_error(sent.error().message)) co_return failure(err_invalid(surface::invalid_url_message(u)));
    // Chromium took the address and has not said by the bound whether its
    // server answered (a machine so busy that Chromium itself is slow): the
    // page goes on loading it, as for a server that has not answered.
    if (r.surface.between_documents() || surface::is_unanswered(sent.error().message)) {
      co_await r.surface.navigation_started(u);
      co_return failure(not_come(r.surface, u));
    }
    co_return sent;
  }
  const surface::NavigateReply reply = surface::read_navigate_reply(*sent);
  const std::optional<std::string>& mine = reply.loader;
  const auto deadline = step_deadline(r.surface, start);
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  if (auto failed = surface::navigation_failure(u, reply)) {
    RpcError error{RpcErrorCode::NotFound, std::move(*failed)};
    // Chromium's error page comes for most failures; a download, and a
    // navigation cancelled on its way (a reply without content, the page's
    // own navigation cutting it off), bring no document at all.
    if (!reply.download && reply.error_text != kCancelled) {
      // Named first: g++ 12 destroys a temporary made inside a co_await twice.
      surface::Navigation::FailedLoad failed_load{mine.value_or(std::string()), u, reply.error_text.value_or(std::string())};
      co_await r.surface.navigation_failed(std::move(failed_load));
      co_return failure(std::move(error));
    }
    if (mine) {
      co_await r.surface.navigation_ended(*mine);
      if (reply.error_text == kCancelled) {
        // The page's own navigation that cut this one off is reported as it
        // starts, which may be just after Chromium's answer: the browser's
        // next answer comes after that report.
        (void)co_await r.surface.page_call_within("Page.getNavigationHistory", Json::object(),
                                                  std::min(left(), kSettleLimit));
        co_await r.surface.navigation_ended(*mine);
      }
      if (auto elsewhere = co_await cut_off_by_page(r.surface, *mine, u, left)) co_return failure(std::move(*elsewhere));
    }
    // The page stays where it was, and the surface says so.
    if (reply.download) error.message += "; the page stays at " + co_await r.surface.recorded_url();
    co_return failure(std::move(error));
  }
  co_await r.surface.navigation_started(u);
  // Answered once the document it came to is shown and parsed, so the next
  // step reads that document whole; a document the page shown holds off
  // (its renderer busy for good) is not there, whatever Chromium answered.
  // Chromium reports the commit a moment after its answer, which may have
  // come at the bound.
  const Arrival went =
      co_await r.surface.arrival(before, std::max(left(), std::chrono::milliseconds(kCommitGrace)));
  if (went.kind == Arrival::Kind::still_loading) {
    if (auto elsewhere = replaced_before_it_came(r.surface, mine, u)) co_return failure(std::move(*elsewhere));
    co_return failure(not_come(r.surface, went.address));
  }
  if (went.kind == Arrival::Kind::failed) {
    auto outcome = co_await arrived(r, went);
    if (!outcome) co_return outcome;
    co_return Json{{"url", std::move(u)}};
  }
  // Until its own document has come (or another took its place), and no
  // navigation that was on its way then can still commit over it. Whatever
  // the page went on to from its document (a script that sends it on, a
  // redirecting page) is where it landed; a document that came instead of
  // it, or over it, is not.
  bool landed = true;
  if (!went.without_document || mine) {
    // The document left may set a navigation off as this one's commits
    // (another site's renderer runs on until then), reported just after
    // the commit: once the browser has taken the commit in, and the events
    // before its word taken in, none is left unseen.
    std::optional<Clock::time_point> settle_by;
    bool settled = false;
    for (;;) {
      const std::uint64_t seen = r.surface.page_changes();
      landed = co_await r.surface.until_landed(left(), Landing::any);
      if (!landed || !mine) break;
      const Course c = course(r.surface, *mine);
      if (c == Course::on_its_way && left().count() > 0) {
        (void)co_await r.surface.page_changed_since(seen, left());
        continue;
      }
      if ((c == Course::came || c == Course::sent_on) && !settled) {
        const auto now = Clock::now();
        if (!settle_by) settle_by = now + std::min(left(), kSettleLimit);
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(*settle_by - now);
        if (bound.count() <= 0) break;
        settled = co_await commit_taken_in(r.surface, bound);
        // Not yet: asked again in a moment, or as soon as the page moves.
        if (!settled) (void)co_await r.surface.page_changed_since(seen, std::min(bound, kSettleLook));
        continue;
      }
      break;
    }
  }
  if (auto elsewhere = replaced_before_it_came(r.surface, mine, u)) co_return failure(std::move(*elsewhere));
  if (mine && course(r.surface, *mine) == Course::on_its_way) co_return failure(not_come(r.surface, u));
  if (!landed && !went.without_document) {
    // What came was an earlier navigation's document, and this one's is
    // still held off.
    if (auto to = r.surface.between_documents()) co_return failure(not_come(r.surface, *to));
  }
  co_return Json{{"url", std::move(u)}};
}

Task<Answer> back(Request& r) { co_return co_await history_step(r, -1); }

Task<Answer> forward(Request& r) { co_return co_await history_step(r, +1); }

// A reload that ended without a new document while the page had dialogs
// open was cancelled by them: it is asked for again within its bound. Without
// dialogs, a reply that brings no page (a 204) leaves the one shown, as a
// browser does.
Task<Answer> reload(Request& r) {
  const auto start = Clock::now();
  const DialogMark dialogs = r.surface.dialog_mark();
  std::optional<Clock::time_point> deadline;
  for (;;) {
    Json params{{"ignoreCache", false}};
    const auto limit = deadline ? left_until(r.surface, *deadline) : kNavigationLimit;
    auto went = co_await r.surface.navigate("Page.reload", std::move(params), limit);
    if (!deadline) deadline = step_deadline(r.surface, start);
    if (!went || went->kind != Arrival::Kind::arrived || !went->without_document)
      co_return co_await arrived(r, std::move(went));
    if (!co_await r.surface.dialog_since(dialogs)) co_return Json::object();
    if (Clock::now() >= *deadline) co_return failure(reload_not_taken());
  }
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

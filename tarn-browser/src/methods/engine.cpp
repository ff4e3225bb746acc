// The request methods on the engine's own surfaces: the lookup, the page
// call on the shown tab, the surface records the methods read and write,
// and the tabs of a surface.

#include "engine/inner.hpp"
#include "methods/internal.hpp"
#include "tarn_browser/cdp/session.hpp"
#include "tarn_browser/methods/methods.hpp"
#include "tarn_browser/surface/lifecycle.hpp"
#include "tarn_browser/surface/navigation.hpp"
#include "tarn_proto/browser_js.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace tarn_browser::methods {

namespace asio = boost::asio;
namespace async = tarn_core::async;
using surface::SurfaceState;

namespace {

// Waits for the next change on `watch`, until `deadline`; false when the
// deadline came first.
template <class T>
async::Task<bool> changed_within(async::WatchReceiver<T>& watch, async::Clock::time_point deadline) {
  const auto now = async::Clock::now();
  if (now >= deadline) co_return false;
  auto changed = co_await async::timeout(deadline - now, watch.changed());
  co_return changed.has_value() && *changed;
}

// What a question or a call into a page may take back: a trivial answer.
constexpr std::size_t kSmallReply = 64 * 1024;

// Asks Chromium itself something while the page's question is out: its
// answer tells a page that does not yield from a Chromium that answers
// nothing at all.
async::Task<void> ask_chromium(cdp::CdpConnection conn, std::shared_ptr<SurfaceState> s, std::uint64_t id) {
  while (s->yield_asked(id) && !s->closed.load()) {
    const auto sent = async::Clock::now();
    auto version = co_await conn.call("Browser.getVersion", Json::object(), std::nullopt, surface::kProbeResend,
                                      kSmallReply);
    if (version) {
      s->chromium_answered(id);
      co_return;
    }
    // Only a question left unanswered is asked again.
    if (async::Clock::now() - sent < surface::kProbeResend) co_return;
  }
}

// Asks the page a trivial question until it answers (see
// tarn_browser/surface/yield.hpp), sent again while it still stands for
// the surface; the answer, or the end of the page, clears it.
async::Task<void> run_yield_probe(cdp::CdpConnection conn, std::shared_ptr<SurfaceState> s, surface::YieldProbe probe) {
  const cdp::PageSession page(conn, probe.session);
  async::spawn(co_await asio::this_coro::executor, ask_chromium(std::move(conn), s, probe.id), "browser probe");
  for (;;) {
    const auto sent = async::Clock::now();
    Json zero{{"expression", "0"}, {"returnByValue", true}};
    auto answer = co_await page.call("Runtime.evaluate", std::move(zero), surface::kProbeResend, kSmallReply);
    const bool unanswered = !answer && async::Clock::now() - sent >= surface::kProbeResend && !page.ended() &&
                            !page.connection().closed();
    if (unanswered && !s->closed.load() && s->yield_asked(probe.id)) continue;
    s->yield_answered(probe.id);
    co_return;
  }
}

// Asks the page shown whether its scripts yield, counting from `sent`,
// unless a question outstanding speaks for it already.
async::Task<void> ask_yield(Inner& inner, const std::shared_ptr<SurfaceState>& s, async::Clock::time_point sent) {
  auto conn = inner.conn();
  if (!conn) co_return;
  auto probe = s->ask_yield(sent);
  if (!probe) co_return;
  async::spawn(co_await asio::this_coro::executor, run_yield_probe(std::move(*conn), s, std::move(*probe)),
               "browser yield probe");
}

// A call into the page, made apart so that its caller can stop waiting for
// it and leave it to end by its own limit.
struct CallOutcome {
  async::Locked<std::optional<cdp::CdpAnswer>> answer;
  async::WatchSender<bool> done{false};
};

async::Task<void> run_call(cdp::PageSession page, std::string method, Json params, std::chrono::milliseconds limit,
                           std::size_t max_reply, std::shared_ptr<CallOutcome> out,
                           std::shared_ptr<SurfaceState> s, std::uint64_t mark) {
  const auto sent = async::Clock::now();
  auto answer = co_await page.call(std::move(method), std::move(params), limit, max_reply);
  if (mark > 0) {
    // Past its limit it may still run there: only the page's next answer
    // says it stopped.
    const bool unanswered = !answer && async::Clock::now() - sent >= limit && !page.ended() &&
                            !page.connection().closed();
    s->own_work.with([&](surface::OwnWork& w) {
      if (unanswered)
        w.given_up(mark);
      else
        w.answered(mark, async::Clock::now());
    });
  }
  out->answer.set(std::move(answer));
  out->done.send(true);
}

// How a call watched for a page that does not yield ended.
struct Watched {
  std::optional<cdp::CdpAnswer> answer;  // none: given up
  // For a page whose scripts did not yield: since when it left the
  // question unanswered.
  std::optional<async::Clock::time_point> not_yielding_since;
  // The page was asked meanwhile and answered: its scripts yield.
  bool yields = false;
  // Given up on tarn's own work, which held the page for kOwnWorkLimit.
  std::optional<surface::OwnWork::Running> own_work;
  // Given up at the call's own limit, the time tarn's own work held the
  // page not counted.
  bool timed_out = false;
};

// One call into the shown page on `page`, given up once the page has left
// the question whether its scripts yield unanswered for the bounds' limit
// (asked kProbeAfter into the call), once tarn's own work there has run
// for kOwnWorkLimit, at the bounds' end, or once it has waited `limit`
// beside the time tarn's own work held the page. A call into a page
// already known not to yield, or held by own work past its bound, is not
// sent. With `own_mark`, the call is that work, which a message calls
// `own_what` (held by the caller until the call ends). No argument of
// class type has a default: g++ 12 destroys such a temporary inside a
// co_await twice.
async::Task<Watched> watched_call(Inner& inner, std::shared_ptr<SurfaceState> s, cdp::PageSession page,
                                  std::string method, Json params, std::chrono::milliseconds limit,
                                  std::size_t max_reply, CallBounds bounds, std::uint64_t own_mark = 0,
                                  std::string_view own_what = {}) {
  const auto asked = async::Clock::now();
  if (auto since = s->not_yielding_since(); since && asked - *since >= bounds.yield_limit)
    co_return Watched{std::nullopt, since};
  if (auto running = s->own_work_running(); running && asked - running->since >= surface::kOwnWorkLimit)
    co_return Watched{.own_work = std::move(running)};
  auto out = std::make_shared<CallOutcome>();
  auto done = out->done.subscribe();
  if (own_mark > 0) s->own_work.with([&](surface::OwnWork& w) { w.begin(own_mark, page.id(), std::string(own_what)); });
  // Chromium is given as long as the call may wait behind tarn's own work
  // too; the call's own limit is kept here.
  async::spawn(co_await asio::this_coro::executor,
               run_call(std::move(page), std::move(method), std::move(params),
                        limit + std::chrono::duration_cast<std::chrono::milliseconds>(2 * surface::kOwnWorkLimit),
                        max_reply, out, s, own_mark),
               "browser page call");
  std::optional<async::Clock::time_point> last_asked;
  bool yielded = false;  // a question asked meanwhile was answered
  // How long tarn's own work held the page while this call waited, told by
  // looking at least every kProbeAfter while it runs.
  async::Clock::duration held{0};
  std::optional<async::Clock::time_point> own_seen;
  for (;;) {
    if (last_asked && !s->yield_outstanding()) yielded = true;
    if (auto answer = out->answer.with([](std::optional<cdp::CdpAnswer>& a) { return std::exchange(a, std::nullopt); }))
      co_return Watched{std::move(*answer), std::nullopt, yielded && !s->not_yielding_since()};
    const auto now = async::Clock::now();
    const auto running = s->own_work_running();
    if (own_seen) held += now - *own_seen;
    own_seen = running ? std::optional(now) : std::nullopt;
    const auto own_since = running ? std::optional(running->since) : std::nullopt;
    const auto since = s->not_yielding_since();
    const auto wait = surface::call_wait(asked, now, since, last_asked, bounds.yield_limit, own_since);
    if (wait == surface::CallWait::own_too_long) co_return Watched{.own_work = running};
    if (wait == surface::CallWait::give_up) co_return Watched{std::nullopt, since};
    if (wait == surface::CallWait::ask) {
      co_await ask_yield(inner, s, now);
      last_asked = now;
      continue;
    }
    if (bounds.until && now >= *bounds.until) co_return Watched{};
    const auto ends = asked + held + limit;
    if (now >= ends)
      co_return Watched{.yields = yielded && !s->not_yielding_since(), .timed_out = true};
    auto wake = std::min(surface::next_look(asked, now, since, last_asked, bounds.yield_limit, own_since), ends);
    if (bounds.until) wake = std::min(wake, *bounds.until);
    (void)co_await changed_within(done, wake);
  }
}

// tarn's own work held the page past its bound (busy).
RpcError own_work_too_long(const surface::OwnWork::Running& own, std::string_view address,
                           async::Clock::time_point now) {
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(now - own.since).count();
  return RpcError{tarn_proto::RpcErrorCode::Busy,
                  fmt::format("{} {} has run for {} s and has not finished; the page answers nothing until it does",
                              own.what, address.empty() ? std::string_view("a new page") : address, ran)};
}

// What a message calls an evaluation of tarn's own made for `method`.
std::string own_work_named(std::string_view method) {
  if (method == "browser.snapshot") return "tarn's snapshot of the page";
  if (method == "browser.eval") return "the evaluation in the page";
  return "tarn's read of the page";
}

// A round trip on the page's session, at most `limit`: its answer comes
// after every event the page sent on that session before it. A page whose
// scripts do not yield is not waited for past `yield_limit`.
async::Task<void> page_round_trip(Inner& inner, std::shared_ptr<SurfaceState> s, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds yield_limit) {
  auto conn = inner.conn();
  if (!conn || limit.count() <= 0) co_return;
  auto page = s->shown_page(*conn);
  if (!page) co_return;
  Json probe{{"expression", "0"}, {"returnByValue", true}};
  const std::string session = page->id();
  const auto sent = async::Clock::now();
  auto watched = co_await watched_call(inner, s, std::move(*page), "Runtime.evaluate", std::move(probe), limit,
                                       kSmallReply, CallBounds{yield_limit, async::Clock::now() + limit});
  if (watched.answer && *watched.answer) s->page_answered(session, sent);
}

// Until the events the page sent before now have been taken in by the
// surface's event task, at most until `deadline`. After input (`input_sent`)
// the page first answers a call sent after it, waited for until
// `round_trip_by` at most, and not past `yield_limit` of a page whose
// scripts do not yield.
async::Task<void> take_in_events(Inner& inner, const std::shared_ptr<SurfaceState>& sp,
                                 async::Clock::time_point deadline, bool input_sent,
                                 std::optional<async::Clock::time_point> round_trip_by = {},
                                 std::chrono::milliseconds yield_limit = surface::kYieldLimit) {
  SurfaceState& s = *sp;
  // Input travels to the page apart from DevTools' own messages: what it
  // set off (a link followed, a form sent, a window opened) is only sure to
  // have been reported once the page has answered something sent after it.
  if (input_sent) {
    const auto by = std::min(deadline, round_trip_by.value_or(deadline));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - async::Clock::now());
    co_await page_round_trip(inner, sp, left, yield_limit);
  }
  // Every event the page sent before now is in the surface's channel.
  (void)co_await s.events_taken_in(deadline);
}

// Until the shown page's last navigation has landed, at most `limit`. A
// document that has come and is held by a script of its own that does not
// yield, so that it never gets parsed, is not waited for past
// `yield_limit` of the question whether it yields.
async::Task<bool> page_landed(Inner& inner, std::shared_ptr<SurfaceState> s, std::chrono::milliseconds limit,
                              Landing which, std::chrono::milliseconds yield_limit) {
  const auto start = async::Clock::now();
  const auto deadline = start + limit;
  // A navigation whose server has not answered for the whole bound is not
  // waited for again by every read that comes after; Chromium holds the
  // round trip after input until it has an answer. That bound is the
  // navigation's own, from its start, whatever is left of the caller's.
  const auto bound_of = [&](const std::optional<surface::Navigation>& navigation) {
    auto since = navigation ? navigation->under_way_since() : std::nullopt;
    return since ? std::min(deadline, *since + surface::kLandingLimit) : deadline;
  };
  co_await take_in_events(inner, s, deadline, s->input_unsettled.exchange(false, std::memory_order_acq_rel),
                          bound_of(s->active_navigation()), yield_limit);
  auto changes = s->page_changes.subscribe();
  std::optional<async::Clock::time_point> last_asked;
  for (;;) {
    if (s->closed.load()) co_return true;
    const auto navigation = s->active_navigation();
    const auto now = async::Clock::now();
    if (!navigation) co_return true;
    if (which == Landing::any ? navigation->landed(now) : navigation->page_settled(now)) co_return true;
    const auto bound = bound_of(navigation);
    if (now >= bound) co_return false;
    auto wake = bound;
    if (auto gives_up = navigation->gives_up_at()) wake = std::min(wake, *gives_up);
    // Between two documents Chromium holds every question; otherwise the
    // document shown can say whether its scripts yield.
    if (navigation->phase() != surface::Navigation::Phase::started) {
      const auto since = s->not_yielding_since();
      const auto look = surface::call_wait(start, now, since, last_asked, yield_limit);
      if (look == surface::CallWait::give_up) co_return false;
      if (look == surface::CallWait::ask) {
        co_await ask_yield(inner, s, now);
        last_asked = now;
        continue;
      }
      wake = std::min(wake, surface::next_look(start, now, since, last_asked, yield_limit));
    }
    (void)co_await changed_within(changes, wake);
  }
}

// After a reload or a history step: its navigation came to a document or
// ended without one (see PageSurface::arrival), at most `limit`.
async::Task<Arrival> navigation_arrival(Inner& inner, std::shared_ptr<SurfaceState> s, std::uint64_t before,
                                        std::chrono::milliseconds limit) {
  const auto deadline = async::Clock::now() + limit;
  // Chromium reports the step's navigation started before it answers the
  // step: once the events sent before now are taken in, its start is.
  co_await take_in_events(inner, s, deadline, false);
  auto changes = s->page_changes.subscribe();
  for (;;) {
    if (s->closed.load()) co_return Arrival{};
    const auto navigation = s->active_navigation();
    if (!navigation) co_return Arrival{};
    const auto now = async::Clock::now();
    const bool committed = navigation->documents() > before;
    // Chromium's error page is read for its reason, once parsed.
    if (committed && navigation->error_page() && (navigation->landed(now) || now >= deadline))
      co_return Arrival{Arrival::Kind::failed, navigation->address()};
    if (committed && !navigation->error_page()) co_return Arrival{};
    if (!committed && navigation->landed(now)) co_return Arrival{.without_document = true};
    if (now >= deadline) {
      if (auto to = s->between_documents()) co_return Arrival{Arrival::Kind::still_loading, *to};
      co_return Arrival{};
    }
    auto wake = deadline;
    if (auto gives_up = navigation->gives_up_at()) wake = std::min(wake, *gives_up);
    (void)co_await changed_within(changes, wake);
  }
}

// After an action: the page's own navigation it set off came to its
// document or was given up (see PageSurface::until_left), at most `limit`.
async::Task<void> page_left(Inner& inner, std::shared_ptr<SurfaceState> s, std::chrono::milliseconds limit) {
  // Only a dialog holds a navigation up for good: a surface whose pages
  // never opened one has nothing to wait for.
  if (s->dialogs_opened.load(std::memory_order_acquire) == 0) co_return;
  const auto deadline = async::Clock::now() + limit;
  co_await take_in_events(inner, s, deadline, false);
  auto changes = s->page_changes.subscribe();
  const std::uint64_t given_up = s->given_up.get().first;
  for (;;) {
    if (s->closed.load()) co_return;
    const auto navigation = s->active_navigation();
    const auto now = async::Clock::now();
    if (!navigation || !navigation->by_page() || navigation->landed(now) ||
        navigation->phase() == surface::Navigation::Phase::committed)
      co_return;
    if (s->given_up.get().first != given_up || now >= deadline) co_return;
    auto wake = deadline;
    if (auto gives_up = navigation->gives_up_at()) wake = std::min(wake, *gives_up);
    (void)co_await changed_within(changes, wake);
  }
}

// How often a wait for a popup's tab looks again: Chromium drops a tab
// apart from the page events a wait wakes on.
constexpr std::chrono::milliseconds kPopupTabPoll{20};

// Where the pages the tabs of `targets` opened with stand (see
// surface::popup_page): until when one still to answer is waited for, and
// which were downloads, the address of the last. Chromium's own part (to
// set a page off, to say what came of its answer) is waited for until
// `chromium_by`; a server is given kPopupAnswerLimit from the moment the
// page asked it.
struct PopupPages {
  std::optional<async::Clock::time_point> until;
  std::vector<std::string> downloads;
  std::optional<std::string> download;
};
PopupPages popup_pages(const SurfaceState& s, const std::vector<std::string>& targets,
                       async::Clock::time_point chromium_by) {
  PopupPages pages;
  for (const std::string& target : targets) {
    std::optional<std::string> download;
    std::optional<async::Clock::time_point> asked;
    const surface::PopupPage page = s.with_tabs([&](const std::vector<surface::Tab>& tabs) {
      for (const surface::Tab& t : tabs)
        if (t.target_id == target) {
          download = t.navigation.download();
          asked = t.navigation.under_way_since();
          return surface::popup_page(&t.navigation);
        }
      return surface::popup_page(nullptr);
    });
    // Chromium says so on its own stream too, before the window it opened
    // for the download goes.
    if (!download)
      download = s.popups.with([&](const surface::PopupLog& l) { return surface::popup_download(l, target); });
    if (download) {
      pages.downloads.push_back(target);
      pages.download = std::move(download);
    } else if (page == surface::PopupPage::on_its_way || page == surface::PopupPage::no_document) {
      const auto by = asked ? *asked + kPopupAnswerLimit : chromium_by;
      pages.until = pages.until ? std::max(*pages.until, by) : by;
    }
  }
  return pages;
}

bool listed(const SurfaceState& s, const std::string& target) {
  return s.with_tabs([&](const std::vector<surface::Tab>& tabs) {
    return std::ranges::any_of(tabs, [&](const surface::Tab& t) { return t.target_id == target; });
  });
}

// Until the address each popup tab of `targets` opened with has answered
// (its page a document or a download) or its tab has gone, as long as
// popup_pages says; then, for a download, until Chromium has closed the
// window it opened for it, so that no tab is named that is about to go.
// The address of the last that was a download.
async::Task<std::optional<std::string>> popup_pages_answered(std::shared_ptr<SurfaceState> s,
                                                              const std::vector<std::string>& targets,
                                                              async::Clock::time_point chromium_by) {
  auto changes = s->page_changes.subscribe();
  PopupPages pages;
  for (;;) {
    pages = popup_pages(*s, targets, chromium_by);
    const auto now = async::Clock::now();
    if (!pages.until || now >= *pages.until || s->closed.load()) break;
    (void)co_await changed_within(changes, std::min(*pages.until, now + kPopupTabPoll));
  }
  const auto gone_by = async::Clock::now() + kPopupLimit;
  for (const std::string& target : pages.downloads)
    while (listed(*s, target) && !s->closed.load() && async::Clock::now() < gone_by)
      co_await async::sleep(kPopupTabPoll);
  co_return pages.download;
}

// After an action: the pages it opened settled as tabs or closed, and
// their addresses answered (see PageSurface::opened); the index of the
// last that is a tab, and the address of the last that was a download.
async::Task<Opened> popup_opened(Inner& inner, std::shared_ptr<SurfaceState> s, PopupMark before,
                                 std::chrono::milliseconds limit) {
  const auto start = async::Clock::now();
  const auto deadline = start + limit;
  // The flag stays for the next read: what the input set off besides a
  // window may still be on its way.
  co_await take_in_events(inner, s, deadline, s->input_unsettled.load(std::memory_order_acquire));
  const std::uint64_t opened = s->windows_opened.load(std::memory_order_acquire) - before.opened;
  if (opened == 0) co_return Opened{};
  // A busy machine may take its time to make a page a tab; one Chromium
  // never reported is not waited for long.
  const auto making_deadline = start + std::max<std::chrono::milliseconds>(limit, surface::kLandingLimit);
  auto changes = s->popups_changed.subscribe();
  while (!s->closed.load()) {
    const auto [begun, settled] =
        s->popups.with([](const surface::PopupLog& l) { return std::pair{l.begun, l.settled}; });
    if (settled - before.settled >= opened) break;
    if (!co_await changed_within(changes, begun - before.begun >= opened ? making_deadline : deadline)) break;
  }
  const auto targets =
      s->popups.with([&](const surface::PopupLog& l) { return surface::popup_tabs_since(l, before.settled); });
  if (targets.empty()) co_return Opened{};
  Opened answer;
  answer.download = co_await popup_pages_answered(s, targets, making_deadline);
  answer.tab = s->with_tabs([&](const std::vector<surface::Tab>& tabs) -> std::optional<std::size_t> {
    for (auto target = targets.rbegin(); target != targets.rend(); ++target)
      for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i].target_id == *target) return i;
    return std::nullopt;  // closed meanwhile
  });
  co_return answer;
}

// Where an evaluation in a world of a document goes (the engine's own, or
// the main world), as Chromium reported making that world: its
// system-unique id (no other document's world has it), else its number
// (its session's alone). Null while no world was reported or answered: the
// engine's own is then asked for (Page.createIsolatedWorld at the frame, by
// the world's name), and the answer kept for the document's calls after
// it. `number` names the number as the call takes it ("contextId" for
// Runtime.evaluate, "executionContextId" for Runtime.callFunctionOn).
Json world_at(const std::optional<surface::OwnWorld>& world, const char* number) {
  if (!world) return Json();
  if (!world->unique_id.empty()) return Json{{"uniqueContextId", world->unique_id}};
  return Json{{number, world->id}};
}

Json own_world_asked(const SurfaceState::OwnWorldAt& at) {
  return Json{{"frameId", at.frame_id}, {"worldName", std::string(tarn_proto::browser_js::kOwnWorld)}};
}

// DevTools' answer to an evaluation in a world that has gone with its
// document, named by its number or by its unique id.
bool world_gone(std::string_view message) {
  return message.find("Cannot find context") != std::string_view::npos ||
         message.find("uniqueContextId not found") != std::string_view::npos;
}

// What the shown document counted of its input, asked in the engine's own
// world of its main frame (see tarn_proto::browser_js::input_seen_expr).
async::Task<std::optional<InputSeen>> input_counted(Inner& inner, std::shared_ptr<SurfaceState> sp,
                                                   std::chrono::milliseconds limit) {
  SurfaceState& s = *sp;
  const auto deadline = async::Clock::now() + limit;
  auto conn = inner.conn();
  if (!conn) co_return std::nullopt;
  auto shown = s.own_world_shown();
  if (!shown) co_return std::nullopt;
  const cdp::PageSession page(std::move(*conn), shown->session);
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - async::Clock::now()),
                    std::chrono::milliseconds(1));
  };
  // The world the counter runs in, as Chromium reported making it, else
  // made now where it is not there yet.
  constexpr std::size_t kSmall = 64 * 1024;
  Json read{{"expression", tarn_proto::browser_js::input_seen_expr()}, {"returnByValue", true}};
  std::optional<surface::OwnWorld> used = shown->world;
  if (Json where = world_at(shown->world, "contextId"); !where.is_null()) {
    read.update(where);
  } else {
    auto world = co_await page.call("Page.createIsolatedWorld", own_world_asked(*shown), left(), kSmall);
    if (!world || !world->is_object()) co_return std::nullopt;
    const Json context = world->value("executionContextId", Json());
    if (!context.is_number_integer()) co_return std::nullopt;
    read["contextId"] = context;
    used = surface::OwnWorld{context.get<std::int64_t>(), std::string(), shown->documents};
    s.own_world_answered(*shown, used->id);
  }
  auto answer = co_await page.call("Runtime.evaluate", std::move(read), left(), kSmall);
  // A world found gone is forgotten: the next call asks for the one there then.
  if (!answer && used && world_gone(answer.error().message)) s.own_world_gone(shown->session, *used);
  if (!answer || !answer->is_object() || answer->contains("exceptionDetails")) co_return std::nullopt;
  co_await take_in_events(inner, sp, deadline, false);
  const Json result = answer->value("result", Json());
  const Json value = result.is_object() ? result.value("value", Json()) : Json();
  if (!value.is_object()) co_return std::nullopt;
  const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  InputSeen seen;
  for (auto [key, into] : {std::pair{"mousedown", &seen.mousedown}, std::pair{"mouseup", &seen.mouseup},
                           std::pair{"keydown", &seen.keydown}, std::pair{"keyup", &seen.keyup},
                           std::pair{"pointerdown", &seen.pointerdown}, std::pair{"pointerup", &seen.pointerup},
                           std::pair{"pointercancel", &seen.pointercancel}}) {
    auto n = number(key);
    if (!n) co_return std::nullopt;
    *into = *n;
  }
  seen.frames = s.frames_attached.load(std::memory_order_acquire);
  co_return seen;
}

// How often an evaluation in the engine's own world looks for the world of
// the document shown, when the one it went to had gone.
constexpr int kWorldLooks = 4;

class EnginePage final : public PageSurface {
 public:
  // `method`: the request's, which names the evaluations it makes.
  EnginePage(std::shared_ptr<Inner> inner, std::shared_ptr<SurfaceState> s, std::string_view method = {})
      : inner_(std::move(inner)), s_(std::move(s)), own_what_(own_work_named(method)) {}

  // The call's own task, without a frame of this adapter's between.
  async::Task<Answer> page_call(std::string method, Json params) override {
    note_call();
    return methods::page_call(*inner_, s_, std::move(method), std::move(params), cdp::CdpConnection::kCallLimit,
                              cdp::kMaxMessage, bounds_);
  }
  async::Task<Answer> page_call_within(std::string method, Json params, std::chrono::milliseconds limit) override {
    note_call();
    return methods::page_call(*inner_, s_, std::move(method), std::move(params), limit, cdp::kMaxMessage, bounds_);
  }
  async::Task<Answer> bounded_call(std::string method, Json params, std::size_t max_reply) override {
    note_call();
    return methods::page_call(*inner_, s_, std::move(method), std::move(params), cdp::CdpConnection::kCallLimit,
                              max_reply, bounds_);
  }
  std::uint64_t own_work_mark() override { return SurfaceState::own_work_mark(); }
  async::Task<Answer> own_evaluation(Json params, std::size_t max_reply, std::uint64_t mark, World world,
                                     std::optional<async::Clock::time_point> read_began) override {
    note_call();
    return evaluation_in(world, std::move(params), max_reply, mark, read_began);
  }
  std::uint64_t focus_lost() const override { return s_->focus_lost.load(std::memory_order_acquire); }
  async::Task<Answer> input_call(Document aim, std::string method, Json params) override {
    note_call();
    std::optional<std::string> session;
    if (!aim.session.empty()) session = std::move(aim.session);
    return methods::page_call(*inner_, s_, std::move(method), std::move(params), cdp::CdpConnection::kCallLimit,
                              cdp::kMaxMessage, bounds_, 0, {}, std::move(session));
  }
  async::Task<Document> document() override {
    co_await take_in_events(*inner_, s_, async::Clock::now() + kPopupLimit, false);
    co_return s_->shown.with([](const surface::Shown& v) {
      if (v.active >= v.tabs.size()) return Document{};
      const surface::Tab& t = v.tabs[v.active];
      const surface::Navigation& n = t.navigation;
      const std::string& committed = n.address();
      // Set off to another document: the one shown goes once that comes.
      const bool leaving = n.phase() == surface::Navigation::Phase::started;
      return Document{t.session_id, n.documents(), committed.empty() ? t.address() : committed, leaving,
                      n.heading_to()};
    });
  }
  void bound_calls(CallBounds bounds) override { bounds_ = bounds; }
  std::optional<async::Clock::time_point> not_yielding_since() const override { return s_->not_yielding_since(); }
  std::string evaluator_name(World world) const override {
    if (world == World::own) return std::string(tarn_proto::browser_js::kOwnEvaluatorName);
    const auto session = s_->current_session();
    return session ? surface::evaluator_name(*session) : PageSurface::evaluator_name(world);
  }
  async::Task<std::string> recorded_url() override { co_return s_->url(); }
  async::Task<std::string> recorded_title() override { co_return s_->title(); }
  async::Task<void> navigation_started(std::string url) override {
    s_->set_loading(true);
    s_->set_url(std::move(url));
    s_->emit_meta(inner_->event_sender);
    co_return;
  }
  async::Task<void> navigation_failed(surface::Navigation::FailedLoad failed) override {
    std::string url = failed.address;
    s_->load_failed(std::move(failed));
    co_await navigation_started(std::move(url));
  }
  async::Task<void> navigation_ended(std::string loader) override {
    co_await take_in_events(*inner_, s_, async::Clock::now() + kPopupLimit, false);
    s_->navigation_ended(loader);
  }
  async::Task<void> loading_stopped() override {
    s_->set_loading(false);
    s_->emit_meta(inner_->event_sender);
    co_return;
  }
  double zoom() const override { return s_->zoom(); }
  void set_zoom(double z) override { s_->set_zoom(z); }
  async::Task<Viewport> viewport() override {
    if (auto cast = s_->screencast.get()) co_return Viewport{cast->width, cast->height, cast->scale};
    co_return Viewport{s_->width, s_->height, 1.0f};
  }
  async::Task<std::vector<Json>> read_log(PageLog log, bool clear) override {
    auto& list = log == PageLog::console ? s_->console : s_->errors;
    auto copy = list.with([](const std::deque<Json>& l) { return std::vector<Json>(l.begin(), l.end()); });
    // A separate section: entries that arrived since the copy go too.
    if (clear) list.with([](std::deque<Json>& l) { l.clear(); });
    co_return copy;
  }
  async::Task<Answer> tabs(Json params) override { co_return co_await handle_tabs(inner_, s_, std::move(params)); }

  async::Task<bool> until_landed(std::chrono::milliseconds limit, Landing which) override {
    co_return co_await page_landed(*inner_, s_, limit, which, bounds_.yield_limit);
  }
  void input_sent() override { s_->input_unsettled.store(true, std::memory_order_release); }
  std::uint64_t page_changes() const override { return s_->page_change_count.load(std::memory_order_acquire); }
  async::Task<bool> page_changed_since(std::uint64_t seen, std::chrono::milliseconds limit) override {
    auto changes = s_->page_changes.subscribe();
    if (page_changes() != seen) co_return true;
    co_return co_await changed_within(changes, async::Clock::now() + limit);
  }
  std::optional<std::string> between_documents() const override { return s_->between_documents(); }
  std::optional<async::Clock::time_point> under_way_since() const override {
    const auto navigation = s_->active_navigation();
    return navigation ? navigation->under_way_since() : std::nullopt;
  }
  void waited_out(async::Clock::time_point since) override {
    const bool moved = s_->shown.with([&](surface::Shown& v) {
      return v.active < v.tabs.size() && v.tabs[v.active].navigation.waited_out(since);
    });
    if (moved) s_->page_changed();
  }
  DialogMark dialog_mark() const override {
    // Closed first: a mark never counts a dialog closed that it does not
    // count opened.
    const std::uint64_t closed = s_->dialogs_closed.load(std::memory_order_acquire);
    return DialogMark{s_->dialogs_opened.load(std::memory_order_acquire), closed};
  }
  std::pair<std::uint64_t, std::string> navigations_given_up() const override { return s_->given_up.get(); }
  async::Task<void> until_left(std::chrono::milliseconds limit) override { co_await page_left(*inner_, s_, limit); }
  async::Task<std::optional<InputSeen>> input_seen(std::chrono::milliseconds limit) override {
    co_return co_await input_counted(*inner_, s_, limit);
  }
  async::Task<std::optional<async::Turns::Turn>> input_turn(std::chrono::milliseconds limit) override {
    co_return co_await inner_->input_turns.take(s_->id, limit);
  }
  async::Task<bool> dialog_since(DialogMark before) override {
    co_await take_in_events(*inner_, s_, async::Clock::now() + kPopupLimit, false);
    co_return before.opened != before.closed ||
        s_->dialogs_opened.load(std::memory_order_acquire) != before.opened;
  }
  std::uint64_t documents() const override {
    const auto navigation = s_->active_navigation();
    return navigation ? navigation->documents() : 0;
  }
  std::optional<surface::Navigation> navigation() const override { return s_->active_navigation(); }
  async::Task<Arrival> arrival(std::uint64_t before, std::chrono::milliseconds limit) override {
    co_return co_await navigation_arrival(*inner_, s_, before, limit);
  }
  PopupMark popup_mark() const override {
    const std::uint64_t opened = s_->windows_opened.load(std::memory_order_acquire);
    return s_->popups.with([&](const surface::PopupLog& l) { return PopupMark{opened, l.begun, l.settled}; });
  }
  async::Task<Opened> opened(PopupMark before, std::chrono::milliseconds limit) override {
    co_return co_await popup_opened(*inner_, s_, before, limit);
  }

  // A call of the request's went to a running Chromium: what it asked may
  // have been done, whatever became of its answer.
  bool reached_chromium() const { return reached_; }

 private:
  void note_call() {
    if (auto conn = inner_->conn(); conn && !conn->closed()) reached_ = true;
  }

  // An evaluation in a world of the shown page's document: the engine's own
  // (see world_at), or the main world its scripts run in, named as
  // Chromium reported it (where it did not, the call goes to whatever
  // document the page shows as it arrives). A read that began at
  // `read_began` goes, until its bound, only to a document that is parsed:
  // one that came as it went is waited for, and should the document (and
  // its world) go as the call does, the call did not run there and goes to
  // the next. Past the bound, or without one, it goes to the document as
  // it is, looking for its world a few times at most.
  async::Task<Answer> evaluation_in(World world, Json params, std::size_t max_reply, std::uint64_t mark,
                                    std::optional<async::Clock::time_point> read_began) {
    // A function of the mark, or an expression.
    struct Call {
      const char* method;
      const char* number;
    };
    const Call call = params.contains("functionDeclaration") ? Call{"Runtime.callFunctionOn", "executionContextId"}
                                                              : Call{"Runtime.evaluate", "contextId"};
    const auto parsed_by = read_began ? std::optional(*read_began + surface::kLandingLimit) : std::nullopt;
    const auto within_bound = [&] { return parsed_by && async::Clock::now() < *parsed_by; };
    for (int look = 1;; ++look) {
      auto at = s_->own_world_shown();
      if (!at) co_return failure(err_not_found("surface has no page"));
      if (!at->parsed && parsed_by) {
        if (within_bound()) {
          co_await until_parsed(at->documents, *parsed_by);
          continue;
        }
        co_return failure(not_parsed_in_time(*read_began));
      }
      Json where = params;
      // The world it goes to: forgotten should the call find it gone.
      std::optional<surface::OwnWorld> used = world == World::own ? at->world : at->page_world;
      const Json named = world_at(used, call.number);
      // A context's number is its session's: the call goes there only.
      std::optional<std::string> session;
      if (!named.is_null() && !named.contains("uniqueContextId")) session = at->session;
      if (!named.is_null()) {
        where.update(named);
      } else if (world == World::own) {
        auto made = co_await methods::page_call(*inner_, s_, "Page.createIsolatedWorld", own_world_asked(*at),
                                                cdp::CdpConnection::kCallLimit, kSmallReply, bounds_, 0, {}, session);
        if (!made) co_return made;
        const Json id = made->is_object() ? made->value("executionContextId", Json()) : Json();
        if (!id.is_number_integer()) co_return failure(err_internal("Chromium made no world for tarn's own work"));
        where[call.number] = id;
        used = surface::OwnWorld{id.get<std::int64_t>(), std::string(), at->documents};
        s_->own_world_answered(*at, used->id);
        session = at->session;
      }
      auto answer = co_await methods::page_call(*inner_, s_, call.method, std::move(where),
                                                cdp::CdpConnection::kCallLimit, max_reply, bounds_, mark, own_what_,
                                                std::move(session));
      if (answer || !world_gone(answer.error().message)) co_return answer;
      if (used) s_->own_world_gone(at->session, *used);
      co_await take_in_events(*inner_, s_, async::Clock::now() + kPopupLimit, false);
      if (within_bound()) continue;
      if (parsed_by) co_return failure(not_parsed_in_time(*read_began));
      // Nothing of it ran: the page went on each time.
      if (look >= kWorldLooks)
        co_return failure(RpcError{tarn_proto::RpcErrorCode::Busy,
                                   fmt::format("the page went on to another document each time it was read ({} "
                                               "times), and nothing was read; try again once it stays",
                                               look)});
    }
  }

  // Until the document shown is parsed, or another has come in place of
  // the one that was the tab's `documents`th, at most until `by`.
  async::Task<void> until_parsed(std::uint64_t documents, async::Clock::time_point by) {
    auto changes = s_->page_changes.subscribe();
    for (;;) {
      co_await take_in_events(*inner_, s_, by, false);
      const auto at = s_->own_world_shown();
      if (!at || at->parsed || at->documents != documents || s_->closed.load() || async::Clock::now() >= by)
        co_return;
      (void)co_await changed_within(changes, by);
    }
  }

  // A read that found no parsed document by its bound, counted from when
  // it began: the page is still loading the one it shows, or the one it is
  // on its way to.
  RpcError not_parsed_in_time(async::Clock::time_point read_began) const {
    auto to = s_->between_documents();
    if (!to) {
      const auto n = s_->active_navigation();
      to = n && !n->address().empty() ? n->address() : s_->url();
    }
    return still_on_its_way(
        *to, std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::now() - read_began));
  }

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<SurfaceState> s_;
  bool reached_ = false;
  CallBounds bounds_;
  std::string own_what_;
};

}  // namespace

namespace {
// The one place where a failed DevTools call on a surface's page becomes a
// request error. A page that went away (closed with its tab or surface, or
// crashed and being made again, when the caller may try again) says so;
// any other failure is the DevTools answer's own. A tab whose page closed
// (itself, or by a close of its tab) leaves the surface its other tabs.
RpcError page_error(const SurfaceState& s, const cdp::PageSession& page, cdp::CdpError error) {
  if (auto end = page.ended()) {
    if (*end == cdp::PageEnd::crashed)
      return RpcError{tarn_proto::RpcErrorCode::Internal,
                      fmt::format("the page of {} crashed; it is being made again at its address", s.id)};
    if (!s.closed.load())
      return err_not_found(std::string(kTabClosed));
    return err_not_found("surface has no page");
  }
  return cdp::rpc_from_cdp(std::move(error));
}

RpcError still_being_made(const SurfaceState& s) {
  return RpcError{tarn_proto::RpcErrorCode::Busy,
                  fmt::format("the page of {} is still being made again; try again", s.id)};
}


RpcError cut_off(const SurfaceState& s) {
  return RpcError{tarn_proto::RpcErrorCode::Busy,
                  fmt::format("chromium stopped before the call answered; it has been started again and {} shows {} "
                              "anew, so what the call did there may have been done in part",
                              s.id, s.url())};
}

// Chromium was lost and the supervisor has not put a new one in its place
// yet: the installed connection is the closed one. Waits, as a request that
// comes once the restart has begun waits for its page, until a new
// Chromium runs; what to answer when none comes.
async::Task<std::optional<RpcError>> until_chromium_back(std::shared_ptr<Inner> inner, const SurfaceState& s) {
  auto conn = inner->conn();
  if (!conn || !conn->closed() || inner->process.shutting_down.load()) co_return std::nullopt;
  if (co_await chromium::until_running_again(inner, kPageWait)) co_return std::nullopt;
  if (inner->process.shutting_down.load()) co_return err_internal("chromium not running");
  if (s.closed.load()) co_return err_not_found(fmt::format("unknown surface {}", s.id));
  co_return RpcError{tarn_proto::RpcErrorCode::Internal,
                     inner->given_up_text().value_or("chromium stopped and could not be started again")};
}
}  // namespace

async::Task<Answer> handle_rpc(std::shared_ptr<Inner> inner, std::string id, std::string method, Json params) {
  std::shared_ptr<SurfaceState> s;
  {
    auto surfaces = co_await inner->surfaces.lock();
    if (auto it = surfaces->find(id); it != surfaces->end()) s = it->second;
  }
  if (!s) co_return failure(err_not_found(fmt::format("unknown surface {}", id)));
  // Chromium lost before the request came, or as it went: it waits for the
  // next Chromium and its page, as the requests after it do.
  if (auto lost = co_await until_chromium_back(inner, *s)) co_return failure(std::move(*lost));
  if (!co_await s->page.pass(kPageWait)) co_return failure(still_being_made(*s));
  if (s->closed.load()) co_return failure(err_not_found(fmt::format("unknown surface {}", id)));
  const auto conn = inner->conn();
  EnginePage page(inner, s, method);
  auto answer = co_await handle(page, method, params);
  if (answer || !conn || !conn->closed() || inner->process.shutting_down.load()) co_return answer;
  // Chromium was lost under the request. Made again whole on the new page
  // when that does what the caller asked once: it only reads, or none of it
  // reached the old Chromium.
  if (auto lost = co_await until_chromium_back(inner, *s)) co_return failure(std::move(*lost));
  if (!co_await s->page.pass(kPageWait)) co_return failure(still_being_made(*s));
  if (s->closed.load()) co_return failure(err_not_found(fmt::format("unknown surface {}", id)));
  if (page.reached_chromium() && !repeatable(method)) co_return failure(cut_off(*s));
  EnginePage again(std::move(inner), std::move(s), method);
  co_return co_await handle(again, std::move(method), std::move(params));
}

namespace {
// Calls Chromium answers itself, without the page's scripts: the page's
// history and navigations, which a page that does not yield never holds.
bool answered_by_chromium(std::string_view method) {
  static constexpr std::string_view kOwn[] = {"Page.navigate", "Page.reload", "Page.getNavigationHistory",
                                              "Page.navigateToHistoryEntry", "Page.stopLoading",
                                              "Page.handleJavaScriptDialog"};
  return method.starts_with("Target.") || method.starts_with("Browser.") || std::ranges::find(kOwn, method) != std::end(kOwn);
}
}  // namespace

async::Task<Answer> page_call(Inner& inner, std::shared_ptr<SurfaceState> s, std::string method, Json params,
                              std::chrono::milliseconds limit, std::size_t max_reply, std::optional<CallBounds> bounds,
                              std::uint64_t own_mark, std::string_view own_what,
                              std::optional<std::string> session) {
  if (!co_await s->page.pass(kPageWait)) co_return failure(still_being_made(*s));
  auto conn = inner.conn();
  if (!conn) co_return failure(err_internal("chromium not running"));
  auto page = session ? std::optional<cdp::PageSession>(cdp::PageSession(*conn, std::move(*session))) : s->shown_page(*conn);
  if (!page) co_return failure(err_not_found("surface has no page"));
  const bool into_page = !answered_by_chromium(method);
  // A page that crashes or closes ends its session, which fails this call
  // at once, also one waiting on a promise that would never settle.
  const auto asked = async::Clock::now();
  if (!bounds || !into_page) {
    auto answer = co_await page->call(std::move(method), std::move(params), limit, max_reply);
    if (answer) {
      if (into_page) s->page_answered(page->id(), asked);
      co_return std::move(*answer);
    }
    co_return failure(page_error(*s, *page, std::move(answer.error())));
  }
  const bool input = method.starts_with("Input.");
  auto watched = co_await watched_call(inner, s, *page, std::move(method), std::move(params), limit, max_reply, *bounds,
                                       own_mark, own_what);
  const auto now = async::Clock::now();
  if (!watched.answer) {
    if (watched.own_work) co_return failure(own_work_too_long(*watched.own_work, s->url(), now));
    // An evaluation whose own limit passed on a page that yields: what it
    // waited for is what its evaluator last said of it.
    if (watched.timed_out && own_mark > 0 && watched.yields && !page->ended()) {
      const auto stands = s->own_work.with([&](const surface::OwnWork& w) { return w.stands(own_mark); });
      co_return failure(evaluation_outlasted(limit, stands));
    }
    const auto waited = watched.timed_out ? limit
                                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                now - std::min(asked, watched.not_yielding_since.value_or(asked)));
    if (watched.not_yielding_since)
      co_return failure(not_yielding(s->url(), waited, input ? Sent::input : Sent::nothing));
    co_return failure(err_internal(fmt::format("page did not answer within {} s",
                                               std::chrono::duration_cast<std::chrono::seconds>(waited).count())));
  }
  auto answer = std::move(*watched.answer);
  if (answer) {
    s->page_answered(page->id(), asked);
    co_return std::move(*answer);
  }
  co_return failure(page_error(*s, *page, std::move(answer.error())));
}

async::Task<Answer> handle_tabs(std::shared_ptr<Inner> inner, std::shared_ptr<SurfaceState> s, Json params) {
  auto action = req(params, "action");
  if (!action) co_return failure(std::move(action.error()));
  auto conn = inner->conn();
  if (!conn) co_return failure(err_internal("chromium not running"));

  if (*action == "list") {
    co_return s->shown.with([](const surface::Shown& v) {
      Json l = Json::array();
      for (std::size_t i = 0; i < v.tabs.size(); ++i)
        l.push_back(
            Json{{"index", i}, {"url", v.tabs[i].address()}, {"title", v.tabs[i].title}, {"active", i == v.active}});
      return Json{{"tabs", std::move(l)}, {"active", v.active}};
    });
  }

  if (*action == "new") {
    const std::string url = surface::with_scheme(pstr(params, "url").value_or("about:blank"));
    auto sender = s->event_sender();
    if (!sender) co_return failure(err_internal("surface not attached"));
    std::string made;
    auto created = co_await surface::create_tab(*conn, s, url, std::move(*sender), std::nullopt, &made);
    if (!created) co_return failure(err_internal(created.error().message()));
    co_await surface::close_if_closed(*conn, s);
    if (s->closed.load()) co_return failure(err_not_found("surface closed"));
    // Found by its target: a popup may have been appended meanwhile.
    const std::size_t index = s->shown.with([&](surface::Shown& v) {
      std::size_t at = v.tabs.empty() ? 0 : v.tabs.size() - 1;
      for (std::size_t i = 0; i < v.tabs.size(); ++i)
        if (v.tabs[i].target_id == made) at = i;
      v.active = at;
      return at;
    });
    surface::sync_active_meta(*inner, *s);
    if (auto& failed = *created) {
      failed->message = "tab " + std::to_string(index) + " opened, but " + failed->message;
      co_return failure(std::move(*failed));
    }
    co_return Json{{"index", index}};
  }

  if (*action == "switch") {
    auto index = count(params, "index");
    if (!index) co_return failure(err_invalid("tabs switch needs `index`"));
    const bool switched = s->shown.with([&](surface::Shown& v) {
      if (*index >= v.tabs.size()) return false;
      v.active = static_cast<std::size_t>(*index);
      return true;
    });
    if (!switched) co_return failure(err_invalid("tab index out of range"));
    surface::sync_active_meta(*inner, *s);
    co_return Json{{"index", *index}};
  }

  if (*action == "close") {
    const std::optional<std::uint64_t> asked = count(params, "index");
    std::size_t remaining = 0;
    auto removed = s->shown.with([&](surface::Shown& v) -> std::optional<surface::Tab> {
      const std::uint64_t index = asked.value_or(v.active);
      if (index >= v.tabs.size()) return std::nullopt;
      const auto at = static_cast<std::size_t>(index);
      surface::Tab t = std::move(v.tabs[at]);
      v.tabs.erase(v.tabs.begin() + static_cast<std::ptrdiff_t>(at));
      remaining = v.tabs.size();
      // Moved with the list, so the page shown stays shown meanwhile.
      if (remaining > 0) v.active = surface::active_after_removal(v.active, at, remaining + 1);
      return t;
    });
    if (!removed) co_return failure(err_invalid("tab index out of range"));
    if (remaining == 0) {
      // A surface never stays without a page.
      auto sender = s->event_sender();
      if (!sender) co_return failure(err_internal("surface not attached"));
      auto created = co_await surface::create_tab(*conn, s, "about:blank", std::move(*sender));
      if (!created) co_return failure(err_internal(created.error().message()));
      co_await surface::close_if_closed(*conn, s);
      s->set_active_tab(0);
    }
    surface::sync_active_meta(*inner, *s);
    co_await surface::close_page(*conn, removed->target_id, removed->session_id, s->id);
    surface::sync_active_meta(*inner, *s);
    co_return Json::object();
  }

  co_return failure(err_invalid("unknown tabs action `" + *action + "`"));
}

}  // namespace tarn_browser::methods

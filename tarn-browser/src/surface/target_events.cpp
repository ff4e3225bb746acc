// Browser-level target events: page targets that changed their url or
// title, that crashed or were destroyed, pages that surfaces' pages opened
// (popups), and the end of the connection they arrive on.

#include "engine/inner.hpp"
#include "tarn_browser/process_group.hpp"
#include "tarn_browser/surface/lifecycle.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <signal.h>

namespace tarn_browser::surface {

namespace asio = boost::asio;
namespace async = tarn_core::async;
namespace be = tarn_proto::browser_event;
using nlohmann::json;

namespace {

constexpr auto kConnectionLossGrace = std::chrono::milliseconds(500);
// A popup may be reported before the tab that opened it is recorded (its
// page ran a script as it loaded): its opener is looked for a while.
constexpr auto kOpenerLookup = std::chrono::milliseconds(100);
constexpr int kOpenerLookups = 30;

std::optional<std::string> string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool owns_target(const SurfaceState& s, const std::string& target_id) {
  return s.with_tabs([&](const std::vector<Tab>& tabs) {
    for (const Tab& t : tabs)
      if (t.target_id == target_id) return true;
    return false;
  });
}

async::Task<std::shared_ptr<SurfaceState>> owner_of(Inner& in, const std::string& target_id) {
  auto surfaces = co_await in.surfaces.lock();
  for (auto& [id, s] : *surfaces)
    if (owns_target(*s, target_id)) co_return s;
  co_return nullptr;
}

json page_entry(std::string type, std::string level, std::string text, std::string url) {
  return json{{"type", std::move(type)}, {"level", std::move(level)}, {"text", std::move(text)}, {"url", std::move(url)}};
}

}  // namespace

async::Task<void> close_if_closed(cdp::CdpConnection conn, std::shared_ptr<SurfaceState> s) {
  if (!s->closed.load()) co_return;
  // Given up meanwhile: what was added to it since goes too.
  std::vector<Tab> tabs;
  s->with_tabs([&](std::vector<Tab>& list) { tabs.swap(list); });
  std::vector<async::Task<void>> closes;
  for (auto& t : tabs) closes.push_back(close_page(conn, t.target_id, t.session_id, s->id));
  co_await async::all(std::move(closes), "close browser page");
}

async::Task<void> resume_page(std::shared_ptr<Inner> inner, std::shared_ptr<SurfaceState> s) {
  // Loading was set before the page was made: set now, it would undo a load
  // its events already announced.
  s->emit_meta(inner->event_sender);
  // Viewers watched this page: they see it again at the size they asked
  // for, without asking again.
  if (auto cast = s->screencast.get()) {
    auto started = co_await start_screencast(inner, s->id, cast->width, cast->height, cast->scale);
    if (!started) spdlog::warn("browser screencast not restarted: {} surface={}", started.error().message(), s->id);
  }
}

async::Task<void> on_target_info(std::shared_ptr<Inner> inner, std::string target_id, std::optional<std::string> url,
                                 std::optional<std::string> title) {
  auto s = co_await owner_of(*inner, target_id);
  if (!s) co_return;
  const std::string u = url.value_or("");
  const std::string t = title.value_or("");
  const bool useful_url = !u.empty() && u != "about:blank" && !is_error_page(u);
  const bool shown = s->shown.with([&](Shown& v) {
    for (std::size_t i = 0; i < v.tabs.size(); ++i) {
      if (v.tabs[i].target_id != target_id) continue;
      // The blank document every target starts on, reported once its tab
      // has set off for its address: Chromium's stand-in for its missing
      // title (its address) is not that page's title.
      if (u == "about:blank" && t == u && !v.tabs[i].url.empty() && v.tabs[i].url != "about:blank") return false;
      if (useful_url) v.tabs[i].url = u;
      if (!t.empty()) v.tabs[i].title = t;
      if (i != v.active) return false;
      if (useful_url) v.url = u;
      if (!t.empty()) v.title = t;
      return true;
    }
    return false;  // the tab has gone meanwhile
  });
  if (shown) s->emit_meta(inner->event_sender);
}

namespace {

// Makes a crashed (or lost) tab again at its address, in its place, once
// `delay` has passed. `hold` keeps the surface's requests waiting when the
// tab is the one shown.
async::Task<void> remake_tab(std::shared_ptr<Inner> inner, std::shared_ptr<SurfaceState> s, Tab old,
                             std::string url, std::chrono::milliseconds delay, async::Gate::Hold hold) {
  if (delay.count() > 0) co_await async::sleep(delay);
  auto conn = inner->conn();
  auto sender = s->event_sender();
  if (!conn || !sender || s->closed.load() || inner->process.shutting_down.load()) co_return;
  // Made in the old tab's place before it navigates, so its Navigation sees
  // the page land and reads wait for it.
  const auto still_listed = [&] {
    return s->with_tabs([&](const std::vector<Tab>& tabs) {
      return std::ranges::any_of(tabs, [&](const Tab& t) { return t.target_id == old.target_id; });
    });
  };
  std::string made_target;
  // The page shown is loading its address again from now on (see resume_page).
  if (s->is_active_session(old.session_id)) s->set_loading(true);
  auto made = co_await create_tab(*conn, s, url, *sender, old.target_id, &made_target);
  // The new page may crash before it is listed (given a renderer that was
  // lost too), when nothing else would make it again: made again here, at
  // its address, paced as crashes are.
  while (!made && !made_target.empty() && conn->target_crashed(made_target) && !conn->closed() &&
         !s->closed.load() && !inner->process.shutting_down.load() && still_listed()) {
    const auto again = s->crashes.with([](CrashStreak& c) { return crash_delay(c, async::Clock::now()); });
    spdlog::error("browser page crashed as it was made again; making it again surface={} url={} delay_ms={}", s->id,
                  url, again.count());
    if (again.count() > 0) co_await async::sleep(again);
    made_target.clear();
    made = co_await create_tab(*conn, s, url, *sender, old.target_id, &made_target);
  }
  if (!made && url != "about:blank" && !conn->closed() && still_listed())
    made = co_await create_tab(*conn, s, "about:blank", *sender, old.target_id, &made_target);
  if (!made) {
    if (still_listed())
      spdlog::error("browser page not made again: {} surface={} url={}", made.error().message(), s->id, url);
    co_return;
  }
  const std::optional<std::size_t> at = s->with_tabs([&](const std::vector<Tab>& tabs) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < tabs.size(); ++i)
      if (tabs[i].target_id == made_target) return i;
    return std::nullopt;
  });
  co_await close_if_closed(*conn, s);
  if (s->closed.load()) co_return;
  // A crashed target stays in Chromium until it is closed.
  co_await close_page(*conn, old.target_id, old.session_id, s->id);
  hold.release();
  if (at && *at == s->active_tab()) {
    s->set_url(url);
    co_await resume_page(inner, s);
  }
}

}  // namespace

namespace {
// A download a page of a surface began in its main frame (whose id is its
// target's), noted before the close of a window Chromium opened only for
// it comes on the same stream.
async::Task<void> on_download(std::shared_ptr<Inner> inner, std::string frame, std::string address) {
  auto s = co_await owner_of(*inner, frame);
  if (!s) co_return;
  s->popups.with([&](PopupLog& log) { note_popup_download(log, std::move(frame), std::move(address)); });
}
}  // namespace

async::Task<void> on_target_gone(std::shared_ptr<Inner> inner, std::string target_id, bool crashed) {
  // Chromium tears its pages down when it is stopped: those are not pages
  // the user closed, and reporting them would drop every browser surface
  // from the tree the daemon is about to save.
  if (inner->process.shutting_down.load()) co_return;
  auto s = co_await owner_of(*inner, target_id);
  if (!s || s->closed.load()) co_return;
  std::size_t active = 0;
  std::optional<Tab> tab;
  const GoneAction action = s->shown.with([&](Shown& v) {
    active = v.active;
    auto a = plan_gone(v.tabs, active, target_id, crashed);
    if (auto* drop = std::get_if<Drop>(&a)) {
      tab = std::move(v.tabs[drop->index]);
      v.tabs.erase(v.tabs.begin() + static_cast<std::ptrdiff_t>(drop->index));
      v.active = drop->active;
    } else if (auto* remake = std::get_if<Remake>(&a)) {
      tab = v.tabs[remake->index];
    }
    return a;
  });
  if (auto* drop = std::get_if<Drop>(&action)) {
    // Chromium closes a window it opened for a download: the action that
    // opened it learns so once the tab has gone, also from a Chromium that
    // does not say so on its own stream.
    if (const auto& download = tab->navigation.download())
      s->popups.with([&](PopupLog& log) { note_popup_download(log, tab->target_id, *download); });
    if (auto conn = inner->conn()) conn->unregister_session(tab->session_id);
    if (drop->index == active) sync_active_meta(*inner, *s);
    co_return;
  }
  auto* remake = std::get_if<Remake>(&action);
  if (!remake) co_return;
  const auto delay = s->crashes.with([](CrashStreak& c) { return crash_delay(c, async::Clock::now()); });
  if (crashed) {
    spdlog::error("browser page crashed; making it again surface={} url={} delay_ms={}", s->id, remake->url,
                  delay.count());
    json entry = page_entry("crash", "error", fmt::format("the page crashed; it is made again at {}", remake->url),
                            remake->url);
    s->push_console(entry);
    s->push_error(std::move(entry));
  } else {
    spdlog::warn("browser page closed by itself; making it again surface={} url={}", s->id, remake->url);
  }
  // Requests to the page shown wait for the new one.
  async::Gate::Hold hold;
  if (remake->index == active) hold = s->page.hold();
  async::spawn(co_await asio::this_coro::executor,
               remake_tab(inner, s, std::move(*tab), remake->url, delay, std::move(hold)), "remake browser page");
}

namespace {

// A popup of the surface is being made a tab or closed, and then was: the
// action that opened it waits for these (see popup_opened in the methods).
void begun(SurfaceState& s) {
  const std::uint64_t n = s.popups.with([](PopupLog& log) { return ++log.begun + log.settled; });
  s.popups_changed.send(n);
}
void settled(SurfaceState& s, std::optional<std::string> target) {
  const std::uint64_t n = s.popups.with([&](PopupLog& log) {
    note_popup_settled(log, std::move(target));
    log.last_settled = async::Clock::now();
    return log.begun + log.settled;
  });
  s.popups_changed.send(n);
}

json popup_closed_entry(const std::string& shown) {
  return page_entry(
      "popup", "warning",
      fmt::format("a popup was closed: {} (the surface holds {} tabs, the most it keeps)", shown, kMaxTabs), shown);
}

// Closes a popup, which Chromium may hold (`held`, its session). A held
// page is let go right after it was asked to close: Chromium keeps its
// opener waiting in window.open until then, and for good once the page is
// gone. Asked to close first, it is closed before it gets to load.
async::Task<void> close_popup(cdp::CdpConnection conn, std::string target, std::optional<std::string> held,
                              std::string owner) {
  if (held) {
    json close = {{"targetId", target}};
    conn.post("Target.closeTarget", std::move(close));
    conn.post("Runtime.runIfWaitingForDebugger", json::object(), *held);
  }
  co_await close_page(std::move(conn), std::move(target), std::move(held), std::move(owner));
}

// `held`: the session Chromium attached the popup on as it made it, which
// holds the page until it is let run (see browser_events_loop); without
// one the popup is attached here, and its page may have run meanwhile.
// Every way out either closes a held page or lets it run: its opener may
// be waiting for it in window.open.
async::Task<void> adopt_popup(std::shared_ptr<Inner> inner, std::string target, std::string opener, std::string url,
                              std::optional<std::string> held) {
  std::shared_ptr<SurfaceState> s;
  for (int i = 0; i < kOpenerLookups && !s && !inner->process.shutting_down.load(); ++i) {
    s = co_await owner_of(*inner, opener);
    if (!s) co_await async::sleep(kOpenerLookup);
  }
  if (s) begun(*s);
  auto conn = inner->conn();
  if (!conn || inner->process.shutting_down.load()) {
    if (s) settled(*s, std::nullopt);
    co_return;
  }
  // Before the page is asked anything: a close of it (a page may close the
  // window it just opened) reported from here on is seen below.
  auto closed_by_page = conn->watch_target(target);
  const std::size_t tabs = s ? s->with_tabs([](const std::vector<Tab>& t) { return t.size(); }) : 0;
  const auto action = plan_popup(s != nullptr, s && s->closed.load(), tabs);
  const std::string shown = url.empty() ? "about:blank" : url;
  if (action != PopupAction::adopt) {
    // Named first: g++ 12 destroys a temporary inside a co_await twice.
    std::string owner = s ? s->id : "none";
    co_await close_popup(*conn, target, held, std::move(owner));
    if (s) {
      s->push_console(popup_closed_entry(shown));
      settled(*s, std::nullopt);
    }
    co_return;
  }
  auto sender = s->event_sender();
  json session = held ? json(*held) : json();
  if (!held) {
    json attach = {{"targetId", target}, {"flatten", true}};
    auto attached = co_await conn->call("Target.attachToTarget", std::move(attach));
    if (attached && attached->is_object()) session = attached->value("sessionId", json());
  }
  if (!sender || !session.is_string()) {
    co_await close_popup(*conn, target, held, s->id);
    settled(*s, std::nullopt);
    co_return;
  }
  const std::string sid = session.get<std::string>();
  conn->track_session(sid, target);
  conn->register_session(sid, *sender);
  // Its address may have been reported before the tab was there to take it.
  json which = {{"targetId", target}};
  auto info = co_await conn->call("Target.getTargetInfo", std::move(which));
  std::string title;
  if (info && info->is_object()) {
    const json ti = info->value("targetInfo", json());
    if (auto u = string_at(ti, "url"); u && !u->empty()) url = *u;
    if (auto t = string_at(ti, "title")) title = *t;
  }
  // Listed before its page's events are switched on, so that its Navigation
  // takes every one of them; only while the page is still there (a close
  // reported later finds the tab and drops it), and within the cap, which
  // popups made tabs meanwhile may have filled.
  enum class Listing { listed, gone, full };
  std::size_t index = 0;
  const Listing listing = s->with_tabs([&](std::vector<Tab>& list) {
    if (closed_by_page.destroyed_now() || conn->session_end(sid)) return Listing::gone;
    if (list.size() >= kMaxTabs) return Listing::full;
    list.push_back(Tab{target, sid, url, title, std::nullopt, Navigation::opened(target)});
    index = list.size() - 1;
    return Listing::listed;
  });
  if (listing != Listing::listed) {
    if (held)
      co_await close_popup(*conn, target, held, s->id);
    else
      co_await close_page(*conn, target, sid, s->id);
    if (listing == Listing::full) s->push_console(popup_closed_entry(shown));
    settled(*s, std::nullopt);
    co_return;
  }
  co_await close_if_closed(*conn, s);
  if (s->closed.load()) {
    settled(*s, std::nullopt);
    co_return;
  }
  s->push_console(page_entry("popup", "info", fmt::format("a popup opened as tab {}: {}", index, url), url));
  settled(*s, target);
  // A tab from here on, also while what follows waits: Chromium holds what
  // is sent to a page on its way to another document until that commits,
  // which for a server that never answers is never.
  if (held)
    co_await prepare_held_page(*conn, *s, sid);
  else
    co_await prepare_page(*conn, *s, sid);
}

// A page Chromium holds that is no popup: one the engine made, which the
// engine attaches to itself. This session only lets it run, and goes.
async::Task<void> let_run(std::shared_ptr<Inner> inner, std::string session) {
  auto conn = inner->conn();
  if (!conn) co_return;
  conn->post("Runtime.runIfWaitingForDebugger", json::object(), session);
  json detach = {{"sessionId", session}};
  conn->post("Target.detachFromTarget", std::move(detach));
}

}  // namespace

async::Task<void> browser_events_loop(std::shared_ptr<Inner> inner, async::Receiver<cdp::CdpEvent> events,
                                      std::optional<pid_t> pid, bool pages_held) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) break;
    const json& params = ev->params;
    if (ev->method == "Target.targetInfoChanged") {
      const json info = params.is_object() ? params.value("targetInfo", json()) : json();
      auto type = string_at(info, "type");
      auto target = string_at(info, "targetId");
      if (type == "page" && target)
        co_await on_target_info(inner, std::move(*target), string_at(info, "url"), string_at(info, "title"));
    } else if (ev->method == "Browser.downloadWillBegin") {
      if (auto frame = string_at(params, "frameId"))
        co_await on_download(inner, std::move(*frame), string_at(params, "url").value_or(""));
    } else if (ev->method == "Target.targetDestroyed" || ev->method == "Target.targetCrashed") {
      if (auto target = string_at(params, "targetId"))
        co_await on_target_gone(inner, std::move(*target), ev->method == "Target.targetCrashed");
    } else if (ev->method == "Target.targetCreated" && !pages_held) {
      // Pages the engine makes itself have no opener; a page that one of
      // them opened is a popup and must not run owned by nobody.
      const json info = params.is_object() ? params.value("targetInfo", json()) : json();
      auto opener = string_at(info, "openerId");
      auto target = string_at(info, "targetId");
      if (string_at(info, "type") == "page" && opener && target)
        async::spawn(ex,
                     adopt_popup(inner, std::move(*target), std::move(*opener), string_at(info, "url").value_or(""),
                                 std::nullopt),
                     "browser popup");
    } else if (ev->method == "Target.attachedToTarget" && pages_held) {
      // Only a page Chromium holds: the engine's own attaches are reported
      // here too, and so are pages that ran before the engine asked.
      const json waiting = params.is_object() ? params.value("waitingForDebugger", json()) : json();
      auto session = string_at(params, "sessionId");
      if (waiting != json(true) || !session) continue;
      const json info = params.value("targetInfo", json());
      auto opener = string_at(info, "openerId");
      auto target = string_at(info, "targetId");
      if (string_at(info, "type") == "page" && opener && target)
        async::spawn(ex,
                     adopt_popup(inner, std::move(*target), std::move(*opener), string_at(info, "url").value_or(""),
                                 std::move(session)),
                     "browser popup");
      else
        async::spawn(ex, let_run(inner, std::move(*session)), "let browser page run");
    }
  }
  // The connection has ended. Chromium still running behind it could never be reached again, and the
  // supervisor restarts only a Chromium that exits: make it exit.
  // A Chromium that crashed closes its connection as it exits; the
  // supervisor reaps it within moments and clears `pid`. A pid still stored
  // after the grace is a Chromium that runs on, not yet reaped, so its id
  // cannot belong to another process.
  co_await async::sleep(kConnectionLossGrace);
  auto running = co_await inner->process.pid.lock();
  if (*running != pid || inner->process.shutting_down.load()) co_return;
  diagnostic("DevTools connection ended while chromium runs; stopping it for a restart");
  signal_group(*pid, SIGKILL);
}

}  // namespace tarn_browser::surface

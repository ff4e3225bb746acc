#include "tarn_browser/surface/state.hpp"

#include "tarn_browser/cdp/session.hpp"

#include "tarn_browser/surface/events.hpp"
#include "tarn_browser/methods/methods.hpp"

#include "tarn_browser/cdp/close.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/browser_js.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace tarn_browser::surface {

namespace asio = boost::asio;
namespace async = tarn_core::async;
namespace be = tarn_proto::browser_event;
using nlohmann::json;
using tarn_proto::fail;
using tarn_proto::Result;

be::PageMeta SurfaceState::meta(std::string page_url, std::string page_title, bool page_loading) const {
  return be::PageMeta{id,
                      std::move(page_url),
                      std::move(page_title),
                      page_loading,
                      can_go_back.load(std::memory_order_acquire),
                      can_go_forward.load(std::memory_order_acquire)};
}

void SurfaceState::emit_meta(Broadcast& events) const {
  Shown now = shown.with([](const Shown& v) { return Shown{{}, v.active, v.url, v.title, v.loading}; });
  events.send(tarn_proto::BrowserEvent{meta(std::move(now.url), std::move(now.title), now.loading)});
}

void SurfaceState::emit_meta_active(Broadcast& events, const std::string& session, bool active) {
  if (!active) return;
  shown.with([&](Shown& v) {
    for (const Tab& t : v.tabs)
      if (t.session_id == session) {
        v.url = t.url;
        v.title = t.title;
        break;
      }
  });
  emit_meta(events);
}

std::optional<std::string> SurfaceState::current_session() const {
  return shown.with([&](const Shown& v) -> std::optional<std::string> {
    if (v.active < v.tabs.size()) return v.tabs[v.active].session_id;
    return std::nullopt;
  });
}

std::optional<cdp::PageSession> SurfaceState::shown_page(cdp::CdpConnection conn) const {
  auto session = current_session();
  if (!session) return std::nullopt;
  return cdp::PageSession(std::move(conn), std::move(*session));
}

bool SurfaceState::is_active_session(const std::string& session) const {
  return shown.with([&](const Shown& v) { return v.active < v.tabs.size() && v.tabs[v.active].session_id == session; });
}

void SurfaceState::page_changed() {
  page_changes.send(page_change_count.fetch_add(1, std::memory_order_acq_rel) + 1);
}

void SurfaceState::mark_seen(std::uint64_t n) {
  std::uint64_t seen = marks_seen.load(std::memory_order_acquire);
  while (seen < n && !marks_seen.compare_exchange_weak(seen, n, std::memory_order_acq_rel)) {
  }
  marks.send(n);
}

std::uint64_t SurfaceState::own_work_mark() {
  std::uint64_t mark = 0;
  while (mark == 0) {
    ::arc4random_buf(&mark, sizeof mark);
    mark &= (std::uint64_t{1} << 53) - 1;
  }
  return mark;
}

void SurfaceState::note_context(const std::string& session, std::string_view method, const json& params) {
  if (!params.is_object()) return;
  with_tabs([&](std::vector<Tab>& list) {
    for (Tab& t : list) {
      if (t.session_id != session) continue;
      if (method == "Runtime.executionContextsCleared") {
        t.own_world.reset();
        t.page_world.reset();
      } else if (method == "Runtime.executionContextDestroyed") {
        const json id = params.value("executionContextId", json());
        if (!id.is_number_integer()) return;
        for (auto* world : {&t.own_world, &t.page_world})
          if (*world && id.get<std::int64_t>() == (*world)->id) world->reset();
      } else if (method == "Runtime.executionContextCreated") {
        const json context = params.value("context", json());
        if (!context.is_object()) return;
        const json aux = context.value("auxData", json());
        const json id = context.value("id", json());
        if (!aux.is_object() || aux.value("frameId", json()) != t.frame_id() || !id.is_number_integer()) return;
        const json unique = context.value("uniqueId", json());
        OwnWorld made{id.get<std::int64_t>(), unique.is_string() ? unique.get<std::string>() : std::string()};
        if (context.value("name", json()) == tarn_proto::browser_js::kOwnWorld)
          t.own_world = std::move(made);
        else if (aux.value("isDefault", json()) == true)
          t.page_world = std::move(made);
      }
      return;
    }
  });
}

std::optional<SurfaceState::OwnWorldAt> SurfaceState::own_world_shown() const {
  return shown.with([](const Shown& v) -> std::optional<OwnWorldAt> {
    if (v.active >= v.tabs.size() || v.tabs[v.active].session_id.empty()) return std::nullopt;
    const Tab& t = v.tabs[v.active];
    const std::uint64_t documents = t.navigation.documents();
    std::optional<OwnWorld> world = t.own_world;
    if (world && world->answered_in && *world->answered_in != documents) world.reset();
    return OwnWorldAt{t.session_id, t.frame_id(), documents, std::move(world), t.navigation.dom_ready(), t.page_world};
  });
}

void SurfaceState::own_world_answered(const OwnWorldAt& at, std::int64_t id) {
  with_tabs([&](std::vector<Tab>& list) {
    for (Tab& t : list) {
      if (t.session_id != at.session) continue;
      // Not for a document gone since; a world reported, or answered
      // already, stands.
      if (t.navigation.documents() != at.documents || t.frame_id() != at.frame_id) return;
      if (t.own_world && (!t.own_world->answered_in || *t.own_world->answered_in == at.documents)) return;
      t.own_world = OwnWorld{id, std::string(), at.documents};
      return;
    }
  });
}

void SurfaceState::own_world_gone(const std::string& session, const OwnWorld& world) {
  with_tabs([&](std::vector<Tab>& list) {
    for (Tab& t : list) {
      if (t.session_id != session) continue;
      if (t.own_world == world) t.own_world.reset();
      if (t.page_world == world) t.page_world.reset();
    }
  });
}

std::optional<std::uint64_t> SurfaceState::note_navigation(const std::string& session, std::string_view method,
                                                            const json& params) {
  const auto now = Navigation::Clock::now();
  std::optional<std::uint64_t> started;
  const bool changed = with_tabs([&](std::vector<Tab>& list) {
    for (Tab& t : list)
      if (t.session_id == session) {
        const std::uint64_t before = t.navigation.starts();
        const bool c = t.navigation.on_event(method, params, now);
        if (t.navigation.starts() != before) started = t.navigation.starts();
        return c;
      }
    return false;
  });
  if (changed) page_changed();
  return started;
}

void SurfaceState::navigation_answered(const std::string& session, std::uint64_t start, const std::string& loader) {
  const bool changed = with_tabs([&](std::vector<Tab>& list) {
    for (Tab& t : list)
      if (t.session_id == session) return t.navigation.not_under_way(start, loader);
    return false;
  });
  if (changed) page_changed();
}

async::Task<bool> SurfaceState::events_taken_in(async::Clock::time_point deadline) {
  auto events = event_sender();
  if (!events) co_return true;
  auto seen = marks.subscribe();
  const std::uint64_t n = marks_sent.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!events->try_send(cdp::CdpEvent{std::nullopt, std::string(kMarkEvent), json(n)})) co_return true;
  while (marks_seen.load(std::memory_order_acquire) < n) {
    const auto now = async::Clock::now();
    if (now >= deadline) co_return false;
    auto changed = co_await async::timeout(deadline - now, seen.changed());
    if (!changed || !*changed) co_return marks_seen.load(std::memory_order_acquire) >= n;
  }
  co_return true;
}

std::optional<Navigation::WayOut> SurfaceState::way_out(const std::string& session) const {
  return shown.with([&](const Shown& v) -> std::optional<Navigation::WayOut> {
    for (const Tab& t : v.tabs)
      if (t.session_id == session) return t.navigation.way_out();
    return std::nullopt;
  });
}

std::optional<Navigation::Clock::time_point> SurfaceState::under_way_since(const std::string& session) const {
  return shown.with([&](const Shown& v) -> std::optional<Navigation::Clock::time_point> {
    for (const Tab& t : v.tabs)
      if (t.session_id == session) return t.navigation.under_way_since();
    return std::nullopt;
  });
}

std::optional<Navigation> SurfaceState::active_navigation() const {
  return shown.with([&](const Shown& v) -> std::optional<Navigation> {
    if (v.active < v.tabs.size()) return v.tabs[v.active].navigation;
    return std::nullopt;
  });
}

void SurfaceState::navigation_ended(std::string_view loader) {
  const bool changed = shown.with([&](Shown& v) {
    return v.active < v.tabs.size() && v.tabs[v.active].navigation.ended(loader);
  });
  if (changed) page_changed();
}

void SurfaceState::load_failed(Navigation::FailedLoad failed) {
  shown.with([&](Shown& v) {
    if (v.active < v.tabs.size()) v.tabs[v.active].navigation.load_failed(std::move(failed));
  });
}

std::optional<std::string> SurfaceState::between_documents() const {
  return shown.with([&](const Shown& v) -> std::optional<std::string> {
    if (v.active >= v.tabs.size()) return std::nullopt;
    const Navigation& n = v.tabs[v.active].navigation;
    if (n.phase() != Navigation::Phase::started || n.landed(Navigation::Clock::now())) return std::nullopt;
    std::string to = n.heading_to();
    return to.empty() ? v.url : to;
  });
}

namespace {
// The page shown as a question about its scripts names it.
struct AskedPage {
  std::string session;
  std::uint64_t document = 0;
  bool between = false;
};
std::optional<AskedPage> asked_page(const Locked<Shown>& shown) {
  return shown.with([](const Shown& v) -> std::optional<AskedPage> {
    if (v.active >= v.tabs.size()) return std::nullopt;
    const Tab& t = v.tabs[v.active];
    return AskedPage{t.session_id, t.navigation.documents(), t.navigation.phase() == Navigation::Phase::started};
  });
}
}  // namespace

std::optional<YieldClock::time_point> SurfaceState::not_yielding_since() const {
  const auto page = asked_page(shown);
  if (!page) return std::nullopt;
  auto [own_running, own_stopped] = own_work.with([&](const OwnWork& w) {
    return std::pair{w.running(page->session).has_value(), w.stopped(page->session)};
  });
  // Making a popup a tab is tarn's own work too: Chromium holds the popup
  // until it is done, and the page that opened it waits inside window.open
  // meanwhile.
  const auto [making, made_at] =
      popups.with([](const PopupLog& l) { return std::pair{l.begun > l.settled, l.last_settled}; });
  own_running = own_running || making;
  if (made_at && (!own_stopped || *made_at > *own_stopped)) own_stopped = made_at;
  return unanswered_since(yield_probe.get(), page->session, page->document, page->between, own_running, own_stopped);
}

std::optional<OwnWork::Running> SurfaceState::own_work_running() const {
  const auto session = current_session();
  if (!session) return std::nullopt;
  return own_work.with([&](const OwnWork& w) { return w.running(*session); });
}

std::optional<YieldProbe> SurfaceState::ask_yield(YieldClock::time_point sent) {
  const auto page = asked_page(shown);
  if (!page || page->between) return std::nullopt;
  return yield_probe.with([&](std::optional<YieldProbe>& p) -> std::optional<YieldProbe> {
    // One outstanding for this page stands, whether Chromium answered yet or not.
    if (p && p->session == page->session && p->document == page->document) return std::nullopt;
    p = YieldProbe{yield_probes.fetch_add(1, std::memory_order_acq_rel) + 1, page->session, page->document, sent};
    return p;
  });
}

void SurfaceState::yield_answered(std::uint64_t id) {
  auto answered = yield_probe.with([&](std::optional<YieldProbe>& p) -> std::optional<YieldProbe> {
    if (!p || p->id != id) return std::nullopt;
    return std::exchange(p, std::nullopt);
  });
  // Asked after tarn's own work there started, and answered: that work is over.
  if (answered)
    own_work.with([&](OwnWork& w) { w.page_answered(answered->session, answered->sent, YieldClock::now()); });
}

void SurfaceState::chromium_answered(std::uint64_t id) {
  yield_probe.with([&](std::optional<YieldProbe>& p) {
    if (p && p->id == id) p->chromium_answers = true;
  });
}

bool SurfaceState::yield_asked(std::uint64_t id) const {
  return yield_probe.with([&](const std::optional<YieldProbe>& p) { return p && p->id == id; });
}

bool SurfaceState::yield_outstanding() const {
  const auto page = asked_page(shown);
  if (!page) return false;
  return yield_probe.with([&](const std::optional<YieldProbe>& p) {
    return p && p->session == page->session && p->document == page->document;
  });
}

void SurfaceState::page_answered(const std::string& session, YieldClock::time_point sent) {
  yield_probe.with([&](std::optional<YieldProbe>& p) {
    if (p && p->session == session) p.reset();
  });
  own_work.with([&](OwnWork& w) { w.page_answered(session, sent, YieldClock::now()); });
}

namespace {
void push_bounded(Locked<std::deque<json>>& list, json entry) {
  list.with([&](std::deque<json>& q) {
    q.push_back(std::move(entry));
    while (q.size() > kMaxLogEntries) q.pop_front();
  });
}
}  // namespace

void SurfaceState::push_console(json entry) { push_bounded(console, std::move(entry)); }
void SurfaceState::push_error(json entry) { push_bounded(errors, std::move(entry)); }

bool has_main_frame(const SurfaceState& state, const std::string& session, const json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("frameId");
  if (it == params.end() || !it->is_string()) return false;
  const auto& frame = it->get_ref<const std::string&>();
  return state.with_tabs([&](const std::vector<Tab>& list) {
    for (const Tab& t : list)
      if (t.session_id == session) return t.main_frame_id == frame;
    return false;
  });
}

async::Task<void> close_page(cdp::CdpConnection conn, std::string target_id, std::optional<std::string> session,
                             std::string owner, std::span<const cdp::CloseStep> steps) {
  const bool gone = co_await cdp::close_target(conn, target_id, session, steps);
  if (!gone)
    spdlog::error("a browser page would not close; Chromium still runs it surface={} target={}", owner, target_id);
  if (session) {
    cdp::PageSession(conn, *session).end();
    conn.unregister_session(*session);
  }
}

namespace {
// A Target.createTarget whose caller may stop waiting: Chromium can still
// make the tab afterwards (it was stopped, or busy), and such a tab must be
// closed when its answer comes, or it stays open in Chromium owned by no
// surface. Who comes second under the lock sees what the other did.
struct MadeLate {
  bool gave_up = false;
  std::optional<cdp::CdpAnswer> answer;
};

async::Task<void> create_target(cdp::CdpConnection conn, json params, std::shared_ptr<Locked<MadeLate>> made,
                                async::OneshotSender<bool> done, std::string owner) {
  auto created = co_await conn.call("Target.createTarget", std::move(params), std::nullopt, std::nullopt);
  {
    auto m = made->lock();
    if (!m->gave_up) {
      m->answer.emplace(std::move(created));
      done.send(true);
      co_return;
    }
  }
  const json target = created && created->is_object() ? created->value("targetId", json()) : json();
  if (!target.is_string()) co_return;
  co_await close_page(conn, target.get<std::string>(), std::nullopt, std::move(owner));
}

async::Task<cdp::CdpAnswer> create_target_bounded(cdp::CdpConnection conn, json params, std::string owner) {
  auto made = std::make_shared<Locked<MadeLate>>();
  auto [done, woken] = async::oneshot<bool>();
  async::spawn(co_await asio::this_coro::executor,
               create_target(conn, std::move(params), made, std::move(done), std::move(owner)), "create target");
  (void)co_await async::timeout(cdp::CdpConnection::kCallLimit, woken.recv());
  auto m = made->lock();
  if (m->answer) co_return std::move(*m->answer);
  m->gave_up = true;
  co_return std::unexpected(cdp::CdpError::transport(
      fmt::format("chromium did not answer within {} s", cdp::CdpConnection::kCallLimit.count())));
}
}  // namespace

async::Task<Result<std::optional<tarn_proto::RpcError>>> create_tab(cdp::CdpConnection conn,
                                                                     std::shared_ptr<SurfaceState> state,
                                                                     std::string url, EventSender sender,
                                                                     std::optional<std::string> replaces,
                                                                     std::string* made_target) {
  using Outcome = std::optional<tarn_proto::RpcError>;
  // The target opens on about:blank and loads the page once, by the
  // navigation below: a link that works once or a form post must not be
  // sent twice. A window of its own makes it paint while other pages are in
  // front: headless Chromium renders only the front page of each window.
  json create = {{"url", "about:blank"}, {"newWindow", true}};
  auto created = co_await create_target_bounded(conn, std::move(create), state->id);
  if (!created) co_return fail(created.error().display());
  const json target = created->is_object() ? created->value("targetId", json()) : json();
  if (!target.is_string()) co_return fail("createTarget returned no targetId");
  const std::string target_id = target.get<std::string>();
  if (made_target) *made_target = target_id;

  std::optional<std::string> session_id;
  json attach = {{"targetId", target_id}, {"flatten", true}};
  auto attached = co_await conn.call("Target.attachToTarget", std::move(attach));
  std::optional<std::string> failure;
  if (!attached) {
    failure = attached.error().display();
  } else if (const json s = attached->is_object() ? attached->value("sessionId", json()) : json(); !s.is_string()) {
    failure = "attachToTarget returned no sessionId";
  } else {
    session_id = s.get<std::string>();
  }
  if (failure) {
    co_await close_page(conn, target_id, std::nullopt, state->id);
    co_return fail(*failure);
  }
  const std::string session = *session_id;
  conn.track_session(session, target_id);
  conn.register_session(session, sender);
  co_await prepare_page(conn, *state, session);
  // A page target's main frame carries the target's id. The tab is in the
  // list before its navigation starts, so its Navigation sees every event.
  std::optional<Tab> displaced;
  bool crashed = false;
  const bool placed = state->with_tabs([&](std::vector<Tab>& tabs) {
    // A crash reported before the tab is listed finds no owner to make the
    // page again: such a page is not listed. Checked under the list's lock,
    // a crash reported later finds the tab.
    if (conn.session_end(session) == cdp::PageEnd::crashed) {
      crashed = true;
      return false;
    }
    Tab made{target_id, session, url, {}, std::nullopt, Navigation(target_id)};
    if (!replaces) {
      tabs.push_back(std::move(made));
      return true;
    }
    for (Tab& t : tabs)
      if (t.target_id == *replaces) {
        displaced = std::exchange(t, std::move(made));
        return true;
      }
    return false;
  });
  if (!placed) {
    co_await close_page(conn, target_id, session, state->id);
    co_return fail(crashed ? "its page crashed as it was made" : "its tab was closed meanwhile");
  }
  if (url == "about:blank") co_return Outcome();
  json nav = {{"url", url}};
  auto navigated = co_await conn.call("Page.navigate", std::move(nav), session);
  if (navigated) co_return navigate_error(url, *navigated);
  if (is_invalid_url_error(navigated.error().message)) {
    // The page stays, on about:blank, so the caller can name it.
    state->with_tabs([&](std::vector<Tab>& tabs) {
      for (Tab& t : tabs)
        if (t.session_id == session) t.url = "about:blank";
    });
    co_return Outcome(tarn_proto::RpcError{tarn_proto::RpcErrorCode::InvalidParams, invalid_url_message(url)});
  }
  std::string text = navigated.error().display();
  // Not listed any more: its tab or surface was closed meanwhile, and that
  // close took its page along.
  const bool listed = state->with_tabs([&](std::vector<Tab>& tabs) {
    for (auto it = tabs.begin(); it != tabs.end(); ++it)
      if (it->session_id == session) {
        if (displaced)
          *it = std::move(*displaced);
        else
          tabs.erase(it);
        return true;
      }
    return false;
  });
  if (listed) co_await close_page(conn, target_id, session, state->id);
  co_return fail(std::move(text));
}

std::string evaluator_name(std::string_view session) {
  std::string name(tarn_proto::browser_js::kEvaluatorName);
  name += '_';
  for (const char c : session)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) name += c;
  return name;
}

namespace {
// What prepare_page sends, in order.
std::vector<std::pair<const char*, json>> preparation(const SurfaceState& state, const std::string& session) {
  std::vector<std::pair<const char*, json>> commands;
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
    commands.emplace_back(domain, json::object());
  // DOMContentLoaded and load per document, which reads wait for.
  commands.emplace_back("Page.setLifecycleEventsEnabled", json{{"enabled", true}});
  commands.emplace_back(
      "Emulation.setDeviceMetricsOverride",
      json{{"width", state.width}, {"height", state.height}, {"deviceScaleFactor", 1.0}, {"mobile", false}});
  // Every page acts as if its window had the focus: a popup takes the
  // focus from its opener's window, and input to a page without it waits
  // seconds for Chromium.
  commands.emplace_back("Emulation.setFocusEmulationEnabled", json{{"enabled", true}});
  // Where the evaluators say when tarn's own work runs in the page (see
  // SurfaceState::own_work); in place before the evaluators, which take
  // them. The page's own world has the one of the evaluator of a caller's
  // scripts; the engine's own world alone has its own.
  commands.emplace_back("Runtime.addBinding",
                        json{{"name", tarn_proto::browser_js::tell_binding(evaluator_name(session))}});
  commands.emplace_back("Runtime.addBinding",
                        json{{"executionContextName", std::string(tarn_proto::browser_js::kOwnWorld)},
                             {"name", tarn_proto::browser_js::tell_binding(tarn_proto::browser_js::kOwnEvaluatorName)}});
  // Before the scripts of every document the page loads, so nothing they
  // replace reaches it; and in the document there now.
  commands.emplace_back("Page.addScriptToEvaluateOnNewDocument",
                        json{{"source", tarn_proto::browser_js::evaluator_script(evaluator_name(session))},
                             {"runImmediately", true}});
  // Where no script of the page's reaches: tarn's own reads and actions,
  // and what input each document got (see methods::dispatch_mouse).
  commands.emplace_back("Page.addScriptToEvaluateOnNewDocument",
                        json{{"source", tarn_proto::browser_js::own_world_script()},
                             {"worldName", std::string(tarn_proto::browser_js::kOwnWorld)},
                             {"runImmediately", true}});
  return commands;
}
}  // namespace

async::Task<void> prepare_page(cdp::CdpConnection conn, const SurfaceState& state, std::string session) {
  // Chromium takes a session's commands in order, and answers each in turn:
  // all are sent at once, and the answer to the last says every one is in
  // place. One by one, each paid a round trip through a busy machine.
  auto commands = preparation(state, session);
  auto last = std::move(commands.back());
  commands.pop_back();
  for (auto& [method, params] : commands) conn.post(method, std::move(params), session);
  (void)co_await conn.call(last.first, std::move(last.second), session);
}

async::Task<void> prepare_held_page(cdp::CdpConnection conn, const SurfaceState& state, std::string session) {
  // Not waited for one by one: a page whose renderer is not there yet
  // answers them only once it runs. Chromium takes a session's commands in
  // order, so all of them are in place before it lets the page go on.
  for (auto& [method, params] : preparation(state, session)) conn.post(method, std::move(params), session);
  (void)co_await conn.call("Runtime.runIfWaitingForDebugger", json::object(), session);
}

namespace {
// How long a navigation whose page opened a dialog Chromium would not take
// an answer for may stay where it was before it counts as held up: most go
// on within milliseconds.
constexpr std::chrono::milliseconds kHeldUpAfter{1000};

// Whether the navigation under way in the tab with this session is still
// the one that started at `since`, with nothing further come of it, once
// `limit` has passed.
async::Task<bool> still_held(SurfaceState& state, const std::string& session, Navigation::Clock::time_point since,
                             std::chrono::milliseconds limit) {
  auto changes = state.page_changes.subscribe();
  const auto deadline = async::Clock::now() + limit;
  for (;;) {
    if (state.closed.load() || state.under_way_since(session) != since) co_return false;
    const auto now = async::Clock::now();
    if (now >= deadline) co_return true;
    auto changed = co_await async::timeout(deadline - now, changes.changed());
    if (changed && !*changed) co_return false;
  }
}

// Dismisses alert, confirm and prompt and accepts beforeunload, and notes
// in the console what was answered.
// A dialog that a document opens as it is being left (once its beforeunload
// was accepted, or once the new document is about to replace it) cannot be
// answered: Chromium says its page is not active. Mostly the navigation goes
// on all the same (asking for it again then would turn a step through the
// history into a new entry, or give a form's POST up for nothing); but it
// can hold it up, and every later call on the page waits, for good: only a
// navigation asked for anew ends it. So one still held after a moment is
// asked for again where that changes nothing, else the page's own is given
// up and the document shown is loaded again (see Navigation::way_out).
async::Task<void> answer_dialog(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn, std::string session,
                                json params) {
  state->push_console(methods::dialog_entry(params));
  json answer = methods::dialog_answer(params);
  auto answered = co_await conn.call("Page.handleJavaScriptDialog", std::move(answer), session);
  if (answered || answered.error().kind != cdp::CdpError::Kind::protocol ||
      answered.error().message.find("Not attached to an active page") == std::string::npos)
    co_return;
  const auto since = state->under_way_since(session);
  if (!since || !state->way_out(session)) co_return;
  if (!co_await still_held(*state, session, *since, kHeldUpAfter)) co_return;
  const auto way = state->way_out(session);
  if (!way) co_return;
  spdlog::info("browser dialog of a page being left holds its navigation up; asking for an address again surface={} "
               "url={}",
               state->id, tarn_core::text::debug_quote(way->address));
  // Said where a caller reads what the page did: it did not leave.
  if (way->given_up) {
    std::string said = methods::given_up_text(*way->given_up, way->address);
    state->given_up.with([&](std::pair<std::uint64_t, std::string>& g) {
      ++g.first;
      g.second = said;
    });
    state->push_console(methods::given_up_entry(std::move(said)));
  }
  json again = {{"url", way->address}};
  (void)co_await conn.call("Page.navigate", std::move(again), std::move(session));
}

// What the evaluator of a page of the surface said of tarn's own work
// there; a call of another binding, or of this one by another name, is
// none of it.
// The engine's own world's binding also carries what the guard of a typed
// text said: the element typed into lost the focus.
void note_own_work(SurfaceState& state, const std::string& session, const json& params) {
  if (!params.is_object()) return;
  const json name = params.value("name", json());
  const json payload = params.value("payload", json());
  if (!name.is_string() || !payload.is_string()) return;
  const std::string& called = name.get_ref<const std::string&>();
  const std::string& said = payload.get_ref<const std::string&>();
  const bool own_world = called == tarn_proto::browser_js::tell_binding(tarn_proto::browser_js::kOwnEvaluatorName);
  if (own_world && said == "focus") {
    state.focus_lost.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  if (!own_world && called != tarn_proto::browser_js::tell_binding(evaluator_name(session))) return;
  state.own_work.with([&](OwnWork& w) { w.said(session, said, YieldClock::now()); });
}

async::Task<void> handle_in_order(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn, Broadcast events,
                                  async::Receiver<cdp::CdpEvent> receiver) {
  for (;;) {
    auto ev = co_await receiver.recv();
    if (!ev) break;
    co_await handle_event(state, conn, events, std::move(*ev));
  }
}

// How long one call waits in a page whose navigation is under way; one
// that goes unanswered is sent again while that navigation stands.
constexpr std::chrono::seconds kNavigationWatchLimit{60};
// The frame tree of a page with many frames, and more.
constexpr std::size_t kFrameTreeReply = 4u * 1024 * 1024;

// Chromium holds every call into a page while a navigation of it to
// another document is on its way, and drops some navigations without a
// word (one the page asked for, when the document that asked is replaced
// first). A call sent once the navigation started is answered when it is
// over (or at once, while the page left is asked whether it may go): what
// the answer ends is Navigation::not_under_way's to say.
async::Task<void> watch_navigation(cdp::CdpConnection conn, std::shared_ptr<SurfaceState> state, std::string session,
                                   std::uint64_t start) {
  const cdp::PageSession page(std::move(conn), std::move(session));
  for (;;) {
    const auto sent = async::Clock::now();
    auto answer = co_await page.call("Page.getFrameTree", json::object(), kNavigationWatchLimit, kFrameTreeReply);
    if (state->closed.load() || page.ended() || page.connection().closed()) co_return;
    if (answer) {
      const json* loader = &*answer;
      for (const char* key : {"frameTree", "frame", "loaderId"}) {
        const auto it = loader->is_object() ? loader->find(key) : loader->end();
        loader = it != loader->end() ? &*it : nullptr;
        if (loader == nullptr) break;
      }
      const std::string named = loader != nullptr && loader->is_string() ? loader->get<std::string>() : std::string();
      if (co_await state->events_taken_in(async::Clock::now() + kNavigationWatchLimit))
        state->navigation_answered(page.id(), start, named);
      co_return;
    }
    // Refused (the page went as the call came) rather than held.
    if (async::Clock::now() - sent < kNavigationWatchLimit) co_return;
    const bool standing = state->with_tabs([&](const std::vector<Tab>& list) {
      for (const Tab& t : list)
        if (t.session_id == page.id())
          return t.navigation.phase() == Navigation::Phase::started && t.navigation.starts() == start;
      return false;
    });
    if (!standing) co_return;
  }
}

// A JavaScript dialog stops the page until it is answered, and with it every
// evaluation there, also one that the handling of an earlier event waits
// for (the state refresh after a load). Dialogs are therefore answered as
// they arrive, beside the events that are handled one after another.
async::Task<void> event_loop(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn, Broadcast events,
                             async::Receiver<cdp::CdpEvent> receiver) {
  const auto ex = co_await asio::this_coro::executor;
  auto [in_order, in_order_rx] = async::unbounded_channel<cdp::CdpEvent>();
  async::spawn(ex, handle_in_order(state, conn, events, std::move(in_order_rx)), "browser surface events");
  for (;;) {
    auto ev = co_await receiver.recv();
    if (!ev) break;
    if (ev->method == kMarkEvent) {
      state->mark_seen(ev->params.is_number_unsigned() ? ev->params.get<std::uint64_t>() : 0);
      continue;
    }
    // Taken here, as it arrives: the handling of an earlier event may wait
    // on the page, and a read must not wait on that to learn where the
    // page stands.
    if (ev->session_id && ev->method.starts_with("Page.") && ev->method != "Page.screencastFrame") {
      if (auto start = state->note_navigation(*ev->session_id, ev->method, ev->params))
        async::spawn(ex, watch_navigation(conn, state, *ev->session_id, *start), "browser navigation watch");
    }
    if (ev->method == "Page.windowOpen" && ev->params.is_object() && ev->params.value("userGesture", false))
      state->windows_opened.fetch_add(1, std::memory_order_acq_rel);
    if (ev->method == "Page.javascriptDialogOpening") state->dialogs_opened.fetch_add(1, std::memory_order_acq_rel);
    if (ev->method == "Page.javascriptDialogClosed") state->dialogs_closed.fetch_add(1, std::memory_order_acq_rel);
    if (ev->method == "Page.frameAttached") state->frames_attached.fetch_add(1, std::memory_order_acq_rel);
    if (ev->method == "Page.documentOpened" && ev->params.is_object() &&
        !ev->params.value("frame", json::object()).contains("parentId"))
      state->focus_lost.fetch_add(1, std::memory_order_acq_rel);
    if (ev->session_id && ev->method.starts_with("Runtime.executionContext")) {
      state->note_context(*ev->session_id, ev->method, ev->params);
      continue;
    }
    // Taken as it arrives too: a call waiting on the page looks at it.
    if (ev->method == "Runtime.bindingCalled") {
      if (ev->session_id) note_own_work(*state, *ev->session_id, ev->params);
      continue;
    }
    if (ev->method == "Page.javascriptDialogOpening" && ev->session_id)
      async::spawn(ex, answer_dialog(state, conn, *ev->session_id, std::move(ev->params)), "browser dialog");
    else
      (void)in_order.try_send(std::move(*ev));
  }
}
}  // namespace

void spawn_event_loop(async::Executor ex, std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn,
                      Broadcast events, async::Receiver<cdp::CdpEvent> receiver) {
  async::spawn(std::move(ex), event_loop(std::move(state), std::move(conn), std::move(events), std::move(receiver)),
               "browser surface events");
}

async::Task<void> refresh_state(std::shared_ptr<SurfaceState> state, cdp::CdpConnection conn, Broadcast events,
                                std::string session) {
  if (!state->is_active_session(session)) co_return;
  // Chromium's own record of the page, which no script of the page's can
  // change or make large (a title getter of its own), and which Chromium
  // answers while the page's scripts run: the current entry's address
  // (the one that failed, for Chromium's error page) and title. A history
  // too large to read leaves what the page's events said.
  std::optional<std::string> url;
  std::optional<std::string> title;
  auto history = co_await conn.call("Page.getNavigationHistory", json::object(), session,
                                    cdp::CdpConnection::kCallLimit, kMaxHistoryReply);
  if (history) {
    const HistoryPlace place = history_place(*history);
    url = place.url;
    title = place.title;
    state->can_go_back.store(place.current > 0, std::memory_order_release);
    state->can_go_forward.store(place.current < place.last, std::memory_order_release);
  }
  if (title) state->set_title(std::move(*title));
  if (url && !is_error_page(*url)) state->set_url(std::move(*url));
  state->shown.with([&](Shown& v) {
    for (Tab& t : v.tabs)
      if (t.session_id == session) {
        t.url = v.url;
        t.title = v.title;
        break;
      }
  });
  state->emit_meta(events);
}

}  // namespace tarn_browser::surface

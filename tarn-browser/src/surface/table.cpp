// The engine's browser surfaces as the daemon drives them: creation and
// removal, the screencast with its acknowledgement-driven pacing, and input.

#include "engine/inner.hpp"
#include "tarn_browser/cdp/close.hpp"
#include "tarn_browser/surface/pacing.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tarn_browser::surface {

namespace asio = boost::asio;
namespace async = tarn_core::async;
namespace be = tarn_proto::browser_event;
using nlohmann::json;
using tarn_proto::fail;
using tarn_proto::Result;

async::Task<Result<std::shared_ptr<SurfaceState>>> find_surface(Inner& inner, const std::string& id) {
  std::shared_ptr<SurfaceState> s;
  {
    auto surfaces = co_await inner.surfaces.lock();
    if (auto it = surfaces->find(id); it != surfaces->end()) s = it->second;
  }
  if (!s) co_return fail(fmt::format("unknown surface {}", id));
  co_return s;
}

async::Task<Result<json>> call_page(Inner& inner, std::shared_ptr<SurfaceState> s, std::string method,
                                    json params) {
  if (!co_await s->page.pass(kPageWait)) co_return fail(fmt::format("the page of {} is still being made", s->id));
  auto conn = inner.conn();
  if (!conn) co_return fail("chromium not running");
  auto page = s->shown_page(*conn);
  if (!page) co_return fail("surface has no page");
  auto answer = co_await page->call(std::move(method), std::move(params));
  if (!answer) co_return fail(answer.error().display());
  co_return std::move(*answer);
}

namespace {

async::Task<Result<json>> call_page_settled(Inner& inner, std::shared_ptr<SurfaceState> s, std::string method,
                                            json params) {
  // A page whose first navigation moves it to a renderer of its own has
  // none for a moment ("Not attached to an active page"): the call is made
  // again once it has.
  constexpr int kTries = 30;
  constexpr auto kPause = std::chrono::milliseconds(100);
  for (int i = 1;; ++i) {
    auto answer = co_await call_page(inner, s, method, params);
    if (answer || i == kTries || answer.error().message().find("Not attached to an active page") == std::string::npos)
      co_return answer;
    co_await async::sleep(kPause);
  }
}

// Closes every target of a surface that has been given up, side by side:
// each close may take a few tries.
async::Task<void> close_tabs(cdp::CdpConnection conn, std::string owner, std::vector<Tab> tabs) {
  std::vector<async::Task<void>> closes;
  for (auto& t : tabs) {
    std::optional<std::string> session;
    if (!t.session_id.empty()) session = t.session_id;
    closes.push_back(close_page(conn, t.target_id, std::move(session), owner));
  }
  co_await async::all(std::move(closes), "close browser page");
}

}  // namespace

async::Task<Result<std::optional<tarn_proto::RpcError>>> open_surface(std::shared_ptr<Inner> inner, std::string id,
                                                             std::optional<std::string> url) {
  bool known = false;
  {
    auto surfaces = co_await inner->surfaces.lock();
    known = surfaces->contains(id);
  }
  if (known) co_await close_surface(inner, id);
  // Chromium is being started again: the page is made on the new one.
  (void)co_await inner->restart.pass(kPageWait);
  auto conn = inner->conn();
  if (!conn) co_return fail("chromium not running");
  if (conn->closed())
    if (auto gone = inner->given_up_text()) co_return fail(std::move(*gone));
  const std::string page = url ? with_scheme(*url) : std::string("about:blank");
  auto state = std::make_shared<SurfaceState>(id, inner->config.window_width, inner->config.window_height);
  state->set_url(page);
  // Loading from the start: the page's own events may be announced before
  // this ends (its commit, even its load), and each says where it stands.
  state->set_loading(true);
  // In the table from the start, so requests find it and wait for its
  // page, and a close that comes meanwhile finds it and wins.
  auto making = state->page.hold();
  std::shared_ptr<SurfaceState> replaced;
  {
    auto surfaces = co_await inner->surfaces.lock();
    replaced = std::exchange((*surfaces)[id], state);
  }
  if (replaced) replaced->closed.store(true);
  auto [tx, rx] = async::unbounded_channel<cdp::CdpEvent>();
  state->session_sender.set(tx);
  spawn_event_loop(co_await asio::this_coro::executor, state, *conn, inner->event_sender, std::move(rx));
  std::string made;
  auto created = co_await create_tab(*conn, state, page, std::move(tx), std::nullopt, &made);
  if (!created && state->closed.load()) {
    // Closed while its page was made: the close took the page along.
    state->session_sender.set(std::nullopt);
    co_return fail("create target: the surface was closed while its page was made");
  }
  if (!created && conn->closed()) {
    // Chromium went away while the page was made. The surface is in the
    // table, so the restart makes its page on the next Chromium, as it does
    // every other page's: the caller (the start-up reopening the saved
    // pages, or a request) gets the page from there.
    const bool running = co_await chromium::until_running_again(inner, kPageWait);
    // Its viewers wait on the restart's hold of the page from here on.
    making.release();
    if (running) (void)co_await inner->restart.pass(kPageWait);
    const bool remade = running && !state->closed.load() &&
                        state->with_tabs([](const std::vector<Tab>& tabs) { return !tabs.empty(); });
    if (remade) co_return std::optional<tarn_proto::RpcError>();
  }
  if (!created) {
    {
      auto surfaces = co_await inner->surfaces.lock();
      if (auto it = surfaces->find(id); it != surfaces->end() && it->second == state) surfaces->erase(it);
    }
    // create_tab has closed its target and forgotten its session; letting
    // go of the last sender ends the event task.
    state->session_sender.set(std::nullopt);
    state->closed.store(true);
    // A restart that made the page again after all, too late for the wait
    // above: that page goes too.
    std::vector<Tab> remade;
    state->with_tabs([&](std::vector<Tab>& list) { remade.swap(list); });
    if (auto now = inner->conn(); now && !remade.empty()) co_await close_tabs(*now, id, std::move(remade));
    co_return fail(fmt::format("create target: {}", created.error().message()));
  }
  if (state->closed.load()) {
    // Closed while its page was made: the close wins, and the page goes too.
    // The close may have come during the page's first navigation, which
    // Chromium lets a close pass by: its page is closed once more now.
    std::vector<Tab> tabs;
    state->with_tabs([&](std::vector<Tab>& list) { tabs.swap(list); });
    if (!made.empty() && std::ranges::none_of(tabs, [&](const Tab& t) { return t.target_id == made; }))
      tabs.push_back(Tab{made, {}, page, {}, std::nullopt, Navigation(made)});
    co_await close_tabs(*conn, id, std::move(tabs));
    state->session_sender.set(std::nullopt);
    co_return fail("create target: the surface was closed while its page was made");
  }
  making.release();
  state->emit_meta(inner->event_sender);
  co_return std::move(*created);
}

async::Task<void> close_surface(std::shared_ptr<Inner> inner, std::string id) {
  std::shared_ptr<SurfaceState> s;
  {
    auto surfaces = co_await inner->surfaces.lock();
    if (auto it = surfaces->find(id); it != surfaces->end()) {
      s = std::move(it->second);
      surfaces->erase(it);
    }
  }
  if (!s) co_return;
  s->closed.store(true);
  inner->page_back(id);
  // A page still being made is in its first navigation, when Chromium lets
  // a close pass by: whoever makes it sees the close once the navigation
  // has started and closes it then; what is left is closed here.
  (void)co_await s->page.pass(kPageWait);
  std::vector<Tab> tabs;
  s->with_tabs([&](std::vector<Tab>& list) { tabs.swap(list); });
  // Gone from the table at once; its pages are closed until Chromium says
  // so, and only then is the close reported.
  if (auto conn = inner->conn()) co_await close_tabs(*conn, id, std::move(tabs));
  // With the connection's registrations gone, this was the last sender:
  // the surface's event task ends.
  s->session_sender.set(std::nullopt);
  inner->event_sender.send(BrowserEvent{be::PageClosed{s->id}});
}

async::Task<Result<void>> start_screencast(std::shared_ptr<Inner> inner, std::string id, std::uint32_t width,
                                           std::uint32_t height, float scale) {
  auto found = co_await find_surface(*inner, id);
  if (!found) co_return fail(std::move(found.error()));
  auto s = std::move(*found);
  // One change of the screencast at a time: a start made while another
  // one's stop and start are under way would find it running.
  auto turn = co_await s->casting.lock();
  s->pacing.with([](Pacing& p) { p.reset(); });
  json metrics = zoomed_metrics(width, height, scale, s->zoom());
  auto sized = co_await call_page_settled(*inner, s, "Emulation.setDeviceMetricsOverride", std::move(metrics));
  if (!sized) co_return fail(std::move(sized.error()));
  // Chromium refuses a second start while a screencast runs ("Screencast is
  // already active"), which would keep the stream at its old size: a
  // running one is stopped first.
  if (s->screencast.get()) (void)co_await call_page(*inner, s, "Page.stopScreencast", json::object());
  json params = screencast_params(width, height, 0, 1, scale);
  auto started = co_await call_page_settled(*inner, s, "Page.startScreencast", std::move(params));
  if (!started) co_return fail(std::move(started.error()));
  s->screencast.set(Screencast{width, height, scale});
  s->emit_meta(inner->event_sender);
  co_return Result<void>();
}

async::Task<Result<void>> stop_screencast(std::shared_ptr<Inner> inner, std::string id) {
  auto found = co_await find_surface(*inner, id);
  if (!found) co_return fail(std::move(found.error()));
  auto s = std::move(*found);
  auto turn = co_await s->casting.lock();
  s->pacing.with([](Pacing& p) { p.reset(); });
  s->screencast.set(std::nullopt);
  (void)co_await call_page(*inner, s, "Page.stopScreencast", json::object());
  co_return Result<void>();
}

namespace {

// Moves the quality level and frame divisor after the acknowledgement
// times, at most once a second, restarting a running screencast when
// either changed.
async::Task<void> maybe_adapt(Inner& inner, std::shared_ptr<SurfaceState> s) {
  std::uint32_t level = 0, every_nth = 1;
  const bool changed = s->pacing.with([&](Pacing& p) {
    if (!adapt(p, Clock::now())) return false;
    level = p.level;
    every_nth = p.every_nth;
    return true;
  });
  if (!changed) co_return;
  auto turn = co_await s->casting.lock();
  auto running = s->screencast.get();
  if (!running) co_return;
  (void)co_await call_page(inner, s, "Page.stopScreencast", json::object());
  json params = screencast_params(running->width, running->height, level, every_nth, running->scale);
  (void)co_await call_page(inner, s, "Page.startScreencast", std::move(params));
}

}  // namespace

async::Task<Result<void>> ack_frame(std::shared_ptr<Inner> inner, std::string id, std::uint32_t seq) {
  auto found = co_await find_surface(*inner, id);
  if (!found) co_return fail(std::move(found.error()));
  auto s = std::move(*found);
  auto next = s->pacing.with([&](Pacing& p) { return acknowledge(p, seq, Clock::now()); });
  if (next)
    inner->event_sender.send(
        BrowserEvent{be::ScreencastFrame{s->id, std::move(next->data), next->seq, next->width, next->height}});
  co_await maybe_adapt(*inner, std::move(s));
  co_return Result<void>();
}

namespace {

// How long a viewer's input event keeps the surface's input turn while the
// page has not answered it.
constexpr std::chrono::milliseconds kViewerInputHold{1000};

// Hands a page its queued input, one call after another, until the queue
// is empty or the surface closed.
async::Task<void> deliver_input(std::shared_ptr<Inner> inner, std::shared_ptr<SurfaceState> s) {
  for (;;) {
    auto next = s->input.with([&](InputQueue& q) -> std::optional<InputTranslation> {
      if (q.events.empty() || s->closed.load()) {
        q.events.clear();
        q.delivering = false;
        return std::nullopt;
      }
      auto t = std::move(q.events.front());
      q.events.pop_front();
      return t;
    });
    if (!next) {
      inner->input_pages.fetch_sub(1);
      co_return;
    }
    // Each event in its turn among the surface's input: never between the
    // events of a request's click or text. A page being made is waited for
    // first, so the turn is not held meanwhile.
    (void)co_await s->page.pass(kPageWait);
    auto turn = co_await inner->input_turns.take(s->id);
    double zoom = s->zoom();
    if (!(zoom > 0.0)) zoom = 1.0;
    auto [method, params] = (*next)(zoom);
    // The call goes to Chromium as it starts, ahead of whatever is sent
    // after it, and Chromium takes a page's input in the order sent: a page
    // slow to answer it keeps the turn for kViewerInputHold at most.
    auto sent = co_await async::timeout(kViewerInputHold, call_page(*inner, s, std::move(method), std::move(params)));
    turn.end();
    // A person's click can start a navigation that the next read must wait for.
    s->input_unsettled.store(true, std::memory_order_release);
    if (!sent)
      spdlog::debug("browser input unanswered after {} ms (surface {})", kViewerInputHold.count(), s->id);
    else if (!*sent)
      spdlog::warn("browser input failed: {} (surface {})", sent->error().message(), s->id);
  }
}

}  // namespace

async::Task<Result<void>> input(std::shared_ptr<Inner> inner, std::string id, InputTranslation translate) {
  auto found = co_await find_surface(*inner, id);
  if (!found) co_return fail(std::move(found.error()));
  auto s = std::move(*found);
  enum class Queued { behind_others, first, page_full, too_many_pages };
  const Queued queued = s->input.with([&](InputQueue& q) {
    if (q.delivering) {
      if (q.events.size() >= kMaxInputEvents) return Queued::page_full;
      q.events.push_back(std::move(translate));
      return Queued::behind_others;
    }
    if (inner->input_pages.fetch_add(1) >= kMaxInputPages) {
      inner->input_pages.fetch_sub(1);
      return Queued::too_many_pages;
    }
    q.delivering = true;
    q.events.push_back(std::move(translate));
    return Queued::first;
  });
  if (queued == Queued::page_full)
    spdlog::debug("browser input dropped: {} events wait for the page of {}", kMaxInputEvents, id);
  else if (queued == Queued::too_many_pages)
    spdlog::debug("browser input dropped: {} pages have input waiting ({})", kMaxInputPages, id);
  else if (queued == Queued::first)
    async::spawn(co_await asio::this_coro::executor, deliver_input(inner, std::move(s)), "browser input");
  co_return Result<void>();
}

void sync_active_meta(Inner& inner, SurfaceState& s) {
  s.shown.with([](Shown& v) {
    const bool has = v.active < v.tabs.size();
    v.url = has ? v.tabs[v.active].address() : std::string("about:blank");
    v.title = has ? v.tabs[v.active].title : std::string();
    v.loading = false;
  });
  s.emit_meta(inner.event_sender);
}

}  // namespace tarn_browser::surface

// Keeping Chromium running: the supervision task, and what it does to the
// surfaces when Chromium comes back or does not.

#include "engine/inner.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace tarn_browser {

namespace async = tarn_core::async;
namespace process = tarn_core::process;
namespace be = tarn_proto::browser_event;
using namespace std::chrono_literals;

namespace chromium {

namespace {

constexpr auto kPauseStep = 300ms;

std::string describe(const tarn_proto::Result<process::ExitStatus>& outcome) {
  return outcome ? outcome->describe() : outcome.error().message();
}

async::Task<bool> sleep_then_true(std::chrono::milliseconds d) {
  co_await async::sleep(d);
  co_return true;
}

template <class T>
async::Task<void> store(async::Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// The pause before a restart; false when a stop came first.
async::Task<bool> pause(std::shared_ptr<Inner> inner, std::chrono::milliseconds d) {
  std::optional<bool> slept;
  co_await async::first_of(store(sleep_then_true(d), slept), inner->process.stop_requested());
  co_return slept.has_value();
}

}  // namespace

async::Task<std::optional<tarn_proto::Result<void>>> start_again(std::shared_ptr<Inner> inner, FailedStart failed) {
  std::optional<tarn_proto::Result<void>> r;
  for (int attempt = 1; attempt <= kRestarts; ++attempt) {
    const bool paused = co_await pause(inner, kPauseStep * attempt);
    if (!paused || inner->process.shutting_down.load()) co_return std::nullopt;
    // A stop cancels the start, which stops the Chromium it started.
    r.reset();
    co_await async::first_of(store(start_process(inner), r), inner->process.stop_requested());
    if (!r) co_return std::nullopt;
    if (*r) break;
    diagnostic(fmt::format("chromium relaunch attempt {} failed: {}", attempt, r->error().message()));
    if (failed) failed(attempt, r->error());
  }
  co_return r;
}

async::Task<void> supervise(std::shared_ptr<Inner> inner, process::Child child) {
  // The shutdown waits for this task: it says so however it ends, also when
  // its frame is destroyed with the runtime.
  struct Ended {
    Inner& in;
    ~Ended() { in.process.supervisor_done.send(true); }
  } ended{*inner};
  for (;;) {
    const auto outcome = co_await child.wait();
    {
      // The reaped pid may be handed to another process at any time: a
      // shutdown from now on must not signal that group.
      auto running = co_await inner->process.pid.lock();
      if (*running == child.pid()) running->reset();
    }
    if (inner->process.shutting_down.load()) co_return;
    diagnostic(fmt::format("chromium exited ({}); restarting", describe(outcome)));
    // From now on requests to its pages, and new pages, wait for the
    // restart instead of failing on a dead connection.
    co_await inner->begin_restart();

    auto again = co_await start_again(inner);
    if (!again) co_return;
    if (!*again) {
      *inner->given_up.lock() = again->error().message();
      co_await emit_all_closed(inner);
      inner->end_restart();
      co_return;
    }
    // A shutdown that began while this start was under way may have looked
    // at the pid before the new one was stored: stop what was started.
    if (inner->process.shutting_down.load()) {
      co_await stop_chromium(inner);
      co_return;
    }
    co_await rebuild_surfaces(inner);
    inner->end_restart();
    std::optional<process::Child> next;
    {
      auto held = co_await inner->process.child.lock();
      next.swap(*held);
    }
    if (!next) co_return;
    child = std::move(*next);
  }
}

namespace {

// One surface's page on the new connection, at its last address; a page
// that cannot be opened there opens blank, so the surface is kept.
async::Task<void> rebuild_one(std::shared_ptr<Inner> inner, cdp::CdpConnection conn,
                              std::shared_ptr<surface::SurfaceState> s) {
  if (s->closed.load()) co_return;
  std::string url = s->url();
  if (url.empty()) url = "about:blank";
  // The old targets died with the old Chromium: nothing is sent for them.
  s->with_tabs([](std::vector<surface::Tab>& tabs) { tabs.clear(); });
  s->pacing.with([](surface::Pacing& p) { p.reset(); });
  auto [tx, rx] = async::unbounded_channel<cdp::CdpEvent>();
  s->session_sender.set(tx);  // the old sender goes, and with it the old event task
  surface::spawn_event_loop(co_await boost::asio::this_coro::executor, s, conn, inner->event_sender, std::move(rx));
  // Loading from the start: the new page's own events may be announced
  // before it is made whole (its commit, even its load).
  s->set_loading(true);
  auto created = co_await surface::create_tab(conn, s, url, tx);
  if (!created && url != "about:blank" && !conn.closed()) {
    diagnostic(fmt::format("could not rebuild surface {} at {}: {}; opening it blank", s->id, url,
                           created.error().message()));
    url = "about:blank";
    created = co_await surface::create_tab(conn, s, url, tx);
  }
  if (!created) {
    // This Chromium is gone too: the next restart tries again.
    if (conn.closed()) co_return;
    diagnostic(fmt::format("could not rebuild surface {}: {}", s->id, created.error().message()));
    s->session_sender.set(std::nullopt);
    s->closed.store(true);
    inner->page_back(s->id);
    inner->event_sender.send(BrowserEvent{be::PageClosed{s->id}});
    co_return;
  }
  co_await surface::close_if_closed(conn, s);
  if (s->closed.load()) co_return;
  s->set_active_tab(0);
  s->set_url(url);
  inner->page_back(s->id);
  co_await surface::resume_page(inner, s);
}

}  // namespace

async::Task<void> rebuild_surfaces(std::shared_ptr<Inner> inner) {
  auto conn = inner->conn();
  if (!conn) co_return;
  std::vector<std::shared_ptr<surface::SurfaceState>> list;
  {
    auto surfaces = co_await inner->surfaces.lock();
    for (auto& [id, s] : *surfaces) list.push_back(s);
  }
  // Side by side: each page takes Chromium a moment of its own, and the
  // surfaces' viewers wait for all of them.
  std::vector<async::Task<void>> rebuilds;
  for (auto& s : list) rebuilds.push_back(rebuild_one(inner, *conn, s));
  co_await async::all(std::move(rebuilds), "rebuild browser surface");
}

async::Task<void> emit_all_closed(std::shared_ptr<Inner> inner) {
  std::map<std::string, std::shared_ptr<surface::SurfaceState>> gone;
  {
    auto surfaces = co_await inner->surfaces.lock();
    gone.swap(*surfaces);
  }
  for (auto& [id, s] : gone) {
    s->closed.store(true);
    s->session_sender.set(std::nullopt);  // ends the surface's event task
    inner->event_sender.send(BrowserEvent{be::PageClosed{id}});
  }
  inner->end_restart();
}

}  // namespace chromium

}  // namespace tarn_browser

// Keeping Chromium running: the supervision task, and what it does to the
// surfaces when Chromium comes back or does not.

#include "tarn_browser/manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace tarn_browser {

namespace async = tarn_core::async;
namespace process = tarn_core::process;
namespace be = tarn_proto::browser_event;
using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 5;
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
  co_await async::first_of(store(sleep_then_true(d), slept), inner->stop_requested());
  co_return slept.has_value();
}

}  // namespace

async::Task<void> supervise(std::shared_ptr<Inner> inner, process::Child child) {
  // The shutdown waits for this task: it says so however it ends, also when
  // its frame is destroyed with the runtime.
  struct Ended {
    Inner& in;
    ~Ended() { in.supervisor_done.send(true); }
  } ended{*inner};
  for (;;) {
    const auto outcome = co_await child.wait();
    {
      // The reaped pid may be handed to another process at any time: a
      // shutdown from now on must not signal that group.
      auto running = co_await inner->pid.lock();
      if (*running == child.pid()) running->reset();
    }
    if (inner->shutting_down.load()) co_return;
    diagnostic(fmt::format("chromium exited ({}); restarting", describe(outcome)));

    bool started = false;
    for (int attempt = 1; attempt <= kAttempts && !started; ++attempt) {
      const bool paused = co_await pause(inner, kPauseStep * attempt);
      if (!paused || inner->shutting_down.load()) co_return;
      // A stop cancels the start, which stops the Chromium it started.
      std::optional<tarn_proto::Result<void>> r;
      co_await async::first_of(store(start_process(inner), r), inner->stop_requested());
      if (!r) co_return;
      if (*r)
        started = true;
      else
        diagnostic(fmt::format("chromium relaunch attempt {} failed: {}", attempt, r->error().message()));
    }
    if (!started) {
      co_await emit_all_closed(inner);
      co_return;
    }
    // A shutdown that began while this start was under way may have looked
    // at the pid before the new one was stored: stop what was started.
    if (inner->shutting_down.load()) {
      co_await stop_chromium(inner);
      co_return;
    }
    co_await rebuild_surfaces(inner);
    std::optional<process::Child> next;
    {
      auto held = co_await inner->child.lock();
      next.swap(*held);
    }
    if (!next) co_return;
    child = std::move(*next);
  }
}

async::Task<void> rebuild_surfaces(std::shared_ptr<Inner> inner) {
  auto conn = inner->conn();
  if (!conn) co_return;
  std::vector<std::shared_ptr<surface::SurfaceState>> list;
  {
    auto surfaces = co_await inner->surfaces.lock();
    for (auto& [id, s] : *surfaces) list.push_back(s);
  }
  const auto ex = co_await boost::asio::this_coro::executor;
  for (auto& s : list) {
    if (s->closed.load()) continue;
    std::string url = s->url.get();
    if (url.empty()) url = "about:blank";
    // The old targets died with the old Chromium: nothing is sent for them.
    s->tabs.with([](std::vector<surface::Tab>& tabs) { tabs.clear(); });
    s->pacing.with([](surface::Pacing& p) { p.reset(); });
    // The screencast stays off until a client starts it again.
    s->screencast.set(std::nullopt);
    auto [tx, rx] = async::unbounded_channel<cdp::CdpEvent>();
    s->session_sender.set(tx);  // the old sender goes, and with it the old event task
    spawn_event_loop(ex, s, *conn, inner->event_sender, std::move(rx));
    auto created = co_await surface::create_tab(*conn, s, url, std::move(tx));
    if (created) {
      s->active_tab.store(0, std::memory_order_release);
      s->loading.store(true, std::memory_order_release);
      s->emit_meta(inner->event_sender);
      continue;
    }
    diagnostic(fmt::format("could not rebuild surface {}: {}", s->id, created.error().message()));
    s->session_sender.set(std::nullopt);
    s->closed.store(true);
    inner->event_sender.send(BrowserEvent{be::PageClosed{s->id}});
  }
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
}

}  // namespace tarn_browser

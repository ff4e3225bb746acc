// The tmux event loop: pane output to its subscribers as binary frames,
// pausing panes nobody watches, and surfaces whose window tmux closed.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/text/text.hpp"
#include "tarn_proto/frame.hpp"
#include "tarn_proto/utf8.hpp"


// Trace lines cost nothing (not even their fields) unless trace is on.
#define TRACE_LOG(...)                                                    \
  do {                                                                    \
    if (spdlog::should_log(spdlog::level::trace)) spdlog::trace(__VA_ARGS__); \
  } while (0)

namespace tarn_core::daemon {

namespace {

async::Task<void> handle_output(Inner& inner, tmux::TmuxEvent::Output& ev) {
  std::optional<std::string> surface;
  {
    // Every chunk passes here: take the tree lock without a suspension
    // whenever it is free.
    auto tree = co_await inner.session.lock_fast();
    surface = tree->surface_of_pane(ev.pane);
  }
  if (!surface) {
    TRACE_LOG("output for unknown pane {}", kv("pane", ev.pane));
    co_return;
  }
  inner.note_output(*surface);
  if (!inner.has_subscribers(*surface)) {
    TRACE_LOG("output but no subscribers {} {}", kv("pane", ev.pane), kv("surface", *surface));
    co_await inner.pause_output(ev.pane, *surface);
    co_return;
  }
  auto frame = tarn_proto::frame::encode(tarn_proto::frame::TermOutput{*surface, ev.data});
  if (!frame) co_return;
  TRACE_LOG("forwarding output {} {} {}", kv("pane", ev.pane), kv("surface", *surface), kv("n", ev.data.size()));
  auto item = Out::binary(std::move(*frame));
  co_await inner.send_to_surface(*surface, std::move(item));
}

}  // namespace

void Inner::note_output(const std::string& surface) {
  auto sb = scrollback.lock();
  sb->dirty.insert(surface);
}

async::Task<void> Inner::pause_output(const std::string& pane, const std::string& surface) {
  auto set = co_await paused.lock();
  if (set->contains(pane)) co_return;
  // A client may have subscribed since the caller looked; resume_output
  // takes the same lock, so one of the two sees the other.
  if (has_subscribers(surface)) co_return;
  auto r = co_await tmux.set_pane_output(pane, false);
  if (!r) {
    spdlog::debug("pausing output: {} {}", r.error().message(), kv("pane", pane));
    co_return;
  }
  set->insert(pane);
}

async::Task<void> Inner::handle_window_closed(const std::string& window) {
  auto still = co_await tmux.display(window, "#{window_id}");
  if (still) {
    if (tarn_proto::utf8::trim(*still) == window) {
      spdlog::debug("window-close for a window that still exists; ignored {}", kv("window", window));
      co_return;
    }
  }
  std::optional<std::string> surface;
  {
    // remove_window acts only when the window is the surface's current
    // binding: tmux hands out window ids again after a restart.
    auto tree = co_await session.lock();
    surface = tree->remove_window(window);
  }
  if (!surface) co_return;
  {
    auto tree = co_await session.lock();
    (void)tree->remove_surface(*surface);
  }
  co_await forget_scrollback(*surface);
  spdlog::info("surface closed by tmux {}", kv("surface", *surface));
  co_await surface_ended(*surface);
  tree_changed();
  mark_dirty();
}

async::Task<void> tmux_event_loop(std::shared_ptr<Inner> inner, async::Receiver<tmux::TmuxEvent> events) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return;
    if (auto* out = std::get_if<tmux::TmuxEvent::Output>(&ev->kind)) {
      co_await handle_output(*inner, *out);
    } else if (auto* closed = std::get_if<tmux::TmuxEvent::WindowClosed>(&ev->kind)) {
      co_await inner->handle_window_closed(closed->window);
    } else {
      spdlog::warn("tmux control client exited; supervisor will respawn");
      {
        auto set = co_await inner->paused.lock();
        set->clear();
      }
      // What the server holds is looked at once a client reaches it, however
      // long that takes: a server this daemon may not drive (another
      // daemon's since it was started again) is not looked at, and the user
      // is told so each time it is refused.
      // Named, as a std::function: g++ 12 destroys temporaries inside a
      // co_await expression twice.
      std::function<void(const std::string&)> tell = [inner](const std::string& why) {
        if (inner->executor) async::spawn(inner->executor, inner->tell_user(why), "tmux server refused notice");
      };
      const bool ready = co_await inner->tmux.until_ready(std::move(tell));
      if (!ready) continue;
      co_await inner->reconcile();
      inner->tree_changed();
    }
  }
}

}  // namespace tarn_core::daemon

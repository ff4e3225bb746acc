// Browser surfaces: the engine's events (screen images, page state, closed
// pages) turned into client messages and tree changes, the pages reopened
// at start-up, and the screencast started for a watched page whose client
// never asked for one.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_proto/frame.hpp"

namespace tarn_core::daemon {

using namespace std::chrono_literals;
namespace be = tarn_proto::browser_event;
using tarn_proto::surface_kind::Browser;

namespace {

async::Task<void> on_frame(Inner& inner, be::ScreencastFrame& f) {
  // Images nobody watches cost no encoding; the engine keeps streaming.
  if (!inner.has_subscribers(f.surface)) co_return;
  auto bytes = tarn_proto::frame::encode(tarn_proto::frame::BrowserFrame{f.surface, f.seq, f.width, f.height, f.data});
  if (!bytes) co_return;
  auto item = Out::binary(std::move(*bytes));
  co_await inner.send_to_surface(f.surface, std::move(item));
}

async::Task<void> on_meta(Inner& inner, be::PageMeta& m) {
  bool moved = false;
  {
    auto tree = co_await inner.session.lock();
    if (auto* sf = tree->surface_mut(m.surface)) {
      if (auto* b = std::get_if<Browser>(&sf->kind)) {
        moved = b->url != m.url;
        b->url = m.url;
        b->loading = m.loading;
        b->can_go_back = m.can_go_back;
        b->can_go_forward = m.can_go_forward;
      }
      if (!m.title.empty()) sf->title = m.title;
    }
  }
  auto msg = Out::msg(tarn_proto::server_msg::BrowserMeta{m.surface, m.url, m.title, m.loading, m.can_go_back,
                                                          m.can_go_forward});
  co_await inner.send_to_surface(m.surface, std::move(msg));
  inner.tree_changed();
  // A page that moved on is saved like any change of the tree, so a daemon
  // that is killed brings it back where it was; a title alone waits for the
  // next save.
  if (moved) inner.mark_dirty();
}

async::Task<void> on_closed(Inner& inner, be::PageClosed& c) {
  {
    auto tree = co_await inner.session.lock();
    (void)tree->remove_surface(c.surface);
  }
  co_await inner.surface_ended(c.surface);
  inner.tree_changed();
  inner.mark_dirty();
}

async::Task<void> fallback_screencast(std::shared_ptr<Inner> inner, std::shared_ptr<browser::BrowserBackend> engine,
                                      std::string surface) {
  co_await async::sleep(800ms);
  if (!inner->has_subscribers(surface)) co_return;
  if (co_await inner->is_streaming(surface)) co_return;
  Viewport vp{1280, 800, 1.0f};
  {
    auto vps = inner->viewports.lock();
    if (auto it = vps->find(surface); it != vps->end()) vp = it->second;
  }
  auto started = co_await engine->start_screencast(surface, vp.width, vp.height, vp.scale);
  if (!started) co_return;
  auto set = co_await inner->streaming.lock();
  set->insert(surface);
}

}  // namespace

async::Task<void> browser_event_loop(std::shared_ptr<Inner> inner, async::Receiver<tarn_proto::BrowserEvent> events) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return;
    if (auto* f = std::get_if<be::ScreencastFrame>(&*ev))
      co_await on_frame(*inner, *f);
    else if (auto* m = std::get_if<be::PageMeta>(&*ev))
      co_await on_meta(*inner, *m);
    else if (auto* c = std::get_if<be::PageClosed>(&*ev))
      co_await on_closed(*inner, *c);
  }
}

void Inner::maybe_start_fallback_screencast(const std::string& surface) {
  auto engine = browser();
  if (!engine || !executor) return;
  async::spawn(executor, fallback_screencast(shared_from_this(), std::move(engine), surface), "fallback screencast");
}

namespace {
// Opens every gate still shut; they open after the lock is let go.
void open_all(async::Locked<Inner::Reopening>& reopening) {
  Inner::Reopening left;
  reopening.with([&](Inner::Reopening& pages) { left.swap(pages); });
}
}  // namespace

async::Task<void> Inner::reopen_browsers() {
  auto engine = browser();
  if (!engine && !config.app_browser) {
    open_all(reopening);
    co_return;
  }
  const bool in_app = !engine;
  bool changed = false;
  std::vector<std::pair<std::string, std::string>> pages;  // surface, url
  {
    auto tree = co_await session.lock();
    for (const auto& id : tree->all_surface_refs()) {
      auto* sf = tree->surface_mut(id);
      auto* b = sf ? std::get_if<Browser>(&sf->kind) : nullptr;
      if (!b) continue;
      if (b->in_app != in_app) changed = true;
      b->in_app = in_app;
      pages.emplace_back(id, b->url);
    }
  }
  if (changed) {
    tree_changed();
    mark_dirty();
  }
  if (!engine) {
    // No page to wait for: none is made here.
    open_all(reopening);
    co_return;
  }
  // Side by side: the pages take Chromium a moment each, and requests to
  // any of them wait until its own is back.
  std::vector<async::Task<void>> reopens;
  for (auto& [surface, url] : pages) reopens.push_back(reopen_page(shared_from_this(), engine, surface, url));
  co_await async::all(std::move(reopens), "reopen browser");
  // Surfaces closed before their turn came.
  open_all(reopening);
}

async::Task<void> Inner::reopen_page(std::shared_ptr<Inner> self, std::shared_ptr<browser::BrowserBackend> engine,
                                     std::string surface, std::string url) {
  std::optional<std::string> page_url = url;
  auto created = co_await engine->create_surface(surface, std::move(page_url));
  std::optional<std::pair<async::Gate, async::Gate::Hold>> opened;  // let go after the lock
  {
    auto pages = self->reopening.lock();
    if (auto it = pages->find(surface); it != pages->end()) {
      opened.emplace(std::move(it->second));
      pages->erase(it);
    }
  }
  opened.reset();
  if (!created) {
    spdlog::warn("reopening browser failed: {} {}", created.error().message(), kv("surface", surface));
    co_return;
  }
  // Closed before the engine knew of it: its page goes again.
  bool kept = false;
  {
    auto tree = co_await self->session.lock();
    kept = tree->surface(surface) != nullptr;
  }
  if (!kept) {
    (void)co_await engine->close_surface(surface);
    co_return;
  }
  if (self->has_subscribers(surface)) {
    co_await self->clear_streaming(surface);
    self->maybe_start_fallback_screencast(surface);
  }
}

async::Task<void> Inner::until_reopened(const std::string& surface) {
  std::optional<async::Gate> gate;
  {
    auto pages = reopening.lock();
    if (auto it = pages->find(surface); it != pages->end()) gate = it->second.first;
  }
  if (gate) (void)co_await gate->pass(kReopenWait);
}

}  // namespace tarn_core::daemon

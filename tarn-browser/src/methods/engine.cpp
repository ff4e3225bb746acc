// The request methods on the engine's own surfaces: the lookup, the page
// call on the shown tab, the surface records the methods read and write,
// and the tabs of a surface.

#include "tarn_browser/manager.hpp"
#include "tarn_browser/methods/methods.hpp"
#include "tarn_browser/surface/lifecycle.hpp"
#include "tarn_browser/surface/navigation.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace tarn_browser {

namespace async = tarn_core::async;
using methods::Answer;
using methods::Json;
using surface::SurfaceState;
using tarn_proto::RpcError;

namespace {

// Waits for the next change on `watch`, until `deadline`; false when the
// deadline came first.
async::Task<bool> changed_within(async::WatchReceiver<std::uint64_t>& watch, async::Clock::time_point deadline) {
  const auto now = async::Clock::now();
  if (now >= deadline) co_return false;
  auto changed = co_await async::timeout(deadline - now, watch.changed());
  co_return changed.has_value() && *changed;
}

// A round trip on the page's session, at most `limit`: its answer comes
// after every event the page sent on that session before it.
async::Task<void> page_round_trip(const BrowserManager& m, const SurfaceState& s, std::chrono::milliseconds limit) {
  auto conn = m.inner()->conn();
  auto session = s.current_session();
  if (!conn || !session || limit.count() <= 0) co_return;
  Json probe{{"expression", "0"}, {"returnByValue", true}};
  (void)co_await conn->call("Runtime.evaluate", std::move(probe), std::move(*session), limit);
}

// Until the shown page's last navigation has landed, at most `limit`.
async::Task<bool> page_landed(const BrowserManager& m, std::shared_ptr<SurfaceState> s,
                              std::chrono::milliseconds limit) {
  const auto deadline = async::Clock::now() + limit;
  // Input travels to the page apart from DevTools' own messages: what it
  // set off (a link followed, a form sent) is only sure to have been
  // reported once the page has answered something sent after it.
  if (s->input_unsettled.exchange(false, std::memory_order_acq_rel)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - async::Clock::now());
    co_await page_round_trip(m, *s, left);
  }
  // Every event the page sent before now is in the surface's channel; a
  // mark behind them comes out once the event task has taken them in.
  if (auto events = s->event_sender()) {
    auto marks = s->marks.subscribe();
    const std::uint64_t n = s->marks_sent.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (events->try_send(cdp::CdpEvent{std::nullopt, std::string(surface::kMarkEvent), Json(n)})) {
      while (s->marks_seen.load(std::memory_order_acquire) < n)
        if (!co_await changed_within(marks, deadline)) break;
    }
  }
  auto changes = s->page_changes.subscribe();
  for (;;) {
    if (s->closed.load()) co_return true;
    const auto navigation = s->active_navigation();
    const auto now = async::Clock::now();
    if (!navigation || navigation->landed(now)) co_return true;
    if (now >= deadline) co_return false;
    auto wake = deadline;
    if (auto gives_up = navigation->gives_up_at()) wake = std::min(wake, *gives_up);
    (void)co_await changed_within(changes, wake);
  }
}

class EnginePage final : public methods::PageSurface {
 public:
  EnginePage(const BrowserManager& m, std::shared_ptr<SurfaceState> s) : m_(m), s_(std::move(s)) {}

  async::Task<Answer> page_call(std::string method, Json params) override {
    co_return co_await m_.page_call(s_, std::move(method), std::move(params));
  }
  async::Task<std::string> recorded_url() override { co_return s_->url.get(); }
  async::Task<std::string> recorded_title() override { co_return s_->title.get(); }
  async::Task<void> navigation_started(std::string url) override {
    s_->loading.store(true, std::memory_order_release);
    s_->url.set(std::move(url));
    s_->emit_meta(m_.inner()->event_sender);
    co_return;
  }
  async::Task<void> loading_stopped() override {
    s_->loading.store(false, std::memory_order_release);
    s_->emit_meta(m_.inner()->event_sender);
    co_return;
  }
  double zoom() const override { return s_->zoom(); }
  void set_zoom(double z) override { s_->set_zoom(z); }
  async::Task<methods::Viewport> viewport() override {
    if (auto cast = s_->screencast.get()) co_return methods::Viewport{cast->width, cast->height, cast->scale};
    co_return methods::Viewport{s_->width, s_->height, 1.0f};
  }
  async::Task<std::vector<Json>> read_log(methods::PageLog log, bool clear) override {
    auto& list = log == methods::PageLog::console ? s_->console : s_->errors;
    auto copy = list.with([](const std::deque<Json>& l) { return std::vector<Json>(l.begin(), l.end()); });
    // A separate section: entries that arrived since the copy go too.
    if (clear) list.with([](std::deque<Json>& l) { l.clear(); });
    co_return copy;
  }
  async::Task<Answer> tabs(Json params) override { co_return co_await m_.handle_tabs(s_, std::move(params)); }

  async::Task<bool> until_landed(std::chrono::milliseconds limit) override {
    co_return co_await page_landed(m_, s_, limit);
  }
  void input_sent() override { s_->input_unsettled.store(true, std::memory_order_release); }
  std::uint64_t page_changes() const override { return s_->page_change_count.load(std::memory_order_acquire); }
  async::Task<bool> page_changed_since(std::uint64_t seen, std::chrono::milliseconds limit) override {
    auto changes = s_->page_changes.subscribe();
    if (page_changes() != seen) co_return true;
    co_return co_await changed_within(changes, async::Clock::now() + limit);
  }

 private:
  const BrowserManager& m_;
  std::shared_ptr<SurfaceState> s_;
};

std::unexpected<RpcError> failure(RpcError e) { return std::unexpected(std::move(e)); }

}  // namespace

async::Task<std::expected<std::shared_ptr<SurfaceState>, RpcError>> BrowserManager::surface(
    const std::string& id) const {
  std::shared_ptr<SurfaceState> s;
  {
    auto surfaces = co_await inner_->surfaces.lock();
    if (auto it = surfaces->find(id); it != surfaces->end()) s = it->second;
  }
  if (!s) co_return failure(methods::err_not_found(fmt::format("unknown surface {}", id)));
  co_return s;
}

namespace {
// The page a call went to is gone: closed with its tab or surface (no page
// any more), or crashed (made again at once: the caller may try again).
RpcError page_gone(const SurfaceState& s, const std::string& why) {
  if (why == "page crashed")
    return RpcError{tarn_proto::RpcErrorCode::Internal,
                    fmt::format("the page of {} crashed; it is being made again at its address", s.id)};
  return methods::err_not_found("surface has no page");
}

RpcError still_being_made(const SurfaceState& s) {
  return RpcError{tarn_proto::RpcErrorCode::Busy,
                  fmt::format("the page of {} is still being made again; try again", s.id)};
}
}  // namespace

async::Task<Answer> BrowserManager::handle_rpc(std::string id, std::string method, Json params) const {
  auto s = co_await surface(id);
  if (!s) co_return failure(std::move(s.error()));
  if (!co_await (*s)->page.pass(kPageWait)) co_return failure(still_being_made(**s));
  EnginePage page(*this, std::move(*s));
  co_return co_await methods::handle(page, std::move(method), std::move(params));
}

async::Task<Answer> BrowserManager::page_call(std::shared_ptr<SurfaceState> s, std::string method,
                                              Json params) const {
  if (!co_await s->page.pass(kPageWait)) co_return failure(still_being_made(*s));
  auto conn = inner_->conn();
  if (!conn) co_return failure(methods::err_internal("chromium not running"));
  auto session = s->current_session();
  if (!session) co_return failure(methods::err_not_found("surface has no page"));
  // A page that crashes or closes ends its session, which fails this call
  // at once, also one waiting on a promise that would never settle.
  auto answer = co_await conn->call(std::move(method), std::move(params), *session);
  if (answer) co_return std::move(*answer);
  if (auto why = conn->session_end(*session)) co_return failure(page_gone(*s, *why));
  co_return failure(cdp::rpc_from_cdp(std::move(answer.error())));
}

void BrowserManager::sync_active_meta(SurfaceState& s) const {
  const std::size_t active = s.active_tab.load(std::memory_order_acquire);
  auto [url, title] = s.tabs.with([&](const std::vector<surface::Tab>& tabs) {
    if (active < tabs.size()) return std::pair{tabs[active].url, tabs[active].title};
    return std::pair{std::string("about:blank"), std::string()};
  });
  s.url.set(std::move(url));
  s.title.set(std::move(title));
  s.loading.store(false, std::memory_order_release);
  s.emit_meta(inner_->event_sender);
}

async::Task<Answer> BrowserManager::handle_tabs(std::shared_ptr<SurfaceState> s, Json params) const {
  auto action = methods::req(params, "action");
  if (!action) co_return failure(std::move(action.error()));
  auto conn = inner_->conn();
  if (!conn) co_return failure(methods::err_internal("chromium not running"));

  if (*action == "list") {
    const std::size_t active = s->active_tab.load(std::memory_order_acquire);
    Json list = s->tabs.with([&](const std::vector<surface::Tab>& tabs) {
      Json l = Json::array();
      for (std::size_t i = 0; i < tabs.size(); ++i)
        l.push_back(Json{{"index", i}, {"url", tabs[i].url}, {"title", tabs[i].title}, {"active", i == active}});
      return l;
    });
    co_return Json{{"tabs", std::move(list)}, {"active", active}};
  }

  if (*action == "new") {
    const std::string url = surface::with_scheme(methods::pstr(params, "url").value_or("about:blank"));
    auto sender = s->event_sender();
    if (!sender) co_return failure(methods::err_internal("surface not attached"));
    std::string made;
    auto created = co_await surface::create_tab(*conn, s, url, std::move(*sender), std::nullopt, &made);
    if (!created) co_return failure(methods::err_internal(created.error().message()));
    co_await close_if_closed(*conn, s);
    if (s->closed.load()) co_return failure(methods::err_not_found("surface closed"));
    // Found by its target: a popup may have been appended meanwhile.
    const std::size_t index = s->tabs.with([&](const std::vector<surface::Tab>& tabs) {
      for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i].target_id == made) return i;
      return tabs.empty() ? std::size_t{0} : tabs.size() - 1;
    });
    s->active_tab.store(index, std::memory_order_release);
    sync_active_meta(*s);
    if (auto& failed = *created) {
      failed->message = "tab " + std::to_string(index) + " opened, but " + failed->message;
      co_return failure(std::move(*failed));
    }
    co_return Json{{"index", index}};
  }

  if (*action == "switch") {
    auto index = methods::count(params, "index");
    if (!index) co_return failure(methods::err_invalid("tabs switch needs `index`"));
    const std::size_t n = s->tabs.with([](const std::vector<surface::Tab>& tabs) { return tabs.size(); });
    if (*index >= n) co_return failure(methods::err_invalid("tab index out of range"));
    s->active_tab.store(static_cast<std::size_t>(*index), std::memory_order_release);
    sync_active_meta(*s);
    co_return Json{{"index", *index}};
  }

  if (*action == "close") {
    const std::uint64_t index = methods::count(params, "index").value_or(s->active_tab.load(std::memory_order_acquire));
    std::size_t remaining = 0;
    auto removed = s->tabs.with([&](std::vector<surface::Tab>& tabs) -> std::optional<surface::Tab> {
      if (index >= tabs.size()) return std::nullopt;
      const auto at = static_cast<std::size_t>(index);
      surface::Tab t = std::move(tabs[at]);
      tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(at));
      remaining = tabs.size();
      // Moved with the list, so the page shown stays shown meanwhile.
      if (remaining > 0)
        s->active_tab.store(surface::active_after_removal(s->active_tab.load(std::memory_order_acquire), at,
                                                          remaining + 1),
                            std::memory_order_release);
      return t;
    });
    if (!removed) co_return failure(methods::err_invalid("tab index out of range"));
    if (remaining == 0) {
      // A surface never stays without a page.
      auto sender = s->event_sender();
      if (!sender) co_return failure(methods::err_internal("surface not attached"));
      auto created = co_await surface::create_tab(*conn, s, "about:blank", std::move(*sender));
      if (!created) co_return failure(methods::err_internal(created.error().message()));
      co_await close_if_closed(*conn, s);
      s->active_tab.store(0, std::memory_order_release);
    }
    sync_active_meta(*s);
    co_await surface::close_page(*conn, removed->target_id, removed->session_id, s->id);
    sync_active_meta(*s);
    co_return Json::object();
  }

  co_return failure(methods::err_invalid("unknown tabs action `" + *action + "`"));
}

}  // namespace tarn_browser

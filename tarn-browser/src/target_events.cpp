// Browser-level target events: page targets that changed their url or
// title, or that were destroyed or crashed, and the end of the connection
// they arrive on.

#include "tarn_browser/manager.hpp"
#include "tarn_browser/process_group.hpp"

#include <signal.h>

namespace tarn_browser {

namespace async = tarn_core::async;
namespace be = tarn_proto::browser_event;
using nlohmann::json;
using surface::SurfaceState;
using surface::Tab;

namespace {

constexpr auto kConnectionLossGrace = std::chrono::milliseconds(500);

std::optional<std::string> string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool owns_target(const SurfaceState& s, const std::string& target_id) {
  return s.tabs.with([&](const std::vector<Tab>& tabs) {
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

}  // namespace

async::Task<void> on_target_info(std::shared_ptr<Inner> inner, std::string target_id, std::optional<std::string> url,
                                 std::optional<std::string> title) {
  auto s = co_await owner_of(*inner, target_id);
  if (!s) co_return;
  const std::string u = url.value_or("");
  const std::string t = title.value_or("");
  const bool useful_url = !u.empty() && u != "about:blank";
  const std::size_t active = s->active_tab.load(std::memory_order_acquire);
  // Absent: the tab has gone meanwhile.
  const std::optional<bool> is_active = s->tabs.with([&](std::vector<Tab>& tabs) -> std::optional<bool> {
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (tabs[i].target_id != target_id) continue;
      if (useful_url) tabs[i].url = u;
      if (!t.empty()) tabs[i].title = t;
      return i == active;
    }
    return std::nullopt;
  });
  if (!is_active || !*is_active) co_return;
  if (useful_url) s->url.set(u);
  if (!t.empty()) s->title.set(t);
  s->emit_meta(inner->event_sender);
}

async::Task<void> on_target_gone(std::shared_ptr<Inner> inner, std::string target_id) {
  // Chromium tears its pages down when it is stopped: those are not pages
  // the user closed, and reporting them would drop every browser surface
  // from the tree the daemon is about to save.
  if (inner->shutting_down.load()) co_return;
  auto s = co_await owner_of(*inner, target_id);
  if (!s) co_return;
  auto surfaces = co_await inner->surfaces.lock();
  if (inner->shutting_down.load()) co_return;
  auto it = surfaces->find(s->id);
  if (it == surfaces->end() || it->second != s) co_return;
  surfaces->erase(it);
  s->closed.store(true);
  inner->event_sender.send(BrowserEvent{be::PageClosed{s->id}});
}

async::Task<void> browser_events_loop(std::shared_ptr<Inner> inner, async::Receiver<cdp::CdpEvent> events,
                                      std::optional<pid_t> pid) {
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
    } else if (ev->method == "Target.targetDestroyed" || ev->method == "Target.targetCrashed") {
      if (auto target = string_at(params, "targetId")) co_await on_target_gone(inner, std::move(*target));
    }
  }
  // The connection has ended. Chromium still running behind it could never
  // be reached again, and the supervisor restarts only a Chromium that
  // exits: make it exit.
  if (!pid || inner->shutting_down.load()) co_return;
  // A Chromium that crashed closes its connection as it exits; the
  // supervisor reaps it within moments and clears `pid`. A pid still stored
  // after the grace is a Chromium that runs on, not yet reaped, so its id
  // cannot belong to another process.
  co_await async::sleep(kConnectionLossGrace);
  auto running = co_await inner->pid.lock();
  if (*running != pid || inner->shutting_down.load()) co_return;
  diagnostic("DevTools connection ended while chromium runs; stopping it for a restart");
  signal_group(*pid, SIGKILL);
}

}  // namespace tarn_browser

// The registry of WebSocket clients and the fan-out to them: to all, to a
// surface's subscribers, to one; subscriptions, and a client's recovery
// after its queue overflowed.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarn_core::daemon {

namespace asio = boost::asio;

namespace {
async::Task<void> stop_screencast_of(std::shared_ptr<browser::BrowserBackend> engine, std::string surface) {
  auto stopped = co_await engine->stop_screencast(std::move(surface));
  (void)stopped;
}
}  // namespace

std::optional<rpc::AppClient> Inner::newest_app_client() {
  auto clients = this->clients.lock();
  // The newest app client whose connection is still registered. A sink
  // closed after this takes what is pushed and drops it.
  for (auto it = clients->app_clients.rbegin(); it != clients->app_clients.rend(); ++it)
    if (auto s = clients->sinks.find(*it); s != clients->sinks.end())
      return rpc::AppClient{*it, [sink = s->second](tarn_proto::ServerMsg msg) {
                              return sink->push(Out::msg(std::move(msg)));
                            }};
  return std::nullopt;
}

std::pair<std::uint64_t, std::shared_ptr<ClientSink>> Inner::register_client() {
  auto sink = ClientSink::create();
  auto cl = clients.lock();
  const std::uint64_t id = ++cl->next_id;
  cl->sinks.emplace(id, sink);
  return {id, sink};
}

async::Task<void> Inner::unregister_client(std::uint64_t id) {
  std::shared_ptr<ClientSink> sink;
  std::vector<std::string> orphaned;
  {
    auto cl = clients.lock();
    if (auto it = cl->sinks.find(id); it != cl->sinks.end()) {
      sink = std::move(it->second);
      cl->sinks.erase(it);
    }
    std::erase(cl->app_clients, id);
    // Emptied sets go with their entries: a client's ids must not outlive it.
    for (auto it = cl->subs.begin(); it != cl->subs.end();) {
      if (it->second.erase(id) && it->second.empty()) {
        orphaned.push_back(it->first);
        it = cl->subs.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    auto vps = viewports.lock();
    std::erase_if(*vps, [id](const auto& e) { return e.second.client == id; });
  }
  if (sink) sink->close();
  for (const auto& surface : orphaned) {
    const bool was_streaming = co_await is_streaming(surface);
    if (!was_streaming) continue;
    co_await clear_streaming(surface);
    auto engine = browser();
    if (!engine) continue;
    // A stuck page may take its full limit to answer: nothing of the
    // client that left waits for it.
    auto stop = stop_screencast_of(std::move(engine), surface);
    async::spawn(co_await asio::this_coro::executor, std::move(stop), "stop screencast");
  }
}

async::Task<void> Inner::broadcast(Out item) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ClientSink>>> targets;
  {
    auto cl = clients.lock();
    targets.assign(cl->sinks.begin(), cl->sinks.end());
  }
  for (auto& [id, sink] : targets)
    if (!sink->push(item)) co_await recover_client(id, std::nullopt);
}

async::Task<void> Inner::send_to_surface(const std::string& surface, Out item) {
  // Most output chunks go to one or two viewers: no allocation for those.
  std::pair<std::uint64_t, std::shared_ptr<ClientSink>> few[2];
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ClientSink>>> more;
  std::size_t n = 0;
  {
    auto cl = clients.lock();
    auto it = cl->subs.find(surface);
    if (it == cl->subs.end()) co_return;
    for (auto id : it->second) {
      auto s = cl->sinks.find(id);
      if (s == cl->sinks.end()) continue;
      if (n < 2)
        few[n] = {id, s->second};
      else
        more.emplace_back(id, s->second);
      ++n;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto& [id, sink] = i < 2 ? few[i] : more[i - 2];
    if (!sink->push(item)) co_await recover_client(id, surface);
  }
}

void Inner::push_to_client(std::uint64_t id, Out item) {
  std::shared_ptr<ClientSink> sink;
  {
    auto cl = clients.lock();
    auto it = cl->sinks.find(id);
    if (it == cl->sinks.end()) return;
    sink = it->second;
  }
  (void)sink->push(std::move(item));
}

bool Inner::has_subscribers(const std::string& surface) {
  auto cl = clients.lock();
  auto it = cl->subs.find(surface);
  return it != cl->subs.end() && !it->second.empty();
}

std::optional<std::size_t> Inner::add_subscription(const std::string& surface, std::uint64_t id) {
  auto cl = clients.lock();
  auto it = cl->subs.find(surface);
  if (it == cl->subs.end() || !it->second.contains(id)) {
    std::size_t held = 0;
    for (const auto& [s, ids] : cl->subs) held += ids.contains(id);
    if (held >= Clients::kMaxSubscriptions) return std::nullopt;
  }
  auto& ids = cl->subs[surface];
  ids.insert(id);
  return ids.size();
}

async::Task<void> Inner::surface_ended(const std::string& surface) {
  // Its viewers are taken off under the lock that finds them: each is told
  // once, whether the close or a tree built without the surface (see
  // forget_gone_surfaces) comes here first.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ClientSink>>> viewers;
  {
    auto cl = clients.lock();
    if (auto it = cl->subs.find(surface); it != cl->subs.end()) {
      for (auto id : it->second)
        if (auto s = cl->sinks.find(id); s != cl->sinks.end()) viewers.emplace_back(id, s->second);
      cl->subs.erase(it);
    }
  }
  const auto exited = Out::msg(tarn_proto::server_msg::TermExited{surface});
  for (auto& [id, sink] : viewers) {
    if (sink->push(exited)) continue;
    // A viewer far behind starts again from a tree; the end comes after it.
    co_await recover_client(id, std::nullopt);
    (void)sink->push(exited);
  }
  viewports.lock()->erase(surface);
  co_await clear_streaming(surface);
}

async::Task<void> Inner::forget_gone_surfaces(const tarn_proto::Tree& tree) {
  std::unordered_set<std::string> kept;
  for (const auto& ws : tree.workspaces)
    for (const auto& pane : ws.panes)
      for (const auto& sf : pane.surfaces) kept.insert(sf.id);
  const auto gone = [&](const std::string& surface) { return !kept.contains(surface); };
  // A surface leaves the tree a moment before its end is sent to its
  // viewers, and this tree may have been built in that moment.
  std::vector<std::string> ended;
  {
    auto cl = clients.lock();
    for (const auto& [surface, ids] : cl->subs)
      if (gone(surface)) ended.push_back(surface);
  }
  for (const auto& surface : ended) co_await surface_ended(surface);
  std::erase_if(*viewports.lock(), [&](const auto& e) { return gone(e.first); });
  auto set = co_await streaming.lock();
  std::erase_if(*set, gone);
}

async::Task<void> Inner::recover_client(std::uint64_t id, std::optional<std::string> surface) {
  std::shared_ptr<ClientSink> sink;
  {
    auto cl = clients.lock();
    auto it = cl->sinks.find(id);
    if (it == cl->sinks.end()) co_return;
    sink = it->second;
    sink->clear();
  }
  if (surface && !sink->resync_pending.exchange(true, std::memory_order_acq_rel))
    async::spawn(co_await asio::this_coro::executor, resync_surface(id, sink, *surface), "resync client");
  auto snapshot = co_await tree();
  push_to_client(id, Out::msg(tarn_proto::server_msg::Tree{std::move(snapshot)}));
}

async::Task<void> Inner::resync_surface(std::uint64_t id, std::shared_ptr<ClientSink> sink, std::string surface) {
  struct Release {
    ClientSink& s;
    ~Release() { s.resync_pending.store(false, std::memory_order_release); }
  } release{*sink};
  std::optional<tree::TermMeta> term;
  {
    auto tree = co_await session.lock();
    term = tree->term_cloned(surface);
  }
  if (!term) co_return;
  auto snap = co_await tmux.snapshot(term->pane);
  if (!snap) {
    spdlog::debug("resync snapshot failed: {}", snap.error().message());
    co_return;
  }
  sink->clear();
  // The queue was emptied a second time: the tree queued by the recovery
  // went with it, so queue a fresh one ahead of the snapshot.
  auto snapshot = co_await tree();
  push_to_client(id, Out::msg(tarn_proto::server_msg::Tree{std::move(snapshot)}));
  push_to_client(id, Out::msg(tarn_proto::server_msg::TermSnapshot{surface, snap->cols, snap->rows,
                                                                    std::move(snap->data)}));
}

}  // namespace tarn_core::daemon

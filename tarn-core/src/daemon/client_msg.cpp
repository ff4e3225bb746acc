// What the daemon does with each message a WebSocket client sends: one
// handler per kind of message.

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"
#include "tarn_core/rpc/rpc.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tarn_core::daemon {

namespace cm = tarn_proto::client_msg;
namespace sm = tarn_proto::server_msg;

namespace {

// The client a message came from.
struct From {
  std::shared_ptr<Inner> inner;
  std::uint64_t id;
  std::shared_ptr<ClientSink> sink;
  std::shared_ptr<ClientWork> work;  // null: everything is handled in the caller
};

async::Task<void> finish_marking(async::Task<void> work, bool& finished) {
  co_await std::move(work);
  finished = true;
}

async::Task<void> until_notified(async::Notify stop) { co_await stop.wait(); }

// Runs `work` until it ends or `stop` is notified, which cancels it where it
// waits; true when it ran to its end.
async::Task<bool> unless_stopped(async::Notify stop, async::Task<void> work) {
  bool finished = false;
  co_await async::first_of(finish_marking(std::move(work), finished), until_notified(std::move(stop)));
  co_return finished;
}

// Where work beside a client's loop runs: off the connection's strand, so
// the loop never waits behind it.
async::Task<async::Executor> beside_executor(const Inner& in) {
  if (in.executor) co_return in.executor;
  co_return co_await boost::asio::this_coro::executor;
}

// Each kind of message has its handler below, an overload of `handle`
// picked by the message's type.

// The surface a message is about, for the kinds that name one.
const std::string* surface_of(const tarn_proto::ClientMsg& msg) {
  return std::visit(
      [](const auto& m) -> const std::string* {
        if constexpr (requires { m.surface; })
          return &m.surface;
        else
          return nullptr;
      },
      msg);
}

async::Task<std::optional<bool>> is_browser_surface(Inner& in, const std::string& surface) {
  auto tree = co_await in.session.lock();
  if (auto* s = tree->surface(surface)) co_return std::holds_alternative<tarn_proto::surface_kind::Browser>(s->kind);
  co_return std::nullopt;
}

async::Task<void> handle(From c, cm::Hello& m) {
  if (!tarn_proto::is_app_client(m.client_name)) co_return;
  auto cl = c.inner->clients.lock();
  // Only the newest hello of a client counts: its earlier ones go, so
  // repeating it costs nothing.
  std::erase(cl->app_clients, c.id);
  cl->app_clients.push_back(c.id);
}

async::Task<void> run_request(From c, ClientWork::Request slot, tarn_proto::RpcRequest request) {
  struct End {
    ClientWork& work;
    const ClientWork::Request& slot;
    ~End() { work.end_request(slot); }
  } end{*c.work, slot};
  std::optional<tarn_proto::RpcResponse> response;
  auto call = dispatch_into(c.inner, request, response);
  if (slot.stop)
    (void)co_await unless_stopped(*slot.stop, std::move(call));
  else
    co_await std::move(call);
  // Stopped: its client is gone, and nobody reads an answer.
  if (response) (void)c.sink->push(Out::msg(sm::RpcResult{std::move(*response)}));
}

async::Task<void> handle(From c, cm::Rpc& m) {
  if (!c.work) {
    auto response = co_await rpc::dispatch(c.inner, m.request);
    (void)c.sink->push(Out::msg(sm::RpcResult{std::move(response)}));
    co_return;
  }
  auto slot = c.work->begin_request(ends_with_its_client(m.request.method));
  if (!slot) {
    auto busy = tarn_proto::RpcResponse::failure(
        m.request.id, tarn_proto::RpcErrorCode::Busy,
        fmt::format("too many requests in flight: a client may have {} at once; this one was not run",
                    ClientWork::kMaxRequests));
    (void)c.sink->push(Out::msg(sm::RpcResult{std::move(busy)}));
    co_return;
  }
  auto ex = co_await beside_executor(*c.inner);
  async::spawn(ex, run_request(c, std::move(*slot), std::move(m.request)), "client request");
}

// Brings the surface's screencast to a viewport (started at its size) or
// to none (stopped).
async::Task<void> apply_screencast(std::shared_ptr<Inner> inner, std::string surface,
                                   std::optional<Viewport> viewport) {
  Inner& in = *inner;
  if (!viewport) {
    co_await in.clear_streaming(surface);
    auto engine = in.browser();
    if (!engine) co_return;
    auto stopped = co_await engine->stop_screencast(surface);
    (void)stopped;
    co_return;
  }
  auto engine = in.browser();
  if (!engine) co_return;
  auto started = co_await engine->start_screencast(surface, viewport->width, viewport->height, viewport->scale);
  if (started) {
    auto set = co_await in.streaming.lock();
    set->insert(surface);
  }
}

async::Task<void> run_screencast(std::shared_ptr<Inner> inner, std::shared_ptr<ClientWork> work,
                                 std::string surface) {
  // A task ended by an exception (the runtime going down) still gives its
  // surface up, so the client's leaving never waits for it.
  struct GiveUp {
    ClientWork& work;
    const std::string& surface;
    bool ended = false;
    ~GiveUp() {
      if (!ended) work.drop_screencast(surface);
    }
  } give_up{*work, surface};
  while (auto step = work->next_screencast(surface))
    (void)co_await unless_stopped(step->stop, apply_screencast(inner, surface, step->viewport));
  give_up.ended = true;
}

// What the client asks of a surface's screencast: beside its loop when it
// has one, else at once.
async::Task<void> ask_screencast(From& c, const std::string& surface, std::optional<Viewport> viewport) {
  if (!c.work) {
    co_await apply_screencast(c.inner, surface, viewport);
    co_return;
  }
  if (!c.work->ask_screencast(surface, viewport)) co_return;
  auto ex = co_await beside_executor(*c.inner);
  async::spawn(ex, run_screencast(c.inner, c.work, surface), "client screencast");
}

void refuse(const From& c, const std::string& surface, std::string why) {
  (void)c.sink->push(Out::msg(sm::Error{surface, std::move(why)}));
}

async::Task<void> handle(From c, cm::Subscribe& m) {
  Inner& in = *c.inner;
  // Only surfaces that exist are remembered: a subscription kept for one
  // that never existed would take the client's room for nothing.
  const auto is_browser = co_await is_browser_surface(in, m.surface);
  if (!is_browser) {
    refuse(c, m.surface, fmt::format("no surface {}; not subscribed", m.surface));
    co_return;
  }
  const auto added = in.add_subscription(m.surface, c.id);
  if (!added) {
    refuse(c, m.surface,
           fmt::format("subscription to {} refused: a client may watch at most {} surfaces at once; unsubscribe "
                       "from one first",
                       m.surface, Clients::kMaxSubscriptions));
    co_return;
  }
  const std::size_t n = *added;
  if (*is_browser) {
    if (n == 1) {
      co_await in.clear_streaming(m.surface);
      in.maybe_start_fallback_screencast(m.surface);
    }
    co_return;
  }
  auto term = co_await in.surface_term(m.surface);
  if (!term) co_return;
  co_await in.resume_output(term->pane);
  auto snap = co_await in.tmux.snapshot_with_history(term->pane, m.history.value_or(0));
  if (!snap) {
    spdlog::warn("snapshot failed: {}", snap.error().message());
    co_return;
  }
  (void)c.sink->push(Out::msg(sm::TermSnapshot{m.surface, snap->cols, snap->rows, std::move(snap->data)}));
}

async::Task<void> handle(From c, cm::Unsubscribe& m) {
  Inner& in = *c.inner;
  std::size_t left = 0;
  {
    auto cl = in.clients.lock();
    if (auto it = cl->subs.find(m.surface); it != cl->subs.end()) {
      it->second.erase(c.id);
      left = it->second.size();
      if (left == 0) cl->subs.erase(it);
    }
  }
  const bool is_browser = (co_await is_browser_surface(in, m.surface)).value_or(false);
  if (!is_browser || left != 0) co_return;
  co_await ask_screencast(c, m.surface, std::nullopt);
}

// Input a viewer typed is never lost unseen: what is not typed is said to
// that viewer. Only input for what is no terminal at all goes without a word.
async::Task<void> handle(From c, cm::TermInput& m) {
  auto term = co_await c.inner->bound_term(m.surface);
  if (!term) {
    if (term.error() == Inner::Unbound::being_remade)
      refuse(c, m.surface, fmt::format("{} is being made again after tmux restarted; this input was not typed",
                                       m.surface));
    co_return;
  }
  // Named: g++ 12 mishandles aggregate temporaries inside a co_await expression.
  tmux::Meant pane{term->pane, m.surface};
  auto sent = co_await c.inner->tmux.send_bytes(std::move(pane), std::move(m.data));
  if (!sent) {
    spdlog::warn("term input failed: {}", sent.error().message());
    refuse(c, m.surface, fmt::format("input to {} was not typed in full: {}", m.surface, sent.error().message()));
  }
}

async::Task<void> handle(From c, cm::TermResize& m) {
  Inner& in = *c.inner;
  auto term = co_await in.surface_term(m.surface);
  if (!term) co_return;
  tmux::Meant window{term->window, m.surface};
  (void)co_await in.tmux.resize_window(std::move(window), m.cols, m.rows);
  {
    auto tree = co_await in.session.lock();
    tree->set_pane_surface_size(m.surface, m.cols, m.rows);
  }
  in.tree_changed();
}

async::Task<void> handle(From c, cm::BrowserResize& m) {
  Inner& in = *c.inner;
  {
    auto vps = in.viewports.lock();
    auto it = vps->find(m.surface);
    if (it == vps->end() || it->second.client != c.id) {
      const auto held =
          std::count_if(vps->begin(), vps->end(), [id = c.id](const auto& e) { return e.second.client == id; });
      if (static_cast<std::size_t>(held) >= kMaxViewports) {
        spdlog::debug("viewport refused: the client set {} already {}", kMaxViewports, kv("id", c.id));
        co_return;
      }
    }
    (*vps)[m.surface] = Viewport{m.width, m.height, m.device_scale_factor, c.id};
  }
  if (!in.browser()) co_return;
  co_await ask_screencast(c, m.surface, Viewport{m.width, m.height, m.device_scale_factor, c.id});
}

async::Task<void> handle(From c, cm::BrowserInput& m) {
  auto engine = c.inner->browser();
  if (!engine) co_return;
  auto r = co_await engine->input(m.surface, std::move(m.event));
  if (!r) spdlog::warn("browser input failed: {}", r.error().message());
}

async::Task<void> handle(From c, cm::BrowserFrameAck& m) {
  auto engine = c.inner->browser();
  if (!engine) co_return;
  (void)co_await engine->ack_frame(m.surface, m.seq);
}

async::Task<void> handle(From c, cm::AppBrowserResult& m) {
  // Only the client the call went to answers it.
  c.inner->app_calls.lock()->finish(m.id, c.id, std::move(m.value), std::move(m.error));
  co_return;
}

}  // namespace

async::Task<void> dispatch_into(std::shared_ptr<Inner> inner, const tarn_proto::RpcRequest& request,
                                std::optional<tarn_proto::RpcResponse>& response) {
  response.emplace(co_await rpc::dispatch(std::move(inner), request));
}

async::Task<std::optional<tree::TermMeta>> Inner::surface_term(const std::string& surface) {
  auto tree = co_await session.lock();
  co_return tree->term_cloned(surface);
}

async::Task<std::expected<tree::TermMeta, Inner::Unbound>> Inner::bound_term(const std::string& surface) {
  auto tree = co_await session.lock();
  if (auto term = tree->term_cloned(surface)) co_return std::move(*term);
  // Looked at under the tree lock: a terminal made again is bound there
  // before it leaves `pending`, and one queued loses its binding there as
  // it enters it.
  if (respawn.lock()->pending.contains(surface)) co_return std::unexpected(Unbound::being_remade);
  co_return std::unexpected(Unbound::not_terminal);
}

async::Task<void> Inner::resume_output(const std::string& pane) {
  // Held across the tmux call, so a pause of the same pane never slips in
  // between (see pause_output).
  auto set = co_await paused.lock();
  if (!set->erase(pane)) co_return;
  auto r = co_await tmux.set_pane_output(pane, true);
  if (!r) spdlog::warn("resuming output: {} {}", r.error().message(), kv("pane", pane));
}

async::Task<void> Inner::handle_client_msg(std::uint64_t id, std::shared_ptr<ClientSink> sink,
                                           tarn_proto::ClientMsg msg, std::shared_ptr<ClientWork> work) {
  // No surface has such an id (its frames could not even carry it); what
  // a client says about one is not remembered.
  if (const auto* surface = surface_of(msg); surface && surface->size() > kMaxSurfaceId) {
    spdlog::debug("ignoring a client message about a surface id of {} bytes {}", surface->size(), kv("id", id));
    co_return;
  }
  From from{shared_from_this(), id, std::move(sink), std::move(work)};
  co_await std::visit([&](auto& m) { return handle(std::move(from), m); }, msg);
}

// ---------------------------------------------------------------- work beside a client's loop

std::optional<ClientWork::Request> ClientWork::begin_request(bool ends_with_client) {
  auto st = state_.lock();
  if (st->leaving || st->requests >= kMaxRequests) return std::nullopt;
  Request r{++st->next_id, std::nullopt};
  ++st->requests;
  if (ends_with_client) {
    r.stop.emplace();
    st->stops.emplace(r.id, *r.stop);
    ++st->stoppable;
  }
  return r;
}

void ClientWork::end_request(const Request& r) {
  {
    auto st = state_.lock();
    --st->requests;
    if (!r.stop) return;
    st->stops.erase(r.id);
    --st->stoppable;
  }
  ended_.notify();
}

bool ClientWork::ask_screencast(const std::string& surface, std::optional<Viewport> viewport) {
  auto st = state_.lock();
  if (st->leaving) return false;
  if (auto it = st->lanes.find(surface); it != st->lanes.end()) {
    it->second.next.emplace(std::move(viewport));
    // What runs now is out of date: the newest ask goes next.
    it->second.step.notify();
    return false;
  }
  Lane lane;
  lane.next.emplace(std::move(viewport));
  st->lanes.emplace(surface, std::move(lane));
  ++st->stoppable;
  return true;
}

std::optional<ClientWork::Step> ClientWork::next_screencast(const std::string& surface) {
  {
    auto st = state_.lock();
    auto it = st->lanes.find(surface);
    if (it == st->lanes.end()) return std::nullopt;
    if (!st->leaving && it->second.next) {
      // A notifier of its own for each step: a notice meant for the step
      // before must not stop this one.
      it->second.step = async::Notify();
      Step step{std::move(*it->second.next), it->second.step};
      it->second.next.reset();
      return step;
    }
    st->lanes.erase(it);
    --st->stoppable;
  }
  ended_.notify();
  return std::nullopt;
}

void ClientWork::drop_screencast(const std::string& surface) {
  {
    auto st = state_.lock();
    if (!st->lanes.erase(surface)) return;
    --st->stoppable;
  }
  ended_.notify();
}

async::Task<void> ClientWork::stop() {
  std::vector<async::Notify> stops;
  {
    auto st = state_.lock();
    st->leaving = true;
    for (auto& [id, n] : st->stops) stops.push_back(n);
    for (auto& [surface, lane] : st->lanes) stops.push_back(lane.step);
  }
  for (auto& n : stops) n.notify();
  for (;;) {
    {
      auto st = state_.lock();
      if (st->stoppable == 0) co_return;
    }
    co_await ended_.wait();
  }
}

// ---------------------------------------------------------------- browser streaming

async::Task<bool> Inner::is_streaming(const std::string& surface) {
  auto set = co_await streaming.lock();
  co_return set->contains(surface);
}

async::Task<void> Inner::clear_streaming(const std::string& surface) {
  auto set = co_await streaming.lock();
  set->erase(surface);
}

}  // namespace tarn_core::daemon

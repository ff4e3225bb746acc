// What the daemon does with each message a WebSocket client sends.

#include "daemon/internal.hpp"
#include "tarn_core/daemon/inner.hpp"
#include "tarn_core/rpc/rpc.hpp"
#include "tarn_proto/overload.hpp"

#include <algorithm>

namespace tarn_core::daemon {

namespace cm = tarn_proto::client_msg;
namespace sm = tarn_proto::server_msg;

namespace {

using tarn_proto::Overload;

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

}  // namespace

async::Task<std::optional<tree::TermMeta>> Inner::surface_term(const std::string& surface) {
  auto tree = co_await session.lock();
  co_return tree->term_cloned(surface);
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
                                           tarn_proto::ClientMsg msg) {
  // No surface has such an id (its frames could not even carry it); what
  // a client says about one is not remembered.
  if (const auto* surface = surface_of(msg); surface && surface->size() > kMaxSurfaceId) {
    spdlog::debug("ignoring a client message about a surface id of {} bytes {}", surface->size(), kv("id", id));
    co_return;
  }
  auto self = shared_from_this();
  co_await std::visit(
      Overload{
          [&](cm::Hello& m) -> async::Task<void> {
            if (tarn_proto::is_app_client(m.client_name)) {
              std::lock_guard g(clients_mutex);
              // Only the newest hello of a client counts: its earlier ones go,
              // so repeating it costs nothing.
              std::erase(clients.app_clients, id);
              clients.app_clients.push_back(id);
            }
            co_return;
          },
          [&](cm::Rpc& m) -> async::Task<void> {
            auto response = co_await rpc::dispatch(self, m.request);
            (void)sink->push(Out::msg(sm::RpcResult{std::move(response)}));
          },
          [&](cm::Subscribe& m) -> async::Task<void> {
            const auto added = add_subscription(m.surface, id);
            if (!added) {
              spdlog::debug("subscription refused: the client holds {} already {}", Clients::kMaxSubscriptions,
                            kv("id", id));
              co_return;
            }
            const std::size_t n = *added;
            std::optional<bool> is_browser;
            {
              auto tree = co_await session.lock();
              if (auto* s = tree->surface(m.surface))
                is_browser = std::holds_alternative<tarn_proto::surface_kind::Browser>(s->kind);
            }
            if (!is_browser) co_return;
            if (*is_browser) {
              if (n == 1) {
                co_await clear_streaming(m.surface);
                maybe_start_fallback_screencast(m.surface);
              }
              co_return;
            }
            auto term = co_await surface_term(m.surface);
            if (!term) co_return;
            co_await resume_output(term->pane);
            auto snap = co_await tmux.snapshot_with_history(term->pane, m.history.value_or(0));
            if (!snap) {
              spdlog::warn("snapshot failed: {}", snap.error().message());
              co_return;
            }
            (void)sink->push(Out::msg(sm::TermSnapshot{m.surface, snap->cols, snap->rows, std::move(snap->data)}));
          },
          [&](cm::Unsubscribe& m) -> async::Task<void> {
            std::size_t left = 0;
            {
              std::lock_guard g(clients_mutex);
              if (auto it = clients.subs.find(m.surface); it != clients.subs.end()) {
                it->second.erase(id);
                left = it->second.size();
                if (left == 0) clients.subs.erase(it);
              }
            }
            bool is_browser = false;
            {
              auto tree = co_await session.lock();
              if (auto* s = tree->surface(m.surface))
                is_browser = std::holds_alternative<tarn_proto::surface_kind::Browser>(s->kind);
            }
            if (!is_browser || left != 0) co_return;
            co_await clear_streaming(m.surface);
            if (!browser) co_return;
            auto stopped = co_await browser->stop_screencast(m.surface);
            (void)stopped;
          },
          [&](cm::TermInput& m) -> async::Task<void> {
            auto term = co_await surface_term(m.surface);
            if (!term) co_return;
            auto sent = co_await tmux.send_bytes(term->pane, std::move(m.data));
            if (!sent) spdlog::warn("term input failed: {}", sent.error().message());
          },
          [&](cm::TermResize& m) -> async::Task<void> {
            auto term = co_await surface_term(m.surface);
            if (!term) co_return;
            const auto c = std::max<std::uint16_t>(m.cols, 2), r = std::max<std::uint16_t>(m.rows, 2);
            auto line = fmt::format("resize-window -t {} -x {} -y {}", term->window, c, r);
            (void)co_await tmux.command(std::move(line));
            {
              auto tree = co_await session.lock();
              tree->set_pane_surface_size(m.surface, m.cols, m.rows);
            }
            tree_changed();
          },
          [&](cm::BrowserResize& m) -> async::Task<void> {
            {
              std::lock_guard g(viewports_mutex);
              auto it = viewports.find(m.surface);
              if (it == viewports.end() || it->second.client != id) {
                const auto held = std::count_if(viewports.begin(), viewports.end(),
                                                [id](const auto& e) { return e.second.client == id; });
                if (static_cast<std::size_t>(held) >= kMaxViewports) {
                  spdlog::debug("viewport refused: the client set {} already {}", kMaxViewports, kv("id", id));
                  co_return;
                }
              }
              viewports[m.surface] = Viewport{m.width, m.height, m.device_scale_factor, id};
            }
            if (!browser) co_return;
            auto started = co_await browser->start_screencast(m.surface, m.width, m.height, m.device_scale_factor);
            if (started) {
              auto set = co_await streaming.lock();
              set->insert(m.surface);
            }
          },
          [&](cm::BrowserInput& m) -> async::Task<void> {
            if (!browser) co_return;
            auto r = co_await browser->input(m.surface, std::move(m.event));
            if (!r) spdlog::warn("browser input failed: {}", r.error().message());
          },
          [&](cm::BrowserFrameAck& m) -> async::Task<void> {
            if (!browser) co_return;
            (void)co_await browser->ack_frame(m.surface, m.seq);
          },
          [&](cm::AppBrowserResult& m) -> async::Task<void> {
            std::lock_guard g(app_calls_mutex);
            app_browser::finish(app_calls, m.id, std::move(m.value), std::move(m.error));
            co_return;
          },
      },
      msg);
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

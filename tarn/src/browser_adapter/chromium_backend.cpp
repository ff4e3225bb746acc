/*
 * Puts a `tarn_browser::BrowserManager` behind the daemon's browser interface. `launch` starts the
 * manager and moves it into the adapter, and the surface, RPC and screencast calls then await the
 * manager and hand back its answer. Input is passed on as a translation function instead of a
 * finished call, because it depends on the zoom the manager supplies. Events flow the other way:
 * each subscription gets its own queue, filled from the manager's broadcast by a spawned
 * coroutine.
 */
#include "tarn/browser_adapter/chromium_backend.hpp"

#include "tarn_browser/input/keys.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

namespace tarn::browser_adapter {

namespace asio = boost::asio;
namespace async = tarn_core::async;
using tarn_proto::BrowserEvent;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// Copies the engine's broadcast into the daemon's queue until either side
// is gone. A queue that fell behind the broadcast loses the oldest events.
async::Task<void> forward_events(async::BroadcastReceiver<BrowserEvent> from, async::Sender<BrowserEvent> to) {
  // A lag is not an end: the skipped count is logged and the loop goes on with the next event.
  // Only a closed broadcast or a refused send finishes the coroutine.
  for (;;) {
    auto item = co_await from.recv();
    if (auto* ev = std::get_if<0>(&item)) {
      if (!to.try_send(std::move(*ev))) co_return;
    } else if (auto* lag = std::get_if<async::Lagged>(&item)) {
      spdlog::warn("browser event stream lagged skipped={}", lag->skipped);
    } else {
      co_return;
    }
  }
}

}  // namespace

async::Task<Result<ChromiumBackend>> ChromiumBackend::launch(tarn_browser::chromium::BrowserConfig config) {
  auto manager = co_await tarn_browser::BrowserManager::launch(std::move(config));
  if (!manager) co_return fail(std::move(manager.error()));
  co_return ChromiumBackend(std::move(*manager));
}

async::Task<Result<void>> ChromiumBackend::create_surface(std::string surface, std::optional<std::string> url) {
  co_return co_await manager_.create_surface(std::move(surface), std::move(url));
}

async::Task<Result<std::optional<tarn_proto::RpcError>>> ChromiumBackend::open_surface(std::string surface,
                                                                                     std::optional<std::string> url) {
  co_return co_await manager_.open_surface(std::move(surface), std::move(url));
}

// Reports success once the manager's close has completed; nothing the manager returns is passed
// on.
async::Task<Result<void>> ChromiumBackend::close_surface(std::string surface) {
  co_await manager_.close_surface(std::move(surface));
  co_return Result<void>();
}

async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> ChromiumBackend::handle_rpc(std::string surface,
                                                                                           std::string method,
                                                                                           nlohmann::json params) {
  co_return co_await manager_.handle_rpc(std::move(surface), std::move(method), std::move(params));
}

async::Task<Result<void>> ChromiumBackend::start_screencast(std::string surface, std::uint32_t width,
                                                            std::uint32_t height, float scale) {
  co_return co_await manager_.start_screencast(std::move(surface), width, height, scale);
}

async::Task<Result<void>> ChromiumBackend::stop_screencast(std::string surface) {
  co_return co_await manager_.stop_screencast(std::move(surface));
}

async::Task<Result<void>> ChromiumBackend::ack_frame(std::string surface, std::uint32_t seq) {
  co_return co_await manager_.ack_frame(std::move(surface), seq);
}

async::Task<Result<void>> ChromiumBackend::input(std::string surface, tarn_proto::BrowserInputEvent event) {
  // The event is moved into the closure, so it lives as long as the function does, beyond this
  // call's parameters. It is read there without being consumed.
  tarn_browser::BrowserManager::InputTranslation translate = [event = std::move(event)](double zoom) {
    auto call = tarn_browser::translate_input(event, zoom);
    return std::pair{std::move(call.method), std::move(call.params)};
  };
  co_return co_await manager_.input(std::move(surface), std::move(translate));
}

async::Task<Result<async::Receiver<BrowserEvent>>> ChromiumBackend::subscribe_events() {
  auto [tx, rx] = async::unbounded_channel<BrowserEvent>();
  // `events()` is called here, not inside the coroutine, so the receiver exists before the
  // forwarder first runs. The forwarder owns both channel ends and keeps no reference to this
  // adapter.
  async::spawn(co_await asio::this_coro::executor, forward_events(manager_.events(), std::move(tx)),
               "browser event forwarder");
  // The explicit move is needed: a structured binding is not moved implicitly on return.
  co_return std::move(rx);
}

}  // namespace tarn::browser_adapter

// The engine as the daemon's browser backend: each operation is one step
// into the part that does it (chromium/, surface/, methods/).

#include "tarn_browser/engine.hpp"

#include "engine/inner.hpp"
#include "tarn_browser/input/keys.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tarn_browser {

namespace asio = boost::asio;
namespace async = tarn_core::async;
namespace process = tarn_core::process;
using nlohmann::json;
using tarn_proto::fail;
using tarn_proto::Result;

namespace {

// Copies the engine's broadcast into the daemon's queue until either side
// is gone. A queue that fell behind the broadcast loses the oldest events.
async::Task<void> forward_events(async::BroadcastReceiver<BrowserEvent> from, async::Sender<BrowserEvent> to) {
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

async::Task<Result<ChromiumEngine>> ChromiumEngine::launch(chromium::BrowserConfig config, StartTries tries) {
  constexpr int kTries = 1 + chromium::kRestarts;
  auto inner = std::make_shared<Inner>(std::move(config));
  if (tries) tries(StartTry{1, kTries, {}});
  auto started = co_await chromium::start_process(inner);
  if (!started) {
    // A Chromium that dies while it starts (killed, crashed, its binary
    // being replaced) is started again as after a crash: the daemon is
    // starting too, and its browser surfaces wait for this engine.
    diagnostic(fmt::format("chromium start failed ({}); restarting", started.error().message()));
    chromium::FailedStart failed;
    if (tries) {
      tries(StartTry{2, kTries, started.error().message()});
      failed = [tries](int attempt, const tarn_proto::Error& error) {
        if (attempt < chromium::kRestarts) tries(StartTry{attempt + 2, kTries, error.message()});
      };
    }
    auto again = co_await chromium::start_again(inner, std::move(failed));
    if (!again) co_return fail("chromium start stopped");
    if (!*again) co_return fail(std::move(again->error()));
  }
  std::optional<process::Child> child;
  {
    auto held = co_await inner->process.child.lock();
    child.swap(*held);
  }
  if (!child) co_return fail("chromium child missing after launch");
  async::spawn(co_await asio::this_coro::executor, chromium::supervise(inner, std::move(*child)),
               "chromium supervisor");
  co_return ChromiumEngine(std::move(inner));
}

async::BroadcastReceiver<BrowserEvent> ChromiumEngine::events() const { return inner_->event_sender.subscribe(); }

// The engine's record goes with the task, so the shutdown runs to its end
// even when this handle is gone before it.
async::Task<void> ChromiumEngine::shutdown() const { return chromium::shutdown_engine(inner_); }

std::optional<cdp::CdpConnection> ChromiumEngine::connection() const { return inner_->conn(); }

namespace {
async::Task<std::optional<std::string>> engine_page_session(std::shared_ptr<Inner> inner, std::string surface) {
  auto s = co_await surface::find_surface(*inner, surface);
  if (!s) co_return std::nullopt;
  co_return (*s)->current_session();
}
}  // namespace

async::Task<std::optional<std::string>> ChromiumEngine::page_session(std::string surface) const {
  return engine_page_session(inner_, std::move(surface));
}

namespace {
async::Task<Result<void>> engine_create(std::shared_ptr<Inner> inner, std::string surface, std::optional<std::string> url) {
  auto opened = co_await surface::open_surface(std::move(inner), std::move(surface), std::move(url));
  if (!opened) co_return fail(std::move(opened.error()));
  co_return Result<void>();
}

async::Task<Result<void>> engine_close(std::shared_ptr<Inner> inner, std::string surface) {
  co_await surface::close_surface(std::move(inner), std::move(surface));
  co_return Result<void>();
}
}  // namespace

// Each operation hands the engine's record to the task it returns: no
// coroutine frame of the handle's own sits between the daemon and the part
// that does the work, and the work never reads a handle that has gone.
async::Task<Result<void>> ChromiumEngine::create_surface(std::string surface, std::optional<std::string> url) {
  return engine_create(inner_, std::move(surface), std::move(url));
}

async::Task<Result<std::optional<tarn_proto::RpcError>>> ChromiumEngine::open_surface(std::string surface,
                                                                                    std::optional<std::string> url) {
  return surface::open_surface(inner_, std::move(surface), std::move(url));
}

async::Task<Result<void>> ChromiumEngine::close_surface(std::string surface) {
  return engine_close(inner_, std::move(surface));
}

async::Task<std::expected<json, tarn_proto::RpcError>> ChromiumEngine::handle_rpc(std::string surface,
                                                                                 std::string method, json params) {
  return methods::handle_rpc(inner_, std::move(surface), std::move(method), std::move(params));
}

async::Task<Result<void>> ChromiumEngine::start_screencast(std::string surface, std::uint32_t width,
                                                           std::uint32_t height, float scale) {
  return surface::start_screencast(inner_, std::move(surface), width, height, scale);
}

async::Task<Result<void>> ChromiumEngine::stop_screencast(std::string surface) {
  return surface::stop_screencast(inner_, std::move(surface));
}

async::Task<Result<void>> ChromiumEngine::ack_frame(std::string surface, std::uint32_t seq) {
  return surface::ack_frame(inner_, std::move(surface), seq);
}

async::Task<Result<void>> ChromiumEngine::input(std::string surface, tarn_proto::BrowserInputEvent event) {
  surface::InputTranslation translate = [event = std::move(event)](double zoom) {
    auto call = translate_input(event, zoom);
    return std::pair{std::move(call.method), std::move(call.params)};
  };
  return surface::input(inner_, std::move(surface), std::move(translate));
}

namespace {
async::Task<Result<async::Receiver<BrowserEvent>>> engine_subscribe(std::shared_ptr<Inner> inner) {
  auto [tx, rx] = async::unbounded_channel<BrowserEvent>();
  async::spawn(co_await asio::this_coro::executor, forward_events(inner->event_sender.subscribe(), std::move(tx)),
               "browser event forwarder");
  co_return std::move(rx);
}
}  // namespace

async::Task<Result<async::Receiver<BrowserEvent>>> ChromiumEngine::subscribe_events() { return engine_subscribe(inner_); }

}  // namespace tarn_browser

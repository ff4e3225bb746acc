#pragma once
// The Chromium engine: one supervised headless Chromium, reached over one
// DevTools connection, shared by the daemon's browser surfaces. It is the
// daemon's browser backend as it stands.
//
//   auto engine = co_await ChromiumEngine::launch(BrowserConfig::defaults());
//   std::shared_ptr<BrowserBackend> backend = std::make_shared<ChromiumEngine>(std::move(*engine));
//   ...
//   co_await engine->shutdown();         // Chromium's whole group stops
//
// A supervision task restarts Chromium when it exits (five attempts per
// exit, 300 ms times the attempt apart). Until a restart has installed its
// new connection, the old, closed one stays in place and every DevTools call
// fails with "CDP connection closed".
//
// The engine writes its diagnostics to standard error as lines beginning
// "tarn-browser: ". Copies of a ChromiumEngine are handles of one engine.

#include "tarn_browser/cdp/connection.hpp"
#include "tarn_browser/chromium/config.hpp"
#include "tarn_core/async/broadcast.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/browser/backend.hpp"
#include "tarn_proto/browser.hpp"
#include "tarn_proto/error.hpp"
#include "tarn_proto/rpc.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarn_browser {

struct Inner;  // the engine's shared record (private to tarn-browser)

class ChromiumEngine final : public tarn_core::browser::BrowserBackend {
 public:
  // Where a launch stands: start `number` of `of` is on its way, and why
  // the one before it failed (empty for the first).
  struct StartTry {
    int number = 1;
    int of = 1;
    std::string before;
  };
  using StartTries = std::function<void(const StartTry&)>;

  // Starts Chromium and its supervision. A start that fails is tried again
  // as a restart after a crash is (five more starts, 300 ms times the
  // attempt apart); the error is the last start's. `tries` hears of each
  // start before it is made. Errors: those of starting the process
  // ("failed to spawn {}: {}", "chromium exited with status {} before
  // answering on the DevTools pipe", ...), "chromium child missing after
  // launch".
  static tarn_core::async::Task<tarn_proto::Result<ChromiumEngine>> launch(chromium::BrowserConfig config,
                                                                           StartTries tries = {});

  // A receiver of the events sent from now on.
  tarn_core::async::BroadcastReceiver<tarn_proto::BrowserEvent> events() const;

  // Stops Chromium for good: no restart follows; SIGTERM to its group, up
  // to 1.5 s, then SIGKILL and up to 2 s more; then the connection and the
  // surfaces are let go (flagged closed, no event sent). Never fails.
  tarn_core::async::Task<void> shutdown() const;

  // ---- The daemon's browser backend. Surfaces are pages (more with tabs);
  // an address typed without a scheme gets http://.

  // Errors: "chromium not running", "create target: {}".
  tarn_core::async::Task<tarn_proto::Result<void>> create_surface(std::string surface,
                                                                  std::optional<std::string> url) override;
  tarn_core::async::Task<tarn_proto::Result<std::optional<tarn_proto::RpcError>>> open_surface(
      std::string surface, std::optional<std::string> url) override;
  // Reports PageClosed when the surface was known. Never fails.
  tarn_core::async::Task<tarn_proto::Result<void>> close_surface(std::string surface) override;
  // "unknown surface {}" (not_found) before the method name is looked at;
  // the methods are tarn_browser/methods/methods.hpp's.
  tarn_core::async::Task<std::expected<nlohmann::json, tarn_proto::RpcError>> handle_rpc(
      std::string surface, std::string method, nlohmann::json params) override;
  tarn_core::async::Task<tarn_proto::Result<void>> start_screencast(std::string surface, std::uint32_t width,
                                                                    std::uint32_t height, float scale) override;
  tarn_core::async::Task<tarn_proto::Result<void>> stop_screencast(std::string surface) override;
  tarn_core::async::Task<tarn_proto::Result<void>> ack_frame(std::string surface, std::uint32_t seq) override;
  // The client's input becomes one DevTools Input call (input/keys.hpp),
  // queued for the page.
  tarn_core::async::Task<tarn_proto::Result<void>> input(std::string surface,
                                                         tarn_proto::BrowserInputEvent event) override;
  // The engine's broadcast copied into an unbounded queue of the caller's.
  tarn_core::async::Task<tarn_proto::Result<tarn_core::async::Receiver<tarn_proto::BrowserEvent>>> subscribe_events()
      override;

  // ---- For tests and benchmarks

  // The DevTools connection installed now, if any.
  std::optional<cdp::CdpConnection> connection() const;
  // The DevTools session of the surface's shown page, when it has one.
  tarn_core::async::Task<std::optional<std::string>> page_session(std::string surface) const;
  const std::shared_ptr<Inner>& inner() const { return inner_; }
  // An engine over a record made elsewhere (tests drive one without a
  // Chromium, on a connection of their own).
  explicit ChromiumEngine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace tarn_browser

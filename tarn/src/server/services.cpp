// Where the server start meets the daemon and the browser engines. Each
// launch gives an engine or the error the server logs before it goes on
// with terminals only.

#include "tarn/server/server.hpp"
#include "tarn_browser/chromium/config.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_core/webkit/backend.hpp"

#include <fmt/format.h>

namespace tarn::server {

namespace {

// Turns the backend's launch into the engine type the server holds, passing a failure on as an
// error.
Task<Result<WebKitEngine>> launch_webkit(std::filesystem::path helper) {
  auto backend = co_await tarn_core::webkit::WebKitBackend::launch(std::move(helper));
  if (!backend) co_return tarn_proto::fail(std::move(backend.error()));
  // Held by shared_ptr because the engine and its shutdown function both need it; the backend
  // lives as long as either is kept.
  std::shared_ptr<tarn_core::webkit::WebKitBackend> shared = std::move(*backend);
  co_return WebKitEngine{shared, [shared] { return shared->shutdown(); }};
}

Task<Result<ChromiumEngine>> launch_chromium(std::optional<std::filesystem::path> chromium_path,
                                             std::filesystem::path profile, std::function<void(std::string)> note) {
  auto config = tarn_browser::chromium::BrowserConfig::defaults();
  if (chromium_path) config.chromium_path = *chromium_path;
  // The profile folder always replaces the default one, while the program's path does so only when
  // one was given.
  config.user_data_dir = std::move(profile);
  tarn_browser::ChromiumEngine::StartTries tries;
  if (note)
    tries = [note](const tarn_browser::ChromiumEngine::StartTry& t) {
      // The second try of three, after a first that failed with "timeout", reads "try 2 of 3; try
      // 1 failed: timeout".
      std::string text = fmt::format("try {} of {}", t.number, t.of);
      if (!t.before.empty()) text += fmt::format("; try {} failed: {}", t.number - 1, t.before);
      note(std::move(text));
    };
  auto engine = co_await tarn_browser::ChromiumEngine::launch(std::move(config), std::move(tries));
  if (!engine) co_return tarn_proto::fail(std::move(engine.error()));
  // The engine moves to the heap so that the shutdown function can share it.
  auto shared = std::make_shared<tarn_browser::ChromiumEngine>(std::move(*engine));
  co_return ChromiumEngine{shared, [shared] { return shared->shutdown(); }};
}

}  // namespace

// Fills the table of functions through which the server reaches the engines and the daemon.
Services services() {
  Services s;
  s.launch_webkit = launch_webkit;
  s.launch_chromium = launch_chromium;
  s.run_daemon = [](Config config, std::shared_ptr<tarn_core::browser::EngineSlot> engine,
                    tarn_core::daemon::StopSignal stop, std::function<void()> held) {
    return tarn_core::daemon::run(std::move(config), std::move(engine), std::move(stop), std::move(held));
  };
  return s;
}

}  // namespace tarn::server

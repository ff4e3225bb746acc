// Where the server start meets the daemon and the browser engines. Each
// launch gives an engine or the error the server logs before it goes on
// with terminals only.

#include "tarn/browser_adapter/chromium_backend.hpp"
#include "tarn/server/server.hpp"
#include "tarn_browser/chromium/config.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_core/webkit/backend.hpp"

namespace tarn::server {

namespace {

Task<Result<WebKitEngine>> launch_webkit(std::filesystem::path helper) {
  auto backend = co_await tarn_core::webkit::WebKitBackend::launch(std::move(helper));
  if (!backend) co_return tarn_proto::fail(std::move(backend.error()));
  std::shared_ptr<tarn_core::webkit::WebKitBackend> shared = std::move(*backend);
  co_return WebKitEngine{shared, [shared] { return shared->shutdown(); }};
}

Task<Result<ChromiumEngine>> launch_chromium(std::optional<std::filesystem::path> chromium_path,
                                             std::filesystem::path profile) {
  auto config = tarn_browser::chromium::BrowserConfig::defaults();
  if (chromium_path) config.chromium_path = *chromium_path;
  config.user_data_dir = std::move(profile);
  auto backend = co_await browser_adapter::ChromiumBackend::launch(std::move(config));
  if (!backend) co_return tarn_proto::fail(std::move(backend.error()));
  auto shared = std::make_shared<browser_adapter::ChromiumBackend>(std::move(*backend));
  auto inner = shared->manager().inner();
  co_return ChromiumEngine{shared, [inner] { return tarn_browser::shutdown_engine(inner); }};
}

}  // namespace

Services services() {
  Services s;
  s.launch_webkit = launch_webkit;
  s.launch_chromium = launch_chromium;
  s.run_daemon = [](Config config, std::shared_ptr<tarn_core::browser::EngineSlot> engine,
                    tarn_core::daemon::StopSignal stop) {
    return tarn_core::daemon::run(std::move(config), std::move(engine), std::move(stop));
  };
  return s;
}

}  // namespace tarn::server

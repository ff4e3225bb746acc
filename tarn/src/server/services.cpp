// Where the server start meets the daemon and the browser engines. Each
// launch gives an engine or the error the server logs before it goes on
// with terminals only.

#include "tarn/browser_adapter/chromium_backend.hpp"
#include "tarn/server/server.hpp"
#include "tarn_browser/chromium/config.hpp"
#include "tarn_core/daemon/daemon.hpp"

namespace tarn::server {

namespace {

Task<Result<Engine>> no_webkit(std::filesystem::path) {
  co_return tarn_proto::fail("the WebKit helper backend is not part of this build");
}

Task<Result<ChromiumEngine>> launch_chromium(std::optional<std::filesystem::path> chromium_path) {
  auto config = tarn_browser::chromium::BrowserConfig::defaults();
  if (chromium_path) config.chromium_path = *chromium_path;
  auto backend = co_await browser_adapter::ChromiumBackend::launch(std::move(config));
  if (!backend) co_return tarn_proto::fail(std::move(backend.error()));
  auto shared = std::make_shared<browser_adapter::ChromiumBackend>(std::move(*backend));
  auto inner = shared->manager().inner();
  co_return ChromiumEngine{shared, [inner] { return tarn_browser::shutdown_engine(inner); }};
}

}  // namespace

Services services() {
  Services s;
  s.launch_webkit = no_webkit;
  s.launch_chromium = launch_chromium;
  s.run_daemon = [](Config config, Engine engine, tarn_core::daemon::StopSignal stop) {
    return tarn_core::daemon::run(std::move(config), std::move(engine), std::move(stop));
  };
  return s;
}

}  // namespace tarn::server

// Where the server start meets the daemon and the browser engines. Each
// launch gives an engine or the error the server logs before it goes on
// with terminals only.

#include "tarn/server.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/daemon.hpp"

namespace tarn::server {

Services services() {
  Services s;
  s.launch_webkit = [](const std::filesystem::path&) -> Result<Engine> {
    return tarn_proto::fail("the WebKit helper backend is not part of this build");
  };
  s.launch_chromium = [](const std::optional<std::filesystem::path>&) -> Result<ChromiumEngine> {
    return tarn_proto::fail("the Chromium engine is not part of this build");
  };
  s.start_browser_watcher = [](ChromiumEngine) {};
  s.run_daemon = [](Config config, Engine engine) -> Result<void> {
    tarn_core::async::Runtime runtime;
    return runtime.block_on(tarn_core::daemon::run(std::move(config), std::move(engine)));
  };
  return s;
}

}  // namespace tarn::server

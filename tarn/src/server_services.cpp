// Where the server start meets the daemon and the browser engines. Each
// launch gives an engine or the error the server logs before it goes on
// with terminals only.

#include <spdlog/spdlog.h>

#include "tarn/server.hpp"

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
  s.run_daemon = [](Config config, Engine) -> Result<void> {
    spdlog::default_logger()->info("state dir {}", config.state_dir.string());
    return tarn_proto::fail("the daemon is not part of this build yet");
  };
  return s;
}

}  // namespace tarn::server

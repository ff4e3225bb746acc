#pragma once
// `tarn server`: the log, the daemon's configuration, the choice of browser
// engine, then the daemon until it stops.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarn/cli.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_proto/error.hpp"

namespace tarn_core::browser {
class BrowserBackend;
}

namespace tarn::server {

using tarn_proto::Result;

// What the daemon is started with.
using Config = tarn_core::daemon::Config;

// The one browser engine of a daemon, shared by the daemon and, for
// Chromium, the shutdown watcher.
using Engine = std::shared_ptr<tarn_core::browser::BrowserBackend>;

struct ChromiumEngine {
  Engine backend;
  std::function<void()> shutdown;  // stops Chromium's process group; never fails
};

// Everything the server start calls out to, so the choice can be exercised
// with stand-ins. `services()` gives the real ones.
struct Services {
  std::function<Result<Engine>(const std::filesystem::path& helper)> launch_webkit;
  std::function<Result<ChromiumEngine>(const std::optional<std::filesystem::path>& chromium_path)> launch_chromium;
  // Detached: waits for SIGTERM or SIGINT, then stops Chromium.
  std::function<void(ChromiumEngine)> start_browser_watcher;
  // The daemon's main loop, until it has shut down.
  std::function<Result<void>(Config, Engine)> run_daemon;
};
Services services();

// The daemon's configuration; `socket` is the global --socket (TARN_SOCKET
// plays no part here).
Config make_config(const cli::ServerArgs& args, const std::optional<std::string>& socket);

// --webkit-helper, else the installed helper unless Chromium was asked for.
std::optional<std::filesystem::path> webkit_helper_path(const cli::ServerArgs& args);

// The whole `server` command; the daemon's result is its result.
Result<void> start(const cli::ServerArgs& args, const std::optional<std::string>& socket,
                   const Services& services);

}  // namespace tarn::server

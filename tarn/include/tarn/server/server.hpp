#pragma once
// `tarn server`: the log, the daemon's configuration, the choice of browser
// engine, and the daemon until it stops, the engine launched beside it once
// the daemon's start can no longer be refused.
//
// One runtime serves all of it, and the signal listener is installed on it
// before anything else: a SIGTERM during the browser launch stops the launch
// (and the Chromium it started) and ends the daemon as soon as it is up,
// with its usual final save.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarn/cli/cli.hpp"
#include "tarn/shutdown.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_proto/error.hpp"

namespace tarn_core::browser {
class BrowserBackend;
class EngineSlot;
}

namespace tarn::server {

using tarn_proto::Result;
template <class T>
using Task = tarn_core::async::Task<T>;

// What the daemon is started with.
using Config = tarn_core::daemon::Config;

// The one browser engine of a daemon, shared by the daemon and, for
// Chromium, the shutdown watcher.
using Engine = std::shared_ptr<tarn_core::browser::BrowserBackend>;

struct ChromiumEngine {
  Engine backend;
  std::function<Task<void>()> shutdown;  // stops Chromium's process group; never fails
};

struct WebKitEngine {
  Engine backend;
  std::function<Task<void>()> shutdown;  // stops the helper and its supervisor; never fails
};

// Everything the server start calls out to, so the choice can be exercised
// with stand-ins. `services()` gives the real ones.
struct Services {
  std::function<Task<Result<WebKitEngine>>(std::filesystem::path helper)> launch_webkit;
  // `note` hears where the launch stands as it goes ("try 2 of 6; try 1
  // failed: …"), for the requests that wait for it.
  std::function<Task<Result<ChromiumEngine>>(std::optional<std::filesystem::path> chromium_path,
                                             std::filesystem::path profile,
                                             std::function<void(std::string)> note)>
      launch_chromium;
  // The daemon's main loop, until `stop` completes and it has shut down.
  // It starts at once and calls `held` once its start can no longer be
  // refused; the engine's launch begins then, and the slot is settled with
  // the engine (or none) when that launch ends.
  std::function<Task<Result<void>>(Config, std::shared_ptr<tarn_core::browser::EngineSlot>,
                                   tarn_core::daemon::StopSignal stop, std::function<void()> held)>
      run_daemon;
};
Services services();

// The daemon's configuration; `socket` is the global --socket (TARN_SOCKET
// plays no part here).
Config make_config(const cli::ServerArgs& args, const std::optional<std::string>& socket);

// Chromium's profile directory: under the state directory when one was
// chosen (--state-dir, TARN_STATE_DIR), else the default under HOME.
std::filesystem::path chromium_profile(const cli::ServerArgs& args);

// --webkit-helper, else the installed helper unless Chromium was asked for.
// The installed one is looked for only under a HOME that is an absolute
// path: any other would name a program relative to the working directory.
std::optional<std::filesystem::path> webkit_helper_path(const cli::ServerArgs& args);

// How the C library's allocator serves the daemon: few arenas, and blocks
// of a MiB and more mapped apart, each given back to the system when freed.
// `start` calls it before any thread exists.
void tune_allocator();

// The whole `server` command: builds the runtime and the signal listener,
// then runs `serve` on it; the daemon's result is its result.
Result<void> start(const cli::ServerArgs& args, const std::optional<std::string>& socket, const Services& services);

// Engine choice, daemon, and with Chromium the browser shutdown watcher:
// on SIGTERM or SIGINT it logs "shutting down browser" and stops Chromium
// while the daemon runs its own shutdown; the result comes once both are
// done. A launch still going when the daemon ends is stopped. The WebKit
// helper is stopped once the daemon has shut down.
Task<Result<void>> serve(cli::ServerArgs args, std::optional<std::string> socket, Services services,
                         std::shared_ptr<SignalListener> signals);

}  // namespace tarn::server

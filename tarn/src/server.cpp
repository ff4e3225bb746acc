// `tarn server`: log, configuration, engine choice, daemon.

#include "tarn/server.hpp"

#include <system_error>

#include <spdlog/spdlog.h>


namespace tarn::server {

// Without a socket argument, c.socket keeps the value Config gives it.
Config make_config(const cli::ServerArgs& args, const std::optional<std::string>& socket) {
  Config c;
  c.state_dir = args.state_dir ? *args.state_dir : tarn_core::default_state_dir();
  if (socket) c.socket = std::filesystem::path(*socket);
  c.tmux_socket = args.tmux_socket;
  c.ws_addr = args.ws_addr;
  c.host = tarn_core::daemon::hostname();
  c.app_browser = args.app_browser;
  return c;
}

// An explicit helper wins, even beside a Chromium option, and is not checked for existence. The
// one under HOME is used only when no Chromium option is given and the file is there. An empty
// result makes start try Chromium.
std::optional<std::filesystem::path> webkit_helper_path(const cli::ServerArgs& args) {
  if (args.webkit_helper) return args.webkit_helper;
  const char* home = std::getenv("HOME");
  if (home == nullptr || args.chromium || args.chromium_path) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(home) / ".local/libexec/tarn/tarn-webkit";
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// The engine is launched before the daemon runs. A failed launch is only logged: the daemon then
// gets an empty engine, and the result returned is the daemon's alone.
Result<void> start(const cli::ServerArgs& args, const std::optional<std::string>& socket, const Services& svc) {
  Config config = make_config(args, socket);
  const auto helper = webkit_helper_path(args);
  auto log = spdlog::default_logger();

  Engine engine;
  if (args.no_browser || args.app_browser) {
    log->info("no browser engine here (--no-browser or --app-browser)");
  } else if (helper) {
    if (auto launched = svc.launch_webkit(*helper)) {
      engine = std::move(*launched);
      log->info("browser backend ready (WebKit) helper={}", helper->string());
    } else {
      log->warn("WebKit helper unavailable ({}); terminals only", launched.error().message());
    }
  } else {
    if (auto launched = svc.launch_chromium(args.chromium_path)) {
      // The backend is copied out first, because the next line moves the whole launch result into
      // the watcher.
      engine = launched->backend;
      svc.start_browser_watcher(std::move(*launched));
      log->info("browser backend ready");
    } else {
      log->warn("browser backend unavailable ({}); terminals only", launched.error().message());
    }
  }
  return svc.run_daemon(std::move(config), std::move(engine));
}

}  // namespace tarn::server

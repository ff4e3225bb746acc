// `tarn server`: log, configuration, engine choice, daemon.

#include "tarn/server.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tarn/client.hpp"

namespace tarn::server {

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool known_level(std::string_view l) {
  static constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warning", "warn", "error",
                                                 "err",   "critical", "off"};
  for (std::string_view k : kLevels)
    if (l == k) return true;
  return false;
}

// "debug" or "tarn=debug,info": every directive must name a level we know,
// or the whole filter falls back to "info".
bool filter_parses(std::string_view spec) {
  if (spec.empty()) return false;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    std::string_view d = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      if (eq == 0) return false;
      d = d.substr(eq + 1);
    }
    if (!known_level(d)) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

std::string hostname() {
  std::ifstream f("/etc/hostname");
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    std::string h = trim(ss.str());
    if (!h.empty()) return h;
  }
  if (const char* h = std::getenv("HOSTNAME")) return h;
  return "localhost";
}

Config make_config(const cli::ServerArgs& args, const std::optional<std::string>& socket) {
  Config c;
  c.state_dir = args.state_dir ? *args.state_dir : default_state_dir();
  if (socket) c.socket = std::filesystem::path(*socket);
  c.tmux_socket = args.tmux_socket;
  c.ws_addr = args.ws_addr;
  c.host = hostname();
  c.app_browser = args.app_browser;
  return c;
}

std::optional<std::filesystem::path> webkit_helper_path(const cli::ServerArgs& args) {
  if (args.webkit_helper) return args.webkit_helper;
  const char* home = std::getenv("HOME");
  if (home == nullptr || args.chromium || args.chromium_path) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(home) / ".local/libexec/tarn/tarn-webkit";
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

void install_log() {
  auto logger = spdlog::stdout_logger_mt("tarn");
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::trace);  // one record, one visible line, also into a pipe
  spdlog::set_default_logger(logger);
  const char* spec = std::getenv("SPDLOG_LEVEL");
  if (spec != nullptr && filter_parses(spec)) {
    spdlog::cfg::helpers::load_levels(spec);
  } else {
    spdlog::set_level(spdlog::level::info);
  }
}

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

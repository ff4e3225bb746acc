#pragma once
// What the browser benchmarks measure against: a daemon in this process with
// a Chromium engine of its own, in a directory of the bench's that stands in
// for HOME, TMUX_TMPDIR and the state directory.

#include "tarn_test/processes.hpp"
#include "tarn_browser/engine.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/browser/backend.hpp"
#include "tarn_core/daemon/daemon.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tarn_bench {

// Makes `dir` the bench's home and ends what runs there (a tmux server, a
// daemon restarting one) however the run ends.
inline void make_home(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  tarn_test::end_at_exit(dir);
  setenv("HOME", dir.c_str(), 1);
  setenv("TMUX_TMPDIR", dir.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  unsetenv("TMUX");
  signal(SIGPIPE, SIG_IGN);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

struct BrowserDaemon {
  std::shared_ptr<tarn_browser::ChromiumEngine> backend;
  tarn_core::daemon::Config config;
  tarn_core::daemon::Started started;  // the daemon runs while this is held
};

// Chromium (its profile in `dir`), then the daemon on it; a failure is the
// bench's end (`fail` reports it and exits).
inline BrowserDaemon start_browser_daemon(tarn_core::async::Runtime& rt, const std::filesystem::path& dir,
                                          const std::string& tmux_socket, void (*fail)(const std::string&)) {
  auto chromium_config = tarn_browser::chromium::BrowserConfig::defaults();
  chromium_config.user_data_dir = dir / "chromium";
  auto launched = rt.block_on(tarn_browser::ChromiumEngine::launch(chromium_config));
  if (!launched) fail("chromium: " + launched.error().full());
  BrowserDaemon d;
  d.backend = std::make_shared<tarn_browser::ChromiumEngine>(std::move(*launched));
  d.config.state_dir = dir / "state";
  d.config.tmux_socket = tmux_socket;
  d.config.ws_addr = "127.0.0.1:0";
  d.config.host = "bench";
  auto started = rt.block_on(tarn_core::daemon::start(d.config, tarn_core::browser::EngineSlot::settled(d.backend)));
  if (!started) fail("daemon: " + started.error().full());
  d.started = std::move(*started);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the servers listen
  return d;
}

}  // namespace tarn_bench

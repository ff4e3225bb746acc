#pragma once
// The daemon's configuration in a test: its state in `state_dir`, tmux on
// the test's private server, the WebSocket on a free loopback port, and a
// fixed host name so answers do not depend on the machine.

#include "tarn_core/daemon/daemon.hpp"
#include "tarn_test/tmux_server.hpp"

#include <filesystem>

namespace tarn_test {

inline tarn_core::daemon::Config daemon_config(const TmuxTestServer& server, std::filesystem::path state_dir) {
  tarn_core::daemon::Config config;
  config.state_dir = std::move(state_dir);
  config.tmux_socket = server.socket();
  config.ws_addr = "127.0.0.1:0";
  config.host = "testhost";
  return config;
}

}  // namespace tarn_test

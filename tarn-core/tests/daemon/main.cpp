// The daemon as its own process, for tests that signal it or start two:
//   tarn-daemon-main --state-dir D --tmux-socket S --ws-addr A [--socket P] [--host H]
//                    [--nofile SOFT:HARD]   (the descriptor limit it starts with, as ulimit -n)

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/daemon.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  tarn_core::daemon::Config config;
  config.tmux_socket = "tarn";
  config.ws_addr = "127.0.0.1:0";
  config.host = "testhost";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--state-dir") config.state_dir = v;
    else if (k == "--tmux-socket") config.tmux_socket = v;
    else if (k == "--ws-addr") config.ws_addr = v;
    else if (k == "--socket") config.socket = v;
    else if (k == "--host") config.host = v;
    else if (k == "--nofile") {
      rlimit lim{std::strtoul(v.c_str(), nullptr, 10), std::strtoul(v.c_str() + v.find(':') + 1, nullptr, 10)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::perror("setrlimit");
        return 1;
      }
    }
  }
  tarn_core::daemon::init_logging();
  tarn_core::async::Runtime rt(2);
  auto r = rt.block_on(tarn_core::daemon::run(config, nullptr));
  if (!r) {
    std::fprintf(stderr, "tarn: %s\n", r.error().full().c_str());
    return 1;
  }
  return 0;
}

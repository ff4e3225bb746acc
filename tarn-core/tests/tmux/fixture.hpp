#pragma once
// A private tmux server (tarn_test::TmuxTestServer) with the real tmux
// client on it, for the tests of that client.

#include "file_util.hpp"
#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_test/processes.hpp"
#include "tarn_test/tmux_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <functional>
#include <optional>
#include <string>

namespace tarn_test {

// A server, a runtime and a ready client with its event receiver.
struct Client {
  TmuxTestServer server;
  tarn_core::async::Runtime rt{4};
  std::optional<tarn_core::tmux::Tmux> tmux;
  std::optional<tarn_core::async::Receiver<tarn_core::tmux::TmuxEvent>> events;

  Client() {
    auto [tx, rx] = tarn_core::async::unbounded_channel<tarn_core::tmux::TmuxEvent>();
    events.emplace(std::move(rx));
    auto r = rt.block_on(tarn_core::tmux::Tmux::spawn(server.config(), tx));
    if (!r) ADD_FAILURE() << r.error().full();
    else tmux.emplace(std::move(*r));
  }

  tarn_proto::Result<std::string> cmd(std::string line) { return rt.block_on(tmux->command(std::move(line))); }

  // Receives events until pred accepts one; false after the limit.
  bool wait_event(const std::function<bool(const tarn_core::tmux::TmuxEvent&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return rt.block_on([&]() -> tarn_core::async::Task<bool> {
      auto deadline = tarn_core::async::Clock::now() + limit;
      while (tarn_core::async::Clock::now() < deadline) {
        auto ev = co_await tarn_core::async::timeout(deadline - tarn_core::async::Clock::now(), events->recv());
        if (!ev || !*ev) co_return false;
        if (pred(**ev)) co_return true;
      }
      co_return false;
    }());
  }
};

}  // namespace tarn_test

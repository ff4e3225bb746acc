#pragma once
// The daemon: `run` loads the tree, starts tmux, serves the control socket
// and the WebSocket, and returns after SIGTERM or SIGINT with a last save.
//
//   async::Runtime rt;
//   auto r = rt.block_on(daemon::run(config, engine_or_nullptr));
//
// A process that listens for those signals itself (from before the daemon
// starts, so none is lost) hands in `stop` instead: the daemon then shuts
// down once the task it makes completes, and installs no listener of its own.
//
// It fails only while starting (state directory, the lock on it, tmux).

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_proto/error.hpp"

#include <functional>
#include <memory>

namespace tarn_core::browser {
class BrowserBackend;
}

namespace tarn_core::daemon {

using StopSignal = std::function<async::Task<void>()>;

async::Task<tarn_proto::Result<void>> run(Config config, std::shared_ptr<browser::BrowserBackend> browser,
                                          StopSignal stop = {});

}  // namespace tarn_core::daemon

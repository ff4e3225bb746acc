#pragma once
// The daemon: `run` loads the tree, starts tmux, serves the control socket
// and the WebSocket, and returns after SIGTERM or SIGINT with a last save.
//
//   async::Runtime rt;
//   auto r = rt.block_on(daemon::run(config, browser::EngineSlot::settled(engine)));
//
// The engine's slot may still be starting: the daemon serves terminals at
// once, and its browser requests wait for the engine (a null slot: none).
//
// A process that listens for those signals itself (from before the daemon
// starts, so none is lost) hands in `stop` instead: the daemon then shuts
// down once the task it makes completes, and installs no listener of its own.
//
// It fails while starting (state directory, the lock on it, the control
// socket, the claim on the tmux server, tmux), and at a stop whose last
// save failed while the file on disk lacks part of the tree. What can
// refuse a start (another daemon's state directory, tmux server or control
// socket, a socket path that cannot be bound) refuses it before it has
// made or started anything; only a daemon that records itself on the tmux
// server between this one's claim and its session refuses it later, at its
// session, with its state directory made. `held` is called once the daemon
// holds its tmux server and nothing can refuse it any more, so what a host
// starts beside the daemon (a browser engine) starts then.
//
// Tests and benchmarks start and stop it in two steps instead (`start`,
// `shutdown`); tarn_core/daemon/testing.hpp reaches into a started one.

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/config.hpp"
#include "tarn_proto/error.hpp"

#include <functional>
#include <memory>

namespace tarn_core::browser {
class EngineSlot;
}

namespace tarn_core::daemon {

// The daemon's state: private to the daemon.
class Inner;

using StopSignal = std::function<async::Task<void>()>;

async::Task<tarn_proto::Result<void>> run(Config config, std::shared_ptr<browser::EngineSlot> engine,
                                          StopSignal stop = {}, std::function<void()> held = {});

// Start-up without the signal wait: every step up to "zezov ready". The
// daemon runs while `lock` (its locks on the state directory and on the
// tmux server) is held. From its first step the process ignores SIGPIPE, as
// the daemon's writes to pipes need; the host must not restore the signal's
// default action while the daemon runs.
struct Started {
  std::shared_ptr<Inner> inner;
  std::shared_ptr<void> lock;
};
async::Task<tarn_proto::Result<Started>> start(Config config, std::shared_ptr<browser::EngineSlot> engine,
                                               std::function<void()> held = {});
// "shutting down", the final scrollback capture (at most 5 s) and save. An
// error when the save failed and the file on disk lacks part of the tree:
// it names what (also logged, at error level).
async::Task<tarn_proto::Result<void>> shutdown(std::shared_ptr<Inner> inner);

}  // namespace tarn_core::daemon

#pragma once
// For tests and benchmarks only: ways into a started daemon's state that
// neither its clients nor the executable have. The daemon's own code never
// uses these.

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/daemon/daemon.hpp"
#include "tarn_core/tmux/tmux.hpp"
#include "tarn_core/tree/session_state.hpp"

#include <functional>

namespace tarn_core::daemon::testing {

// The daemon's client of its private tmux server.
const tmux::Tmux& tmux(const Started& daemon);

// Runs `edit` on the tree under the tree lock. Clients and "state.json"
// learn of the change only with the next one the daemon makes itself.
async::Task<void> with_tree(const Started& daemon, std::function<void(tree::SessionState&)> edit);

}  // namespace tarn_core::daemon::testing

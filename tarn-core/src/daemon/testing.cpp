#include "tarn_core/daemon/testing.hpp"

#include "daemon/internal.hpp"
#include "daemon/inner.hpp"

namespace tarn_core::daemon::testing {

const tmux::Tmux& tmux(const Started& daemon) { return daemon.inner->tmux; }

async::Task<void> with_tree(const Started& daemon, std::function<void(tree::SessionState&)> edit) {
  auto tree = co_await daemon.inner->session.lock();
  edit(*tree);
}

}  // namespace tarn_core::daemon::testing

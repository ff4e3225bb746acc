#pragma once
// The server process's one listener of SIGTERM and SIGINT. It is installed
// before anything that may take long (the browser launch, the daemon's
// start), so a signal that arrives meanwhile is kept instead of lost: every
// wait, begun before or after it, completes.
//
//   auto signals = SignalListener::install(runtime.executor());
//   co_await shutdown_signal(signals);   // at once when a signal came already

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"

#include <boost/asio/signal_set.hpp>

#include <memory>

namespace tarn {

class SignalListener {
 public:
  // Listens for SIGTERM and SIGINT from now on. When SIGTERM cannot be
  // listened for, SIGINT alone counts; when SIGINT cannot be either, the
  // listener counts as signalled at once.
  static std::shared_ptr<SignalListener> install(tarn_core::async::Executor ex);

  bool received() const;

  explicit SignalListener(tarn_core::async::Executor ex);

 private:
  friend tarn_core::async::Task<void> shutdown_signal(std::shared_ptr<SignalListener> listener);
  static tarn_core::async::Task<void> listen(std::shared_ptr<SignalListener> self);

  boost::asio::signal_set signals_;
  tarn_core::async::WatchSender<bool> fired_{false};
};

// Completes once the process has received SIGTERM or SIGINT.
tarn_core::async::Task<void> shutdown_signal(std::shared_ptr<SignalListener> listener);

}  // namespace tarn

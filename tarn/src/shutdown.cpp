/*
 * Turns SIGTERM and SIGINT into a flag that coroutines can wait on. install registers both signals
 * and spawns listen, which sets the flag at the first one; shutdown_signal waits for it and
 * received reads it.
 */
#include "tarn/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <signal.h>

namespace tarn {

namespace asio = boost::asio;
namespace async = tarn_core::async;

SignalListener::SignalListener(async::Executor ex) : signals_(std::move(ex)) {}

std::shared_ptr<SignalListener> SignalListener::install(async::Executor ex) {
  auto self = std::make_shared<SignalListener>(ex);
  boost::system::error_code term, intr;
  self->signals_.add(SIGTERM, term);
  self->signals_.add(SIGINT, intr);
  if (term) spdlog::warn("installing SIGTERM handler: {}", term.message());
  if (intr) {
    spdlog::warn("installing SIGINT handler: {}", intr.message());
    // Without SIGINT the listener counts as fired from the start; a failure of SIGTERM alone only
    // warns.
    self->fired_.send(true);
    return self;
  }
  async::spawn(ex, listen(self), "shutdown signal");
  return self;
}

async::Task<void> SignalListener::listen(std::shared_ptr<SignalListener> self) {
  auto [ec, sig] = co_await self->signals_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancelled wait is no signal, so the flag stays unset.
  if (ec == asio::error::operation_aborted) co_return;
  self->fired_.send(true);
}

bool SignalListener::received() const { return fired_.subscribe().get(); }

async::Task<void> shutdown_signal(std::shared_ptr<SignalListener> listener) {
  auto seen = listener->fired_.subscribe();
  // The outcome goes into a variable: g++ 12 miscompiles a co_return under
  // a condition that holds a co_await.
  bool open = true;
  while (open && !seen.get()) open = co_await seen.changed();
}

}  // namespace tarn

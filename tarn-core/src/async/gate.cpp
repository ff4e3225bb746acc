#include "tarn_core/async/gate.hpp"

namespace tarn_core::async {

void Gate::Hold::release() {
  if (!s_) return;
  std::size_t left = 0;
  {
    std::lock_guard lock(s_->mutex);
    left = --s_->holds;
  }
  s_->changed.send(left);
  s_ = nullptr;
}

Gate::Hold Gate::hold() {
  std::size_t now = 0;
  {
    std::lock_guard lock(s_->mutex);
    now = ++s_->holds;
  }
  s_->changed.send(now);
  return Hold(s_);
}

bool Gate::open() const {
  std::lock_guard lock(s_->mutex);
  return s_->holds == 0;
}

namespace {
// g++ 12 miscompiles a co_return under a condition holding a co_await, so
// the loop keeps the outcome in a variable.
Task<void> until_open(const Gate& gate, WatchReceiver<std::size_t> rx) {
  bool open = gate.open();
  while (!open) {
    const bool alive = co_await rx.changed();
    open = !alive || gate.open();
  }
}
}  // namespace

Task<bool> Gate::pass(Clock::duration limit) const {
  if (open()) co_return true;
  // Subscribed before the look inside, so a release between them is seen.
  auto waited = until_open(*this, s_->changed.subscribe());
  (void)co_await timeout(limit, std::move(waited));
  co_return open();
}

}  // namespace tarn_core::async

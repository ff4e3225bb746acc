#pragma once
// A gate that stays shut while anyone holds it: work that others must wait
// for (a page being made again) holds it, and waiters pass once the last
// hold is let go.
//
//   Gate page;
//   auto hold = page.hold();              // shut until `hold` goes
//   bool passed = co_await page.pass(30s);  // elsewhere: wait, bounded

#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

namespace tarn_core::async {

class Gate {
  struct State {
    std::mutex mutex;
    std::size_t holds = 0;  // guarded by mutex
    WatchSender<std::size_t> changed{0};
  };

 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Hold() { release(); }
    void release();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Gate;
    explicit Hold(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  Gate() : s_(std::make_shared<State>()) {}

  Hold hold();
  bool open() const;
  // Completes once nobody holds the gate, or when `limit` has passed:
  // whether it was open by then.
  Task<bool> pass(Clock::duration limit) const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_core::async

#pragma once
// Coordination between tasks: a one-permit notifier, an async mutex for the
// few locks held across an await, and a watch that wakes subscribers when a
// value changes. Every wait is cancellable (a cancelled wait throws
// boost::system::system_error with operation_aborted, as Asio's own do).
//
// Handles share their state: copies of a Notify or Mutex are the same
// notifier or mutex.

#include "tarn_core/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tarn_core::async {

namespace detail {
[[noreturn]] void throw_aborted();
}

// Wakes one waiting task; with none waiting it keeps a single pending
// permit, so a notice is never lost and several fold into one.
class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}

  void notify() {
    std::lock_guard lock(s_->mutex);
    s_->permit = true;
    s_->waiters.wake_one();
  }

  boost::asio::awaitable<void> wait() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->permit) {
          s->permit = false;
          co_return;
        }
      }
      if (!co_await detail::wait(s, s->mutex, s->waiters, [&] { return s->permit; }))
        detail::throw_aborted();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;  // guarded by mutex
    detail::WaitList waiters{mutex};
  };
  std::shared_ptr<State> s_;
};

// An asynchronous mutex. lock() gives a guard that unlocks when destroyed.
class Mutex {
  struct State {
    std::mutex mutex;
    bool locked = false;  // guarded by mutex
    detail::WaitList waiters{mutex};
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->locked = false;
      s_->waiters.wake_one();
      s_ = nullptr;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  Mutex() : s_(std::make_shared<State>()) {}

  boost::asio::awaitable<Guard> lock() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (!s->locked) {
          s->locked = true;
          co_return Guard(s);
        }
      }
      if (!co_await detail::wait(s, s->mutex, s->waiters, [&] { return !s->locked; }))
        detail::throw_aborted();
    }
  }

  // An empty guard when the mutex is held.
  Guard try_lock() {
    std::lock_guard lock(s_->mutex);
    if (s_->locked) return Guard();
    s_->locked = true;
    return Guard(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  std::mutex mutex;
  T value;                     // guarded by mutex
  std::uint64_t version = 0;   // guarded by mutex
  bool closed = false;         // guarded by mutex: the sender is gone
  WaitList waiters{mutex};
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

// The single publishing side of a watch. Destroying it ends every
// receiver's wait with "closed".
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    std::lock_guard lock(s_->mutex);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.wake_all();
  }

  // A receiver that sees every change published after this call.
  WatchReceiver<T> subscribe() const;

 private:
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->closed = true;
    s_->waiters.wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  // Completes with true at the next change not yet seen by this receiver
  // (at once if one happened since the last call or the subscription), or
  // with false once the sender is gone.
  boost::asio::awaitable<bool> changed() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (s->closed) co_return false;
      }
      if (!co_await detail::wait(s, s->mutex, s->waiters,
                                 [&] { return s->version != seen_ || s->closed; }))
        detail::throw_aborted();
    }
  }

  T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(s_->mutex);
  return WatchReceiver<T>(s_, s_->version);
}

}  // namespace tarn_core::async

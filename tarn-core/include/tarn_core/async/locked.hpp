#pragma once
// Values behind a lock, reachable only through it: the type says which
// lock guards what, so a forgotten lock does not compile.
//
//   Locked<std::set<std::string>> names;        // plain mutex: never held across an await
//   names.lock()->insert("a");                  // one statement under the lock
//   { auto g = names.lock(); g->erase("a"); }   // several
//   auto copy = names.get();
//
//   AsyncLocked<State> state;                   // asynchronous: may be held across awaits
//   auto g = co_await state.lock();
//
// Whoever holds several of them writes their order down once, next to the
// fields.

#include "tarn_core/async/sync.hpp"
#include "tarn_core/async/runtime.hpp"

#include <mutex>
#include <utility>

namespace tarn_core::async {

// A value behind a plain mutex, for sections that never await.
template <class T>
class Locked {
 public:
  template <class V>
  class BasicGuard {
   public:
    BasicGuard(std::unique_lock<std::mutex> l, V* v) : lock_(std::move(l)), v_(v) {}
    V* operator->() const { return v_; }
    V& operator*() const { return *v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    V* v_;
  };
  using Guard = BasicGuard<T>;
  using ConstGuard = BasicGuard<const T>;

  Locked() = default;
  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}

  Guard lock() { return Guard(std::unique_lock(mutex_), &value_); }
  ConstGuard lock() const { return ConstGuard(std::unique_lock(mutex_), &value_); }

  T get() const {
    std::lock_guard g(mutex_);
    return value_;
  }
  void set(T v) {
    T old;
    {
      std::lock_guard g(mutex_);
      old = std::exchange(value_, std::move(v));
    }
    // The old value goes after the lock: a dropped sender may wake its task.
  }
  // Runs f on the value under the lock and gives what f gives.
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard g(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A value behind an asynchronous lock: reach it only through a guard.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Mutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }
    explicit operator bool() const { return static_cast<bool>(g_); }
    void unlock() { g_.unlock(); v_ = nullptr; }

   private:
    Mutex::Guard g_;
    T* v_ = nullptr;
  };

  template <class... A>
  explicit AsyncLocked(A&&... a) : value_(std::forward<A>(a)...) {}

  Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  // Takes the lock without suspending when it is free; else waits for it.
  Task<Guard> lock_fast() {
    if (auto g = mutex_.try_lock()) co_return Guard(std::move(g), &value_);
    co_return co_await lock();
  }

 private:
  Mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace tarn_core::async

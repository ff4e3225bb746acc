#pragma once
// Channels between tasks.
//
// channel<T>(capacity) / unbounded_channel<T>(): many senders (copyable),
// one receiver (move-only). The channel closes when the last sender is
// destroyed: the receiver still gets every item already queued, then
// nullopt. Destroying the receiver drops the queued items and makes every
// send, waiting or later, fail.
//
// oneshot<T>(): one value from one sender to one receiver. A sender
// destroyed without sending gives the receiver nullopt, which is how a
// dropped reply slot is told apart from any value.
//
// A receive abandoned by cancellation (a timeout around it) after it was
// woken may consume the item it raced for; do not put a timeout around a
// receive whose items must not be lost.

#include "tarn_core/async/detail/wait_list.hpp"
#include "tarn_core/async/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn_core::async {

template <class T>
class Receiver;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;           // guarded by mutex
  std::size_t capacity;
  std::size_t senders = 1;       // guarded by mutex
  bool receiver_alive = true;    // guarded by mutex
  WaitList receivers{mutex};    // the receiver, waiting for an item or the close
  WaitList senders_waiting{mutex};  // senders waiting for room
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value, waiting for room. False (the value dropped) when the
  // receiver is gone.
  boost::asio::awaitable<bool> send(T value) {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (!s->receiver_alive) co_return false;
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(value));
          s->receivers.wake_one();
          co_return true;
        }
      }
      if (!co_await detail::wait(s, s->mutex, s->senders_waiting, [&] {
            return !s->receiver_alive || s->items.size() < s->capacity;
          }))
        detail::throw_aborted();
    }
  }

  // Queues the value when there is room now. False when full or closed.
  bool try_send(T value) {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(value));
    s_->receivers.wake_one();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) s_->receivers.wake_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, or nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (!s->items.empty()) {
          std::optional<T> v(std::move(s->items.front()));
          s->items.pop_front();
          s->senders_waiting.wake_one();
          co_return v;
        }
        if (s->senders == 0) co_return std::nullopt;
      }
      if (!co_await detail::wait(s, s->mutex, s->receivers,
                                 [&] { return !s->items.empty() || s->senders == 0; }))
        detail::throw_aborted();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->senders_waiting.wake_one();
    return v;
  }

  // Refuses further sends and drops what is queued.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return;
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->senders_waiting.wake_all();
    }
    // Items are destroyed outside the lock: their destructors may touch
    // other primitives (a dropped reply slot wakes its caller).
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;   // guarded by mutex
  bool sender_done = false; // guarded by mutex: sent or dropped
  bool receiver_alive = true;
  WaitList waiters{mutex};
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value. False when the receiver is already gone (the value
  // is dropped) or the value was already sent.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    std::lock_guard lock(s->mutex);
    s->sender_done = true;
    s->waiters.wake_all();
    if (!s->receiver_alive) return false;
    s->value.emplace(std::move(value));
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->sender_done = true;
    s_->waiters.wake_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
  }

  // The value, or nullopt when the sender was destroyed without sending.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->sender_done) co_return std::exchange(s->value, std::nullopt);
      }
      if (!co_await detail::wait(s, s->mutex, s->waiters, [&] { return s->sender_done; }))
        detail::throw_aborted();
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace tarn_core::async

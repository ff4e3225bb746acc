#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed, in order. The channel keeps the newest `capacity` values; a
// receiver that falls further behind loses the oldest ones and is told how
// many, then goes on with the oldest value still kept. Senders never wait.
//
//   auto tx = broadcast<Event>(256);
//   auto rx = tx.subscribe();
//   tx.send(ev);                       // number of receivers it reached
//   auto got = co_await rx.recv();     // a value, Lagged{n} or Closed
//
// The channel closes when the last sender is destroyed: receivers still get
// what is kept for them, then Closed. Values are copied once per receiver
// and released as soon as every receiver has taken them.

#include "tarn_core/async/detail/wait_list.hpp"
#include "tarn_core/async/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tarn_core::async {

template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState {
  struct Slot {
    T value;
    std::size_t remaining;  // receivers that have not taken it yet
  };
  std::mutex mutex;
  std::deque<Slot> kept;          // guarded by mutex; the newest values, at most capacity
  std::uint64_t first_seq = 0;    // guarded by mutex: sequence number of kept.front()
  std::size_t capacity;
  std::size_t senders = 1;        // guarded by mutex
  std::size_t receivers = 0;      // guarded by mutex
  WaitList waiters{mutex};
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::uint64_t end_seq() const { return first_seq + kept.size(); }
  // Releases the values at the front that every receiver has taken.
  void trim() {
    while (!kept.empty() && kept.front().remaining == 0) {
      kept.pop_front();
      ++first_seq;
    }
  }
};
}  // namespace detail

struct Lagged {
  std::uint64_t skipped = 0;  // values this receiver lost
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) s_->waiters.wake_all();
  }

  // Keeps the value for the receivers, dropping the oldest when full. Gives
  // the number of receivers; with none the value is dropped at once.
  std::size_t send(T value) {
    std::lock_guard lock(s_->mutex);
    if (s_->receivers == 0) return 0;
    s_->kept.push_back({std::move(value), s_->receivers});
    if (s_->kept.size() > s_->capacity) {
      s_->kept.pop_front();
      ++s_->first_seq;
    }
    s_->waiters.wake_all();
    return s_->receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Item = std::variant<T, Lagged, Closed>;

  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value; Lagged when values were lost since the last call (the
  // call after it gives the oldest value still kept); Closed once every
  // sender is gone and nothing is left for this receiver.
  boost::asio::awaitable<Item> recv() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (auto item = take_locked(*s)) co_return std::move(*item);
      }
      if (!co_await detail::wait(s, s->mutex, s->waiters,
                                 [&] { return next_ < s->end_seq() || s->senders == 0; }))
        detail::throw_aborted();
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {}

  std::optional<Item> take_locked(detail::BroadcastState<T>& s) {
    if (next_ < s.first_seq) {
      Lagged lag{s.first_seq - next_};
      next_ = s.first_seq;
      return Item(std::in_place_index<1>, lag);
    }
    if (next_ < s.end_seq()) {
      auto& slot = s.kept[static_cast<std::size_t>(next_ - s.first_seq)];
      ++next_;
      if (--slot.remaining == 0 && &slot == &s.kept.front()) {
        // The last reader of the oldest value takes it instead of a copy.
        Item item(std::in_place_index<0>, std::move(slot.value));
        s.trim();
        return item;
      }
      return Item(std::in_place_index<0>, slot.value);
    }
    if (s.senders == 0) return Item(std::in_place_index<2>);
    return std::nullopt;
  }

  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    --s_->receivers;
    for (std::uint64_t seq = std::max(next_, s_->first_seq); seq < s_->end_seq(); ++seq)
      --s_->kept[static_cast<std::size_t>(seq - s_->first_seq)].remaining;
    s_->trim();
    s_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(s_->mutex);
  ++s_->receivers;
  return BroadcastReceiver<T>(s_, s_->end_seq());
}

template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace tarn_core::async

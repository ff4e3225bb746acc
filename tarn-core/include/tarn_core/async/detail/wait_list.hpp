#pragma once
// The one suspension mechanism under every primitive of tarn_core::async:
// a task parks on a WaitList until the owner's condition holds or someone
// wakes it. Owners keep their condition and the list under one std::mutex
// that is never held across a suspension.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tarn_core::async::detail {

class WaitList {
 public:
  struct Waiter {
    std::move_only_function<void(boost::system::error_code)> complete;
    void* context = nullptr;  // the execution context the waiter resumes on
    bool done = false;        // guarded by the owner's mutex
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  // Lists are registered so that a runtime being destroyed can drop the
  // tasks still parked here (see drop_waiters).
  explicit WaitList(std::mutex& owner);
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Removes the waiters that resume on `context`; called with the owner's
  // mutex held. The caller destroys them after unlocking.
  std::list<WaiterPtr> take_for(void* context);
  std::mutex& owner() { return owner_; }

  // All of these are called with the owner's mutex held. Completions are
  // posted to the waiter's executor, never run inline.
  bool wake_one() {
    while (!waiters_.empty()) {
      WaiterPtr w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->done) continue;
      w->done = true;
      w->complete({});
      return true;
    }
    return false;
  }
  void wake_all() {
    while (wake_one()) {
    }
  }
  bool empty() const { return waiters_.empty(); }

  void add(WaiterPtr w) { waiters_.push_back(std::move(w)); }
  void remove(const WaiterPtr& w) { waiters_.remove(w); }

 private:
  std::mutex& owner_;
  std::list<WaiterPtr> waiters_;
};

// Destroys, without resuming them, every task parked on a WaitList that
// would resume on `context`. A runtime calls it after its workers have
// stopped, so the coroutine frames (and what they own, such as child
// processes) are destroyed with the io_context instead of leaking.
void drop_waiters(void* context);

// A waiter that resumes the handler on the handler's own executor, posted
// there, never run inline by whoever wakes it.
template <class Handler>
WaitList::WaiterPtr make_waiter(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  auto w = std::make_shared<WaitList::Waiter>();
  w->context = &boost::asio::query(ex, boost::asio::execution::context);
  w->complete = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
    boost::asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
  return w;
}

// Cancellation handler installed in the waiting operation's slot. It keeps
// the owner alive, because the slot may outlive the wait. Like every Asio
// cancellation handler it must only be called on the waiter's own
// executor (timeout and first_of see to that), never while the waiter's
// completion runs elsewhere: that completion clears the slot, destroying
// this handler.
struct CancelWait {
  std::shared_ptr<void> keep;
  std::mutex* mutex;
  WaitList* list;
  std::weak_ptr<WaitList::Waiter> waiter;

  void operator()(boost::asio::cancellation_type type) {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
      return;
    std::lock_guard lock(*mutex);
    auto w = waiter.lock();
    if (!w || w->done) return;
    w->done = true;
    list->remove(w);
    w->complete(boost::asio::error::operation_aborted);
  }
};

// Suspends until `ready()` holds (checked under `mutex` when the wait
// starts) or the list wakes this waiter. Gives false when the wait was
// cancelled. A wake-up is a hint: callers re-check their condition.
template <class Ready>
boost::asio::awaitable<bool> wait(std::shared_ptr<void> keep, std::mutex& mutex, WaitList& list,
                                  Ready ready) {
  auto initiate = [&](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto w = make_waiter(std::move(handler));
    std::lock_guard lock(mutex);
    if (ready()) {
      w->done = true;
      w->complete({});
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{keep, &mutex, &list, w});
    list.add(std::move(w));
  };
  try {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(boost::system::error_code)>(initiate,
                                                                          boost::asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

}  // namespace tarn_core::async::detail

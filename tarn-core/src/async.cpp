/*
 * Runs coroutines on threads that share one io_context, and offers the sleeping, racing, joining
 * and ticking they are built from. Each wait list enters itself in a process-wide registry, so
 * that a Runtime being destroyed can find coroutines still parked on its context. The registry's
 * mutex is taken before a list's own, and no waiter is destroyed under either.
 */
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <set>

namespace tarn_core::async {

namespace detail {
// spawn treats this error code as a quiet end, so a task stopped this way logs nothing.
void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

namespace {
std::mutex registry_mutex;
std::set<WaitList*>& registry() {
  static auto* lists = new std::set<WaitList*>();  // guarded by registry_mutex
  return *lists;
}
}  // namespace

WaitList::WaitList(std::mutex& owner) : owner_(owner) {
  std::lock_guard lock(registry_mutex);
  registry().insert(this);
}

WaitList::~WaitList() {
  std::lock_guard lock(registry_mutex);
  registry().erase(this);
}

std::list<WaitList::WaiterPtr> WaitList::take_for(void* context) {
  std::list<WaiterPtr> taken;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if ((*it)->context == context) {
      (*it)->done = true;
      // The iterator steps on before its node moves; afterwards it would walk the taken list
      // instead.
      taken.splice(taken.end(), waiters_, it++);
    } else {
      ++it;
    }
  }
  return taken;
}

void drop_waiters(void* context) {
  // Destroying a waiter destroys its coroutine frames, which may destroy
  // other lists: collect under the locks, destroy outside them, repeat.
  for (;;) {
    std::list<WaitList::WaiterPtr> taken;
    {
      std::lock_guard lock(registry_mutex);
      for (WaitList* list : registry()) {
        std::lock_guard owner(list->owner());
        taken = list->take_for(context);
        if (!taken.empty()) break;
      }
    }
    if (taken.empty()) return;
    // Drops the stored handlers without calling them. Under the locks this could deadlock, since
    // ~WaitList takes registry_mutex.
    for (auto& w : taken) w->complete = nullptr;
  }
}
}  // namespace detail

Runtime::Runtime(unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  // Must precede the threads: without outstanding work, run() would return at once.
  work_.emplace(ctx_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Comes after the joins, when no worker can still touch a waiter, and while ctx_ still exists
  // for the frames being destroyed.
  detail::drop_waiters(&static_cast<boost::asio::execution_context&>(ctx_));
}

void Runtime::stop() {
  work_.reset();
  ctx_.stop();
}

void spawn(Executor ex, Task<void> task, std::string name) {
  boost::asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() == boost::asio::error::operation_aborted) return;
      spdlog::error("task failed: {} task={}", err.what(), name);
    } catch (const std::exception& err) {
      spdlog::error("task failed: {} task={}", err.what(), name);
    } catch (...) {
      spdlog::error("task failed task={}", name);
    }
  });
}

Task<void> sleep(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The awaitable operators are heavy to instantiate: they live in this one
// file, behind these three functions.
Task<bool> timeout(Clock::duration d, Task<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  // Index 0 is the operation, 1 the timer.
  co_return r.index() == 0;
}

Task<void> first_of(Task<void> a, Task<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) || std::move(b));
}

Task<void> both(Task<void> a, Task<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) && std::move(b));
}

Executor blocking_executor() {
  // Lives for the whole process: blocking work may outlast any one runtime.
  static auto* pool = new boost::asio::thread_pool(4);
  return pool->get_executor();
}

Task<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // Counts from the due time, not from now, so delays do not add up: with a 100 ms period, a tick
  // due at 100 and served at 130 is followed by one at 200.
  next_ += period_;
}

}  // namespace tarn_core::async

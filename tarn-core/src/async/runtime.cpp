#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <unordered_map>

namespace tarn_core::async {

namespace detail {
void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

namespace {
// Never destroyed: lists in other statics may outlive any destruction order.
Locked<std::set<WaitList*>>& registry() {
  static auto* lists = new Locked<std::set<WaitList*>>();
  return *lists;
}
}  // namespace

WaitList::WaitList(std::mutex& owner) : owner_(owner) { registry().lock()->insert(this); }

WaitList::~WaitList() { registry().lock()->erase(this); }

std::list<WaitList::WaiterPtr> WaitList::take_for(void* context) {
  std::list<WaiterPtr> taken;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if ((*it)->context == context) {
      (*it)->done = true;
      taken.splice(taken.end(), waiters_, it++);
    } else {
      ++it;
    }
  }
  return taken;
}

namespace {
struct PoolJobs {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<void*, std::size_t> running;  // guarded by mutex; by context
};

// Never destroyed, like the pool the jobs run on.
PoolJobs& pool_jobs() {
  static auto* jobs = new PoolJobs();
  return *jobs;
}
}  // namespace

void pool_job_started(void* context) {
  std::lock_guard lock(pool_jobs().mutex);
  ++pool_jobs().running[context];
}

void pool_job_ended(void* context) {
  auto& jobs = pool_jobs();
  std::lock_guard lock(jobs.mutex);
  if (--jobs.running[context] == 0) {
    jobs.running.erase(context);
    jobs.ended.notify_all();
  }
}

void wait_for_pool_jobs(void* context) {
  auto& jobs = pool_jobs();
  std::unique_lock lock(jobs.mutex);
  jobs.ended.wait(lock, [&] { return !jobs.running.contains(context); });
}

void drop_waiters(void* context) {
  // Destroying a waiter destroys its coroutine frames, which may destroy
  // other lists: collect under the locks, destroy outside them, repeat.
  for (;;) {
    std::list<WaitList::WaiterPtr> taken;
    {
      auto lists = registry().lock();
      for (WaitList* list : *lists) {
        std::lock_guard owner(list->owner());
        taken = list->take_for(context);
        if (!taken.empty()) break;
      }
    }
    if (taken.empty()) return;
    for (auto& w : taken) w->complete = nullptr;
  }
}
}  // namespace detail

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  work_.emplace(ctx_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  void* context = &static_cast<boost::asio::execution_context&>(ctx_);
  detail::wait_for_pool_jobs(context);
  detail::drop_waiters(context);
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

namespace {

// A race started on the multi-thread context without a strand lets its
// halves complete on two worker threads at once: the winner then emits the
// loser's cancellation while the loser's own completion clears (frees) the
// handler being called. Each race and join therefore runs on a strand of
// its own, where both halves, their completions and the cancellations
// between them take turns.
//
// The caller stays on its executor. Its cancellation crosses over to the
// strand by a post into a signal that both sides own, so it is emitted
// there, and a late one finds the signal still alive.
struct Crossing {
  explicit Crossing(Executor s) : strand(std::move(s)) {}
  Executor strand;
  boost::asio::cancellation_signal signal;  // emitted on `strand` only
};

struct ForwardCancel {
  std::shared_ptr<Crossing> crossing;
  void operator()(boost::asio::cancellation_type type) {
    boost::asio::post(crossing->strand, [c = crossing, type] { c->signal.emit(type); });
  }
};

// Runs the task on a new strand and resumes the caller on its own executor
// with the task's end or exception.
Task<void> on_own_strand(Task<void> task) {
  auto crossing = std::make_shared<Crossing>(boost::asio::make_strand(co_await boost::asio::this_coro::executor));
  auto initiate = [crossing](auto handler, Task<void> task) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<ForwardCancel>(ForwardCancel{crossing});
    auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
    // Called on the strand; the caller resumes on its own executor.
    auto done = [handler = std::move(handler), caller](std::exception_ptr e) mutable {
      boost::asio::dispatch(caller, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
    };
    boost::asio::co_spawn(crossing->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(crossing->signal.slot(), std::move(done)));
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      initiate, boost::asio::use_awaitable, std::move(task));
}

// The awaitable operators are heavy to instantiate: they live in this one
// file, behind these three bodies.
Task<void> race_with_timer(Clock::duration d, Task<void> op, bool& finished) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  finished = r.index() == 0;
}

Task<void> race(Task<void> a, Task<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) || std::move(b));
}

Task<void> join(Task<void> a, Task<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) && std::move(b));
}

}  // namespace

Task<bool> timeout(Clock::duration d, Task<void> op) {
  bool finished = false;
  co_await on_own_strand(race_with_timer(d, std::move(op), finished));
  co_return finished;
}

Task<void> first_of(Task<void> a, Task<void> b) { co_await on_own_strand(race(std::move(a), std::move(b))); }

Task<void> both(Task<void> a, Task<void> b) { co_await on_own_strand(join(std::move(a), std::move(b))); }

namespace {
struct Joined {
  explicit Joined(std::size_t n) : left(n) {}
  std::atomic<std::size_t> left;
  Notify done;
};

Task<void> counted(Task<void> task, std::shared_ptr<Joined> joined) {
  struct Done {
    Joined& j;
    ~Done() {
      if (j.left.fetch_sub(1) == 1) j.done.notify();
    }
  } done{*joined};
  co_await std::move(task);
}
}  // namespace

Task<void> all(std::vector<Task<void>> tasks, std::string name) {
  if (tasks.empty()) co_return;
  auto joined = std::make_shared<Joined>(tasks.size());
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& t : tasks) spawn(ex, counted(std::move(t), joined), name);
  co_await joined->done.wait();
}

Executor blocking_executor() {
  // Lives for the whole process: blocking work may outlast any one runtime.
  // Its jobs are short file operations (saves, scrollback files), so two
  // threads suffice; each one more is an idle stack in the daemon.
  static auto* pool = new boost::asio::thread_pool(2);
  return pool->get_executor();
}

Task<void> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  next_ += period_;
}

}  // namespace tarn_core::async

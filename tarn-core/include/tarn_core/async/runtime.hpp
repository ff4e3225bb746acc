#pragma once
// The runtime every tarn process runs on: Boost.Asio with C++20 coroutines
// on a multi-thread io_context, plus what Asio lacks for our tasks.
//
//   Runtime rt;                         // worker threads running one io_context
//   rt.block_on(main_task());           // run a task to completion from outside
//   spawn(ex, task(), "name");          // detached task; an escaping exception is logged
//   co_await sleep(250ms);
//   auto r = co_await timeout(5s, op());   // nullopt (or false for void) on time-out
//   auto r = co_await blocking([]{ ... });  // runs on the blocking pool, Result<R>
//   Interval tick(ex, 30s, Interval::skip_first); co_await tick.tick();
//
// g++ 12 destroys some temporaries inside a co_await expression twice
// (lambdas with captures, aggregates, braced lists of strings): name them in
// a variable first and co_await with the variable.
//
// Channels, one-shot slots, the notifier, the watch and the async mutex are
// in channel.hpp and sync.hpp. Never hold a std::mutex across co_await.

#include "tarn_core/async/detail/wait_list.hpp"
#include "tarn_proto/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn_core::async {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// The completion token of an operation whose error is a value, not an
// exception: auto [ec, n] = co_await sock.async_read_some(buf, as_tuple);
inline constexpr auto as_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

class Runtime {
 public:
  // threads == 0 takes the number of cores (at least 2).
  explicit Runtime(unsigned threads = 0);
  // Stops the context, joins the workers, waits for the jobs its tasks
  // started on the blocking pool, then drops the tasks still parked.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  // Runs the task on the workers and waits for it from the calling thread,
  // which must not be one of the workers. Rethrows what the task threw.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(ctx_, forward_to(std::move(task), promise), boost::asio::detached);
    return future.get();
  }

  void stop();

 private:
  template <class T>
  static Task<void> forward_to(Task<T> task, std::promise<T>& promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Starts a detached task. An exception escaping it (other than the
// cancellation at shutdown) is logged as an error with the task's name.
void spawn(Executor ex, Task<void> task, std::string name);

Task<void> sleep(Clock::duration d);

// Races and joins (timeout, first_of, both) run their two halves on a
// strand of their own: Asio's cancellation is not thread-safe, and the half
// that finishes first cancels the other, which must never happen while that
// one completes on another worker thread. A cancellation of the caller
// reaches them on that strand too.

// True when op finished within the limit; past it the op is cancelled.
Task<bool> timeout(Clock::duration d, Task<void> op);

namespace detail {
template <class T>
Task<void> store_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs op with a time limit: its value, or nullopt when the limit passed
// (the op is then cancelled). Exceptions from op pass through.
template <class T>
Task<std::optional<T>> timeout(Clock::duration d, Task<T> op) {
  std::optional<T> result;
  bool finished = co_await timeout(d, detail::store_result(std::move(op), result));
  if (!finished) co_return std::nullopt;
  co_return result;
}

// Runs both; the first to finish cancels the other. Rethrows what the
// first one threw.
Task<void> first_of(Task<void> a, Task<void> b);
// Runs both concurrently and waits for both. Rethrows the first exception.
Task<void> both(Task<void> a, Task<void> b);
// Runs the tasks side by side, each a task of its own, and completes once
// every one has ended. One that throws is logged under `name` and does not
// stop the others; a caller that is cancelled leaves them running.
Task<void> all(std::vector<Task<void>> tasks, std::string name);

// The pool for blocking work (file system, waiting on programs without a
// descriptor); separate from the workers so they never wait for the disk.
Executor blocking_executor();

namespace detail {
// Jobs on the blocking pool, counted by the execution context of the task
// waiting for each. A runtime being destroyed waits for its own before it
// drops its parked tasks: a job may use its caller's locals (by-reference
// captures), which go with the caller's frame.
void pool_job_started(void* context);
void pool_job_ended(void* context);
void wait_for_pool_jobs(void* context);

// What a job on the blocking pool hands back. `resume` is written before
// the job starts and called once by the job, after the result is stored;
// the caller reads the result only once resumed.
template <class R>
struct PoolJob {
  std::optional<tarn_proto::Result<R>> result;
  std::exception_ptr foreign;  // an exception that is not a std::exception
  std::move_only_function<void(boost::system::error_code)> resume;
};

template <class R, class F>
void run_pool_job(PoolJob<R>& job, F& f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      job.result.emplace();
    } else {
      job.result.emplace(f());
    }
  } catch (const std::exception&) {
    job.result.emplace(tarn_proto::fail("background task failed"));
  } catch (...) {
    job.foreign = std::current_exception();
  }
  std::exchange(job.resume, nullptr)({});
}
}  // namespace detail

// Runs f() on the blocking pool and resumes on the caller's executor. An
// exception from f becomes the error "background task failed".
//
// The job is a plain function posted to the pool, and it resumes its
// caller by posting to the caller's executor, never inline: a runtime
// destroyed while the job runs waits for the job, and the resumption then
// lands in the stopped context and is destroyed with it, unrun. A caller
// cancelled meanwhile still waits for the job's end, since the job may be
// using the caller's locals.
template <class F>
auto blocking(F f) -> Task<tarn_proto::Result<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::PoolJob<R>>();
  auto initiate = [&job, &f](auto handler) {
    auto w = detail::make_waiter(std::move(handler));
    void* context = w->context;
    job->resume = std::move(w->complete);
    detail::pool_job_started(context);
    boost::asio::post(blocking_executor(), [job, fn = std::optional<F>(std::move(f)), context]() mutable {
      detail::run_pool_job(*job, *fn);
      fn.reset();  // what f owns goes before its runtime may
      detail::pool_job_ended(context);
    });
  };
  // No cancellation slot: the wait ends only with the job.
  auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
  if (job->foreign) std::rethrow_exception(job->foreign);
  co_return std::move(*job->result);
}

// Fixed-rate ticks: the n-th tick is due at start + n * period. A tick that
// is late is not skipped; the ones missed meanwhile follow at once.
class Interval {
 public:
  enum FirstTick { immediate, skip_first };
  Interval(Executor ex, Clock::duration period, FirstTick first = immediate)
      : timer_(std::move(ex)), period_(period),
        next_(Clock::now() + (first == skip_first ? period : Clock::duration::zero())) {}

  Task<void> tick();

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tarn_core::async

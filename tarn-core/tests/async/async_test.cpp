#include "tarn_core/async/channel.hpp"
#include "tarn_core/async/locked.hpp"
#include "tarn_core/async/runtime.hpp"
#include "tarn_core/async/sync.hpp"
#include "tarn_core/async/turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_core::async;
using namespace std::chrono_literals;

namespace {

TEST(Notify, KeepsOnePermitAndFoldsSeveral) {
  Runtime rt(4);
  rt.block_on([]() -> Task<void> {
    Notify n;
    n.notify();
    n.notify();
    EXPECT_TRUE(co_await timeout(1s, n.wait()));
    // Two notices folded into one permit: nothing left.
    EXPECT_FALSE(co_await timeout(50ms, n.wait()));
    // A waiter parked before the notice is woken.
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, [](Notify n) -> Task<void> { co_await sleep(10ms); n.notify(); }(n), "notifier");
    EXPECT_TRUE(co_await timeout(5s, n.wait()));
  }());
}

TEST(Oneshot, DeliversValueOrReportsDroppedSender) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    {
      auto [tx, rx] = oneshot<int>();
      EXPECT_TRUE(tx.send(7));
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(7));
    }
    {
      auto [tx, rx] = oneshot<int>();
      auto ex = co_await boost::asio::this_coro::executor;
      spawn(ex, [](OneshotSender<int> t) -> Task<void> {
        co_await sleep(5ms);
        auto gone = std::move(t);  // dropped without a value
      }(std::move(tx)), "dropper");
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  }());
}

TEST(Channel, BoundedSendWaitsForRoom) {
  Runtime rt(4);
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx.send(2));
    EXPECT_FALSE(tx.try_send(3));
    // The third send waits until the receiver makes room.
    EXPECT_FALSE(co_await timeout(50ms, tx.send(3)));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await timeout(1s, tx.send(4)), std::optional<bool>(true));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(4));
  }());
}

TEST(Channel, ClosesWhenLastSenderGoesAfterDrainingItems) {
  Runtime rt(4);
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<int>();
    {
      auto copy = tx;
      EXPECT_TRUE(copy.try_send(1));
      EXPECT_TRUE(co_await copy.send(2));
      auto gone = std::move(tx);
    }
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, DroppedReceiverFailsSendsAndDropsQueuedItems) {
  Runtime rt(4);
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = channel<OneshotSender<int>>(1);
    auto [reply_tx, reply_rx] = oneshot<int>();
    EXPECT_TRUE(co_await tx.send(std::move(reply_tx)));
    auto [tx2_reply, rx2_reply] = oneshot<int>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto [done_tx, done_rx] = oneshot<bool>();
    // A sender waiting for room is released when the receiver goes.
    spawn(ex, [](Sender<OneshotSender<int>> tx, OneshotSender<int> r, OneshotSender<bool> d) -> Task<void> {
      bool sent = co_await tx.send(std::move(r));
      d.send(sent);
    }(tx, std::move(tx2_reply), std::move(done_tx)), "waiting sender");
    co_await sleep(20ms);
    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await done_rx.recv(), std::optional<bool>(false));
    // The queued reply slot was dropped with the queue.
    EXPECT_EQ(co_await reply_rx.recv(), std::nullopt);
    EXPECT_FALSE(co_await tx.send(OneshotSender<int>(std::move(oneshot<int>().first))));
  }());
}

TEST(Watch, WakesSubscribersOnChangeAndEndsWithSender) {
  Runtime rt(4);
  rt.block_on([]() -> Task<void> {
    auto tx = std::make_unique<WatchSender<bool>>(false);
    tx->send(true);
    auto rx = tx->subscribe();  // sees only later changes
    EXPECT_FALSE(co_await timeout(30ms, rx.changed()));
    auto ex = co_await boost::asio::this_coro::executor;
    WatchSender<bool>* raw = tx.get();
    spawn(ex, [](WatchSender<bool>* raw) -> Task<void> { co_await sleep(10ms); raw->send(false); }(raw), "publisher");
    EXPECT_EQ(co_await timeout(5s, rx.changed()), std::optional<bool>(true));
    EXPECT_FALSE(rx.get());
    tx.reset();
    EXPECT_EQ(co_await rx.changed(), false);
  }());
}

TEST(Mutex, ExcludesAcrossAwaitsOnManyThreads) {
  Runtime rt(8);
  rt.block_on([]() -> Task<void> {
    Mutex m;
    std::atomic<int> inside{0}, max_inside{0}, done{0};
    auto ex = co_await boost::asio::this_coro::executor;
    Notify all_done;
    for (int i = 0; i < 32; ++i) {
      spawn(ex, [](Mutex m, std::atomic<int>& inside, std::atomic<int>& max_inside, std::atomic<int>& done, Notify all_done) -> Task<void> {
        for (int k = 0; k < 5; ++k) {
          auto g = co_await m.lock();
          int now = ++inside;
          int prev = max_inside.load();
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
          }
          co_await sleep(100us);
          --inside;
        }
        if (++done == 32) all_done.notify();
      }(m, inside, max_inside, done, all_done), "locker");
    }
    co_await all_done.wait();
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_TRUE(m.try_lock());
  }());
}

// Until `key` has `n` turns held or asked for.
Task<void> lined_up(Turns& turns, std::string key, std::size_t n) {
  while (turns.in_line(key) != n) co_await sleep(1ms);
}

// A key's turns come in the order asked for, one at a time, whatever the
// threads; a wait given up leaves no gap; other keys never wait.
TEST(Turns, OneAtATimeInTheOrderAskedAndNoGapForAWaitGivenUp) {
  Runtime rt(8);
  rt.block_on([]() -> Task<void> {
    Turns turns;
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = co_await turns.take("a");
    EXPECT_TRUE(first);

    struct Seen {
      std::mutex m;
      std::vector<int> order;
      int inside = 0, most = 0;
    };
    auto seen = std::make_shared<Seen>();
    Notify all_done;
    auto done = std::make_shared<std::atomic<int>>(0);
    constexpr int kTakers = 12;
    for (int i = 0; i < kTakers; ++i) {
      spawn(ex, [](Turns t, int i, std::shared_ptr<Seen> seen, std::shared_ptr<std::atomic<int>> done,
                   Notify all_done) -> Task<void> {
        {
          auto turn = co_await t.take("a");
          {
            std::lock_guard l(seen->m);
            seen->order.push_back(i);
            seen->most = std::max(seen->most, ++seen->inside);
          }
          co_await sleep(200us);
          std::lock_guard l(seen->m);
          --seen->inside;
        }
        if (++*done == kTakers) all_done.notify();
      }(turns, i, seen, done, all_done), "taker");
      co_await lined_up(turns, "a", static_cast<std::size_t>(i) + 2);
      // A wait given up between two others: it leaves the line again.
      if (i % 4 == 1) {
        EXPECT_FALSE(co_await timeout(2ms, [](Turns t) -> Task<void> { (void)co_await t.take("a"); }(turns)));
        EXPECT_EQ(turns.in_line("a"), static_cast<std::size_t>(i) + 2);
      }
    }
    // Another key is free while "a" is held.
    EXPECT_TRUE(co_await timeout(5s, [](Turns t) -> Task<void> { (void)co_await t.take("b"); }(turns)));
    first.end();
    co_await all_done.wait();
    std::vector<int> want;
    for (int i = 0; i < kTakers; ++i) want.push_back(i);
    EXPECT_EQ(seen->order, want);
    EXPECT_EQ(seen->most, 1);
    EXPECT_EQ(turns.in_line("a"), 0u);
    EXPECT_EQ(turns.in_line("b"), 0u);
  }());
}

// A wait bounded by how long the turn ahead is held: a line that keeps
// moving is waited in past the bound, a holder that does not end is left
// with the place given up, and a cancelled wait gives its place up too.
TEST(Turns, ABoundedWaitOutlastsAMovingLineAndLeavesAStalledOne) {
  Runtime rt(8);
  rt.block_on([]() -> Task<void> {
    Turns turns;
    auto ex = co_await boost::asio::this_coro::executor;
    // Eight holders, each holding half a second: four seconds in all, each
    // well within the bound of three.
    constexpr int kHolders = 8;
    const auto start = Clock::now();
    for (int i = 0; i < kHolders; ++i) {
      spawn(ex, [](Turns t) -> Task<void> {
        auto turn = co_await t.take("a");
        co_await sleep(500ms);
      }(turns), "holder");
      co_await lined_up(turns, "a", static_cast<std::size_t>(i) + 1);
    }
    auto mine = co_await turns.take("a", 3s);
    EXPECT_TRUE(mine.has_value());
    EXPECT_GE(Clock::now() - start, 4s);
    EXPECT_EQ(turns.in_line("a"), 1u);
    mine.reset();
    EXPECT_EQ(turns.in_line("a"), 0u);

    // A holder that does not end: the bounded wait leaves, its place too.
    auto held = co_await turns.take("b");
    EXPECT_FALSE(co_await turns.take("b", 200ms));
    EXPECT_EQ(turns.in_line("b"), 1u);
    // Cancelled before its bound: the place goes as well.
    EXPECT_FALSE(co_await timeout(50ms, [](Turns t) -> Task<void> { (void)co_await t.take("b", 10s); }(turns)));
    EXPECT_EQ(turns.in_line("b"), 1u);
    // Handed on while it waits: it gets the turn.
    spawn(ex, [](Turns::Turn t) -> Task<void> {
      co_await sleep(100ms);
      t.end();
    }(std::move(held)), "releaser");
    auto next = co_await turns.take("b", 10s);
    EXPECT_TRUE(next.has_value());
    next.reset();
    EXPECT_EQ(turns.in_line("b"), 0u);

    // One holder that gets on for far longer than the bound, saying so
    // every so often: waited for; a bare wait behind it would have left.
    auto long_one = co_await turns.take("c");
    spawn(ex, [](Turns::Turn t) -> Task<void> {
      for (int i = 0; i < 10; ++i) {
        co_await sleep(100ms);
        t.moved();
      }
      t.end();
    }(std::move(long_one)), "getting on");
    const auto behind_since = Clock::now();
    auto behind = co_await turns.take("c", 300ms);
    EXPECT_TRUE(behind.has_value());
    EXPECT_GE(Clock::now() - behind_since, 900ms);
  }());
}

// A bounded wait counts only its own key's line: turns handed on and moves
// made on other keys meanwhile (input to other pages) never end it early.
TEST(Turns, ABoundedWaitIsNotShortenedByOtherKeysMoving) {
  Runtime rt(8);
  rt.block_on([]() -> Task<void> {
    Turns turns;
    auto ex = co_await boost::asio::this_coro::executor;
    auto ahead = co_await turns.take("a");
    spawn(ex, [](Turns::Turn t) -> Task<void> {
      co_await sleep(600ms);
      t.end();
    }(std::move(ahead)), "slow holder");
    // Other keys busy the whole time: taken, moved and handed on.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (std::string key : {"b", "c"})
      spawn(ex, [](Turns t, std::string key, std::shared_ptr<std::atomic<bool>> stop) -> Task<void> {
        while (!*stop) {
          auto turn = co_await t.take(key, 1s);
          if (!turn) continue;
          co_await sleep(2ms);
          turn->moved();
          co_await sleep(2ms);
        }
      }(turns, key, stop), "other key");
    const auto asked = Clock::now();
    auto mine = co_await turns.take("a", 2s);
    *stop = true;
    EXPECT_TRUE(mine.has_value());
    EXPECT_GE(Clock::now() - asked, 500ms);
  }());
}

// The plain lock by type: every way in (guard, with, get) excludes the others.
TEST(MutexLocked, EveryWayInExcludesTheOthers) {
  Locked<std::vector<int>> v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&v, t] {
      for (int k = 0; k < 1000; ++k) {
        switch ((t + k) % 3) {
          case 0: v.lock()->push_back(k); break;
          case 1: v.with([k](std::vector<int>& x) { x.push_back(k); }); break;
          default: {
            auto g = v.lock();
            g->push_back(k);
          }
        }
        (void)v.get();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(v.lock()->size(), 4000u);
  const auto& cv = v;
  EXPECT_EQ(cv.with([](const std::vector<int>& x) { return x.size(); }), 4000u);
}

TEST(Runtime, TimeoutBlockingAndInterval) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto quick = []() -> Task<int> { co_return 5; };
    EXPECT_EQ(co_await timeout(1s, quick()), std::optional<int>(5));
    EXPECT_EQ(co_await timeout(10ms, []() -> Task<int> { co_await sleep(10s); co_return 1; }()),
              std::nullopt);

    auto v = co_await blocking([] { return 41 + 1; });
    EXPECT_TRUE(v);
    EXPECT_EQ(v.value_or(0), 42);
    // Captures that own memory must outlive the call on the pool.
    std::vector<std::string> parts(64, std::string(100, 'x'));
    auto total = [parts = std::move(parts)] {
      std::size_t n = 0;
      for (const auto& p : parts) n += p.size();
      return n;
    };
    auto joined = co_await blocking(std::move(total));
    EXPECT_EQ(joined.value_or(0), 6400u);
    auto bad = co_await blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().message(), "background task failed");
    }

    auto ex = co_await boost::asio::this_coro::executor;
    auto start = Clock::now();
    Interval skip(ex, 30ms, Interval::skip_first);
    co_await skip.tick();
    EXPECT_GE(Clock::now() - start, 30ms);
    // Ticks are due at fixed points: a late caller gets the missed ones at
    // once (waiting for each would take two periods or more).
    Interval now(ex, 100ms);
    co_await now.tick();
    co_await sleep(350ms);
    auto before = Clock::now();
    co_await now.tick();
    co_await now.tick();
    co_await now.tick();
    EXPECT_LT(Clock::now() - before, 150ms);
  }());
}

// A runtime can go while a job one of its tasks started still runs on the
// blocking pool (a daemon torn down in the middle of a save). The job may
// use its caller's locals, so the runtime waits for it; the waiting task is
// then destroyed without being resumed.
TEST(Runtime, WaitsForItsPoolJobsAndResumesNoneOfTheirCallers) {
  struct MarkGone {
    std::atomic<bool>& gone;
    ~MarkGone() { gone = true; }
  };
  std::atomic<bool> started{false}, job_ended{false}, gone{false};
  {
    Runtime rt(1);
    spawn(rt.executor(),
          [](std::atomic<bool>& started, std::atomic<bool>& job_ended, std::atomic<bool>& gone) -> Task<void> {
            MarkGone mark{gone};
            std::string local = "in the caller's frame";
            auto job = [&] {
              started = true;
              std::this_thread::sleep_for(100ms);
              local.append(" and written by the job");
              job_ended = true;
            };
            (void)co_await blocking(std::move(job));
            ADD_FAILURE() << "resumed on a runtime that was destroyed";
          }(started, job_ended, gone),
          "outliving job");
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(job_ended);
  EXPECT_TRUE(gone) << "the waiting task was never destroyed";
}

// The two halves of a race finish on different worker threads at about the
// same moment, thousands of times: the winner's cancellation of the loser
// must never meet the loser's own completion.
TEST(Runtime, RacesSettleWhileTheLoserCompletesOnAnotherThread) {
  Runtime rt(8);
  Notify n;
  std::atomic<bool> stop{false};
  // Notices arrive from outside the runtime at any moment.
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 2; ++i)
    notifiers.emplace_back([&] {
      while (!stop) n.notify();
    });
  rt.block_on([](Notify n) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr int kRacers = 8, kRounds = 3000;
    std::atomic<int> done{0};
    Notify all_done;
    for (int r = 0; r < kRacers; ++r) {
      spawn(ex, [](Notify n, std::atomic<int>& done, Notify all_done) -> Task<void> {
        for (int k = 0; k < kRounds; ++k) {
          const auto limit = std::chrono::microseconds(k % 40);
          if (k % 2) {
            (void)co_await timeout(limit, n.wait());
          } else {
            co_await first_of(n.wait(), sleep(limit));
          }
        }
        if (++done == kRacers) all_done.notify();
      }(n, done, all_done), "racer");
    }
    EXPECT_TRUE(co_await timeout(120s, all_done.wait()));
  }(n));
  stop = true;
  for (auto& t : notifiers) t.join();
}

}  // namespace

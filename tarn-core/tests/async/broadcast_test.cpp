/*
 * Checks a broadcast channel from subscribing to closing: who gets a value, what a slow receiver
 * loses, when the end is reported and when stored values are freed. Each test runs one coroutine
 * on a two-thread runtime, sends through a sender and compares what recv yields with an item built
 * by the helpers. An item is a value, a count of lost values or the end, told apart by its index.
 */
#include "tarn_core/async/broadcast.hpp"
#include "tarn_core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using namespace tarn_core::async;
using namespace std::chrono_literals;

namespace {

using Item = BroadcastReceiver<int>::Item;

Item value(int v) { return Item(std::in_place_index<0>, v); }
Item lagged(std::uint64_t n) { return Item(std::in_place_index<1>, Lagged{n}); }
Item closed() { return Item(std::in_place_index<2>); }

TEST(Broadcast, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto tx = broadcast<int>(8);
    // send returns how many receivers the value went to: 0 here, then 1 and 2 as `a` and `b`
    // subscribe.
    EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(co_await a.recv(), value(1));
    EXPECT_EQ(co_await a.recv(), value(2));
    EXPECT_EQ(co_await b.recv(), value(2));
    // A waiting receiver is woken by the next send.
    auto ex = co_await boost::asio::this_coro::executor;
    // The task gets its own copy; `tx` stays here, so the channel is still open after that task
    // ends.
    auto copy = tx;
    spawn(ex, [](BroadcastSender<int> t) -> Task<void> {
      co_await sleep(10ms);
      t.send(3);
    }(std::move(copy)), "sender");
    auto got = co_await timeout(5s, b.recv());
    EXPECT_EQ(got, std::optional<Item>(value(3)));
  }());
}

TEST(Broadcast, SlowReceiverLearnsHowManyItLostAndGoesOnWithTheOldestKept) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto tx = broadcast<int>(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 1; i <= 10; ++i) {
      tx.send(i);
      EXPECT_EQ(co_await fast.recv(), value(i));
    }
    // Ten were sent and four are kept, 7 to 10, so 1 to 6 are lost: a count of 6, reported once
    // ahead of the kept values.
    EXPECT_EQ(co_await slow.recv(), lagged(6));
    for (int i = 7; i <= 10; ++i) EXPECT_EQ(co_await slow.recv(), value(i));
    EXPECT_FALSE(co_await timeout(20ms, [](BroadcastReceiver<int>& r) -> Task<void> { co_await r.recv(); }(slow)));
  }());
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceEverythingKeptIsRead) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    // `tx` dies when the lambda returns, leaving the receiver with one unread value and no sender.
    auto rx = [] {
      auto tx = broadcast<int>(4);
      auto r = tx.subscribe();
      tx.send(1);
      return r;
    }();
    EXPECT_EQ(co_await rx.recv(), value(1));
    EXPECT_EQ(co_await rx.recv(), closed());
    // The end is not used up by reading it; asking again gives it again.
    EXPECT_EQ(co_await rx.recv(), closed());
  }());
}

TEST(Broadcast, ReleasesValuesOnceEveryReceiverHasTakenThemOrIsGone) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto tx = broadcast<std::shared_ptr<int>>(16);
    auto a = tx.subscribe();
    std::weak_ptr<int> first, second;
    {
      auto b = tx.subscribe();
      auto v1 = std::make_shared<int>(1), v2 = std::make_shared<int>(2);
      first = v1;
      second = v2;
      // Moved in, so the test keeps no reference of its own and the weak pointers show only what
      // the channel still holds.
      tx.send(std::move(v1));
      tx.send(std::move(v2));
      { auto got = co_await a.recv(); }
      { auto got = co_await a.recv(); }
      EXPECT_FALSE(first.expired());  // b has not taken them yet
      { auto got = co_await b.recv(); }
      EXPECT_TRUE(first.expired());
      EXPECT_FALSE(second.expired());
    }
    // b left without taking the second one.
    EXPECT_TRUE(second.expired());
  }());
}

}  // namespace

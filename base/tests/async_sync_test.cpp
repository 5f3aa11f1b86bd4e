// Notify, the asynchronous locks and waiting on several operations.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/src/async/mutex.hpp"
#include "base/src/async/notify.hpp"
#include "base/src/async/select.hpp"
#include "base/tests/async_support.hpp"

namespace async = dadur_base::async;
using async::testing::run;
using async::testing::sleep_for;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {
awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}
// Lets the other tasks of a one-thread runtime run `n` turns.
awaitable<void> yields(int n) {
  for (int i = 0; i < n; ++i) co_await yield();
}
}  // namespace

TEST(AsyncNotify, OnePermitIsStoredAndWaitersAreWokenOneByOne) {
  run([]() -> awaitable<void> {
    async::Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
    co_await n.notified();
    // No permit left: a waiter waits until the next notify_one.
    int woken = 0;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      boost::asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            co_await n.notified();
            ++woken;
          },
          boost::asio::detached);
    }
    co_await sleep_for(2ms);
    EXPECT_EQ(woken, 0);
    n.notify_one();
    co_await sleep_for(2ms);
    EXPECT_EQ(woken, 1);
    n.notify_waiters();  // wakes the other, stores nothing
    co_await sleep_for(2ms);
    EXPECT_EQ(woken, 2);

    // notify_waiters with nobody waiting leaves no permit behind.
    n.notify_waiters();
    const std::size_t which = co_await async::wait_any(async::branches(
        [&]() -> awaitable<void> { co_await n.notified(); },
        []() -> awaitable<void> { co_await sleep_for(10ms); }));
    EXPECT_EQ(which, 1u);
  });
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndHandsOverInOrder) {
  async::AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  long counter = 0;
  run(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::atomic<int> done{0};
        for (int t = 0; t < 8; ++t) {
          boost::asio::co_spawn(
              ex,
              [&]() -> awaitable<void> {
                for (int i = 0; i < 200; ++i) {
                  auto guard = co_await mutex.lock();
                  max_inside = std::max(max_inside, ++inside);
                  const long seen = counter;
                  co_await yield();  // holds the lock across an await
                  counter = seen + 1;
                  --inside;
                }
                ++done;
              },
              boost::asio::detached);
        }
        while (done.load() < 8) co_await sleep_for(1ms);
      },
      4);
  EXPECT_EQ(counter, 1600);
  EXPECT_EQ(max_inside, 1);

  run([&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    std::vector<int> order;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            auto g = co_await mutex.lock();
            order.push_back(i);
          },
          boost::asio::detached);
      co_await yields(2);
    }
    guard.unlock();
    co_await yields(10);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(mutex.try_lock());
  });
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAWaitingWriterHoldsBackNewReaders) {
  run([]() -> awaitable<void> {
    async::AsyncRwLock lock;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // readers share
    EXPECT_FALSE(lock.try_write());

    std::vector<std::string> events;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto w = co_await lock.write();
          events.push_back("writer");
          co_await yields(3);
          events.push_back("writer done");
        },
        boost::asio::detached);
    co_await yields(3);
    // A reader arriving behind the waiting writer waits for it.
    EXPECT_FALSE(lock.try_read());
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto r = co_await lock.read();
          events.push_back("late reader");
        },
        boost::asio::detached);
    co_await yields(3);
    EXPECT_TRUE(events.empty());
    r1 = {};
    r2 = {};
    for (int i = 0; i < 1000 && events.size() < 3; ++i) co_await yields(1);
    EXPECT_EQ(events, (std::vector<std::string>{"writer", "writer done", "late reader"}));
  });
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  run([]() -> awaitable<void> {
    async::AsyncRwLock lock;
    async::Notify give_up;
    auto r1 = co_await lock.read();
    bool late_reader = false;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          co_await async::wait_any(async::branches(
              [&]() -> awaitable<void> { auto w = co_await lock.write(); },
              [&]() -> awaitable<void> { co_await give_up.notified(); }));
        },
        boost::asio::detached);
    co_await yields(5);
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto r = co_await lock.read();
          late_reader = true;
        },
        boost::asio::detached);
    co_await yields(5);
    EXPECT_FALSE(late_reader);
    give_up.notify_one();  // the writer leaves the queue
    for (int i = 0; i < 1000 && !late_reader; ++i) co_await yields(1);
    EXPECT_TRUE(late_reader);  // granted while r1 is still held
    EXPECT_TRUE(lock.try_read());
  });
}

TEST(AsyncWaitAny, FirstToCompleteWinsLosersAreCancelledAndOrderIsRandom) {
  run([]() -> awaitable<void> {
    // The loser's wait leaves the queue: the notify afterwards is stored as a permit.
    async::Notify n;
    bool loser_finished = false;
    const std::size_t which = co_await async::wait_any(async::branches(
        [&]() -> awaitable<void> {
          co_await n.notified();
          loser_finished = true;
        },
        []() -> awaitable<void> { co_await sleep_for(2ms); }));
    EXPECT_EQ(which, 1u);
    EXPECT_FALSE(loser_finished);
    n.notify_one();
    co_await n.notified();  // the stored permit

    // A winner's exception reaches the caller.
    bool threw = false;
    try {
      co_await async::wait_any(async::branches(
          []() -> awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
          },
          []() -> awaitable<void> { co_await sleep_for(50ms); }));
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);

    // Two branches ready at once: each wins sometimes.
    std::set<std::size_t> winners;
    for (int i = 0; i < 200 && winners.size() < 2; ++i) {
      winners.insert(co_await async::wait_any(
          async::branches([]() -> awaitable<void> { co_return; }, []() -> awaitable<void> { co_return; })));
    }
    EXPECT_EQ(winners.size(), 2u);
  });
}

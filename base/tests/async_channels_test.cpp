// The watch, broadcast and one-shot channels and the set-once cell.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/src/async/broadcast.hpp"
#include "base/src/async/once_cell.hpp"
#include "base/src/async/oneshot.hpp"
#include "base/src/async/watch.hpp"
#include "base/tests/async_support.hpp"

namespace async = dadur_base::async;
using async::testing::run;
using async::testing::sleep_for;
using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(AsyncWatch, ReceiversSeeTheNewestValueAndTheSenderGoingAway) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = async::watch::channel<int>(0);
    auto rx2 = tx.subscribe();
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);  // the receivers only see the newest
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_TRUE(co_await rx2.changed());
    EXPECT_FALSE(rx.has_changed());

    // A waiting receiver wakes on the next send made by another task.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&tx]() -> awaitable<void> {
          co_await sleep_for(5ms);
          tx.send(3);
        },
        boost::asio::detached);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);

    // A value sent just before the sender goes is still reported once, then the end.
    tx.send(4);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 4);
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_FALSE(rx.sender_alive());
    EXPECT_TRUE(co_await rx2.changed());  // rx2 had not seen 3 or 4
    EXPECT_FALSE(co_await rx2.changed());
  });
}

TEST(AsyncWatch, ManyWaitersOnSeveralThreadsAllWake) {
  std::atomic<int> woken{0};
  run(
      [&]() -> awaitable<void> {
        auto [tx, rx] = async::watch::channel<bool>(false);
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 16; ++i) {
          boost::asio::co_spawn(
              ex,
              [rx, &woken]() mutable -> awaitable<void> {
                if (co_await rx.changed() && rx.borrow()) ++woken;
              },
              boost::asio::detached);
        }
        co_await sleep_for(10ms);
        tx.send(true);
        while (woken.load() < 16) co_await sleep_for(1ms);
      },
      4);
  EXPECT_EQ(woken.load(), 16);
}

TEST(AsyncBroadcast, LaggingReaderLosesTheOldestAndReadsOn) {
  run([]() -> awaitable<void> {
    async::broadcast::Sender<int> tx(3);
    EXPECT_EQ(tx.send(0), 0u);  // nobody subscribed: dropped
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      auto got = co_await fast.recv();
      EXPECT_EQ(got.value(), i);
    }
    for (int i = 3; i <= 6; ++i) tx.send(i);
    // The channel keeps 4, 5, 6: slow missed 1, 2, 3.
    auto lag = co_await slow.recv();
    EXPECT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error(), (async::broadcast::RecvError{async::broadcast::RecvError::Kind::Lagged, 3}));
    std::vector<int> rest;
    for (int i = 0; i < 3; ++i) rest.push_back((co_await slow.recv()).value());
    EXPECT_EQ(rest, (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(slow.try_recv().error().kind, async::broadcast::RecvError::Kind::Empty);

    // fast missed only 3: it lagged by one.
    auto fast_lag = co_await fast.recv();
    EXPECT_EQ(fast_lag.error().missed, 1u);
    EXPECT_EQ((co_await fast.recv()).value(), 4);

    // All senders gone: the rest is still read, then Closed.
    { auto gone = std::move(tx); }
    EXPECT_EQ((co_await fast.recv()).value(), 5);
    EXPECT_EQ((co_await fast.recv()).value(), 6);
    EXPECT_EQ((co_await fast.recv()).error().kind, async::broadcast::RecvError::Kind::Closed);
    EXPECT_EQ((co_await slow.recv()).error().kind, async::broadcast::RecvError::Kind::Closed);
  });
}

TEST(AsyncBroadcast, WaitingReaderWakesOnSend) {
  run(
      []() -> awaitable<void> {
        async::broadcast::Sender<std::string> tx(8);
        auto rx = tx.subscribe();
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [tx]() mutable -> awaitable<void> {
              co_await sleep_for(5ms);
              tx.send("a");
            },
            boost::asio::detached);
        EXPECT_EQ((co_await rx.recv()).value(), "a");
      },
      2);
}

TEST(AsyncOneshot, ValueDroppedSenderAndGoneReceiver) {
  run([]() -> awaitable<void> {
    {
      auto [tx, rx] = async::oneshot::channel<int>();
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(
          ex,
          [tx = std::move(tx)]() mutable -> awaitable<void> {
            co_await sleep_for(2ms);
            EXPECT_TRUE(tx.send(7));
          },
          boost::asio::detached);
      EXPECT_EQ(co_await rx.receive(), std::optional<int>(7));
    }
    {
      auto [tx, rx] = async::oneshot::channel<int>();
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
    {
      auto [tx, rx] = async::oneshot::channel<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  });
}

TEST(AsyncOnceCell, FirstSetWinsAndWaitersSeeIt) {
  run(
      []() -> awaitable<void> {
        async::OnceCell<std::string> cell;
        EXPECT_EQ(cell.get(), nullptr);
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [&cell]() -> awaitable<void> {
              co_await sleep_for(5ms);
              EXPECT_TRUE(cell.set("first"));
              EXPECT_FALSE(cell.set("second"));
            },
            boost::asio::detached);
        const std::string* v = co_await cell.wait();
        EXPECT_EQ(*v, "first");
        EXPECT_EQ(cell.get(), v);
        EXPECT_EQ(*(co_await cell.wait()), "first");
      },
      2);
}

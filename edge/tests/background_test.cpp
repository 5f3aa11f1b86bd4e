// The outbound dispatcher, the queue sweeper and the blackhole pruner.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "edge/background.hpp"
#include "edge/tests/core_support.hpp"

namespace dadur_edge {
namespace {

using namespace core_testing;
using namespace std::chrono_literals;
namespace async = dadur_base::async;
using SendResult = ScriptedTransport::SendResult;

DispatcherSettings fast_settings() {
  DispatcherSettings s;
  s.claim_owner = "edge-test";
  s.poll_interval = 5ms;
  return s;
}

TEST(DispatcherTest, EachOutcomeMarksTheRowAndRecordsReachability) {
  struct Case {
    std::string name;
    SendResult result;
    std::string call;  // expected queue call
    bool success;
    std::optional<std::string> last_error;
  };
  const std::vector<Case> cases = {
      {"delivered", TransportSendOutcome::delivered(), "delivered q1 http", true, std::nullopt},
      {"queued", TransportSendOutcome::queued(), "delivered q1 http", true, std::nullopt},
      {"replay", TransportSendOutcome::rejected("replay_detected", "HTTP 409"), "replay q1", true, std::nullopt},
      {"rate limited", TransportSendOutcome::rejected("rate_limited", "HTTP 429"),
       "failed q1 rate_limited HTTP 429 http", false, "rate_limited"},
      {"too large", std::unexpected(TransportError::body_too_large(9, 8)),
       "failed q1 body_too_large envelope too large: 9 bytes > 8 http", false, "body_too_large"},
      {"timeout", std::unexpected(TransportError::timeout(5s)), "failed q1 timeout transport timeout after 5s http",
       false, "timeout"},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<FakeQueue>();
    auto first = std::make_shared<ScriptedTransport>("http");
    auto second = std::make_shared<ScriptedTransport>("second");
    first->answer = [&](const std::string&) { return c.result; };
    auto tracker = std::make_shared<reachability::ReachabilityTracker>(300);
    // Arguments built first: g++ 12 mishandles braced temporaries passed to a coroutine.
    const std::vector<std::shared_ptr<Transport>> transports{first, second};
    const auto row = due_row("q1", "peer-x", 1);
    const auto settings = fast_settings();
    run([&]() -> awaitable<void> { co_await dispatch_one(queue, transports, tracker, row, settings); });
    EXPECT_EQ(queue->calls_snapshot(), std::vector<std::string>{c.call}) << c.name;
    EXPECT_EQ(first->sends, 1) << c.name;
    EXPECT_EQ(second->sends, 0) << c.name;
    auto s = tracker->snapshot("peer-x").at("http");
    EXPECT_EQ(s.successes, c.success ? 1u : 0u) << c.name;
    EXPECT_EQ(s.last_error, c.last_error) << c.name;
    if (!c.success) {
      // Attempt number 2 (claimed once): base 1 s doubled once, jittered 0.88..1.12 -> 1..2 s.
      const auto now = dadur_base::rfc3339::Instant::now();
      ASSERT_EQ(queue->next_attempts.size(), 1u);
      const auto delay = queue->next_attempts[0].unix_seconds - now.unix_seconds;
      EXPECT_GE(delay, 0) << c.name;
      EXPECT_LE(delay, 3) << c.name;
    }
  }
}

TEST(DispatcherTest, FailedMarksAreLoggedWithTheirOwnMessages) {
  LogCapture logs;
  struct Case {
    SendResult result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {TransportSendOutcome::delivered(), "dispatcher: mark_transport_delivered failed"},
      {TransportSendOutcome::queued(), "dispatcher: mark_transport_delivered failed (store-and-forward queued)"},
      {TransportSendOutcome::rejected("replay_detected", ""), "dispatcher: mark_replay_resolved failed"},
      {std::unexpected(TransportError::io("reset")), "dispatcher: mark_transport_failed failed"},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<FakeQueue>();
    queue->fail_marks = true;
    auto t = std::make_shared<ScriptedTransport>("http");
    t->answer = [&](const std::string&) { return c.result; };
    const std::vector<std::shared_ptr<Transport>> transports{t};
    const auto row = due_row("q9", "p");
    const auto settings = fast_settings();
    run([&]() -> awaitable<void> { co_await dispatch_one(queue, transports, nullptr, row, settings); });
    auto found = logs.with_message(c.message);
    EXPECT_EQ(found.size(), 1u) << c.message;
    if (!found.empty()) {
      EXPECT_EQ(found[0].fields, "queue_id=\"\\\"q9\\\"\" error=\"backend: mark failed\"");
    }
  }
}

TEST(DispatcherTest, LoopShutdownIdleAndClaimFailures) {
  LogCapture logs;
  {  // No transports: one warning and the task ends.
    auto queue = std::make_shared<FakeQueue>();
    auto [stop, rx] = async::watch::channel(false);
    const std::vector<std::shared_ptr<Transport>> none;
    run([&]() -> awaitable<void> { co_await run_dispatcher(queue, none, fast_settings(), rx, nullptr); });
    EXPECT_EQ(logs.with_message("dispatcher: no transports configured; outbound loop idle").size(), 1u);
    EXPECT_TRUE(queue->calls_snapshot().empty());
  }
  {  // A batch in progress is finished before the shutdown is read; claim failures are retried.
    auto queue = std::make_shared<FakeQueue>();
    for (int i = 0; i < 32; ++i) queue->due.push_back(due_row("r" + std::to_string(i), "p"));
    auto t = std::make_shared<ScriptedTransport>("http");
    auto [stop, rx] = async::watch::channel(false);
    t->answer = [&, s = &stop](const std::string&) {
      if (t->sends == 1) s->send(true);  // shutdown during the first row
      return SendResult(TransportSendOutcome::delivered());
    };
    const std::vector<std::shared_ptr<Transport>> transports{t};
    run([&]() -> awaitable<void> { co_await run_dispatcher(queue, transports, fast_settings(), rx, nullptr); });
    EXPECT_EQ(t->sends, 32);
    EXPECT_EQ(queue->count_prefix("claim"), 1u);
    EXPECT_EQ(logs.with_message("dispatcher: shutdown signal received").size(), 1u);
  }
  {
    auto queue = std::make_shared<FakeQueue>();
    queue->fail_claims = true;
    auto t = std::make_shared<ScriptedTransport>("http");
    auto [stop, rx] = async::watch::channel(false);
    run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      bool done = false;
      boost::asio::co_spawn(
          ex,
          [&, r = rx]() -> awaitable<void> {
            const std::vector<std::shared_ptr<Transport>> transports{t};
            co_await run_dispatcher(queue, transports, fast_settings(), r, nullptr);
            done = true;
          },
          boost::asio::detached);
      co_await sleep_for(40ms);
      // Paced by the poll interval: a handful of claims, not a spin.
      const auto claims = queue->count_prefix("claim");
      EXPECT_GE(claims, 2u);
      EXPECT_LE(claims, 10u);
      stop.send(false);  // false does not stop the dispatcher
      co_await sleep_for(20ms);
      EXPECT_FALSE(done);
      { auto gone = std::move(stop); }  // a released sender counts as shutdown
      EXPECT_TRUE(co_await eventually([&] { return done; }));
    });
    EXPECT_GE(logs.with_message("dispatcher: claim_pending_outbound failed").size(), 2u);
  }
}

TEST(SweeperTest, SweepsRunAtOnceFailuresWarnAndAnyChangeEndsIt) {
  LogCapture logs;
  auto queue = std::make_shared<FakeQueue>();
  queue->fail_sweeps = true;
  auto [stop, rx] = async::watch::channel(false);
  run([&]() -> awaitable<void> {
    bool done = false;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&, r = rx]() -> awaitable<void> {
          co_await run_sweeps(queue, r);
          done = true;
        },
        boost::asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return queue->count_prefix("sweep") == 3; }));
    co_await sleep_for(20ms);
    EXPECT_EQ(queue->count_prefix("sweep"), 3u);  // the next ticks are 30 s away
    stop.send(false);
    EXPECT_TRUE(co_await eventually([&] { return done; }));
  });
  EXPECT_EQ(logs.with_message("sweep_ack_timeouts failed").size(), 1u);
  EXPECT_EQ(logs.with_message("sweep_ttl_expired failed").size(), 1u);
  EXPECT_EQ(logs.with_message("sweep_expired_claims failed").size(), 1u);
}

class CountingRules : public BlackholeRules {
 public:
  std::vector<std::expected<std::uint64_t, std::string>> answers;
  std::atomic<int> calls{0};
  awaitable<std::expected<std::uint64_t, std::string>> blackhole_prune_expired(dadur_base::rfc3339::Instant) override {
    const int i = calls++;
    co_return answers.at(static_cast<std::size_t>(i) % answers.size());
  }
};

TEST(PrunerTest, LogsOnlyRemovalsAndFailures) {
  struct Case {
    std::expected<std::uint64_t, std::string> answer;
    std::string message;
    std::string fields;
  };
  const std::vector<Case> cases = {{3u, "blackhole pruner: dropped expired rules", "pruned=3"},
                                   {0u, "", ""},
                                   {std::unexpected(std::string("backend: locked")), "blackhole pruner: prune failed",
                                    "error=\"backend: locked\""}};
  for (const auto& c : cases) {
    LogCapture logs;
    auto rules = std::make_shared<CountingRules>();
    rules->answers = {c.answer};
    auto [stop, rx] = async::watch::channel(false);
    run([&]() -> awaitable<void> {
      bool done = false;
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [&, r = rx]() -> awaitable<void> {
            co_await run_blackhole_pruner(rules, r, 3600);
            done = true;
          },
          boost::asio::detached);
      EXPECT_TRUE(co_await eventually([&] { return rules->calls == 1; }));
      co_await sleep_for(5ms);
      stop.send(true);
      EXPECT_TRUE(co_await eventually([&] { return done; }));
    });
    EXPECT_EQ(rules->calls, 1);
    std::size_t logged = 0;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("blackhole pruner: ") && r.message != "blackhole pruner: shutdown") {
        ++logged;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.fields, c.fields);
      }
    }
    EXPECT_EQ(logged, c.message.empty() ? 0u : 1u);
    EXPECT_EQ(logs.with_message("blackhole pruner: shutdown").size(), 1u);
  }
  auto rules = std::make_shared<CountingRules>();
  auto [stop, rx] = async::watch::channel(false);
  run([&]() -> awaitable<void> { co_await run_blackhole_pruner(rules, rx, 0); });
  EXPECT_EQ(rules->calls, 0);
}

}  // namespace
}  // namespace dadur_edge

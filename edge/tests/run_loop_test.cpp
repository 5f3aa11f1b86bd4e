// Edge::run: its tasks, the routing of inbound frames, the shutdown signal, the bounds on what
// the inbound side holds, and draining at shutdown.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "edge/dispatch.hpp"
#include "edge/edge.hpp"
#include "edge/replication/registry.hpp"
#include "base/src/async/select.hpp"
#include "edge/tests/core_support.hpp"

namespace dadur_edge {
namespace {

using namespace core_testing;
using namespace std::chrono_literals;
namespace async = dadur_base::async;

// A coordinator nobody drives: what the registry queues on it stays there.
std::shared_ptr<replication::ReplicationCoordinator> idle_coordinator(const std::string& peer,
                                                                      replication::EnvelopeKind kind) {
  return std::make_shared<replication::ReplicationCoordinator>(peer, kind, nullptr, nullptr, nullptr, false);
}

// Counts dispatched frames; optionally holds each until released.
struct DispatchProbe {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<bool> hold{false};
  async::Notify release;
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> span_names;

  InboundDispatch dispatch() {
    return [this](std::shared_ptr<Edge> edge, InboundFrame frame,
                  std::shared_ptr<dadur_base::log::Span> span) -> awaitable<void> {
      ++started;
      const int now = ++in_flight;
      int seen = max_in_flight.load();
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        texts.emplace_back(frame.bytes.begin(), frame.bytes.end());
        span_names.push_back(span ? span->name() : "");
      }
      edge->metrics()->add_bytes_in(frame.transport_id, frame.bytes.size());
      while (hold.load()) co_await release.notified();
      --in_flight;
      ++finished;
    };
  }
  void let_go() {
    hold = false;
    for (int i = 0; i < 10'000; ++i) release.notify_waiters();
    release.notify_one();
  }
};

std::string krpl(std::uint8_t version, std::string json) { return std::string("KRPL") + char(version) + json; }

TEST(EdgeRunTest, TasksRoutingAndAFalseShutdownValue) {
  LogCapture logs;
  auto queue = std::make_shared<FakeQueue>();
  auto http = std::make_shared<ScriptedTransport>("http");
  auto second = std::make_shared<ScriptedTransport>("second");
  DispatchProbe probe;
  config::EdgeConfig cfg;
  cfg.dispatch_poll_interval = 5ms;
  auto edge = Edge::builder()
                  .directory(std::make_shared<EmptyDirectory>())
                  .queue(queue)
                  .signer(test_signer())
                  .transport(http)
                  .transport(second)
                  .config(cfg)
                  .inbound_dispatch(probe.dispatch())
                  .build()
                  .value();
  run(
      [&]() -> awaitable<void> {
        auto [stop, stop_rx] = async::watch::channel(false);
        bool finished = false;
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [&, rx = stop_rx]() -> awaitable<void> {
              co_await Edge::run(edge, rx);
              finished = true;
            },
            boost::asio::detached);

        // Two listen tasks, the dispatcher and the sweeper (every sweep once at the start).
        EXPECT_TRUE(co_await eventually([&] { return http->listens == 1 && second->listens == 1; }));
        EXPECT_TRUE(co_await eventually([&] {
          return queue->count_prefix("sweep_ack") >= 1 && queue->count_prefix("sweep_ttl") >= 1 &&
                 queue->count_prefix("sweep_claims") >= 1 && queue->count_prefix("claim") >= 1;
        }));

        // Without a registry even replication frames go to dispatch.
        http->feed(frame_of(krpl(1, R"({"type":"summary","kind":"organization","refs":[]})"), "peer-1"));
        http->feed(frame_of("KRPL", std::nullopt));
        EXPECT_TRUE(co_await eventually([&] { return probe.finished == 2; }));

        auto registry = std::make_shared<replication::ReplicationRegistry>();
        auto accepting = idle_coordinator("peer-1", replication::EnvelopeKind::Organization);
        auto full = idle_coordinator("peer-1", replication::EnvelopeKind::PartnerRecord);
        for (int i = 0; i < 8; ++i) {
          replication::ReplicationMessage filler{replication::DiffMessage{replication::EnvelopeKind::PartnerRecord, {}}};
          EXPECT_TRUE(full->deliver_inbound(std::move(filler)).has_value());
        }
        // Arguments built first: g++ 12 mishandles braced temporaries passed to a coroutine.
        const std::string peer = "peer-1";
        co_await registry->register_(peer, replication::EnvelopeKind::Organization, accepting);
        co_await registry->register_(peer, replication::EnvelopeKind::PartnerRecord, full);
        edge->install_replication_routing(registry);

        second->feed(frame_of("KRPL", "peer-1"));                                                     // truncated
        second->feed(frame_of(krpl(3, "{}"), "peer-1"));                                              // version 3
        second->feed(frame_of(krpl(2, R"({"type":"fetch","kind":"org_membership","want":[]})"), "peer-1"));  // none
        second->feed(frame_of(krpl(1, R"({"type":"diff","kind":"partner_record","want":[]})"), "peer-1"));  // full
        second->feed(frame_of(krpl(2, R"({"type":"deliver","kind":"organization","envelopes":[]})"), "peer-1"));
        second->feed(frame_of("KRPL", std::nullopt));          // no peer: dispatched
        second->feed(frame_of("{\"plain\":true}", "peer-1"));  // not a replication frame: dispatched
        EXPECT_TRUE(co_await eventually([&] { return probe.finished == 4; }));
        std::optional<replication::ReplicationMessage> queued;
        const std::size_t got = co_await async::wait_any(async::branches(
            [&]() -> awaitable<void> { queued = co_await accepting->recv_inbound(); },
            [&]() -> awaitable<void> { co_await sleep_for(2s); }));
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(queued && std::holds_alternative<replication::DeliverMessage>(queued->value));

        auto routing = logs.with_message("replication route_inbound_bytes failed; dropping frame");
        EXPECT_EQ(routing.size(), 3u);
        if (routing.size() == 3) {
          EXPECT_NE(routing[0].fields.find(
                        "replication protocol error: replication protocol decode: replication message decode failed: replication frame truncated \u2014 magic present but version byte "
                        "missing"),
                    std::string::npos);
          EXPECT_NE(routing[1].fields.find("replication protocol error: replication protocol decode: unknown replication wire-protocol version: 0x3"),
                    std::string::npos);
          EXPECT_NE(routing[2].fields.find("coordinator inbound channel full for peer=peer-1 kind=PartnerRecord"),
                    std::string::npos);
        }
        auto none = logs.with_message("KRPL frame received but no coordinator registered for (peer, kind); dropping");
        EXPECT_EQ(none.size(), 1u);
        if (!none.empty()) {
          EXPECT_EQ(none[0].fields, "peer=peer-1 kind=OrgMembership");
        }
        {
          std::lock_guard lock(probe.mutex);
          for (const auto& n : probe.span_names) EXPECT_EQ(n, "edge.dispatch_inbound");
        }
        EXPECT_GT(edge->metrics()->snapshot().bytes_in.at("http"), 0u);

        // false ends the loop and the sweeper; the dispatcher goes on until true.
        stop.send(false);
        EXPECT_TRUE(co_await eventually([&] { return !logs.with_message("edge: shutdown signal received").empty(); }));
        const auto sweeps = queue->count_prefix("sweep");
        const auto claims = queue->count_prefix("claim");
        co_await sleep_for(50ms);
        EXPECT_GT(queue->count_prefix("claim"), claims);
        EXPECT_EQ(queue->count_prefix("sweep"), sweeps);
        EXPECT_FALSE(finished);
        EXPECT_TRUE(http->listen_ended && second->listen_ended);  // closed channel stopped the listeners
        stop.send(true);
        EXPECT_TRUE(co_await eventually([&] { return finished; }));
        EXPECT_EQ(logs.with_message("dispatcher: shutdown signal received").size(), 1u);
      },
      2);
}

TEST(EdgeRunTest, ListenFailuresAreLoggedAndTheLoopWaitsForShutdown) {
  LogCapture logs;
  auto queue = std::make_shared<FakeQueue>();
  auto a = std::make_shared<ScriptedTransport>("http");
  a->listen_failure = TransportError::io("bind: address in use");
  auto b = std::make_shared<ScriptedTransport>("dadezaver-native");
  b->listen_failure = TransportError::config("no interfaces");
  config::EdgeConfig cfg;
  cfg.dispatch_poll_interval = 5ms;
  auto edge = Edge::builder()
                  .directory(std::make_shared<EmptyDirectory>())
                  .queue(queue)
                  .signer(test_signer())
                  .transport(a)
                  .transport(b)
                  .config(cfg)
                  .build()
                  .value();
  run([&]() -> awaitable<void> {
    auto [stop, stop_rx] = async::watch::channel(false);
    bool finished = false;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&, rx = stop_rx]() -> awaitable<void> {
          co_await Edge::run(edge, rx);
          finished = true;
        },
        boost::asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return logs.with_message("transport listen exited").size() == 2; }));
    auto exited = logs.with_message("transport listen exited");
    if (exited.size() == 2) {
      EXPECT_EQ(exited[0].level, dadur_base::log::Level::Error);
      EXPECT_EQ(exited[0].fields, "transport=\"\\\"http\\\"\" error=\"transport-level i/o error: bind: address in use\"");
    }
    const auto claims = queue->count_prefix("claim");
    co_await sleep_for(30ms);
    EXPECT_FALSE(finished);
    EXPECT_GT(queue->count_prefix("claim"), claims);  // the dispatcher keeps working
    stop.send(true);
    EXPECT_TRUE(co_await eventually([&] { return finished; }));
  });
}

TEST(EdgeRunTest, AFloodStaysWithinTheBoundsAndHoldsTheSenderBack) {
  auto http = std::make_shared<ScriptedTransport>("http");
  DispatchProbe probe;
  probe.hold = true;
  config::EdgeConfig cfg;
  cfg.max_inbound_dispatches = 4;
  cfg.inbound_byte_budget = 10 * 1000;
  cfg.dispatch_poll_interval = 5ms;
  auto edge = Edge::builder()
                  .directory(std::make_shared<EmptyDirectory>())
                  .queue(std::make_shared<FakeQueue>())
                  .signer(test_signer())
                  .transport(http)
                  .config(cfg)
                  .inbound_dispatch(probe.dispatch())
                  .build()
                  .value();
  run(
      [&]() -> awaitable<void> {
        auto [stop, stop_rx] = async::watch::channel(false);
        bool finished = false;
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&, rx = stop_rx]() -> awaitable<void> {
              co_await Edge::run(edge, rx);
              finished = true;
            },
            boost::asio::detached);
        for (int i = 0; i < 200; ++i) http->feed(frame_of(std::string(1000, 'x')));
        // Four dispatches run, six more frames fill the byte budget; the transport waits.
        EXPECT_TRUE(co_await eventually([&] { return probe.started == 4 && http->pushed == 10; }));
        co_await sleep_for(50ms);
        EXPECT_EQ(probe.started, 4);
        EXPECT_EQ(http->pushed, 10);
        probe.let_go();
        EXPECT_TRUE(co_await eventually([&] {
          probe.let_go();
          return probe.finished == 200;
        }));
        EXPECT_LE(probe.max_in_flight, 4);
        stop.send(true);
        EXPECT_TRUE(co_await eventually([&] { return finished; }));
      },
      3);
}

TEST(EdgeRunTest, ShutdownDispatchesEverythingAccepted) {
  LogCapture logs;
  auto http = std::make_shared<ScriptedTransport>("http");
  DispatchProbe probe;
  probe.hold = true;
  config::EdgeConfig cfg;
  cfg.max_inbound_dispatches = 2;
  cfg.dispatch_poll_interval = 5ms;
  auto edge = Edge::builder()
                  .directory(std::make_shared<EmptyDirectory>())
                  .queue(std::make_shared<FakeQueue>())
                  .signer(test_signer())
                  .transport(http)
                  .config(cfg)
                  .inbound_dispatch(probe.dispatch())
                  .build()
                  .value();
  run(
      [&]() -> awaitable<void> {
        auto [stop, stop_rx] = async::watch::channel(false);
        bool finished = false;
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&, rx = stop_rx]() -> awaitable<void> {
              co_await Edge::run(edge, rx);
              finished = true;
            },
            boost::asio::detached);
        for (int i = 0; i < 50; ++i) http->feed(frame_of("frame " + std::to_string(i)));
        EXPECT_TRUE(co_await eventually([&] { return http->pushed == 50 && probe.started == 2; }));
        stop.send(true);  // 2 in flight, 48 queued
        co_await sleep_for(10ms);
        EXPECT_FALSE(finished);
        probe.let_go();
        EXPECT_TRUE(co_await eventually([&] {
          probe.let_go();
          return finished;
        }));
        EXPECT_EQ(probe.finished, 50);
        EXPECT_TRUE(logs.with_message("edge: shutdown deadline passed; dropping unprocessed inbound frames").empty());
      },
      2);
}

TEST(EdgeRunTest, ShutdownDeadlineDropsTheRestWithOneWarning) {
  LogCapture logs;
  auto http = std::make_shared<ScriptedTransport>("http");
  DispatchProbe probe;
  probe.hold = true;
  config::EdgeConfig cfg;
  cfg.max_inbound_dispatches = 1;
  cfg.shutdown_deadline = 100ms;
  cfg.dispatch_poll_interval = 5ms;
  auto edge = Edge::builder()
                  .directory(std::make_shared<EmptyDirectory>())
                  .queue(std::make_shared<FakeQueue>())
                  .signer(test_signer())
                  .transport(http)
                  .config(cfg)
                  .inbound_dispatch(probe.dispatch())
                  .build()
                  .value();
  run([&]() -> awaitable<void> {
    auto [stop, stop_rx] = async::watch::channel(false);
    bool finished = false;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&, rx = stop_rx]() -> awaitable<void> {
          co_await Edge::run(edge, rx);
          finished = true;
        },
        boost::asio::detached);
    for (int i = 0; i < 5; ++i) http->feed(frame_of("frame"));
    EXPECT_TRUE(co_await eventually([&] { return http->pushed == 5 && probe.started == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    stop.send(true);
    EXPECT_TRUE(co_await eventually([&] { return finished; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    auto dropped = logs.with_message("edge: shutdown deadline passed; dropping unprocessed inbound frames");
    EXPECT_EQ(dropped.size(), 1u);
    if (!dropped.empty()) {
      EXPECT_EQ(dropped[0].fields, "dropped=5");
      EXPECT_EQ(dropped[0].level, dadur_base::log::Level::Warn);
    }
    probe.let_go();
  });
}

}  // namespace
}  // namespace dadur_edge

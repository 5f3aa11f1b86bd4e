// Replication sessions, coordinators, the registry and the scheduler over in-memory state and an
// in-memory transport.
#include <atomic>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "base/src/async/select.hpp"
#include "edge/replication/coordinator.hpp"
#include "edge/replication/registry.hpp"
#include "edge/replication/scheduler.hpp"
#include "edge/replication/session.hpp"
#include "edge/replication/wire_frame.hpp"
#include "edge/tests/core_support.hpp"
#include "edge/tests/replication_support.hpp"

namespace dadur_edge {
namespace {

using namespace replication_testing;
using namespace std::chrono_literals;
using core_testing::eventually;
using core_testing::LogCapture;
using core_testing::run;
using core_testing::sleep_for;
using session::ApplyStatus;
using session::Session;
using session::SessionOutcome;

const auto K = EnvelopeKind::Attestation;

// Built outside coroutines: g++ 12 mishandles arrays copied from temporaries inside them.
// Messages are built outside coroutines: g++ 12 mishandles brace lists inside them.
ReplicationMessage diff_of(EnvelopeKind kind, std::vector<std::uint8_t> fills) {
  DiffMessage m{kind, {}};
  for (auto f : fills) m.want.push_back(filled(f));
  return ReplicationMessage{m};
}
ReplicationMessage fetch_of(EnvelopeKind kind, std::string held, std::uint8_t missing) {
  return ReplicationMessage{FetchMessage{kind, {hash_of(bytes_of(held)), filled(missing)}}};
}
ReplicationMessage deliver_of(EnvelopeKind kind, std::vector<std::string> texts) {
  DeliverMessage m{kind, {}};
  for (const auto& t : texts) m.envelopes.push_back(bytes_of(t));
  return ReplicationMessage{m};
}
SummaryMessage summary_of(EnvelopeKind kind, std::vector<std::uint8_t> fills) {
  SummaryMessage m{kind, {}};
  std::uint64_t seq = 0;
  for (auto f : fills) m.refs.push_back(EnvelopeRef{filled(f), ++seq});
  return m;
}

std::vector<ReplicationMessage> sent(const SessionOutcome& o) {
  const auto* s = std::get_if<SessionOutcome::Send>(&o.value);
  return s ? s->messages : std::vector<ReplicationMessage>{};
}

TEST(ReplicationSummaryTest, DiffRefs) {
  const EnvelopeRef a{filled(1), 1}, a9{filled(1), 9}, b{filled(2), 0}, c{filled(3), 0};
  const std::vector<std::tuple<std::vector<EnvelopeRef>, std::vector<EnvelopeRef>, std::vector<EnvelopeHash>>> table = {
      {{a}, {b, a9, c}, {filled(2), filled(3)}},
      {{}, {}, {}},
      {{a, b}, {}, {}},
      {{}, {b, b}, {filled(2), filled(2)}},
      {{a, a}, {a9}, {}},
  };
  for (const auto& [local, remote, want] : table) EXPECT_EQ(summary::diff_refs(local, remote), want);
}

TEST(ReplicationSessionTest, EdgeCasesOfOneSession) {
  run([]() -> awaitable<void> {
    MemoryState state;
    state.put(K, "held-1");
    Session responder(K, true);
    // A summary from the peer: our own summary first, then the diff; expected is set.
    const SummaryMessage remote = summary_of(K, {7, 8});
    const ReplicationMessage remote_wrapped{remote};
    auto first = co_await responder.on_message(remote_wrapped, state, state);
    auto msgs = sent(first);
    EXPECT_EQ(msgs.size(), 2u);
    if (msgs.size() == 2) {
      EXPECT_TRUE(std::holds_alternative<SummaryMessage>(msgs[0].value));
      EXPECT_EQ(std::get<DiffMessage>(msgs[1].value).want.size(), 2u);
    }
    EXPECT_EQ(responder.expected(), 2u);
    // A repeated summary within the round: a diff only.
    auto again = co_await responder.on_message(remote_wrapped, state, state);
    EXPECT_EQ(sent(again).size(), 1u);
    // Deliveries: counts and status against expected (2).
    auto two_wrapped = deliver_of(K, {"a", "bad"});
    auto two = co_await responder.on_message(two_wrapped, state, state);
    const auto& applied = std::get<session::Applied>(two.value);
    EXPECT_EQ(applied.applied, 1u);
    EXPECT_EQ(applied.rejected, 1u);
    EXPECT_EQ(applied.status, (ApplyStatus{ApplyStatus::Kind::Partial, 1}));
    auto more_wrapped = deliver_of(K, {"b", "c", "d"});
    auto more = co_await responder.on_message(more_wrapped, state, state);
    EXPECT_EQ(std::get<session::Applied>(more.value).status, (ApplyStatus{ApplyStatus::Kind::Complete, 0}));
    // Unsolicited after a reset.
    responder.reset();
    auto e_wrapped = deliver_of(K, {"e"});
    auto unsolicited = co_await responder.on_message(e_wrapped, state, state);
    EXPECT_EQ(std::get<session::Applied>(unsolicited.value).status.kind, ApplyStatus::Kind::Unsolicited);
    // A diff for hashes none of which is held: one empty delivery.
    auto unknown_wrapped = diff_of(K, {9});
    auto diff = co_await responder.on_message(unknown_wrapped, state, state);
    EXPECT_EQ(sent(diff).size(), 1u);
    EXPECT_TRUE(std::get<DeliverMessage>(sent(diff)[0].value).envelopes.empty());
    // A fetch is answered like a diff.
    auto fetch_wrapped = fetch_of(K, "held-1", 9);
    auto fetch = co_await responder.on_message(fetch_wrapped, state, state);
    EXPECT_EQ(std::get<DeliverMessage>(sent(fetch)[0].value).envelopes, std::vector<std::vector<std::uint8_t>>{bytes_of("held-1")});
    // Every variant of another kind: Refused, nothing changed.
    Session s(K, false);
    const auto other = EnvelopeKind::Key;
    std::vector<ReplicationMessage> others;
    others.push_back(ReplicationMessage{SummaryMessage{other, {}}});
    others.push_back(ReplicationMessage{DiffMessage{other, {}}});
    others.push_back(ReplicationMessage{FetchMessage{other, {}}});
    DeliverMessage z;
    z.kind = other;
    z.envelopes.push_back(bytes_of("z"));
    others.push_back(ReplicationMessage{z});
    for (std::size_t i = 0; i < others.size(); ++i) {
      ReplicationMessage m = others[i];
      auto r = co_await s.on_message(m, state, state);
      EXPECT_TRUE(std::holds_alternative<SessionOutcome::Refused>(r.value));
      EXPECT_FALSE(s.expected() || s.local_summary() || s.remote_summary());
    }
    EXPECT_FALSE(state.texts(K).contains("z"));
  });
}

// Two sessions over in-memory state, the messages carried by hand: both end with the union.
TEST(ReplicationSessionTest, TwoSessionsConverge) {
  run([]() -> awaitable<void> {
    struct Case {
      std::vector<std::string> a, b;
      std::uint64_t applied_a, applied_b;
    };
    const std::vector<Case> table = {
        {{}, {}, 0, 0},
        {{"x", "y"}, {"y", "z"}, 1, 1},
        {{"only-a-1", "only-a-2"}, {}, 0, 2},
        {{"s"}, {"s"}, 0, 0},
    };
    for (const auto& c : table) {
      MemoryState a, b;
      for (const auto& t : c.a) a.put(K, t);
      for (const auto& t : c.b) b.put(K, t);
      Session initiator(K, false), responder(K, true);
      std::optional<session::Applied> done_a, done_b;
      std::vector<std::pair<char, ReplicationMessage>> wire;  // (to, message)
      for (auto& m : sent(co_await initiator.start_round(a))) wire.emplace_back('b', std::move(m));
      while (!wire.empty()) {
        auto [to, m] = std::move(wire.front());
        wire.erase(wire.begin());
        Session& s = to == 'a' ? initiator : responder;
        MemoryState& st = to == 'a' ? a : b;
        auto out = co_await s.on_message(m, st, st);
        if (auto* ap = std::get_if<session::Applied>(&out.value)) (to == 'a' ? done_a : done_b) = *ap;
        for (auto& next : sent(out)) wire.emplace_back(to == 'a' ? 'b' : 'a', std::move(next));
      }
      EXPECT_TRUE(done_a && done_b);
      if (done_a && done_b) {
        EXPECT_EQ(done_a->applied, c.applied_a);
        EXPECT_EQ(done_b->applied, c.applied_b);
        EXPECT_EQ(done_a->status.kind, ApplyStatus::Kind::Complete);
        EXPECT_EQ(done_b->status.kind, ApplyStatus::Kind::Complete);
      }
      EXPECT_EQ(a.texts(K), b.texts(K));
    }
  });
}

TEST(ReplicationCoordinatorTest, QueueStepsAndFrameVersions) {
  run([]() -> awaitable<void> {
    auto state = std::make_shared<MemoryState>();
    auto transport = std::make_shared<MemoryTransport>("me");
    ReplicationCoordinator c("peer", EnvelopeKind::PartnerRecord, state, state, transport, true);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(c.deliver_inbound(ReplicationMessage{DiffMessage{EnvelopeKind::PartnerRecord, {}}}));
    }
    auto ninth = c.deliver_inbound(ReplicationMessage{DiffMessage{EnvelopeKind::PartnerRecord, {}}});
    EXPECT_FALSE(ninth);
    if (ninth) co_return;
    EXPECT_EQ(ninth.error().to_string(), "no round in progress \u2014 late or mis-routed inbound message");
    EXPECT_TRUE(co_await c.recv_inbound());
    EXPECT_TRUE(c.deliver_inbound(ReplicationMessage{DiffMessage{EnvelopeKind::PartnerRecord, {}}}));

    // Opening twice gives a summary each time.
    for (int i = 0; i < 2; ++i) {
      auto step = co_await c.drive_round_step(std::nullopt);
      auto* s = std::get_if<DriveStep::Send>(&step.value);
      EXPECT_TRUE(s);
    if (!(s)) co_return;
      EXPECT_TRUE(std::holds_alternative<SummaryMessage>(s->messages.at(0).value));
    }
    // A summary from the peer sets expected 1; a delivery of another kind is refused; one of
    // this kind is judged against the round and ends it.
    ReplicationMessage remote_summary{summary_of(EnvelopeKind::PartnerRecord, {4})};
    auto remote = co_await c.drive_round_step(std::move(remote_summary));
    EXPECT_TRUE(std::holds_alternative<DriveStep::Send>(remote.value));
    EXPECT_EQ(co_await c.session_expected(), 1u);
    auto wrong_kind = deliver_of(EnvelopeKind::Key, {"k"});
    auto refused = co_await c.drive_round_step(std::move(wrong_kind));
    EXPECT_TRUE(std::holds_alternative<DriveStep::Refused>(refused.value));
    auto right_kind = deliver_of(EnvelopeKind::PartnerRecord, {"p"});
    auto done = co_await c.drive_round_step(std::move(right_kind));
    EXPECT_TRUE(std::holds_alternative<session::Applied>(done.value));
    if (!(std::holds_alternative<session::Applied>(done.value))) co_return;
    EXPECT_EQ(std::get<session::Applied>(done.value).status.kind, ApplyStatus::Kind::Complete);
    EXPECT_FALSE(co_await c.session_expected());
    // After the round a responder answers a summary with its own again.
    auto next = co_await c.drive_round_step(ReplicationMessage{SummaryMessage{EnvelopeKind::PartnerRecord, {}}});
    EXPECT_EQ(std::get<DriveStep::Send>(next.value).messages.size(), 2u);

    // Frame versions by kind.
    const std::vector<std::pair<EnvelopeKind, std::uint8_t>> versions = {
        {EnvelopeKind::PartnerRecord, 2}, {EnvelopeKind::LocationProof, 1}, {EnvelopeKind::Organization, 2},
        {EnvelopeKind::Key, 1}};
    for (const auto& [kind, version] : versions) {
      ReplicationMessage m{SummaryMessage{kind, {}}};
      auto ok = co_await c.send_message(m);
      EXPECT_TRUE(ok);
      EXPECT_EQ(transport->sent.back().at(4), version);
    }
    transport->fail_after = 0;
    ReplicationMessage m{SummaryMessage{EnvelopeKind::Key, {}}};
    auto failed = co_await c.send_message(m);
    EXPECT_FALSE(failed);
    if (failed) co_return;
    EXPECT_EQ(failed.error().to_string(), "transport: transport-level i/o error: link down");
  });
}

TEST(ReplicationRegistryTest, RoutingOutcomes) {
  run([]() -> awaitable<void> {
    ReplicationRegistry registry;
    auto make = [](std::string peer, EnvelopeKind kind) {
      return std::make_shared<ReplicationCoordinator>(std::move(peer), kind, nullptr, nullptr, nullptr, false);
    };
    const auto summary = [](EnvelopeKind kind) {
      return wire_frame::wrap_at_version(ReplicationMessage{SummaryMessage{kind, {}}}, 1);
    };
    auto describe = [](const std::expected<RouteOutcome, RegistryError>& r) -> std::string {
      if (!r) return r.error().to_string();
      if (std::holds_alternative<RouteOutcome::Delivered>(r->value)) return "delivered";
      if (std::holds_alternative<RouteOutcome::NotReplication>(r->value)) return "not replication";
      return "no coordinator " + std::string(display_name(std::get<RouteOutcome::NoCoordinator>(r->value).kind));
    };
    const std::string p = "P", q = "Q";
    const std::vector<std::uint8_t> plain = bytes_of("{\"envelope\":1}");
    EXPECT_EQ(describe(co_await registry.route_inbound_bytes(p, plain)), "not replication");
    EXPECT_EQ(describe(co_await registry.route_inbound_bytes(p, bytes_of("KRPL"))),
              "replication protocol error: replication protocol decode: replication message decode failed: "
              "replication frame truncated \u2014 magic present but version byte missing");
    auto v7 = bytes_of("KRPL\x07{}");
    EXPECT_EQ(describe(co_await registry.route_inbound_bytes(p, v7)),
              "replication protocol error: replication protocol decode: unknown replication wire-protocol version: 0x7");
    auto family = make(p, EnvelopeKind::Family);
    co_await registry.register_(p, EnvelopeKind::Key, make(p, EnvelopeKind::Key));
    co_await registry.register_(q, EnvelopeKind::Family, make(q, EnvelopeKind::Family));
    EXPECT_EQ(describe(co_await registry.route_inbound_bytes(p, summary(EnvelopeKind::Family))), "no coordinator Family");
    co_await registry.register_(p, EnvelopeKind::Family, make(p, EnvelopeKind::Family));
    co_await registry.register_(p, EnvelopeKind::Family, family);
    EXPECT_EQ(co_await registry.len(), 3u);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(describe(co_await registry.route_inbound_bytes(p, summary(EnvelopeKind::Family))), "delivered");
    }
    EXPECT_EQ(describe(co_await registry.route_inbound_bytes(p, summary(EnvelopeKind::Family))),
              "coordinator inbound channel full for peer=P kind=Family");
    EXPECT_TRUE(co_await family->recv_inbound());  // the replacement got the frames
    co_await registry.deregister(p, EnvelopeKind::Community);
    EXPECT_EQ(co_await registry.len(), 3u);
    co_await registry.deregister(p, EnvelopeKind::Family);
    EXPECT_EQ(describe(co_await registry.route_inbound_bytes(p, summary(EnvelopeKind::Family))), "no coordinator Family");
  });
}

// Two nodes, each with a registry, coordinators and a scheduler, joined by the memory transport.
struct Pair {
  std::shared_ptr<MemoryState> a = std::make_shared<MemoryState>(), b = std::make_shared<MemoryState>();
  std::shared_ptr<MemoryTransport> ta = std::make_shared<MemoryTransport>("A"), tb = std::make_shared<MemoryTransport>("B");
  std::shared_ptr<ReplicationRegistry> ra = std::make_shared<ReplicationRegistry>(),
                                       rb = std::make_shared<ReplicationRegistry>();
  std::shared_ptr<ReplicationCoordinator> ca, cb;
  Pair(bool b_initiates) {
    ta->connect("B", rb);
    tb->connect("A", ra);
    ca = std::make_shared<ReplicationCoordinator>("B", K, a, a, ta, false);
    cb = std::make_shared<ReplicationCoordinator>("A", K, b, b, tb, !b_initiates);
  }
  awaitable<void> register_all() {
    const std::string na = "A", nb = "B";
    co_await ra->register_(nb, K, ca);
    co_await rb->register_(na, K, cb);
  }
};

TEST(ReplicationSchedulerTest, RoundsConvergeAndReportEvents) {
  run(
      []() -> awaitable<void> {
        Pair p(true);
        p.a->put(K, "a1");
        p.b->put(K, "b1");
        p.b->put(K, "b2");
        co_await p.register_all();
        // Both sides initiate, as two peered nodes do.
        scheduler::ReplicationScheduler sa(200ms, 1s), sb(200ms, 1s);
        sa.add_initiator(p.ca);
        sb.add_initiator(p.cb);
        auto [stop, stop_rx] = dadur_base::async::watch::channel(false);
        auto rx_a = stop_rx;
        auto rx_b = stop_rx;
        auto events = std::make_shared<scheduler::EventChannel>(16);
        std::atomic<int> ended = 0;
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              co_await scheduler::ReplicationScheduler::run_with_events(sa, rx_a, events);
              ++ended;
            },
            boost::asio::detached);
        boost::asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              co_await scheduler::ReplicationScheduler::run_until_cancelled(sb, rx_b);
              ++ended;
            },
            boost::asio::detached);
        auto first = co_await events->receive();
        EXPECT_TRUE(first);
        if (first) {
          EXPECT_EQ(first->first, "B");
          const auto* applied = std::get_if<session::Applied>(&first->second.value);
          EXPECT_TRUE(applied);
          if (applied) {
            EXPECT_EQ(applied->applied, 2u);
          }
        }
        EXPECT_TRUE(co_await eventually([&] { return p.b->texts(K).size() == 3 && p.a->texts(K).size() == 3; }));
        EXPECT_EQ(p.a->texts(K), p.b->texts(K));
        stop.send(true);
        EXPECT_TRUE(co_await eventually([&] { return ended == 2; }));
      },
      2);
}

TEST(ReplicationSchedulerTest, TimeoutsSkippedTicksCommandsAndStop) {
  run(
      []() -> awaitable<void> {
        LogCapture logs("dadur_edge::replication", "debug");
        // A peer that never answers: every round times out.
        auto state = std::make_shared<MemoryState>();
        auto silent = std::make_shared<MemoryTransport>("A");
        auto quiet = std::make_shared<ReplicationCoordinator>("Q", K, state, state, silent, false);
        scheduler::ReplicationScheduler s(150ms, 50ms);
        auto handle = s.install_control_channel();
        auto [stop, stop_rx] = dadur_base::async::watch::channel(false);
        auto events = std::make_shared<scheduler::EventChannel>(64);
        std::atomic<bool> ended = false;
        const auto started = std::chrono::steady_clock::now();
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&]() -> awaitable<void> {
              co_await scheduler::ReplicationScheduler::run_with_events(s, stop_rx, events);
              ended = true;
            },
            boost::asio::detached);
        EXPECT_FALSE(co_await handle.add_initiator(quiet));
        EXPECT_FALSE(co_await handle.add_initiator(quiet));  // already active: ignored
        auto e1 = co_await events->receive();
        EXPECT_TRUE(e1 && std::holds_alternative<scheduler::RoundEvent::TimedOut>(e1->second.value));
    if (!(e1 && std::holds_alternative<scheduler::RoundEvent::TimedOut>(e1->second.value))) co_return;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 140ms);  // the first tick fires at once
        auto e2 = co_await events->receive();
        EXPECT_TRUE(e2 && std::holds_alternative<scheduler::RoundEvent::TimedOut>(e2->second.value));
    if (!(e2 && std::holds_alternative<scheduler::RoundEvent::TimedOut>(e2->second.value))) co_return;
        EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);  // the next at the 150 ms tick
        EXPECT_EQ(logs.with_message("scheduler: AddInitiator ignored (already active)").size(), 1u);
        EXPECT_GE(logs.with_message("round timed out waiting for peer reply").size(), 2u);
        // Remove: no further rounds for the pair.
        EXPECT_FALSE(co_await handle.remove_initiator("Q", K));
        co_await sleep_for(300ms);
        while (events->try_receive()) {
        }
        co_await sleep_for(300ms);
        EXPECT_FALSE(events->try_receive());

        // A send failure on the second of three messages: the round fails, the third is not sent.
        auto failing = std::make_shared<MemoryTransport>("A");
        auto fstate = std::make_shared<MemoryState>();
        auto f = std::make_shared<ReplicationCoordinator>("F", K, fstate, fstate, failing, true);
        // The coordinator opens with one summary; the peer's summary makes it send a summary and a
        // diff (responder): fail the second send of the round that follows.
        auto round = co_await scheduler::run_one_round(*f, 50ms);
        EXPECT_TRUE(std::holds_alternative<scheduler::RoundEvent::TimedOut>(round.value));
        failing->fail_after = 1;
        EXPECT_TRUE(f->deliver_inbound(ReplicationMessage{SummaryMessage{K, {}}}));
        auto failed = co_await scheduler::run_one_round(*f, 50ms);
        EXPECT_TRUE(std::holds_alternative<scheduler::RoundEvent::Failed>(failed.value));
    if (!(std::holds_alternative<scheduler::RoundEvent::Failed>(failed.value))) co_return;
        EXPECT_EQ(std::get<scheduler::RoundEvent::Failed>(failed.value).text, "transport: transport-level i/o error: link down");

        stop.send(true);
        EXPECT_TRUE(co_await eventually([&] { return ended.load(); }));
        // Commands after shutdown come back.
        EXPECT_TRUE(co_await handle.remove_initiator("Q", K));
      },
      2);
}

TEST(ReplicationSchedulerTest, StopWaitsForTheRoundInProgress) {
  run([]() -> awaitable<void> {
    auto state = std::make_shared<MemoryState>();
    auto silent = std::make_shared<MemoryTransport>("A");
    // Stop while a round waits for its reply: the scheduler ends once that round timed out.
    auto slow = std::make_shared<ReplicationCoordinator>("S", K, state, state, silent, false);
    scheduler::ReplicationScheduler s2(10s, 300ms);
    s2.add_initiator(slow);
    auto [stop2, stop2_rx] = dadur_base::async::watch::channel(false);
    std::atomic<bool> ended2 = false;
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> awaitable<void> {
          co_await scheduler::ReplicationScheduler::run_until_cancelled(s2, stop2_rx);
          ended2 = true;
        },
        boost::asio::detached);
    co_await sleep_for(50ms);
    const auto stop_at = std::chrono::steady_clock::now();
    stop2.send(true);
    EXPECT_TRUE(co_await eventually([&] { return ended2.load(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - stop_at, 150ms);
  }, 2);
}

}  // namespace
}  // namespace dadur_edge

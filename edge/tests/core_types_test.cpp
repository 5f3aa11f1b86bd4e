// Transport errors, metrics, the reachability tracker, network events and the configuration.
#include <gtest/gtest.h>

#include <thread>

#include "edge/config.hpp"
#include "edge/events.hpp"
#include "edge/observability.hpp"
#include "edge/reachability.hpp"
#include "edge/transport.hpp"

namespace dadur_edge {
namespace {

using namespace std::chrono_literals;

TEST(TransportErrorTest, DisplayTextsAndClasses) {
  struct Case {
    TransportError error;
    std::string text;
    std::string_view error_class;
  };
  const std::vector<Case> cases = {
      {TransportError::unreachable("no route"), "destination unreachable: no route", "unreachable"},
      {TransportError::timeout(5s), "transport timeout after 5s", "timeout"},
      {TransportError::timeout(1500ms), "transport timeout after 1.5s", "timeout"},
      {TransportError::timeout(250ms), "transport timeout after 250ms", "timeout"},
      {TransportError::config("bad url"), "transport configuration error: bad url", "config"},
      {TransportError::io("HTTP 503"), "transport-level i/o error: HTTP 503", "io"},
      {TransportError::body_too_large(8388609, 8388608), "envelope too large: 8388609 bytes > 8388608",
       "body_too_large"},
      {TransportError::peer_blackholed("[1, 2]", "Some(\"spam\")", "None"),
       "peer blackholed: identity_hash=[1, 2] reason=Some(\"spam\") until=None", "peer_blackholed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.error_class(), c.error_class) << c.text;
  }
}

TEST(EdgeMetricsTest, CountsSnapshotAndLabels) {
  observability::EdgeMetrics m;
  auto empty = m.snapshot();
  EXPECT_TRUE(empty.sent.empty() && empty.received.empty() && empty.send_failures.empty() &&
              empty.verify_failures.empty() && empty.durable_queue.empty() && empty.bytes_in.empty() &&
              empty.bytes_out.empty() && empty.peer_reachability.empty());
  EXPECT_EQ(empty.dropped_low_trust, 0u);

  m.add_bytes_in("dadezaver-native", 10);
  m.add_bytes_in("dadezaver-native", 5);
  m.set_peer_reachability("peer", "http", 0.25);
  m.set_peer_reachability("peer", "http", 0.75);
  m.inc_send_failure("http", "timeout");
  m.inc_send_failure("http", "timeout");
  m.inc_sent(messages::MessageType::InlineText);
  m.inc_verify_failure(observability::VerifyErrorClass::PqcPendingStrictReject);
  m.inc_durable_queue(observability::DeliveryClass::Durable);
  m.dropped_low_trust.fetch_add(2);
  auto b = m.snapshot();
  EXPECT_EQ(b.bytes_in.size(), 1u);
  EXPECT_EQ(b.bytes_in.at("dadezaver-native"), 15u);
  EXPECT_EQ(b.peer_reachability.size(), 1u);
  EXPECT_DOUBLE_EQ(b.peer_reachability.at({"peer", "http"}), 0.75);
  EXPECT_EQ(b.send_failures.at({"http", "timeout"}), 2u);
  EXPECT_EQ(b.dropped_low_trust, 2u);

  auto exported = b.exported();
  EXPECT_EQ(exported.at("send_failures_total").at("http:timeout"), 2);
  EXPECT_EQ(exported.at("envelopes_sent_total").at("InlineText"), 1);
  EXPECT_EQ(exported.at("verify_failures_total").at("pqc_pending_strict_reject"), 1);
  EXPECT_EQ(exported.at("durable_queue_depth").at("durable"), 1);
  EXPECT_EQ(exported.at("inbound.dropped_low_trust_total").at(""), 2);

  const std::vector<std::string_view> labels = {
      "body_too_large", "schema_invalid",     "unsupported_schema_version", "misrouted",
      "replay_detected", "unknown_key",       "signature_mismatch",         "pqc_pending_strict_reject",
      "canonicalization_failed", "verify_unavailable", "content_integrity"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(observability::as_str(static_cast<observability::VerifyErrorClass>(i)), labels[i]);
  }
}

TEST(EdgeMetricsTest, SnapshotIsAConsistentCut) {
  // A writer bumps sent and bytes_out together under one external step; the snapshot must
  // never see an increment half applied to a single map (each map is copied under its lock).
  observability::EdgeMetrics m;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) m.add_bytes_out("http", 7);
  });
  for (int i = 0; i < 2000; ++i) {
    auto b = m.snapshot();
    if (!b.bytes_out.empty()) {
      EXPECT_EQ(b.bytes_out.at("http") % 7, 0u);
    }
  }
  stop = true;
  writer.join();
}

TEST(ReachabilityTest, WindowCapOutcomesAndTies) {
  using reachability::AttemptOutcome;
  using reachability::TimePoint;
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'767'225'600));

  {  // A 301-second-old attempt goes when a later one is recorded.
    reachability::ReachabilityTracker t(300);
    t.record_attempt_at("p", "http", AttemptOutcome::failed("old"), t0);
    t.record_attempt_at("p", "http", AttemptOutcome::sent(), t0 + 301s);
    auto s = t.snapshot_at("p", t0 + 301s).at("http");
    EXPECT_EQ(s.attempts, 1u);
    EXPECT_EQ(s.successes, 1u);
    EXPECT_FALSE(s.last_error.has_value());
  }
  {  // The cap keeps the newest 10,000.
    reachability::ReachabilityTracker t(300);
    for (int i = 0; i < 10'001; ++i) {
      t.record_attempt_at("p", "http", i == 0 ? AttemptOutcome::failed("first") : AttemptOutcome::sent(),
                          t0 + std::chrono::milliseconds(i));
    }
    auto s = t.snapshot_at("p", t0 + 20s).at("http");
    EXPECT_EQ(s.attempts, 10'000u);
    EXPECT_EQ(s.successes, 10'000u);
  }
  {  // Every kind but Failed is a success; outside the window nothing is reported.
    struct Case {
      AttemptOutcome outcome;
      std::uint64_t successes;
      std::optional<std::string> last_error;
    };
    const std::vector<Case> cases = {{AttemptOutcome::sent(), 1, std::nullopt},
                                     {AttemptOutcome::delivered(), 1, std::nullopt},
                                     {AttemptOutcome::attested(), 1, std::nullopt},
                                     {AttemptOutcome::observed(), 1, std::nullopt},
                                     {AttemptOutcome::failed("timeout"), 0, "timeout"}};
    for (const auto& c : cases) {
      reachability::ReachabilityTracker t(300);
      t.record_attempt_at("p", "dadezaver-native", c.outcome, t0);
      auto s = t.snapshot_at("p", t0 + 1s).at("dadezaver-native");
      EXPECT_EQ(s.attempts, 1u);
      EXPECT_EQ(s.successes, c.successes);
      EXPECT_EQ(s.last_error, c.last_error);
      EXPECT_TRUE(t.snapshot_at("p", t0 + 302s).empty());
      EXPECT_TRUE(t.snapshot_all_at(t0 + 302s).empty());
    }
  }
  {  // Equal times keep the first failure's reason; later ones replace it.
    reachability::ReachabilityTracker t(300);
    t.record_attempt_at("p", "http", AttemptOutcome::failed("first"), t0);
    t.record_attempt_at("p", "http", AttemptOutcome::failed("second"), t0);
    EXPECT_EQ(t.snapshot_at("p", t0).at("http").last_error, "first");
    t.record_attempt_at("p", "http", AttemptOutcome::failed("third"), t0 + 1s);
    auto s = t.snapshot_at("p", t0 + 1s).at("http");
    EXPECT_EQ(s.last_error, "third");
    EXPECT_EQ(s.last_attempt_at, t0 + 1s);
    EXPECT_DOUBLE_EQ(s.ratio(), 0.0);
  }
  {  // Snapshots per peer and for all; absent tracker drops the outcome.
    auto t = std::make_shared<reachability::ReachabilityTracker>(300);
    reachability::record_if_tracking(nullptr, "p", "http", AttemptOutcome::sent());
    reachability::record_if_tracking(t, "p", "http", AttemptOutcome::sent());
    reachability::record_if_tracking(t, "p", "dadezaver-native", AttemptOutcome::failed("io"));
    reachability::record_if_tracking(t, "q", "http", AttemptOutcome::sent());
    EXPECT_EQ(t->snapshot("p").size(), 2u);
    EXPECT_EQ(t->snapshot_all().size(), 3u);
    observability::EdgeMetrics m;
    t->refresh_metrics(m);
    auto b = m.snapshot();
    EXPECT_DOUBLE_EQ(b.peer_reachability.at({"p", "http"}), 1.0);
    EXPECT_DOUBLE_EQ(b.peer_reachability.at({"p", "dadezaver-native"}), 0.0);
  }
  EXPECT_EQ(reachability::medium_for_attested_transport("dadezaver"), "dadezaver-native");
  EXPECT_EQ(reachability::medium_for_attested_transport("tcp_tls"), "http");
  EXPECT_EQ(reachability::medium_for_attested_transport("http_over_tls"), "http");
  EXPECT_EQ(reachability::medium_for_attested_transport("other"), "other");
}

TEST(NetworkEventTest, TrustShortCircuitedAndBus) {
  auto e = events::NetworkEvent::trust_short_circuited("peer-1", 0.49, 1.0);
  EXPECT_EQ(e.kind, events::NetworkEventKind::TrustShortCircuited);
  EXPECT_EQ(e.severity, events::Severity::Warning);
  EXPECT_EQ(e.message, "trust short-circuit: sender scored 0.49 below threshold 1");
  EXPECT_EQ(e.resource_kind, "trust_short_circuit");
  EXPECT_EQ(e.unit, "ratio");
  EXPECT_EQ(e.peer_key_id, "peer-1");

  events::EventBus bus(2);
  bus.emit_path(e);  // nobody listens: dropped silently
  auto all = bus.subscribe_all();
  auto path = bus.subscribe_path();
  bus.emit_path(events::NetworkEvent::path(events::NetworkEventKind::PathDiscovered, {1, 2}, 3, "dadezaver-native",
                                           "peer-2", events::Severity::Info, "found"));
  bus.emit_resource(events::NetworkEvent::resource("disk", "bytes", events::Severity::Error, 1.5, "full"));
  EXPECT_EQ(path.try_recv()->message, "found");
  EXPECT_FALSE(path.try_recv().has_value());
  EXPECT_EQ(all.try_recv()->message, "found");
  EXPECT_EQ(all.try_recv()->kind, events::NetworkEventKind::ResourcePressure);
}

TEST(EdgeConfigTest, DefaultsModesAndPolicy) {
  config::EdgeConfig a;
  config::EdgeConfig b;
  EXPECT_NE(a.instance_name, b.instance_name);
  EXPECT_TRUE(a.instance_name.starts_with("edge-"));
  EXPECT_EQ(a.instance_name.size(), 5u + 36u);
  EXPECT_EQ(a.max_body_bytes, 8'388'608u);
  EXPECT_EQ(a.max_content_body_bytes, 16'777'216u);
  EXPECT_EQ(a.disk_budget_bytes, 274'877'906'944u);
  EXPECT_EQ(a.max_inbound_dispatches, 64u);
  EXPECT_EQ(a.inbound_byte_budget, 256u * 1024 * 1024);
  EXPECT_EQ(a.shutdown_deadline, 10s);
  EXPECT_EQ(a.hybrid_policy.kind(), dadur_persist::verify::hybrid::HybridPolicy::Kind::Strict);
  a.set_soft_freshness_window(std::nullopt);
  EXPECT_EQ(a.hybrid_policy.kind(), dadur_persist::verify::hybrid::HybridPolicy::Kind::Strict);
  a.set_soft_freshness_window(30s);
  EXPECT_EQ(a.hybrid_policy, dadur_persist::verify::hybrid::HybridPolicy::soft_freshness(30s));

  struct Case {
    std::string_view text;
    std::uint64_t disk;
    std::uint8_t depth;
  };
  for (const Case& c : {Case{"client", 0, 0}, Case{"proxy", 274'877'906'944ULL, 0}, Case{"server", 1'099'511'627'776ULL, 1}}) {
    auto mode = config::parse_agent_mode(c.text);
    ASSERT_TRUE(mode.has_value());
    config::EdgeConfig cfg;
    cfg.set_agent_mode(*mode);
    EXPECT_EQ(cfg.disk_budget_bytes, c.disk);
    EXPECT_EQ(cfg.trust_recursion_depth, c.depth);
    EXPECT_EQ(config::to_string(*mode), c.text);
  }
  EXPECT_EQ(config::parse_agent_mode("relay").error(),
            "agent_mode must be one of 'client'/'proxy'/'server', got relay");
}

}  // namespace
}  // namespace dadur_edge

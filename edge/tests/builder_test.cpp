// Building an edge: the required collaborators, the transport order, the text file, the derived
// components and the small helpers.
#include <gtest/gtest.h>

#include <fstream>

#include "edge/edge.hpp"
#include "edge/replication/registry.hpp"
#include "edge/tests/core_support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge {
namespace {

using namespace core_testing;

struct Parts {
  std::shared_ptr<verify::VerifyDirectory> directory = std::make_shared<EmptyDirectory>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<identity::LocalSigner> signer = test_signer();
  std::shared_ptr<ScriptedTransport> http = std::make_shared<ScriptedTransport>("http");

  EdgeBuilder full() const { return Edge::builder().directory(directory).queue(queue).signer(signer).transport(http); }
};

class FakeDadezaver : public DadezaverTransport {
 public:
  awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string, std::vector<std::uint8_t>) override {
    co_return TransportSendOutcome::queued();
  }
  awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  std::array<std::uint8_t, 16> local_dest_hash() const override { return {1, 2, 3}; }
  std::shared_ptr<BlackholeRules> blackhole_rules() const override { return nullptr; }
};

TEST(EdgeBuilderTest, RequiredCollaboratorsInOrder) {
  Parts p;
  ASSERT_TRUE(p.full().build().has_value());
  // Each builder lacks one required collaborator and everything after it; the first missing one
  // is reported.
  EXPECT_EQ(Edge::builder().build().error().to_string(), "config error: directory not set");
  EXPECT_EQ(Edge::builder().queue(p.queue).signer(p.signer).transport(p.http).build().error().to_string(),
            "config error: directory not set");
  EXPECT_EQ(Edge::builder().directory(p.directory).signer(p.signer).transport(p.http).build().error().to_string(),
            "config error: outbound queue not set");
  EXPECT_EQ(Edge::builder().directory(p.directory).queue(p.queue).transport(p.http).build().error().to_string(),
            "config error: local signer not set");
  EXPECT_EQ(Edge::builder().directory(p.directory).queue(p.queue).signer(p.signer).build().error().to_string(),
            "config error: no transport configured");
}

TEST(EdgeBuilderTest, TransportsKeepSetterOrderAndDadezaverHandle) {
  Parts p;
  auto second = std::make_shared<ScriptedTransport>("second");
  auto dz = std::make_shared<FakeDadezaver>();
  auto edge = p.full().transport(second).dadezaver_transport(dz).build().value();
  ASSERT_EQ(edge->transports().size(), 3u);
  EXPECT_EQ(edge->transports()[0]->id(), "http");
  EXPECT_EQ(edge->transports()[1]->id(), "second");
  EXPECT_EQ(edge->transports()[2]->id(), "dadezaver-native");
  EXPECT_EQ(edge->local_dest_hash()->at(2), 3);
  EXPECT_FALSE(p.full().build().value()->local_dest_hash().has_value());
}

TEST(EdgeBuilderTest, TextFileIsTrimmedAndBounded) {
  dadur_testing::TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  hello\n", "hello"},
      {"\t" + std::string(256, 'a') + "\r\n", std::string(256, 'a')},
      {std::string(257, 'a'), std::nullopt},
      {" \n\t ", std::nullopt},
      {"\u3000caf\u00e9\u00a0", "caf\u00e9"},
      {"\xff\xfe", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir.path() / ("text" + std::to_string(i));
    std::ofstream(path, std::ios::binary) << cases[i].content;
    Parts p;
    config::EdgeConfig cfg;
    cfg.text_file_path = path;
    EXPECT_EQ(p.full().config(cfg).build().value()->file_text(), cases[i].expected) << i;
  }
  Parts p;
  config::EdgeConfig cfg;
  cfg.text_file_path = dir.path() / "missing";
  EXPECT_FALSE(p.full().config(cfg).build().value()->file_text().has_value());
}

TEST(EdgeBuilderTest, DerivedComponents) {
  Parts p;
  auto sink = std::make_shared<detector::EdgeDetectionAdmission>();
  {
    config::EdgeConfig cfg;
    cfg.event_bus_capacity = 0;
    auto edge = p.full().config(cfg).derived_schema(sink).build().value();
    EXPECT_EQ(edge->probe_observer(), nullptr);  // detector off: no observer, sink released
    EXPECT_EQ(edge->events()->capacity(), 0u);
    // The verified feed still holds one value.
    auto rx = edge->verified_feed().subscribe();
    EXPECT_EQ(edge->verified_feed().send({}), 1u);
    EXPECT_TRUE(rx.try_recv().has_value());
    EXPECT_EQ(edge->verify_pipeline()->settings().local_key_id, "node-key");
  }
  {
    config::EdgeConfig cfg;
    cfg.probe_pattern_detector_enabled = true;
    cfg.hybrid_policy = dadur_persist::verify::hybrid::HybridPolicy::ed25519_fallback();
    auto tracker = std::make_shared<reachability::ReachabilityTracker>(60);
    auto edge = p.full().config(cfg).derived_schema(sink).reachability(tracker).build().value();
    ASSERT_NE(edge->probe_observer(), nullptr);
    EXPECT_TRUE(edge->probe_observer()->settings().enabled);
    EXPECT_EQ(edge->probe_observer()->reporting_key_id(), "node-key");
    EXPECT_EQ(edge->probe_observer()->sink(), sink);
    EXPECT_EQ(edge->reachability(), tracker);
    EXPECT_EQ(edge->verify_pipeline()->settings().policy.kind(),
              dadur_persist::verify::hybrid::HybridPolicy::Kind::Ed25519Fallback);
  }
}

TEST(EdgeBuilderTest, CanonicalPeersAndSetOnceCells) {
  Parts p;
  EXPECT_FALSE(p.full().build().value()->is_canonical_peer("anything"));
  auto edge = p.full()
                  .canonical_bootstrap_peers({{"peer-a", "a", "", std::nullopt, std::nullopt},
                                              {"peer-a", "dup", "", std::nullopt, std::nullopt}})
                  .build()
                  .value();
  EXPECT_TRUE(edge->is_canonical_peer("peer-a"));
  EXPECT_FALSE(edge->is_canonical_peer("PEER-A"));

  auto first = std::make_shared<replication::FountainSwarmRuntime>();
  edge->install_swarm_runtime(first);
  edge->install_swarm_runtime(std::make_shared<replication::FountainSwarmRuntime>());
  EXPECT_EQ(edge->swarm_runtime(), first);
  EXPECT_EQ(edge->replication_routing(), nullptr);
  auto registry = std::make_shared<replication::ReplicationRegistry>();
  edge->install_replication_routing(registry);
  edge->install_replication_routing(std::make_shared<replication::ReplicationRegistry>());
  EXPECT_EQ(edge->replication_routing(), registry);
}

TEST(EdgeHelpersTest, MapRowToStatusAndHex) {
  using Instant = dadur_base::rfc3339::Instant;
  const Instant t{1'767'225'600, 0};
  const auto before = Instant::now();
  ob::OutboundRow row;
  row.status = ob::OutboundStatus::Pending;
  row.next_attempt_after = t;
  row.attempt_count = -3;
  auto pending = std::get<DurableStatus::Pending>(map_row_to_status(row).value);
  EXPECT_EQ(pending.attempts, 0u);
  EXPECT_EQ(pending.next_attempt_after, t);

  row.status = ob::OutboundStatus::AwaitingAck;
  EXPECT_GE(std::get<DurableStatus::AwaitingAck>(map_row_to_status(row).value).transport_delivered_at, before);
  row.transport_delivered_at = t;
  EXPECT_EQ(std::get<DurableStatus::AwaitingAck>(map_row_to_status(row).value).transport_delivered_at, t);

  row.status = ob::OutboundStatus::Abandoned;
  row.last_error_class = "timeout";
  auto abandoned = std::get<DurableStatus::Abandoned>(map_row_to_status(row).value);
  EXPECT_EQ(abandoned.reason, AbandonReason::MaxAttempts);
  EXPECT_EQ(abandoned.last_error_class, "timeout");
  row.abandoned_reason = ob::AbandonedReason::TtlExpired;
  EXPECT_EQ(std::get<DurableStatus::Abandoned>(map_row_to_status(row).value).reason, AbandonReason::TtlExpired);

  row.status = ob::OutboundStatus::Delivered;
  EXPECT_FALSE(std::get<DurableStatus::Delivered>(map_row_to_status(row).value).ack.has_value());
  row.status = ob::OutboundStatus::Sending;
  EXPECT_TRUE(std::holds_alternative<DurableStatus::Sending>(map_row_to_status(row).value));

  EXPECT_EQ(hex_encode({}), std::string(64, '0'));
  std::array<std::uint8_t, 32> b{};
  b[0] = 0xAB;
  b[31] = 0x01;
  EXPECT_EQ(hex_encode(b), "ab" + std::string(60, '0') + "01");
}

TEST(EdgeHelpersTest, SpeakPipeline) {
  Parts p;
  run([&]() -> awaitable<void> {
    LogCapture logs;
    dadur_base::log::set_filter("debug");
    auto plain = p.full().build().value();
    std::string text = "hello";
    EXPECT_TRUE((co_await plain->run_speak_pipeline(text)).has_value());
    EXPECT_EQ(text, "hello");
    EXPECT_TRUE(logs.with_message("speak_pipeline ran").empty());

    auto empty = p.full().speak_pipeline(std::make_shared<SpeakPipeline>()).build().value();
    EXPECT_TRUE((co_await empty->run_speak_pipeline(text)).has_value());
    auto ran = logs.with_message("speak_pipeline ran");
    EXPECT_EQ(ran.size(), 1u);
    if (!ran.empty()) {
      EXPECT_EQ(ran[0].fields, "stages=[] fields_modified=0 pii_scrubbed=false");
    }
    dadur_base::log::set_filter("info");
  });
}

}  // namespace
}  // namespace dadur_edge

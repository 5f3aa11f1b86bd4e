// The steps after verification: acknowledgements, the replies queued for the sender (read back
// and verified in Python), the gates, typed handlers, inline-text fan-out and the detector.
#include <gtest/gtest.h>

#include <cmath>

#include "edge/detector/detection_admission.hpp"
#include "edge/tests/inbound_support.hpp"

namespace dadur_edge {
namespace {

using namespace inbound_testing;
using messages::MessageType;
namespace json = dadur_base::json;

class InboundDispatchTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
    DADUR_REQUIRE_PYCA();
  }
};

// One body sent to B and C (same digest): each acknowledgement closes only its signer's row and
// D's closes nothing; a second acknowledgement finds no row.
TEST_P(InboundDispatchTest, AcknowledgementsCloseOnlyTheirDestinationsRow) {
  Store store(GetParam());
  EdgeHarness h(store);
  auto q = h.edge->queue();
  const std::string body = "{\"text\":\"hello\"}";
  messages::Digest digest = dadur_crypto::sha256(dadur_base::as_bytes(body));
  const std::string hex = test::hex(digest);
  auto s = python_sign(json::Array{spec("ack_d", "d", "DeliveryAttestation", "{}", hex),
                                   spec("ack_b", "b", "DeliveryAttestation", "{}", hex),
                                   spec("ack_c", "c", "ContributionSubmit", "{}", hex),
                                   spec("ack_b2", "b", "DeliveryAttestation", "{}", hex)});
  register_all(store, s);
  std::map<std::string, std::string> queue_ids;
  core_testing::run([&]() -> boost::asio::awaitable<void> {
    for (std::string dest : std::vector<std::string>{"b", "c"}) {
      dadur_base::Bytes envelope_bytes{1, 2, 3};
      std::string sender = "node-key", type = "InlineText", version = "1.0.0";
      const auto due = dadur_base::rfc3339::Instant::now();
      std::optional<std::int64_t> ack_timeout = 60;
      auto id = co_await q->enqueue_outbound(sender, dest, type, version, envelope_bytes, digest, 3, true, ack_timeout,
                                             20, 86400, due);
      EXPECT_TRUE(id);
      queue_ids[dest] = *id;
    }
    auto claimed = co_await q->claim_pending_outbound(10, 30, "test");
    EXPECT_TRUE(claimed);
    for (const auto& row : *claimed) {
      auto marked = co_await q->mark_transport_delivered(row.queue_id, "http");
      EXPECT_TRUE(marked);
    }
  });
  core_testing::LogCapture logs;
  auto status_of = [&](const std::string& dest) {
    for (const auto& r : h.rows()) {
      if (r.queue_id == queue_ids[dest]) return r.status;
    }
    return dadur_persist::outbound::OutboundStatus::Pending;
  };
  using dadur_persist::outbound::OutboundStatus;
  h.dispatch(s.frames.at("ack_d"));
  EXPECT_EQ(status_of("b"), OutboundStatus::AwaitingAck);
  EXPECT_EQ(status_of("c"), OutboundStatus::AwaitingAck);
  h.dispatch(s.frames.at("ack_b"));
  EXPECT_EQ(status_of("b"), OutboundStatus::Delivered);
  EXPECT_EQ(status_of("c"), OutboundStatus::AwaitingAck);
  h.dispatch(s.frames.at("ack_c"));
  EXPECT_EQ(status_of("c"), OutboundStatus::Delivered);
  h.dispatch(s.frames.at("ack_b2"));
  EXPECT_TRUE(logs.with_message("mark_ack_received failed").empty());
  EXPECT_TRUE(logs.with_message("match_ack_to_outbound failed").empty());
  // An acknowledgement reaches no later step.
  EXPECT_TRUE(logs.with_message("no handler registered; dropping").empty());
  for (const auto& r : h.rows()) {
    if (r.queue_id == queue_ids["b"]) {
      ASSERT_TRUE(r.ack_envelope_bytes);
      EXPECT_EQ(std::string(r.ack_envelope_bytes->begin(), r.ack_envelope_bytes->end()), s.frames.at("ack_b"));
    }
  }
}

// The replies a dispatch queues for the sender, read back and verified in Python: a delivery
// attestation for an announcement, the answer of an inline text (in_reply_to = its digest),
// Withdraws for a miss, and refusals of the delegation gate.
TEST_P(InboundDispatchTest, QueuedRepliesVerifyInPython) {
  Store store(GetParam());
  config::EdgeConfig cfg;
  cfg.delegation_authority_gate_enabled = true;
  std::vector<config::CanonicalBootstrapPeer> roots = {{"b", "b", "", std::nullopt, std::nullopt}};
  EdgeHarness h(store, cfg, roots);
  const std::vector<std::string> sevens(32, "7");
  const std::string miss_body = "{\"sha256\":[" + fmt::format("{}", fmt::join(sevens, ",")) + "],\"reason\":\"disk_pressure\"}";
  auto s = python_sign(json::Array{
      spec("announce", "alice", "FederationAnnouncement", "{\"not\":\"an announcement\"}"),
      spec("text", "b", "InlineText", "{\"text\":\"hi \\u00e9\"}"),
      spec("refused_text", "alice", "InlineText", "{\"text\":\"nope\"}"),
      spec("miss", "alice", "ContentMiss", miss_body)});
  register_all(store, s);
  // b is the only root and has issued no delegation: alice's text is refused (SignerUnreached).
  auto subscriber_count = std::make_shared<int>(0);
  h.edge->subscribe_inline_text([subscriber_count](const InlineTextReceived&) {
    ++*subscriber_count;
    return true;
  });
  h.dispatch(s.frames.at("announce"), "dadezaver-native");
  h.dispatch(s.frames.at("miss"));
  h.dispatch(s.frames.at("refused_text"));
  EXPECT_EQ(*subscriber_count, 0);
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 3u);
  json::Array listed;
  for (const auto& r : rows) {
    EXPECT_EQ(r.sender_key_id, "node-key");
    EXPECT_EQ(r.destination_key_id, "alice");
    EXPECT_FALSE(r.requires_ack);
    EXPECT_EQ(r.max_attempts, 20);
    EXPECT_EQ(r.ttl_seconds, 86400);
    listed.push_back(json::Object{{"type", r.message_type},
                                  {"bytes", std::string(r.envelope_bytes.begin(), r.envelope_bytes.end())},
                                  {"digest", test::hex(r.body_sha256)}});
  }
  const std::string script = test::python_prelude() + R"(
req = json.loads(sys.stdin.read())
node_ed = R.raw_public(R.ed25519_key([0x81] * 32)); node_pq = R.raw_public(R.mldsa65_key([0x82] * 32))
out = {}
for row in req["rows"]:
    env = R.read_envelope(row["bytes"].encode())
    assert R.verify_envelope(env, node_ed, node_pq), row["type"]
    assert R.body_sha256(env).hex() == row["digest"]
    body = json.loads(env["body"])
    if row["type"] in ("DeliveryAttestation", "DeliveryRefusalAttestation"):
        refusal = row["type"] == "DeliveryRefusalAttestation"
        msg = R.delivery_canonical(body, refusal)
        assert R.hybrid_verify(msg, R.unb64(body["signature_classical_base64"]), node_ed,
                               R.unb64(body["signature_pqc_base64"]), node_pq)
    out[row["type"]] = {"body": body, "in_reply_to": env.get("in_reply_to")}
print(json.dumps(out))
)";
  auto checked = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script,
                                                       json::to_text(json::Object{{"rows", listed}})))
                     .value();
  EXPECT_EQ(*checked["DeliveryAttestation"]["body"]["transport_id"].as_string(), "dadezaver");
  EXPECT_EQ(*checked["DeliveryAttestation"]["body"]["announcement_id"].as_string(),
            messages::derive_announcement_id_from_body_hash(s.body_sha256("announce")));
  EXPECT_EQ(*checked["Withdraws"]["body"]["withdrawal_reason"].as_string(), "content_miss");
  EXPECT_EQ(*checked["Withdraws"]["body"]["holder_key_id"].as_string(), "alice");
  EXPECT_EQ(json::to_text(checked["DeliveryRefusalAttestation"]["body"]["refusal_reason"]),
            R"({"kind":"delegation_not_authorized","required_scope":"message_io","sub_reason":{"kind":"signer_unreached"}})");

  // The inline text of a delegated signer is fanned out and answered with in_reply_to.
  h.edge->inbound_state()->set_attestation_lister([](std::string_view key)
                                                      -> std::expected<std::vector<dadur_persist::federation::types::Attestation>, std::string> {
    std::vector<dadur_persist::federation::types::Attestation> out;
    if (key == "alice") {
      dadur_persist::federation::types::Attestation a;
      a.attesting_key_id = "alice";
      a.attested_key_id = "b";
      a.attestation_type = "delegates_to";
      a.attestation_envelope = json::parse(R"({"scope":["message_io","other"]})").value();
      out.push_back(a);
    }
    return out;
  });
  EdgeHarness h2(store, cfg, {{"alice", "alice", "", std::nullopt, std::nullopt}});
  h2.edge->inbound_state()->set_attestation_lister(h.edge->inbound_state()->attestation_lister());
  auto received = std::make_shared<std::vector<std::string>>();
  h2.edge->subscribe_inline_text([received](const InlineTextReceived& r) {
    received->push_back(r.sender_key_id + ":" + r.text);
    return true;
  });
  h2.dispatch(s.frames.at("text"));
  ASSERT_EQ(received->size(), 1u);
  EXPECT_EQ((*received)[0], "b:hi \u00e9");
  bool answered = false;
  for (const auto& r : h2.rows()) {
    if (r.destination_key_id != "b") continue;
    EXPECT_EQ(r.message_type, "DeliveryAttestation");
    auto env = messages::envelope_from_bytes(r.envelope_bytes).value();
    ASSERT_TRUE(env.in_reply_to);
    EXPECT_EQ(*env.in_reply_to, s.body_sha256("text"));
    answered = true;
  }
  EXPECT_TRUE(answered);
}

INSTANTIATE_TEST_SUITE_P(Dialects, InboundDispatchTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return dialect_name(info.param); });

// ---- gates --------------------------------------------------------------------------------------

struct FixedScorer : TrustScoring {
  std::function<std::expected<double, TrustScoringError>(const std::string&)> answer;
  int calls = 0;
  boost::asio::awaitable<std::expected<double, TrustScoringError>> trust_score(std::string key_id, std::uint8_t) override {
    ++calls;
    co_return answer(key_id);
  }
};

TEST(InboundGateTest, CohortScopeByPolicyAndEnforcement) {
  DADUR_REQUIRE_PYCA();
  Store store(Dialect::Sqlite);
  auto s = python_sign(json::Array{
      spec("family", "alice", "ContributionSubmit", "{}", "", R"({"kind":"family"})"),
      spec("cohort_case", "alice", "ContributionSubmit", "{}", "", R"({"kind":"cohort","cohort_id":"C1"})"),
      spec("public", "alice", "ContributionSubmit", "{}", "", R"({"kind":"public"})"),
      spec("self_b", "b", "ContributionSubmit", "{}", "", R"({"kind":"self"})")});
  register_all(store, s);
  ASSERT_TRUE(store.federation->add_peer_record("alice", s.keys.at("alice").first, "node", std::nullopt));
  ASSERT_TRUE(store.federation->update_peer_policy("alice", json::parse(R"({"cohort_scope":{"kind":"family"}})").value()));
  struct Case {
    const char* frame;
    config::CohortScopeEnforcement mode;
    bool passes;
    const char* warning;  // empty: none
  };
  using E = config::CohortScopeEnforcement;
  const Case cases[] = {
      {"family", E::Strict, true, ""},
      {"public", E::Strict, true, ""},
      {"cohort_case", E::Strict, false, "consumer-side cohort_scope violation REJECTED (DADUREdge#48-A)"},
      {"self_b", E::Strict, false, "consumer-side cohort_scope violation REJECTED (DADUREdge#48-A)"},
      {"self_b", E::WarnOnly, true, "consumer-side cohort_scope violation bypassed (WarnOnly mode); DADUREdge#48-A"},
      {"self_b", E::Off, true, ""},
  };
  for (const auto& c : cases) {
    config::EdgeConfig cfg;
    cfg.cohort_enforcement = c.mode;
    EdgeHarness h(store, cfg);
    auto events = h.edge->events()->subscribe_resource();
    core_testing::LogCapture logs;
    h.dispatch(s.frames.at(c.frame));
    EXPECT_EQ(logs.with_message("no handler registered; dropping").size(), c.passes ? 1u : 0u) << c.frame;
    if (*c.warning) {
      EXPECT_EQ(logs.with_message(c.warning).size(), 1u) << c.frame;
    }
    if (!c.passes) {
      auto e = events.try_recv();
      ASSERT_TRUE(e) << c.frame;
      EXPECT_EQ(e->resource_kind, "cohort_scope_violation");
    }
  }
}

TEST(InboundGateTest, TrustShortCircuitTable) {
  DADUR_REQUIRE_PYCA();
  Store store(Dialect::Sqlite);
  std::vector<json::Value> specs;
  for (int i = 0; i < 6; ++i) {
    specs.push_back(spec(fmt::format("e{}", i).c_str(), "alice", "ContributionSubmit", "{}"));
  }
  auto s = python_sign(json::Array(specs.begin(), specs.end()));
  register_all(store, s);
  struct Case {
    double threshold;
    std::expected<double, TrustScoringError> score;
    bool passes;
    bool scoring_warning;
  };
  const Case cases[] = {
      {0.5, 0.5, true, false},
      {0.5, 0.49, false, false},
      {0.5, std::unexpected(TrustScoringError{TrustScoringError::Kind::KeyIdNotFound, "alice"}), false, false},
      {0.5, std::unexpected(TrustScoringError{TrustScoringError::Kind::Backend, "down"}), false, true},
      {0.5, std::nan(""), true, false},
      {-1.0, 0.0, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    config::EdgeConfig cfg;
    cfg.trust_threshold = c.threshold;
    auto scorer = std::make_shared<FixedScorer>();
    scorer->answer = [&](const std::string&) { return c.score; };
    Store& st = store;
    auto signer = test::seeded_signer(st.tmp, "node-key", 0x81, 0x82);
    boost::asio::thread_pool pool(1);
    auto edge = Edge::builder()
                    .directory(st.directory)
                    .queue(outbound::make_outbound_handle(st.queue, pool))
                    .signer(signer)
                    .transport(std::make_shared<core_testing::ScriptedTransport>("http"))
                    .config(cfg)
                    .trust_scoring(scorer)
                    .build()
                    .value();
    core_testing::LogCapture logs;
    const std::string bytes = s.frames.at(fmt::format("e{}", i++));
    InboundFrame frame{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::nullopt, "http",
                       std::chrono::system_clock::now()};
    core_testing::run([&]() -> boost::asio::awaitable<void> { co_await inbound::dispatch_inbound(edge, frame, nullptr); });
    EXPECT_EQ(logs.with_message("no handler registered; dropping").size(), c.passes ? 1u : 0u) << i;
    EXPECT_EQ(edge->metrics()->dropped_low_trust.load(), c.passes ? 0u : 1u) << i;
    EXPECT_EQ(logs.with_message("trust_score resolver failed; treating as 0.0 (drop if threshold > 0)").size(),
              c.scoring_warning ? 1u : 0u);
    EXPECT_EQ(scorer->calls, c.threshold > 0 ? 1 : 0);
    edge.reset();
    pool.join();
  }
}

// ---- delegation reachability ----------------------------------------------------------------

TEST(DelegationReachTest, VerdictsOverAttestations) {
  using dadur_persist::federation::types::Attestation;
  auto att = [](const char* from, const char* to, const char* type, const char* envelope) {
    Attestation a;
    a.attesting_key_id = from;
    a.attested_key_id = to;
    a.attestation_type = type;
    a.attestation_envelope = json::parse(envelope).value();
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Attestation> rows;
    std::uint64_t depth;
    inbound::ReachVerdict verdict;
  };
  using V = inbound::ReachVerdict;
  const std::vector<Case> cases = {
      {"direct", {att("root", "s", "delegates_to", R"({"scope":"message_io"})")}, 4, V::Reachable},
      {"array", {att("root", "s", "delegates_to", R"({"scope":["message_io","other"]})")}, 4, V::Reachable},
      {"other scope", {att("root", "s", "delegates_to", R"({"scope":"other"})")}, 4, V::MissingScope},
      {"withdrawn",
       {att("root", "s", "delegates_to", R"({"scope":"message_io"})"), att("root", "s", "withdraws", "{}")},
       4,
       V::RetractedAtRoot},
      {"no sub-delegation",
       {att("root", "a", "delegates_to", R"({"scope":["message_io"]})"), att("a", "s", "delegates_to", R"({"scope":["message_io"]})")},
       4,
       V::SignerUnreached},
      {"sub-delegation",
       {att("root", "a", "delegates_to", R"({"scope":["message_io"],"sub_delegation":true})"),
        att("a", "s", "delegates_to", R"({"scope":["message_io"]})")},
       4,
       V::Reachable},
      {"widening",
       {att("root", "a", "delegates_to", R"({"scope":["message_io"],"sub_delegation":true})"),
        att("a", "s", "delegates_to", R"({"scope":["message_io","other"]})")},
       4,
       V::SignerUnreached},
      {"depth 1 blocks two hops",
       {att("root", "a", "delegates_to", R"({"scope":["message_io"],"sub_delegation":true})"),
        att("a", "s", "delegates_to", R"({"scope":["message_io"]})")},
       1,
       V::SignerUnreached},
      {"depth 0", {att("root", "s", "delegates_to", R"({"scope":"message_io"})")}, 0, V::SignerUnreached},
      {"no delegations", {}, 4, V::NoTrustRoots},
  };
  for (const auto& c : cases) {
    inbound::AttestationLister list = [&](std::string_view key) -> std::expected<std::vector<Attestation>, std::string> {
      std::vector<Attestation> out;
      for (const auto& a : c.rows) {
        if (a.attesting_key_id == key) out.push_back(a);
      }
      return out;
    };
    EXPECT_EQ(inbound::reachable_under_scope_with_reasons(list, "root", "s", "message_io", c.depth), c.verdict) << c.name;
  }
  // Gate precedence: one root missing the scope, one failing: MissingScope, one fault reported.
  inbound::AttestationLister mixed = [&](std::string_view key) -> std::expected<std::vector<Attestation>, std::string> {
    if (key == "bad") return std::unexpected(std::string("down"));
    return std::vector<Attestation>{att("good", "s", "delegates_to", R"({"scope":"other"})")};
  };
  std::vector<std::string> faults;
  auto decided = inbound::delegation_decision(mixed, {"good", "bad"}, "s", 4, [&](const std::string& r) { faults.push_back(r); });
  ASSERT_TRUE(decided);
  EXPECT_EQ(inbound::sub_reason_name(*decided), "MissingScope");
  EXPECT_EQ(faults, std::vector<std::string>{"bad"});
  EXPECT_EQ(inbound::sub_reason_name(*inbound::delegation_decision(mixed, {}, "s", 4, nullptr)), "NoTrustRoots");
}

// ---- typed handlers and fan-out ---------------------------------------------------------------

struct Note {
  std::string text;
};
inline auto json_record(json::Tag<Note>) { return json::record<Note>("Note", json::field("text", &Note::text)); }

struct NoteHandler : handler::Handler<Note, Note> {
  std::atomic<int> calls{0};
  bool throws = false;
  boost::asio::awaitable<std::expected<Note, handler::HandlerError>> handle(Note n, handler::HandlerContext ctx) override {
    ++calls;
    if (throws) throw std::runtime_error("boom");
    co_return Note{n.text + "/" + ctx.sender_key_id};
  }
};

TEST(InboundHandlerTest, HandlersFanOutAndFailures) {
  DADUR_REQUIRE_PYCA();
  Store store(Dialect::Sqlite);
  auto s = python_sign(json::Array{spec("note", "alice", "ContributionSubmit", "{\"text\":\"x\"}"),
                                   spec("bad_note", "alice", "ContributionSubmit", "{}"),
                                   spec("throwing", "alice", "ContributionSubmit", "{\"text\":\"y\"}"),
                                   spec("text1", "alice", "InlineText", "{\"text\":\"one\"}"),
                                   spec("text2", "alice", "InlineText", "{\"text\":\"\"}"),
                                   spec("text_bad", "alice", "InlineText", "{\"txt\":1}")});
  register_all(store, s);
  EdgeHarness h(store);
  auto handler = std::make_shared<NoteHandler>();
  core_testing::run([&]() -> boost::asio::awaitable<void> {
    auto registered = co_await h.edge->register_handler(MessageType::ContributionSubmit, handler);
    EXPECT_TRUE(registered);
  });
  core_testing::LogCapture logs;
  h.dispatch(s.frames.at("note"));
  EXPECT_EQ(handler->calls.load(), 1);
  h.dispatch(s.frames.at("bad_note"));
  EXPECT_EQ(handler->calls.load(), 1);
  auto errors = logs.with_message("handler error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].fields.find("schema invalid: body parse: "), std::string::npos) << errors[0].fields;
  handler->throws = true;
  h.dispatch(s.frames.at("throwing"));
  errors = logs.with_message("handler error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].fields.find("handler panicked: boom"), std::string::npos) << errors[1].fields;

  // Two subscribers get each text once; one that is gone is pruned at the next text.
  std::vector<std::string> first, second;
  auto alive = std::make_shared<bool>(true);
  const auto id1 = h.edge->subscribe_inline_text([&](const InlineTextReceived& r) {
    first.push_back(r.text);
    return true;
  });
  const auto id2 = h.edge->subscribe_inline_text([&, alive](const InlineTextReceived& r) {
    if (!*alive) return false;
    second.push_back(r.text);
    return true;
  });
  EXPECT_EQ(id2, id1 + 1);
  h.dispatch(s.frames.at("text1"));
  EXPECT_EQ(first, std::vector<std::string>{"one"});
  EXPECT_EQ(second, std::vector<std::string>{"one"});
  *alive = false;
  EXPECT_EQ(h.edge->inline_text_subscriber_count(), 2u);
  h.dispatch(s.frames.at("text2"));
  EXPECT_EQ(first, (std::vector<std::string>{"one", ""}));
  EXPECT_EQ(h.edge->inline_text_subscriber_count(), 1u);
  h.dispatch(s.frames.at("text_bad"));
  EXPECT_EQ(logs.with_message("InlineText body parse failed at dispatch fan-out").size(), 1u);
  // InlineText never produces the no-handler warning.
  for (const auto& r : logs.with_message("no handler registered; dropping")) {
    EXPECT_EQ(r.fields.find("InlineText"), std::string::npos);
  }
}

// ---- detector ---------------------------------------------------------------------------------

TEST(ProbeDetectorTest, StatisticsMatchPython) {
  using Clock = std::chrono::system_clock;
  const auto t0 = Clock::time_point(std::chrono::seconds(1'800'000'000));
  detector::ProbeWindow w;
  const std::pair<int, MessageType> arrivals[] = {
      {0, MessageType::InlineText},     {250, MessageType::InlineText},  {1300, MessageType::ContentFetch},
      {1301, MessageType::InlineText},  {4000, MessageType::GoalDeclaration}, {4500, MessageType::ContentFetch},
      {9000, MessageType::InlineText},  {9100, MessageType::Withdraws},  {9999, MessageType::InlineText},
      {15000, MessageType::ContentBody}};
  for (const auto& [ms, type] : arrivals) w.push_back({"http", t0 + std::chrono::milliseconds(ms), type});
  const double entropy = detector::shannon_entropy_over_message_types(w);
  const double p = detector::ks_pvalue_against_uniform_exponential(w, 60);
  std::unordered_map<std::string, detector::CohortCentroid> centroids;
  const double z1 = detector::update_and_compute_rate_zscore(centroids, "s", 10.0);
  const double z2 = detector::update_and_compute_rate_zscore(centroids, "s", 12.0);
  const std::string script = R"(
import math, json
ms = [0, 250, 1300, 1301, 4000, 4500, 9000, 9100, 9999, 15000]
types = ["t", "t", "f", "t", "g", "f", "t", "w", "t", "b"]
n = len(types)
h = -sum((types.count(k) / n) * math.log(types.count(k) / n) for k in set(types))
gaps = sorted(max((b - a) / 1000.0, 0.0) for a, b in zip(ms, ms[1:]))
m = len(gaps); mean = sum(max((b - a) / 1000.0, 0.0) for a, b in zip(ms, ms[1:])) / m
d = max(abs((i + 1) / m - (1 - math.exp(-g / mean))) for i, g in enumerate(gaps))
p = min(1.0, 2 * math.exp(-2 * m * d * d))
mean0, var0 = 0.0, 1.0
zs = []
for x in (10.0, 12.0):
    zs.append((x - mean0) / math.sqrt(var0))
    mean1 = 0.2 * x + 0.8 * mean0
    var0 = max(0.2 * (x - mean1) ** 2 + 0.8 * var0, 1e-9); mean0 = mean1
print(json.dumps([h, p, zs[0], zs[1]]))
)";
  auto v = json::parse(dadur_testing::run_python("/usr/bin/python3", script)).value();
  EXPECT_DOUBLE_EQ(entropy, *v[0].as_f64());
  EXPECT_DOUBLE_EQ(p, *v[1].as_f64());
  EXPECT_DOUBLE_EQ(z1, *v[2].as_f64());
  EXPECT_DOUBLE_EQ(z2, *v[3].as_f64());
  std::array<double, 12> buckets{};
  detector::per_message_type_buckets(w, buckets);
  EXPECT_EQ(buckets[7], 5.0);
  EXPECT_EQ(buckets[11], 2.0);  // GoalDeclaration and Withdraws
}

// A registered sender whose lookup failed once is watched for that envelope only; once the
// lookup answers it is never watched again. Verdicts reach the store of each dialect.
class ProbeStoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

struct FlakyDirectory : verify::VerifyDirectory {
  std::shared_ptr<verify::VerifyDirectory> inner;
  mutable std::atomic<int> failures_left{1};
  std::expected<std::optional<dadur_persist::verify::key_directory::KeyRecord>,
                dadur_persist::verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view key_id) const override {
    if (failures_left.fetch_sub(1) > 0) return std::unexpected(dadur_persist::verify::key_directory::DirectoryError{"down"});
    return inner->lookup_public_key(key_id);
  }
};

TEST_P(ProbeStoreTest, FailedLookupIsNotCachedAndVerdictsAreStored) {
  Store store(GetParam());
  store.add_key("registered", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::nullopt);
  store.add_key("subject", "not a key", std::nullopt);  // a row whose key is unusable: unconsented
  auto flaky = std::make_shared<FlakyDirectory>();
  flaky->inner = store.directory;
  config::ProbePatternSettings settings;
  auto observer = std::make_shared<detector::ProbePatternObserver>(flaky, settings);
  auto admission = GetParam() == Dialect::Sqlite ? detector::sqlite_detection_admission(store.sqlite)
                                                 : detector::postgres_detection_admission(store.postgres);
  boost::asio::thread_pool pool(1);
  core_testing::run([&]() -> boost::asio::awaitable<void> {
    auto first = co_await observer->classify_consent_role("registered", pool);
    EXPECT_EQ(first, detector::ConsentRole::UnconsentedExternal);
    EXPECT_FALSE(observer->cached_role("registered"));
    auto second = co_await observer->classify_consent_role("registered", pool);
    EXPECT_EQ(second, detector::ConsentRole::RegisteredKey);
    EXPECT_EQ(observer->cached_role("registered"), detector::ConsentRole::RegisteredKey);
  });
  // Ten arrivals of one type: the tenth check fires; the verdict is stored, twice idempotently.
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 10; ++i) observer->record_at("subject", "http", MessageType::InlineText, now);
  auto verdict = observer->check_at("subject", now);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->message_count, 10u);
  EXPECT_EQ(verdict->ks_pvalue, 0.0);
  detector::EdgeDetectionEvent e;
  e.detection_id = "0b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d";
  e.tenant_id = "default";
  e.detector_kind = "unconsented_external_probe";
  e.subject_key_id = "subject";
  e.observed_at = dadur_base::rfc3339::Instant::from_sys(verdict->window_end);
  e.evidence = detector::verdict_evidence(*verdict);
  e.severity = "warn";
  e.signing_key_id = "node-key";
  e.persist_row_hash = "h1";
  EXPECT_TRUE(admission->put_edge_detection_event(e));
  EXPECT_TRUE(admission->put_edge_detection_event(e));
  auto other = e;
  other.persist_row_hash = "h2";
  auto conflict = admission->put_edge_detection_event(other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            "conflicts with existing row: detection_id 0b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d already exists with "
            "different persist_row_hash");
  auto orphan = e;
  orphan.detection_id = "1b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d";
  orphan.subject_key_id = "nobody";
  auto refused = admission->put_edge_detection_event(orphan);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("backend: insert edge_detection_events: ")) << refused.error().to_string();
  auto not_uuid = e;
  not_uuid.detection_id = "abc";
  auto stored = admission->put_edge_detection_event(not_uuid);
  if (GetParam() == Dialect::Sqlite) {
    EXPECT_TRUE(stored);
  } else {
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().to_string().starts_with("invalid argument: detection_id must be a UUID (got abc): "));
    auto bad_kind = e;
    bad_kind.detection_id = "2b1e3f1c-6a3e-4c1a-9f0e-3d2b1a0c9e8d";
    bad_kind.severity = "loud";
    EXPECT_FALSE(admission->put_edge_detection_event(bad_kind));
  }
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Dialects, ProbeStoreTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return dialect_name(info.param); });

}  // namespace
}  // namespace dadur_edge


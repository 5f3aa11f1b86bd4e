// Trace ingest end to end on SQLite and PostgreSQL: a Python agent (pyca/cryptography) signs
// batches of every schema version; the node registers the agents' keys, ingests the batches
// and stores rows whose hashes and scrub signatures Python checks; every refusal leaves the
// store as it was; a failure injected inside the write stores nothing and the retry stores the
// batch once.
#include <gtest/gtest.h>

#include <algorithm>

#include "persist/ingest/tests/async_support.hpp"

namespace {

using namespace dadur_persist;
using namespace dadur_persist::ingest;
using namespace dadur_persist::ingest::ingest_testing;
namespace st = dadur_persist::store::store_testing;

constexpr std::size_t TRACES = 3;
constexpr std::size_t COMPONENTS = 6;  // one LLM_CALL and one ACTION_RESULT among them

BatchPlan batch(std::string name, std::string version, TracePlan middle = {}) {
  return {std::move(name), std::move(version), {{}, std::move(middle), {}}};
}

// Every batch the tests send, written once by the agent.
const AgentBatches& agent() {
  static const AgentBatches batches({
      batch("accepted-2.7.legacy", "2.7.legacy"),
      batch("accepted-2.7.0", "2.7.0"),
      batch("accepted-2.7.9", "2.7.9"),
      batch("accepted-3.0.0", "3.0.0"),
      // A signer whose directory row has no ML-DSA-65 key: the key the trace carries serves.
      batch("carried-key", "2.7.9", {"agent-carried", ""}),
      batch("tampered", "2.7.0", {"agent-a", R"("tamper": true)"}),
      batch("classical-only", "2.7.9", {"agent-a", R"("classical_only": true)"}),
      batch("pq-signature-without-key", "3.0.0", {"agent-a", R"("drop_ml_key": true)"}),
      batch("carried-key-differs", "2.7.0", {"agent-a", R"("ml_signer": "agent-other")"}),
      batch("expired-key", "2.7.0", {"agent-expired", ""}),
      batch("revoked-key", "2.7.legacy", {"agent-revoked", ""}),
      batch("unregistered", "3.0.0", {"agent-unknown", ""}),
      batch("family-not-member", "2.7.0", {"agent-a", R"("cohort_scope": "family", "cohort_target_id": "family-out")"}),
      batch("unknown-scope", "2.7.0", {"agent-a", R"("cohort_scope": "global")"}),
      // Numbers a relay may rewrite to texts whose binary64 is the same (signed in RFC 8785).
      batch("numbers", "3.0.0", {"agent-a", R"("numbers": true)"}),
      // A signer registered only in the roriri key table (no federation row).
      batch("roriri-registered", "3.0.0", {"agent-roriri", ""}),
      // A signer registered with a small-order key: the forged signature holds for any message.
      batch("small-order-key", "2.7.9", {"agent-weak", R"("forge_small_order": true, "ml_signer": "agent-forger")"}),
      {"cohorts",
       "2.7.0",
       {{"agent-a", R"("cohort_scope": "self", "cohort_target_id": "someone-else")"},
        {"agent-a", R"("cohort_scope": "family", "cohort_target_id": "family-in", "thought": "th-family")"},
        {"agent-a", R"("cohort_scope": "community", "cohort_target_id": "community-in", "thought": "th-community")"},
        {"agent-a", R"("thought": "th-federation")"}}},
  });
  return batches;
}

class IngestEndToEnd : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    DADUR_REQUIRE_PYCA();
    d_ = std::make_unique<Dialect>(GetParam());
    for (const char* a : {"agent-a", "agent-revoked"}) register_agent(*d_, agent(), a);
    register_agent(*d_, agent(), "agent-carried", /*ml_dsa_65=*/false);
    // The identity point as Ed25519 key, without an ML-DSA-65 key: the carried one would serve.
    st::add_key(*d_, "agent-weak", "ref-agent-weak", "agent", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    // Expired a minute ago: compared as instants, not as text valid to the end of its day.
    register_agent(*d_, agent(), "agent-expired", true, "'" + st::now_plus(-60) + "'");
    st::revoke(*d_, 1, "agent-revoked", "agent-revoked", st::now_plus(-60));
    // The node's key speaks for its identity, which belongs to one family and one community.
    for (const auto& key : {NODE_KEY, NODE_IDENTITY, std::string("family-in"), std::string("family-out"),
                            std::string("community-in")}) {
      st::add_key(*d_, key);
    }
    st::add_occurrence(*d_, NODE_IDENTITY, NODE_KEY);
    st::add_group(*d_, "family", "family-in", {NODE_IDENTITY});
    st::add_group(*d_, "family", "family-out", {"another-identity"});
    st::add_group(*d_, "community", "community-in", {NODE_IDENTITY, "another-identity"});
    pipeline_ = std::make_unique<IngestPipeline>(*d_->backend(), verify::canonical::PYTHON_CANON, scrubber_,
                                                 node_.signer(), NODE_KEY);
  }

  IngestPipeline::Result ingest(const std::string& name, std::optional<PreVerified> voucher = std::nullopt) {
    return ingest_async(*pipeline_, agent().body(name), voucher);
  }
  std::string count(const std::string& table) const { return st::count_rows(*d_, "zuzadezuz." + table); }
  // The event rows' columns, in insertion order.
  std::vector<st::TextRow> events(const std::string& columns, const std::string& where = "") const {
    return d_->query(fmt::format("SELECT {} FROM {} {} ORDER BY event_id", columns, d_->t("zuzadezuz.trace_events"), where));
  }

  // Checks with pyca/cryptography that each row's scrub signature is the node's over its payload.
  void expect_scrub_signatures_verify() const {
    std::string request = fmt::format(R"({{"public_key": "{}", "rows": [)", node_.public_key_b64());
    const auto rows = events("payload, scrub_signature");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string payload;
      dadur_persist::verify::canonical::write_string(payload, *rows[i][0]);
      request += fmt::format(R"({}[{}, "{}"])", i ? ", " : "", payload, *rows[i][1]);
    }
    request += "]}";
    auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "tests/agent.py", "scrub-check"}, request);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    for (std::size_t i = 0; i < rows.size(); ++i) expected += "ok\n";
    EXPECT_EQ(r.out, expected);
  }

  NodeSigner node_;
  scrub::NullScrubber scrubber_;
  std::unique_ptr<Dialect> d_;
  std::unique_ptr<IngestPipeline> pipeline_;
};

TEST_P(IngestEndToEnd, StoresTheAgentsBatchesOfEveryVersion) {
  const std::string versions[] = {"2.7.legacy", "2.7.0", "2.7.9", "3.0.0"};
  std::vector<std::string> hashes;
  for (const auto& version : versions) {
    const std::string name = "accepted-" + version;
    auto summary = ingest(name);
    ASSERT_TRUE(summary.has_value()) << name << ": " << summary.error().to_string();
    EXPECT_EQ(*summary, (BatchSummary{TRACES, TRACES * COMPONENTS, 0, TRACES, 0, TRACES})) << name;
    const auto& h = agent().hashes(name);
    hashes.insert(hashes.end(), h.begin(), h.end());
  }
  ASSERT_EQ(count("trace_events"), std::to_string(4 * TRACES * COMPONENTS));
  ASSERT_EQ(count("trace_llm_calls"), std::to_string(4 * TRACES));

  // The hash of each component's data as the agent sent it (Python's json.dumps and hashlib),
  // who verified it, who signed the scrub envelope and when (once per batch).
  const auto rows = events("original_content_hash, verification_source, scrub_key_id, scrub_timestamp, schema_version, "
                           "signature_ml_dsa_65, cohort_scope, audit_sequence_number, event_type");
  ASSERT_EQ(rows.size(), hashes.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], hashes[i]) << i;
    EXPECT_EQ(rows[i][1], "persist");
    EXPECT_EQ(rows[i][2], NODE_KEY);
    ASSERT_TRUE(rows[i][3].has_value());
    EXPECT_EQ(rows[i][3], rows[i / (TRACES * COMPONENTS) * TRACES * COMPONENTS][3]) << "one timestamp per batch";
    EXPECT_EQ(rows[i][4], versions[i / (TRACES * COMPONENTS)]);
    EXPECT_TRUE(rows[i][5].has_value());
    EXPECT_EQ(rows[i][6], "federation");
    EXPECT_EQ(rows[i][7], rows[i][8] == "ACTION_RESULT" ? std::optional<std::string>("7") : std::nullopt);
  }
  expect_scrub_signatures_verify();

  // Features land on each trace's rows; the declared axes come from the deployment profile.
  const auto features = events("schema_version, extracted_features");
  for (const auto& row : features) {
    ASSERT_TRUE(row[1].has_value());
    auto f = dadur_base::json::parse(*row[1]);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)["models_used"][0], dadur_base::json::Value("model-x"));
    const bool profiled = row[0] == "2.7.9" || row[0] == "3.0.0";
    EXPECT_EQ((*f)["declared"]["agent_role"],
              profiled ? dadur_base::json::Value("assistant") : dadur_base::json::Value(nullptr))
        << *row[0];
  }

  // Sent again: every event row conflicts and no model-call row is stored twice.
  auto again = ingest("accepted-3.0.0");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, (BatchSummary{TRACES, 0, TRACES * COMPONENTS, 0, 0, TRACES}));
  EXPECT_EQ(count("trace_llm_calls"), std::to_string(4 * TRACES));
}

// Another agent's row with the same trace and thought ids keeps its own (absent) features.
TEST_P(IngestEndToEnd, FeaturesLandOnlyOnTheRowsOfTheTracesAgent) {
  st::must(d_->exec(fmt::format(
      "INSERT INTO {} (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload) VALUES "
      "('trace-accepted-2.7.0-0', 'th-0', 'THOUGHT_START', '2024-05-01T12:00:00Z', 'another-agent', 'generic', '{{}}')",
      d_->t("zuzadezuz.trace_events"))));
  ASSERT_TRUE(ingest("accepted-2.7.0").has_value());
  const auto rows = events("agent_id_hash, extracted_features IS NULL", "WHERE trace_id = 'trace-accepted-2.7.0-0'");
  ASSERT_EQ(rows.size(), COMPONENTS + 1);
  for (const auto& row : rows) {
    const bool absent = row[1] == "1" || row[1] == "t";
    EXPECT_EQ(absent, row[0] == "another-agent") << *row[0];
  }
}

TEST_P(IngestEndToEnd, UsesTheCarriedMlDsaKeyOnlyWhenTheDirectoryHasNone) {
  auto summary = ingest("carried-key");
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->signatures_verified, TRACES);
}

TEST_P(IngestEndToEnd, RefusedBatchesStoreNothing) {
  struct Case {
    std::string batch;
    std::string kind;
    std::optional<std::string> detail;
    std::string display;
    std::string event;  // the WARN event's message starts with this
  };
  const Case cases[] = {
      {"tampered", "verify_hybrid_failed", std::nullopt, "verify: hybrid verify failed: verify_hybrid_crypto",
       "dadur-persist: verify_hybrid_failed"},
      {"classical-only", "verify_hybrid_required", std::nullopt,
       "verify: hybrid required: classical-only trace rejected at admission (trace-tier hard cut)",
       "dadur-persist: verify_hybrid_required"},
      {"pq-signature-without-key", "verify_hybrid_failed", std::nullopt,
       "verify: hybrid verify failed: verify_hybrid_pqc_fields_mismatch", "dadur-persist: verify_hybrid_failed"},
      {"carried-key-differs", "verify_hybrid_failed", std::nullopt, "verify: hybrid verify failed: verify_hybrid_crypto",
       "dadur-persist: verify_hybrid_failed"},
      {"expired-key", "verify_unknown_key", std::nullopt, "verify: unknown signing key id: agent-expired",
       "dadur-persist: verify_unknown_key"},
      {"revoked-key", "verify_unknown_key", std::nullopt, "verify: unknown signing key id: agent-revoked",
       "dadur-persist: verify_unknown_key"},
      {"unregistered", "verify_unknown_key", std::nullopt, "verify: unknown signing key id: agent-unknown",
       "dadur-persist: verify_unknown_key"},
      {"family-not-member", "write_scope_refused", "scope_no_family_membership",
       "scope: caller's identity is not a member of any family containing the emitter's identity",
       "dadur-persist: write-path cohort_scope refused (AV-45)"},
      {"unknown-scope", "write_scope_refused", "scope_invalid_cohort_scope",
       "scope: cohort_scope label is not in the closed VUV vocabulary: global",
       "dadur-persist: write-path cohort_scope refused (AV-45)"},
  };
  for (const auto& c : cases) {
    CapturedEvents events;
    auto r = ingest(c.batch);
    ASSERT_FALSE(r.has_value()) << c.batch;
    EXPECT_EQ(r.error().kind(), c.kind) << c.batch;
    EXPECT_EQ(r.error().detail(), c.detail) << c.batch;
    EXPECT_EQ(r.error().to_string(), c.display) << c.batch;
    ASSERT_EQ(events.records().size(), 1u) << c.batch;
    EXPECT_TRUE(events.records()[0].message.starts_with(c.event)) << events.records()[0].message;
    EXPECT_EQ(count("trace_events"), "0") << c.batch;
    EXPECT_EQ(count("trace_llm_calls"), "0") << c.batch;
  }
}

// RFC 8785 writes every number through a binary64, so 9007199254740993 and 9007199254740992
// have one canonical form: a relay that rewrites the signed value must not get its text stored.
TEST_P(IngestEndToEnd, ANumberARelayRewroteIsRefusedInRfc8785Traces) {
  const std::string honest = agent().body("numbers");
  const std::pair<std::string, std::string> rewrites[] = {
      {"9007199254740992", "9007199254740993"},
      {"12345678901234567000", "12345678901234567890"},
  };
  for (const auto& [from, to] : rewrites) {
    std::string relayed = honest;
    const auto at = relayed.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    relayed.replace(at, from.size(), to);
    auto r = ingest_async(*pipeline_, relayed);
    ASSERT_FALSE(r.has_value()) << to;
    EXPECT_EQ(r.error().kind(), "verify_hybrid_failed") << to;
    EXPECT_EQ(r.error().to_string(), "verify: hybrid verify failed: verify_hybrid_crypto") << to;
    EXPECT_EQ(count("trace_events"), "0") << to;
  }
  // The honest values, and texts such as 1000.0 that denote the value of their canonical form.
  auto stored = ingest("numbers");
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_NE(honest.find("1000.0"), std::string::npos);
  const auto rows = events("payload");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const st::TextRow& row) { return row[0]->find("9007199254740992") != std::string::npos; }),
            1);
}

// A key of small order in the directory is refused where it is read, before any signature.
TEST_P(IngestEndToEnd, ASmallOrderKeyInTheDirectoryIsRefused) {
  CapturedEvents events;
  auto r = ingest("small-order-key");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "store_backend");
  EXPECT_NE(r.error().to_string().find("Ed25519 public key has small order"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(count("trace_events"), "0");
}

// An agent registered only through the roriri key table is verified under that key (its trace's
// carried ML-DSA-65 key serves); a federation row of the id, even an expired one, always wins.
TEST_P(IngestEndToEnd, AgentsRegisteredOnlyAsRoririKeysAreVerifiedUnderThem) {
  const auto register_roriri = [&](const std::string& agent_name) {
    const std::string key = agent().keys(agent_name).ed25519;
    auto r = d_->is_sqlite()
                 ? d_->sqlite()->register_roriri_public_key(agent_name, key, "Ed25519", std::nullopt, std::nullopt, std::nullopt)
                 : d_->postgres()->register_roriri_public_key(agent_name, key, "Ed25519", std::nullopt, std::nullopt,
                                                              std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  };
  auto unregistered = ingest("roriri-registered");
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().to_string(), "verify: unknown signing key id: agent-roriri");

  register_roriri("agent-roriri");
  auto summary = ingest("roriri-registered");
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->signatures_verified, TRACES);
  EXPECT_EQ(count("trace_events"), std::to_string(TRACES * COMPONENTS));
  st::must(d_->exec("DELETE FROM " + d_->t("zuzadezuz.trace_events")));

  // A federation row under the id with another agent's key decides, and refuses the trace.
  st::add_key(*d_, "agent-roriri", "ref-agent-roriri", "agent", agent().keys("agent-a").ed25519);
  CapturedEvents events;
  auto shadowed = ingest("roriri-registered");
  ASSERT_FALSE(shadowed.has_value());
  EXPECT_EQ(shadowed.error().to_string(), "verify: hybrid verify failed: verify_hybrid_crypto");
  EXPECT_EQ(count("trace_events"), "0");

  // An expired federation row is not brought back by a roriri row of the same key.
  register_roriri("agent-expired");
  auto expired = ingest("expired-key");
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().to_string(), "verify: unknown signing key id: agent-expired");
}

TEST_P(IngestEndToEnd, AdmitsTheNodeUnderItsOwnCohorts) {
  auto summary = ingest("cohorts");
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->trace_events_inserted, 4 * COMPONENTS);
  auto rows = events("thought_id, cohort_scope, cohort_target_id");
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const std::vector<st::TextRow> expected = {
      {"th-0", "self", NODE_IDENTITY},  // the trace's own target replaced by the writer's identity
      {"th-family", "family", "family-in"},
      {"th-community", "community", "community-in"},
      {"th-federation", "federation", std::nullopt},
  };
  EXPECT_EQ(rows, expected);
}

TEST_P(IngestEndToEnd, StoresAPreVerifiedBatchWithoutChecksAsVerifiedByTheEdge) {
  auto summary = ingest("tampered", PreVerified::by_edge());
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(*summary, (BatchSummary{TRACES, TRACES * COMPONENTS, 0, TRACES, 0, 0}));
  for (const auto& row : events("verification_source")) EXPECT_EQ(row[0], "edge");
  // The same body from any caller without the voucher is verified, and refused.
  EXPECT_EQ(ingest("tampered").error().kind(), "verify_hybrid_failed");
}

// A failure inside the write transaction, at an event row or at a model-call row, leaves
// nothing of the batch; once the cause is gone the batch is stored exactly once.
TEST_P(IngestEndToEnd, AFailureInsideTheWriteStoresNothingAndTheRetryStoresOnce) {
  struct Injection {
    std::string table;
    std::string when;  // the rows that fail
  };
  const Injection injections[] = {{"trace_events", "NEW.thought_id = 'th-1' AND NEW.event_type = 'ACTION_RESULT'"},
                                  {"trace_llm_calls", "NEW.thought_id = 'th-2'"}};
  for (const auto& inject : injections) {
    const std::string table = d_->t("zuzadezuz." + inject.table);
    st::must(d_->exec(
        d_->is_sqlite()
            ? fmt::format("CREATE TRIGGER injected BEFORE INSERT ON {} WHEN {} BEGIN SELECT RAISE(ABORT, 'injected "
                          "failure'); END",
                          table, inject.when)
            : fmt::format("CREATE FUNCTION zuzadezuz.injected() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                          "EXCEPTION 'injected failure'; END $$; CREATE TRIGGER injected BEFORE INSERT ON {} FOR EACH "
                          "ROW WHEN ({}) EXECUTE FUNCTION zuzadezuz.injected()",
                          table, inject.when)));
    auto failed = ingest("accepted-2.7.0");
    ASSERT_FALSE(failed.has_value()) << inject.table;
    EXPECT_EQ(failed.error().kind(), "store_backend");
    EXPECT_NE(failed.error().to_string().find("injected failure"), std::string::npos) << failed.error().to_string();
    EXPECT_EQ(count("trace_events"), "0") << inject.table;
    EXPECT_EQ(count("trace_llm_calls"), "0") << inject.table;

    st::must(d_->exec(d_->is_sqlite() ? "DROP TRIGGER injected"
                                      : fmt::format("DROP TRIGGER injected ON {}; DROP FUNCTION zuzadezuz.injected()", table)));
    auto stored = ingest("accepted-2.7.0");
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_EQ(*stored, (BatchSummary{TRACES, TRACES * COMPONENTS, 0, TRACES, 0, TRACES}));
    auto again = ingest("accepted-2.7.0");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (BatchSummary{TRACES, 0, TRACES * COMPONENTS, 0, 0, TRACES}));
    EXPECT_EQ(count("trace_events"), std::to_string(TRACES * COMPONENTS));
    EXPECT_EQ(count("trace_llm_calls"), std::to_string(TRACES));
    st::must(d_->exec(fmt::format("DELETE FROM {}; DELETE FROM {}", d_->t("zuzadezuz.trace_llm_calls"),
                                  d_->t("zuzadezuz.trace_events"))));
  }
}

// The features are written with the rows, in one transaction, but only as best effort: a feature
// write that fails rolls back to its savepoint, is logged, and the batch's new rows still commit.
TEST_P(IngestEndToEnd, AFailedFeatureWriteKeepsTheRowsOfTheBatch) {
  ASSERT_TRUE(ingest("accepted-2.7.0").has_value());
  const std::string table = d_->t("zuzadezuz.trace_events");
  // Rows of trace 0 hold other features (so the next write must update them); the rows of trace 1
  // are gone (so the next write inserts them again).
  st::must(d_->exec(fmt::format("UPDATE {} SET extracted_features = '{{}}' WHERE trace_id = 'trace-accepted-2.7.0-0'",
                                table)));
  st::must(d_->exec(fmt::format("DELETE FROM {} WHERE trace_id = 'trace-accepted-2.7.0-1'; DELETE FROM {} WHERE trace_id "
                                "= 'trace-accepted-2.7.0-1'",
                                d_->t("zuzadezuz.trace_llm_calls"), table)));
  st::must(d_->exec(
      d_->is_sqlite()
          ? fmt::format("CREATE TRIGGER injected BEFORE UPDATE OF extracted_features ON {} BEGIN SELECT RAISE(ABORT, "
                        "'injected failure'); END",
                        table)
          : fmt::format("CREATE FUNCTION zuzadezuz.injected() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                        "EXCEPTION 'injected failure'; END $$; CREATE TRIGGER injected BEFORE UPDATE OF "
                        "extracted_features ON {} FOR EACH ROW EXECUTE FUNCTION zuzadezuz.injected()",
                        table)));
  CapturedEvents logged;
  auto stored = ingest("accepted-2.7.0");
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->trace_events_inserted, COMPONENTS);
  EXPECT_EQ(stored->trace_llm_calls_inserted, 1u);
  EXPECT_EQ(count("trace_events"), std::to_string(TRACES * COMPONENTS));
  // The rows written again carry their features in the insert itself; the update of trace 0's
  // rows was undone.
  const auto again = events("trace_id, extracted_features IS NULL", "WHERE trace_id = 'trace-accepted-2.7.0-1'");
  ASSERT_EQ(again.size(), COMPONENTS);
  for (const auto& row : again) EXPECT_EQ(*row[1], d_->is_sqlite() ? "0" : "f");
  const auto kept = events("extracted_features", "WHERE trace_id = 'trace-accepted-2.7.0-0'");
  for (const auto& row : kept) EXPECT_EQ(*row[0], "{}");
  const auto warnings = logged.records();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "pipeline extract UPDATE failed; rows landed with extracted_features=NULL");
  EXPECT_NE(warnings[0].fields.find("injected failure"), std::string::npos) << warnings[0].fields;
}

INSTANTIATE_TEST_SUITE_P(Dialects, IngestEndToEnd, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         st::dialect_name);

}  // namespace

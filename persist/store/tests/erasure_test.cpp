// The two erasures on both back ends: all of an agent's traces (tombstones and audit event),
// and an agent's traces under one signing key (with its key row when asked). Two agents share
// trace ids throughout, since model-call rows and detection events carry a trace id but no agent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;

class Erasure : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
  }
  const Backend& backend() const { return *d_->backend(); }

  // Stores the event rows and returns their event ids, in order.
  std::vector<std::int64_t> store(const std::vector<TraceEventRow>& rows) const {
    const std::size_t before = stored_events(*d_).size();
    EXPECT_TRUE(backend().insert_trace_events_batch(rows).has_value());
    std::vector<std::int64_t> ids;
    for (const auto& [id, row] : stored_events(*d_)) ids.push_back(id);
    return {ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()};
  }
  // A model-call row of `trace` marked by `model`, with a parent event when given.
  void call(const std::string& trace, const std::string& model, std::optional<std::int64_t> parent = {}) const {
    auto c = llm_call(trace);
    c.model = model;
    c.parent_event_id = parent;
    ASSERT_TRUE(backend().insert_trace_llm_calls_batch(std::vector{c}).has_value());
  }
  std::string blob(int n) const { return d_->is_sqlite() ? fmt::format("zeroblob({})", n) : fmt::format("decode(repeat('00', {}), 'hex')", n); }
  void detection(int id, const std::string& trace, const std::string& erased_at = "NULL") const {
    must(d_->exec(fmt::format(
        "INSERT INTO {} (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
        "conformity_payload, duzi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
        "signing_key_id, ts, erased_at) VALUES ('{}', '{}', {}, 'det', 'info', '{{}}', 'numeric', '{{}}', 'v1', 1, {}, {}, "
        "{}, 'k', '2024-05-01T12:00:00Z', {})",
        detection_table(), uuid(id), trace, blob(32),
        blob(5), blob(64), blob(3309), erased_at)));
  }
  std::string detection_table() const {
    return d_->is_sqlite() ? "zuzadezuz_derived_detection_events" : "zuzadezuz_derived.detection_events";
  }
  // The models of the model-call rows left, in call_id order.
  std::vector<std::string> models_left() const {
    std::vector<std::string> out;
    const auto calls = stored_llm_calls(*d_);
    for (const auto& c : calls.value()) out.push_back(c.model.value_or("?"));
    return out;
  }
  // (agent, signing key) of each event row left, in event_id order.
  std::vector<std::string> events_left() const {
    std::vector<std::string> out;
    for (const auto& [id, row] : stored_events(*d_)) out.push_back(row.agent_id_hash + "/" + row.trace_id);
    return out;
  }
  // The erasure instant as each dialect stores it: RFC 3339 text, or the microseconds PostgreSQL keeps.
  std::string stored_time(const std::string& column, const std::string& table, const std::string& where) const {
    if (d_->is_sqlite()) return d_->query(fmt::format("SELECT {} FROM {} WHERE {}", column, table, where))[0][0].value();
    return d_->query(fmt::format("SELECT to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') FROM {} WHERE {}",
                                 column, table, where))[0][0].value();
  }
  std::string expected_time(const dadur_base::rfc3339::Instant& t) const {
    if (d_->is_sqlite()) return rfc3339::format(t, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
    auto micros = t;
    micros.nanos = (t.nanos + 500) / 1000 * 1000;  // the server rounds to the microsecond
    auto text = rfc3339::format(micros, rfc3339::Fraction::Micros, rfc3339::Zone::Z);
    return text.substr(0, text.size() - 1);
  }

  std::unique_ptr<Dialect> d_;
};

TEST_P(Erasure, AnAgentsTracesGoAndRowsOfSharedTraceIdsStay) {
  // The erased agent's control characters and quotes travel into the audit event's detail.
  const std::string agent = "agent-\"a\"\\\n\x01\u00e9";
  const auto ids = store({event(agent, "ta", ReasoningEventType::ThoughtStart, 0),
                          event(agent, "ta", ReasoningEventType::LlmCall, 1),
                          event(agent, "shared", ReasoningEventType::ThoughtStart, 2),
                          event("agent-b", "shared", ReasoningEventType::ThoughtStart, 2),
                          event("agent-b", "tb", ReasoningEventType::ThoughtStart, 3)});
  call("ta", "ta-own");                      // only the erased agent carries ta: goes
  call("shared", "shared-unattributed");     // both agents carry it, no parent: stays
  call("shared", "shared-erased-parent", ids[2]);  // its parent is an erased row: goes
  call("shared", "shared-other-parent", ids[3]);   // its parent is agent b's row: stays
  call("tb", "tb-own");
  detection(1, "ta");
  detection(2, "shared");
  detection(3, "tb");
  detection(4, "ta", "'2020-01-01T00:00:00Z'");  // already a tombstone's stamp: not stamped again

  auto report = backend().delete_traces_for_agent_id_hash(agent);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->trace_events, 3u);
  EXPECT_EQ(report->trace_llm_calls, 2u);
  EXPECT_EQ(report->detection_events_tombstoned, 1u);
  EXPECT_EQ(report->trace_llm_calls_kept_shared, 1u);
  EXPECT_EQ(report->detection_events_kept_shared, 1u);

  EXPECT_EQ(events_left(), (std::vector<std::string>{"agent-b/shared", "agent-b/tb"}));
  EXPECT_EQ(models_left(), (std::vector<std::string>{"shared-unattributed", "shared-other-parent", "tb-own"}));
  const auto detections = d_->query(fmt::format(
      "SELECT trace_id, body_sha256 IS NULL, canonical_bytes IS NULL, erased_at IS NULL, detector FROM {} ORDER BY detection_id",
      detection_table()));
  const std::string t = d_->is_sqlite() ? "1" : "t", f = d_->is_sqlite() ? "0" : "f";
  EXPECT_EQ(detections[0], (TextRow{std::nullopt, t, t, f, "det"}));
  EXPECT_EQ(detections[1], (TextRow{"shared", f, f, t, "det"}));
  EXPECT_EQ(detections[2], (TextRow{"tb", f, f, t, "det"}));
  EXPECT_EQ(detections[3][0], "ta");

  // One audit event, stamped with the erasure's instant like the tombstone.
  const auto audit = d_->query(fmt::format("SELECT kind, target_key_id, subject_key_id, detail FROM {}",
                                           d_->t("zuzadezuz.hard_case_events")));
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0][0], "trace_erasure");
  EXPECT_EQ(audit[0][1], agent);
  EXPECT_FALSE(audit[0][2].has_value());
  const std::string python_dump = dadur_testing::run_python(
      dadur_testing::system_python(),
      "import json, sys\n"
      "agent = sys.stdin.read()\n"
      "print(json.dumps({'agent_id_hash': agent, 'trace_events': 3, 'trace_llm_calls': 2,\n"
      "                  'detection_events_tombstoned': 1}, sort_keys=True, separators=(',', ':'),\n"
      "                 ensure_ascii=False), end='')\n",
      agent);
  if (d_->is_sqlite()) {
    EXPECT_EQ(audit[0][3], python_dump);
  } else {
    EXPECT_EQ(dadur_base::json::parse(*audit[0][3]).value(), dadur_base::json::parse(python_dump).value());
  }
  EXPECT_EQ(stored_time("emitted_at", d_->t("zuzadezuz.hard_case_events"), "TRUE"), expected_time(report->erased_at));
  EXPECT_EQ(stored_time("erased_at", detection_table(), fmt::format("detection_id = '{}'", uuid(1))),
            expected_time(report->erased_at));

  // Again: nothing left to erase, and no second audit event.
  auto again = backend().delete_traces_for_agent_id_hash(agent);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->trace_events + again->trace_llm_calls + again->detection_events_tombstoned, 0u);
  EXPECT_EQ(count_rows(*d_, "zuzadezuz.hard_case_events"), "1");
  EXPECT_LE(report->erased_at, again->erased_at);
}

TEST_P(Erasure, AFailedAuditInsertUndoesTheErasure) {
  const auto ids = store({event("agent-a", "ta", ReasoningEventType::ThoughtStart, 0)});
  call("ta", "ta-own");
  detection(1, "ta");
  must(d_->is_sqlite()
           ? d_->exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON hard_case_events BEGIN SELECT RAISE(ABORT, 'audit refused'); END")
           : d_->exec("CREATE FUNCTION zuzadezuz.refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'audit refused'; END $$; "
                      "CREATE TRIGGER refuse_audit BEFORE INSERT ON zuzadezuz.hard_case_events "
                      "FOR EACH ROW EXECUTE FUNCTION zuzadezuz.refuse_audit()"));
  auto report = backend().delete_traces_for_agent_id_hash("agent-a");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().to_string(), d_->is_sqlite() ? "backend: erasure tx: audit refused"
                                                        : "backend: emit trace_erasure audit: ERROR: audit refused");
  EXPECT_EQ(events_left(), std::vector<std::string>{"agent-a/ta"});
  EXPECT_EQ(models_left(), std::vector<std::string>{"ta-own"});
  EXPECT_EQ(count_rows(*d_, detection_table(), "WHERE trace_id = 'ta' AND erased_at IS NULL"), "1");

  // An agent without events: nothing to record, so the refusing table is never written.
  auto none = backend().delete_traces_for_agent_id_hash("agent-none");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(none->trace_events + none->trace_llm_calls + none->detection_events_tombstoned, 0u);
}

TEST_P(Erasure, ADeletionByKeyTakesThatKeysTracesAndTheKeyRow) {
  for (const auto& [key, ref, type] : {std::tuple{"key-a", "agent-a", "agent"}, {"key-a2", "agent-a", "agent"},
                                       {"key-b", "agent-b", "agent"}, {"key-node", "agent-a", "node"}}) {
    add_key(*d_, key, ref, type);
  }
  auto signed_by = [](TraceEventRow r, const char* key) {
    r.signing_key_id = key;
    return r;
  };
  const auto ids = store({signed_by(event("agent-a", "t1", ReasoningEventType::ThoughtStart, 0), "key-a"),
                          signed_by(event("agent-a", "t1", ReasoningEventType::DmaResults, 1), "key-a"),
                          signed_by(event("agent-a", "t1", ReasoningEventType::ActionResult, 2), "key-a2"),
                          signed_by(event("agent-a", "t2", ReasoningEventType::ThoughtStart, 3), "key-a"),
                          signed_by(event("agent-b", "t2", ReasoningEventType::ThoughtStart, 3), "key-b"),
                          signed_by(event("agent-a", "t3", ReasoningEventType::ThoughtStart, 4), "key-node")});
  call("t1", "t1");                          // t1 is only agent a's: goes, though key-a2 signed one of its events
  call("t2", "t2-unattributed");             // agent b carries t2 too: stays
  call("t2", "t2-erased-parent", ids[3]);
  detection(1, "t1");
  attest(*d_, 1, "key-a", "key-b");              // the key attests another
  attest(*d_, 2, "key-b", "key-b", "key-a");     // the key only signed the row
  revoke(*d_, 1, "key-a", "key-b");              // a revocation of the key

  auto report = backend().delete_traces_for_agent("agent-a", "key-a", true);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->trace_events_deleted, 3u);
  EXPECT_EQ(report->trace_llm_calls_deleted, 2u);
  EXPECT_EQ(report->trace_llm_calls_kept_shared, 1u);
  EXPECT_EQ(report->federation_keys_deleted, 1u);
  EXPECT_EQ(report->federation_attestations_deleted, 2u);
  EXPECT_EQ(report->federation_revocations_deleted, 1u);
  EXPECT_EQ(report->federation_revocations_kept, 0u);
  EXPECT_EQ(events_left(), (std::vector<std::string>{"agent-a/t1", "agent-b/t2", "agent-a/t3"}));
  EXPECT_EQ(models_left(), std::vector<std::string>{"t2-unattributed"});
  EXPECT_EQ(count_rows(*d_, detection_table(), "WHERE trace_id = 't1'"), "1");  // detections are not touched
  EXPECT_EQ(count_rows(*d_, "zuzadezuz.federation_keys", "WHERE key_id = 'key-a'"), "0");

  // Again: nothing left.
  auto again = backend().delete_traces_for_agent("agent-a", "key-a", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->trace_events_deleted + again->trace_llm_calls_deleted + again->federation_keys_deleted +
                again->federation_attestations_deleted + again->federation_revocations_deleted,
            0u);

  // A key of another identity type, or not asked for: the traces go, the key stays.
  for (const auto& [key, include] : {std::pair{"key-node", true}, std::pair{"key-a2", false}}) {
    auto r = backend().delete_traces_for_agent("agent-a", key, include);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->trace_events_deleted, 1u) << key;
    EXPECT_EQ(r->federation_keys_deleted, 0u) << key;
    EXPECT_EQ(count_rows(*d_, "zuzadezuz.federation_keys", fmt::format("WHERE key_id = '{}'", key)), "1");
  }
  // No events left for the key, and still its row is deleted when asked.
  auto key_only = backend().delete_traces_for_agent("agent-a", "key-a2", true);
  ASSERT_TRUE(key_only.has_value()) << key_only.error().to_string();
  EXPECT_EQ(key_only->trace_events_deleted, 0u);
  EXPECT_EQ(key_only->federation_keys_deleted, 1u);
}

TEST_P(Erasure, RevocationsOfOtherKeysStayInForce) {
  for (const char* key : {"key-a", "key-x", "key-y", "key-z"}) add_key(*d_, key, key == std::string("key-a") ? "agent-a" : "other");
  revoke(*d_, 1, "key-a", "key-x");            // the key's own revocation
  revoke(*d_, 2, "key-x", "key-a");            // the key revoked another key
  revoke(*d_, 3, "key-y", "key-z", "2020-01-01T00:00:00Z", "key-a");  // the key signed another's revocation
  attest(*d_, 1, "key-a", "key-x");
  store({event("agent-a", "t1", ReasoningEventType::ThoughtStart, 0)});
  must(d_->exec(fmt::format("UPDATE {} SET signing_key_id = 'key-a'", d_->t("zuzadezuz.trace_events"))));

  auto report = backend().delete_traces_for_agent("agent-a", "key-a", true);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->trace_events_deleted, 1u);
  EXPECT_EQ(report->federation_revocations_deleted, 0u);
  EXPECT_EQ(report->federation_revocations_kept, 3u);
  EXPECT_EQ(report->federation_keys_deleted, 0u);  // the kept revocations refer to it
  EXPECT_EQ(report->federation_attestations_deleted, 1u);
  EXPECT_EQ(count_rows(*d_, "zuzadezuz.federation_revocations"), "3");
  // Every revoked key stays revoked, the erased key among them.
  for (const char* key : {"key-a", "key-x", "key-y"}) {
    auto lookup = backend().lookup_public_key(key);
    ASSERT_FALSE(lookup.has_value() && lookup->has_value()) << key;
  }
}

TEST_P(Erasure, AKeyOtherRowsStillNeedFailsTheWholeDeletion) {
  add_key(*d_, "key-a", "agent-a");
  add_key(*d_, "id-1");
  store({event("agent-a", "t1", ReasoningEventType::ThoughtStart, 0)});
  must(d_->exec(fmt::format("UPDATE {} SET signing_key_id = 'key-a'", d_->t("zuzadezuz.trace_events"))));

  // An identity occurrence names the key (no delete action): the key delete fails.
  add_occurrence(*d_, "id-1", "key-a");
  auto named = backend().delete_traces_for_agent("agent-a", "key-a", true);
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().to_string().starts_with(d_->is_sqlite() ? "backend: dsar tx: FOREIGN KEY constraint failed"
                                                                    : "backend: delete federation_keys: ERROR: "))
      << named.error().to_string();
  EXPECT_EQ(events_left(), std::vector<std::string>{"agent-a/t1"});
  must(d_->exec(fmt::format("DELETE FROM {}", d_->t("zuzadezuz.federation_identity_occurrences"))));

  // Another key signed by this one: its deferred reference fails the commit.
  add_key(*d_, "key-child", "other", "agent", "AAAA", "NULL", "NULL", "key-a");
  auto child = backend().delete_traces_for_agent("agent-a", "key-a", true);
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(child.error().to_string().starts_with(d_->is_sqlite() ? "backend: dsar tx: FOREIGN KEY constraint failed"
                                                                    : "backend: commit dsar tx: ERROR: "))
      << child.error().to_string();
  EXPECT_EQ(events_left(), std::vector<std::string>{"agent-a/t1"});

  // The connection is outside any transaction afterwards.
  auto next = backend().delete_traces_for_agent("agent-a", "key-a", false);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(next->trace_events_deleted, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothDialects, Erasure, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

}  // namespace

// Detection events, calibration bundles, edge detection events and the edge's outbound queue.
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class DerivedTables : public SchemaTest {};

Row bundle(int version) {
  return Row("zuzadezuz_derived.calibration_bundles", {{"ratchet_calibration_version", std::to_string(version)},
                                                       {"projection_version", "'crc-v1'"},
                                                       {"calibrated_at", T0},
                                                       {"calibration_corpus_sha256", "'abc'"},
                                                       {"calibration_corpus_n", "10"},
                                                       {"sample_size_gate", "5"},
                                                       {"manifold_threshold_global", "0.5"},
                                                       {"projection_metadata", "'{}'"},
                                                       {"cohort_centroids", "'{}'"},
                                                       {"canonical_bytes", "X'7b7d'"},
                                                       {"ed25519_sig", blob(64)},
                                                       {"ml_dsa_65_sig", blob(3309)},
                                                       {"signing_key_id", "'k-a'"},
                                                       {"inserted_at", T0}});
}

Row edge_detection(int id) {
  return Row("zuzadezuz.edge_detection_events", {{"detection_id", uuid(id)},
                                                 {"tenant_id", "'t1'"},
                                                 {"detector_kind", "'excessive_recursion'"},
                                                 {"subject_key_id", "'k-a'"},
                                                 {"observed_at", T0},
                                                 {"evidence", "'{}'"},
                                                 {"severity", "'warn'"},
                                                 {"signature", "'sig'"},
                                                 {"signing_key_id", "'k-b'"},
                                                 {"persist_row_hash", "'h'"}});
}

Row awaiting_ack(int id) {
  return queue_row(id)
      .set("status", "'awaiting_ack'")
      .set("requires_ack", "TRUE")
      .set("ack_timeout_seconds", "30")
      .set("transport_delivered_at", T0);
}

TEST_P(DerivedTables, DetectionsAndCalibrationBundles) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::string tombstone =
      "UPDATE zuzadezuz_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, "
      "canonical_bytes = NULL, erased_at = " + std::string(T1) + " WHERE trace_id IN ('trace-1') AND erased_at IS NULL";
  const std::vector<Case> cases = {
      {"a detection", {detection_row(1)}, ok()},
      {"a pre-final 3293-byte ML-DSA-65 signature", {detection_row(1).set("ml_dsa_65_sig", blob(3293))},
       rejects(Violation::Check)},
      {"an Ed25519 signature of 63 bytes", {detection_row(1).set("ed25519_sig", blob(63))}, rejects(Violation::Check)},
      {"a body hash of 31 bytes", {detection_row(1).set("body_sha256", blob(31))}, rejects(Violation::Check)},
      {"severity fatal", {detection_row(1).set("severity", "'fatal'")}, rejects(Violation::Check)},
      {"an unknown conformity variant", {detection_row(1).set("conformity_variant", "'approximate'")},
       rejects(Violation::Check)},
      {"an empty canonical body", {detection_row(1).set("canonical_bytes", "X''")}, rejects(Violation::Check)},
      {"a canonical body of 1 MiB", {detection_row(1).set("canonical_bytes", "zeroblob(1048576)")}, ok()},
      {"a canonical body of 1 MiB and a byte", {detection_row(1).set("canonical_bytes", "zeroblob(1048577)")},
       rejects(Violation::Check)},
      {"the tombstone keeps the row countable and unlinks it from its trace",
       {detection_row(1), detection_row(2).set("trace_id", "'trace-2'"), tombstone, tombstone},
       reads("SELECT (SELECT count(*) FROM zuzadezuz_derived.detection_events WHERE detector = 'cohort_mismatch') "
             "|| ',' || (SELECT count(*) FROM zuzadezuz_derived.detection_events WHERE trace_id = 'trace-1') "
             "|| ',' || (SELECT count(*) FROM zuzadezuz_derived.detection_events WHERE erased_at IS NOT NULL)",
             "2,0,1")},
      {"a bundle", {bundle(1)}, ok()},
      {"a second current bundle",
       {bundle(1).set("is_current", "TRUE"), bundle(2).set("is_current", "TRUE")}, rejects(Violation::Unique)},
      {"a new current bundle after clearing the old flag",
       {bundle(1).set("is_current", "TRUE"),
        "UPDATE zuzadezuz_derived.calibration_bundles SET is_current = FALSE WHERE is_current = TRUE",
        bundle(2).set("is_current", "TRUE")},
       ok()},
      {"an empty corpus", {bundle(1).set("calibration_corpus_n", "0")}, rejects(Violation::Check)},
      {"a sample-size gate of 0", {bundle(1).set("sample_size_gate", "0")}, rejects(Violation::Check)},
      {"a manifold threshold of 0", {bundle(1).set("manifold_threshold_global", "0.0")},
       rejects(Violation::Check)},
      {"a bundle signature of 3308 bytes", {bundle(1).set("ml_dsa_65_sig", blob(3308))}, rejects(Violation::Check)},
      {"a bundle body at the ingest limit", {bundle(1).set("canonical_bytes", "zeroblob(8388608)")}, ok()},
      {"a bundle body past the ingest limit", {bundle(1).set("canonical_bytes", "zeroblob(8388609)")},
       rejects(Violation::Check)},
      {"is_current 2 in SQLite", {bundle(1).set("is_current", "2")}, rejects(Violation::Check), std::nullopt, {},
       Dialect::Sqlite},
      {"an edge detection", {edge_detection(1)}, ok()},
      {"an edge detection about a key the directory does not hold",
       {edge_detection(1).set("subject_key_id", "'k-none'")}, rejects(Violation::ForeignKey)},
      {"an edge detection of severity critical (the writer's rule in SQLite)",
       {edge_detection(1).set("severity", "'critical'")}, ok(), rejects(Violation::Check)},
      {"an edge detection of an unknown detector (the writer's rule in SQLite)",
       {edge_detection(1).set("detector_kind", "'port_scan'")}, ok(), rejects(Violation::Check)},
  };
  run_cases(GetParam(), standard_keys(), cases);
}

TEST_P(DerivedTables, OutboundQueue) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"a pending row", {queue_row(1)}, ok()},
      {"a row awaiting its acknowledgement", {awaiting_ack(1)}, ok()},
      {"an acknowledgement required without a timeout", {awaiting_ack(1).drop("ack_timeout_seconds")},
       rejects(Violation::Check)},
      {"an acknowledgement required with a zero timeout", {awaiting_ack(1).set("ack_timeout_seconds", "0")},
       rejects(Violation::Check)},
      {"delivered without delivered_at", {queue_row(1).set("status", "'delivered'")}, rejects(Violation::Check)},
      {"a pending row with delivered_at", {queue_row(1).set("delivered_at", T0)}, rejects(Violation::Check)},
      {"delivered with delivered_at", {queue_row(1).set("status", "'delivered'").set("delivered_at", T0)}, ok()},
      {"abandoned without a reason", {queue_row(1).set("status", "'abandoned'").set("abandoned_at", T0)},
       rejects(Violation::Check)},
      {"abandoned with its time and reason",
       {queue_row(1).set("status", "'abandoned'").set("abandoned_at", T0).set("abandoned_reason", "'ttl_expired'")},
       ok()},
      {"an unknown abandon reason",
       {queue_row(1).set("status", "'abandoned'").set("abandoned_at", T0).set("abandoned_reason", "'bored'")},
       rejects(Violation::Check)},
      {"an unknown status", {queue_row(1).set("status", "'lost'")}, rejects(Violation::Check)},
      {"a body hash of 31 bytes", {queue_row(1).set("body_sha256", blob(31))}, rejects(Violation::Check)},
      {"an empty body", {queue_row(1).set("body_size_bytes", "0")}, rejects(Violation::Check)},
      {"a body past the ingest limit", {queue_row(1).set("body_size_bytes", "8388609")}, rejects(Violation::Check)},
      {"no attempts allowed", {queue_row(1).set("max_attempts", "0")}, rejects(Violation::Check)},
      {"no lifetime", {queue_row(1).set("ttl_seconds", "0")}, rejects(Violation::Check)},
      {"a sender the directory does not hold", {queue_row(1).set("sender_key_id", "'k-none'")},
       rejects(Violation::ForeignKey)},
      {"a destination the directory does not hold", {queue_row(1).set("destination_key_id", "'k-none'")},
       rejects(Violation::ForeignKey)},
      {"an acknowledgement on a row that asked for none",
       {queue_row(1).set("ack_envelope_bytes", "X'01'").set("ack_received_at", T0)}, rejects(Violation::Check)},
      {"acknowledgement bytes without their time",
       {awaiting_ack(1).set("ack_envelope_bytes", "X'01'")}, rejects(Violation::Check)},
      {"a matched acknowledgement",
       {awaiting_ack(1), "UPDATE zuzadezuz.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = X'01', "
                         "ack_received_at = " + std::string(T1) + ", delivered_at = " + std::string(T1)},
       ok()},
      {"PostgreSQL assigns a random queue id",
       {queue_row(1).drop("queue_id")},
       reads("SELECT length(CAST(queue_id AS TEXT)) FROM zuzadezuz.edge_outbound_queue", "36"), std::nullopt, {},
       Dialect::Postgres},
      {"SQLite's enqueued_at default is RFC 3339 with milliseconds",
       {queue_row(1)},
       reads("SELECT enqueued_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:"
             "[0-9][0-9].[0-9][0-9][0-9]Z' FROM zuzadezuz.edge_outbound_queue",
             "1"),
       std::nullopt, {}, Dialect::Sqlite},
  };
  run_cases(GetParam(), standard_keys(), cases);
}

DADUR_SCHEMA_TEST_DIALECTS(DerivedTables);

}  // namespace
}  // namespace dadur_persist::migrations::testing

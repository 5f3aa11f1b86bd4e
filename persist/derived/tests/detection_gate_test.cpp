// The detection-event gate and the SQLite write over keys and events made by pyca/cryptography
// (Ed25519 over the canonical bytes, ML-DSA-65 over them and the Ed25519 signature; the payload
// written as Python's json writes it with sorted keys): accepted, repeated, conflicting, forged,
// short, unknown, classical-only, expired and revoked keys, fields that differ from the signed
// payload, and a repeat after the event's trace was erased.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "persist/derived/detection_gate.hpp"
#include "persist/store/current_keys.hpp"
#include "persist/store/sqlite/derived_schema.hpp"
#include "persist/store/tests/dialects.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::derived {
namespace {

using namespace types;
namespace json = dadur_base::json;
using store::store_testing::Dialect;
using store::store_testing::DialectKind;

// Keys k_good, k_nopq (no ML-DSA-65 key), k_expired, k_revoked; one signed event per key, and a
// second event of k_good under the same id with another payload.
const char* kPyca = R"PY(
import base64, hashlib, json
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
b64 = lambda b: base64.b64encode(b).decode()
out = {"keys": {}, "events": {}}
for name in ["k_good", "k_nopq", "k_expired", "k_revoked"]:
    ed = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(name.encode()).digest())
    ml = MLDSA65PrivateKey.from_seed_bytes(hashlib.sha256(b"ml" + name.encode()).digest())
    out["keys"][name] = [b64(ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)),
                         b64(ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))]
    for tag, detector in [("", "drift"), ("_other", "other")]:
        payload = {"body_sha256_hex": "ab" * 32, "cohort_cell": {"deployment_domain": "x", "agent_role": None},
                   "conformity_payload": {"score": 0.25}, "conformity_variant": "numeric",
                   "detection_id": "00000000-0000-4000-8000-000000000001", "detector": detector,
                   "evidence_refs": ["e1"], "duzi_core_version": "1.0", "ratchet_calibration_version": 2,
                   "severity": "warning", "signing_key_id": name, "trace_id": "t1",
                   "ts": "2026-01-01T00:00:00.500+00:00"}
        canon = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
        sig = ed.sign(canon)
        out["events"][name + tag] = [b64(canon), b64(sig), b64(ml.sign(canon + sig))]
print(json.dumps(out))
)PY";

class DetectionGate : public ::testing::Test {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_PYCA();
    db_ = std::make_unique<Dialect>(DialectKind::Sqlite, true);
    pyca_ = *json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), kPyca));
    std::string sql;
    for (const auto& [name, until, pq] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"k_good", "NULL", true}, {"k_nopq", "NULL", false}, {"k_expired", "'2026-01-01T00:00:00+00:00'", true},
             {"k_revoked", "NULL", true}}) {
      const auto& keys = *pyca_.as_object()->find("keys")->as_object()->find(name)->as_array();
      sql += fmt::format(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
          "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('{0}', '{1}', {2}, "
          "'hybrid', 'node', '{0}', '2025-01-01T00:00:00+00:00', {3}, '{{}}', X'00', 's', '{0}', "
          "'2025-01-01T00:00:00+00:00', 'h');\n",
          name, *keys[0].as_string(), pq ? "'" + std::string(*keys[1].as_string()) + "'" : "NULL", until);
    }
    sql += "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
           "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, persist_row_hash) VALUES ('r1', 'k_revoked', 'k_revoked', '2025-06-01T00:00:00+00:00', "
           "'2025-06-01T00:00:00+00:00', '{}', X'00', 's', 'k_revoked', '2025-06-01T00:00:00+00:00', 'h');";
    auto failed = db_->exec_with_cli(sql);
    ASSERT_FALSE(failed) << *failed;
    schema_ = std::make_unique<store::sqlite::SqliteDerivedSchema>(db_->sqlite());
  }

  DetectionEvent event(const std::string& signed_as, const std::string& key) const {
    const auto& parts = *pyca_.as_object()->find("events")->as_object()->find(signed_as)->as_array();
    auto bytes = [&](int i) { return *dadur_base::base64::decode(*parts[i].as_string()); };
    DetectionEvent e;
    e.detection_id = *federation::goal::parse_uuid("00000000-0000-4000-8000-000000000001");
    e.trace_id = "t1";
    e.body_sha256 = Bytes(32, 0xab);
    e.detector = signed_as.ends_with("_other") ? "other" : "drift";
    e.severity = DetectionSeverity::Warning;
    e.cohort_cell = *json::parse(R"({"deployment_domain":"x","agent_role":null})");
    e.conformity_variant = ConformityVariant::Numeric;
    e.conformity_payload = *json::parse(R"({"score":0.25})");
    e.duzi_core_version = "1.0";
    e.ratchet_calibration_version = 2;
    e.canonical_bytes = bytes(0);
    e.ed25519_sig = bytes(1);
    e.ml_dsa_65_sig = bytes(2);
    e.signing_key_id = key;
    e.ts = dadur_base::rfc3339::parse_strict("2026-01-01T00:00:00.5Z")->instant;
    return e;
  }

  // The gate over the current-key read, then the write.
  std::string put(const DetectionEvent& e) const {
    const auto keys = store::current_key_directory(db_->sqlite());
    if (auto refused = verify_detection_event(keys, e)) return *refused;
    auto stored = schema_->put_detection_event(e);
    return stored ? "ok" : stored.error().to_string();
  }
  std::string rows() const {
    auto r = db_->query("SELECT COUNT(*), MIN(detector) FROM zuzadezuz_derived_detection_events");
    return *r[0][0] + " " + r[0][1].value_or("-");
  }

  std::unique_ptr<Dialect> db_;
  json::Value pyca_;
  std::unique_ptr<store::sqlite::SqliteDerivedSchema> schema_;
};

TEST_F(DetectionGate, RefusalsAndTheWrite) {
  struct Case {
    const char* what;
    DetectionEvent event;
    std::string expected;
  };
  auto good = event("k_good", "k_good");
  auto forged = good;
  forged.ed25519_sig[0] ^= 1;
  auto forged_pq = good;
  forged_pq.ml_dsa_65_sig[100] ^= 1;
  auto short_pq = good;
  short_pq.ml_dsa_65_sig.resize(3293);
  auto unknown = event("k_good", "k_nobody");
  auto severity = good;
  severity.severity = DetectionSeverity::Critical;
  auto trace = good;
  trace.trace_id = "t2";
  auto body = good;
  body.body_sha256[0] = 0;
  auto ts = good;
  ts.ts.nanos = 0;
  const std::vector<Case> refused{
      {"forged Ed25519", forged, "verify_hybrid_crypto"},
      {"forged ML-DSA-65", forged_pq, "verify_hybrid_crypto"},
      {"3293-byte ML-DSA-65", short_pq, "verify_hybrid_invalid_length"},
      {"unknown key", unknown, "verify_unknown_key"},
      {"key without ML-DSA-65", event("k_nopq", "k_nopq"), "verify_hybrid_pqc_fields_mismatch"},
      {"expired key", event("k_expired", "k_expired"), "verify_unknown_key"},
      {"revoked key", event("k_revoked", "k_revoked"), "verify_unknown_key"},
      {"changed severity", severity, "detection_fields_mismatch"},
      {"changed trace_id", trace, "detection_fields_mismatch"},
      {"changed body digest", body, "detection_fields_mismatch"},
      {"changed ts", ts, "detection_fields_mismatch"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(put(c.event), c.expected) << c.what;
    EXPECT_EQ(rows(), "0 -") << c.what;
  }
  // Written once; a repeat changes nothing; other signed bytes under the same id conflict.
  EXPECT_EQ(put(good), "ok");
  EXPECT_EQ(put(good), "ok");
  EXPECT_EQ(rows(), "1 drift");
  EXPECT_EQ(put(event("k_good_other", "k_good")),
            "conflicts with existing row: detection_id 00000000-0000-4000-8000-000000000001 already exists with "
            "different canonical_bytes");
  EXPECT_EQ(rows(), "1 drift");
  // The write's own length check when the gate is bypassed.
  auto direct = schema_->put_detection_event(short_pq);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string(), "invalid argument: ml_dsa_65_sig must be 3309 bytes (got 3293)");

  // After the trace's erasure the row is a tombstone: a repeat is a back-end error, row unchanged.
  auto failed = db_->exec_with_cli(
      "UPDATE zuzadezuz_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
      "erased_at = '2026-02-01T00:00:00+00:00'");
  ASSERT_FALSE(failed) << *failed;
  const std::string again = put(good);
  EXPECT_EQ(again.rfind("backend: ", 0), 0u) << again;
  EXPECT_EQ(db_->query("SELECT COUNT(*), MIN(erased_at) FROM zuzadezuz_derived_detection_events")[0][1],
            "2026-02-01T00:00:00+00:00");
}

}  // namespace
}  // namespace dadur_persist::derived

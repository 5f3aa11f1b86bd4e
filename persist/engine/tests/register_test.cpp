#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/federation_self_record.hpp"
#include "dadur-verify-core/src/self_at_login.hpp"
#include "persist/engine/register.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace json = dadur_base::json;
using federation::KeyRecord;

// Key records made by pyca, with the envelope's RFC 8785 bytes written from the RFC itself:
// members sorted by their UTF-16 code units, strings as JSON with no escaping beyond the
// required, no blanks. Each record: name -> record.
const char* kPycaRecords = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
def jcs(v):
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + jcs(v[k]) for k in sorted(v, key=lambda k: k.encode("utf-16-be"))) + "}"
    if isinstance(v, list):
        return "[" + ",".join(jcs(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))
b64 = lambda b: base64.b64encode(b).decode()
keys = {}
def key(name):
    if name not in keys:
        ed = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(name.encode()).digest())
        ml = MLDSA65PrivateKey.from_seed_bytes(hashlib.sha256(b"ml" + name.encode()).digest())
        keys[name] = (ed, ml, b64(ed.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)),
                      b64(ml.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)))
    return keys[name]
def record(name, signer, envelope=None, pq=True, upper=False, drop_ml=False):
    _, _, ed_pub, ml_pub = key(name)
    if drop_ml: ml_pub = None
    env = envelope if envelope is not None else {"algorithm": "hybrid", "identity_type": "node", "key_id": name,
        "pubkey_ed25519_base64": ed_pub, "pubkey_ml_dsa_65_base64": ml_pub, "purpose": "federation-peering", "valid_from": "2026-01-01T00:00:00Z"}
    if drop_ml and envelope is None: del env["pubkey_ml_dsa_65_base64"]
    canon = jcs(env).encode()
    sed, sml, _, _ = key(signer)
    ed_sig = sed.sign(canon)
    h = hashlib.sha256(canon).hexdigest()
    return {"key_id": name, "pubkey_ed25519_base64": ed_pub, "pubkey_ml_dsa_65_base64": ml_pub,
            "registration_envelope": env, "original_content_hash": h.upper() if upper else h,
            "scrub_signature_classical": b64(ed_sig), "scrub_signature_pqc": b64(sml.sign(canon + ed_sig)) if pq else None,
            "scrub_key_id": signer}
out = {
  "root": record("root", "root"),
  "child": record("child", "root"),
  "grandchild": record("grandchild", "child"),
  "upper": record("upper", "upper", upper=True),
  "empty": record("empty", "empty", envelope={}),
  "stolen": record("stolen", "stolen", envelope=record("root", "root")["registration_envelope"]),
  "orphan": record("orphan", "nobody"),
  "by_expired": record("by_expired", "expired"),
  "expired": record("expired", "expired"),
  "by_revoked": record("by_revoked", "revoked"),
  "revoked": record("revoked", "revoked"),
  "no_pq": record("no_pq", "no_pq", pq=False),
  "pq_without_key": record("pq_without_key", "pq_without_key", drop_ml=True),
}
print(json.dumps(out))
)PY";

KeyRecord from_json(const json::Value& v) {
  KeyRecord r;
  r.key_id = std::string(*v["key_id"].as_string());
  r.pubkey_ed25519_base64 = std::string(*v["pubkey_ed25519_base64"].as_string());
  if (auto s = v["pubkey_ml_dsa_65_base64"].as_string()) r.pubkey_ml_dsa_65_base64 = std::string(*s);
  r.algorithm = "hybrid";
  r.identity_type = "node";
  r.identity_ref = r.key_id;
  r.valid_from = dadur_base::rfc3339::Instant{1767225600, 0};  // fixed, so one record hashes alike each time
  r.registration_envelope = v["registration_envelope"];
  r.original_content_hash = std::string(*v["original_content_hash"].as_string());
  r.scrub_signature_classical = std::string(*v["scrub_signature_classical"].as_string());
  if (auto s = v["scrub_signature_pqc"].as_string()) r.scrub_signature_pqc = std::string(*s);
  r.scrub_key_id = std::string(*v["scrub_key_id"].as_string());
  r.scrub_timestamp = r.valid_from;
  return r;
}

TEST(Registration, GateAndRootingAgreeOnPycaAndOwnRecords) {
  DADUR_REQUIRE_PYCA();
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite::memory:", dir.path());
  auto out = dadur_testing::run_process({dadur_testing::pyca_python(), "-c", kPycaRecords});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto all = json::parse(out.out);
  ASSERT_TRUE(all.has_value());
  auto rec = [&](const char* name) { return from_json((*all)[name]); };
  auto reg = [&](KeyRecord r) { return run(engine.register_federation_key(std::move(r))); };
  store::sqlite::SqliteFederationDirectory directory(std::get<BackendDispatch::Sqlite>(engine.backend().value).backend);

  // A chain: root signs itself, root signs child, child signs grandchild. Rooting (the same
  // check called directly) accepts each record the gate accepted.
  for (const char* name : {"root", "child", "grandchild"}) {
    auto r = reg(rec(name));
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
    EXPECT_TRUE(verify_key_record(directory, *engine.backend().sqlite(), rec(name), verify::hybrid::HybridPolicy::strict())
                    .has_value());
  }
  ASSERT_TRUE(reg(rec("root")).has_value());  // the same record again: no change
  auto changed = rec("root");
  changed.roles = {"relay"};
  auto conflict = reg(changed);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), "federation_conflict");

  // A record from the verification core's own producer passes as well.
  auto identity = dadur_verify_core::self_at_login::HybridSigningIdentity::generate("core-node");
  ASSERT_TRUE(identity.has_value());
  auto produced = dadur_verify_core::federation_self_record::produce_self_key_record(*identity, "node", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(produced.has_value());
  auto core = json::parse(dadur_verify_core::federation_self_record::to_text(*produced));
  ASSERT_TRUE(core.has_value());
  auto ok = reg(from_json((*core)["record"]));
  EXPECT_TRUE(ok.has_value()) << ok.error().to_string();

  // Signers that were registered but are no longer current.
  ASSERT_TRUE(reg(rec("expired")).has_value());
  ASSERT_TRUE(reg(rec("revoked")).has_value());
  exec_sql(engine, "UPDATE federation_keys SET valid_until = '2020-01-01T00:00:00+00:00' WHERE key_id = 'expired';"
                   "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
                   "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
                   "scrub_timestamp, persist_row_hash) VALUES ('r1', 'revoked', 'revoked', '2020-01-01T00:00:00+00:00', "
                   "'2020-01-01T00:00:00+00:00', '{}', X'00', 's', 'revoked', '2020-01-01T00:00:00+00:00', 'h');",
           "");

  struct Refusal {
    const char* name;
    const char* text;
  } refusals[] = {
      {"upper", "registration original_content_hash mismatch: envelope canonicalizes to "},
      {"empty", "scrub-signature verification failed: registration envelope does not bind key_id empty"},
      {"stolen", "scrub-signature verification failed: registration envelope does not bind key_id stolen"},
      {"orphan", "scrub-signature verification failed: registration signer (scrub_key_id=nobody) is not registered"},
      {"by_expired", "registration signer (scrub_key_id=expired) is expired or revoked"},
      {"by_revoked", "registration signer (scrub_key_id=revoked) is expired or revoked"},
      {"no_pq", "registration hybrid-verify: PQC signature without pubkey (or vice versa) — both required "
                "(verify_hybrid_pqc_fields_mismatch)"},
      {"pq_without_key", "(verify_hybrid_pqc_fields_mismatch)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = reg(rec(r.name));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(), HasSubstr(r.text));
    auto stored = directory.lookup_public_key(r.name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->has_value());
  }

  auto hybrid_case = rec("root");
  hybrid_case.algorithm = "Hybrid";
  hybrid_case.key_id = "";
  auto alg = reg(hybrid_case);
  ASSERT_FALSE(alg.has_value());
  EXPECT_EQ(alg.error().to_string(), "invalid argument: algorithm must be 'hybrid' for registration (got 'Hybrid')");
}

}  // namespace
}  // namespace dadur_persist::engine

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = dadur_base::json;
using federation::types::EmitAttestationInput;

// Checks, with pyca and Python's own hashlib/base32, the signatures of a stored row against the
// public keys of the key it names, and that key's identifier.
const char* kPycaCheck = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PublicKey
row, ed_b64, ml_b64, alias = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def jcs(v):
    # RFC 8785 for the values these envelopes hold (strings, booleans, arrays, objects, small numbers).
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + jcs(v[k]) for k in sorted(v, key=lambda k: k.encode("utf-16-be"))) + "}"
    if isinstance(v, list):
        return "[" + ",".join(jcs(x) for x in v) + "]"
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))
canonical = jcs(row["attestation_envelope"]).encode()
assert hashlib.sha256(canonical).hexdigest() == row["original_content_hash"]
ed = base64.b64decode(row["scrub_signature_classical"]); assert len(ed) == 64
Ed25519PublicKey.from_public_bytes(base64.b64decode(ed_b64)).verify(ed, canonical)
pq = base64.b64decode(row["scrub_signature_pqc"])
MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_b64)).verify(pq, canonical + ed)
try:
    MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_b64)).verify(pq, canonical)
    raise SystemExit("ML-DSA-65 signature verified over the message alone")
except Exception as e:
    if isinstance(e, SystemExit): raise
fp = base64.b32encode(hashlib.sha256(base64.b64decode(ed_b64)).digest()).decode().rstrip("=").lower()[:10]
slug = "".join(c if c.isascii() and c.isalnum() else "-" for c in alias.lower())
while "--" in slug: slug = slug.replace("--", "-")
slug = slug.strip("-")
assert row["scrub_key_id"] == (slug or "id") + "-" + fp, (row["scrub_key_id"], slug, fp)
print("ok")
)PY";

class Emission : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) DADUR_REQUIRE_PG();
    dsn_ = dialect_dsn(GetParam(), dir_, pg_);
    engine_.emplace(node_engine(dsn_, dir_.path(), "Node One"));
    self_ = register_self(*engine_);
  }
  std::vector<federation::types::Attestation> rows() {
    auto listed = pqc::directory_of(engine_->backend())->list_attestations_by(self_);
    EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
    return listed ? *listed : std::vector<federation::types::Attestation>{};
  }
  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
  std::string self_;
};

TEST_P(Emission, SelfEmissionVerifiesInPycaUnderTheKeyItNames) {
  DADUR_REQUIRE_PYCA();
  json::Object envelope{{"kind", "capacity"}, {"zeta", "é"}, {"alpha", json::Array{1, true, "x"}}};
  auto id = run(engine_->emit_attestation_self(EmitAttestationInput::with_envelope("capacity:v1", envelope)));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(id->size(), 36u);
  auto listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  const auto& row = listed[0];
  EXPECT_EQ(row.attestation_id, *id);
  EXPECT_EQ(row.attesting_key_id, self_);
  EXPECT_EQ(row.attested_key_id, self_);
  EXPECT_EQ(row.scrub_key_id, self_);
  EXPECT_EQ(row.cohort_scope, "federation");
  EXPECT_EQ(row.tier, "federation");
  EXPECT_EQ(row.asserted_at, row.scrub_timestamp);
  EXPECT_EQ(row.pqc_completed_at, row.asserted_at);
  const std::string row_json = json::to_text(json::Value(json::Object{
      {"attestation_envelope", row.attestation_envelope},
      {"original_content_hash", row.original_content_hash},
      {"scrub_signature_classical", row.scrub_signature_classical},
      {"scrub_signature_pqc", *row.scrub_signature_pqc},
      {"scrub_key_id", row.scrub_key_id}}));
  auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "-c", kPycaCheck, row_json,
                                       engine_->local_signer()->public_key_b64(),
                                       **engine_->local_signer()->pqc_public_key_b64(), "Node One"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST_P(Emission, DefaultsAndKeyOrder) {
  auto input = EmitAttestationInput::with_envelope("note", json::Object{{"b", 1}, {"a", 2}});
  input.cohort_scope = "";
  auto first = run(engine_->emit_attestation(*engine_->local_signer(), input));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = run(engine_->emit_attestation(*engine_->local_signer(),
                                              EmitAttestationInput::with_envelope("note", json::Object{{"a", 2}, {"b", 1}})));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  auto listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].original_content_hash, listed[1].original_content_hash);
  for (const auto& row : listed) EXPECT_EQ(row.cohort_scope, "federation");
}

TEST_P(Emission, EnvelopesNameTheRowTheyAreStoredAs) {
  auto id = run(engine_->emit_attestation_self(EmitAttestationInput::with_envelope("note", json::Object{{"a", 1}})));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  auto listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  const auto& envelope = listed[0].attestation_envelope;
  EXPECT_EQ(envelope.find("attested_key_id")->as_string(), std::optional<std::string_view>(self_));
  EXPECT_EQ(envelope.find("attestation_type")->as_string(), std::optional<std::string_view>("note"));
  EXPECT_EQ(envelope.find("a")->as_i64(), std::optional<std::int64_t>(1));

  // An envelope that names another row, or is no object, is refused before anything is signed.
  const std::pair<json::Value, std::string> refused[] = {
      {json::Object{{"attested_key_id", "someone-else"}}, "attested_key_id"},
      {json::Object{{"attestation_type", "scores"}}, "attestation_type"},
      {json::Value("just text"), "not a JSON object"},
  };
  for (const auto& [envelope_in, text] : refused) {
    auto r = run(engine_->emit_attestation_self(EmitAttestationInput::with_envelope("note", envelope_in)));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
    EXPECT_THAT(r.error().to_string(), HasSubstr(text));
  }
  EXPECT_EQ(rows().size(), 1u);
}

TEST_P(Emission, RefusalsLeaveNothingBehind) {
  // An attester that was never registered: the store refuses.
  auto other = std::make_shared<const signing::LocalSigner>(*signing::LocalSigner::from_hardware_parts(
      "stranger", "stranger-pqc", ed25519_signer("stranger", 40), ml_dsa_signer("stranger-pqc", 41)));
  auto refused = run(engine_->emit_attestation(*other, EmitAttestationInput::with_envelope("note", json::Object{})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("does not exist in federation_keys"));

  // A signer without its ML-DSA-65 half fails before the store.
  auto classical_only = signing::LocalSigner::from_hardware_parts("node", std::nullopt, ed25519_signer("x", 42), nullptr);
  ASSERT_TRUE(classical_only.has_value());
  auto pqc = run(engine_->emit_attestation(*classical_only, EmitAttestationInput::with_envelope("note", json::Object{})));
  ASSERT_FALSE(pqc.has_value());
  EXPECT_THAT(pqc.error().to_string(),
              StartsWith("backend: emit_attestation sign_hybrid: PQC local not configured (set pqc_key_id + "
                         "pqc_key_path) — a conformant federation-tier emit requires a hybrid"));

  // An engine without a local signer derives its key id, then fails at signing.
  auto bare = Engine::from_shared(engine_->backend(), engine_->signer());
  auto unsigned_ = run(bare.emit_attestation_self(EmitAttestationInput::with_envelope("note", json::Object{})));
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_THAT(unsigned_.error().to_string(), StartsWith("backend: emit_attestation_self sign_hybrid: Engine has no LocalSigner"));
  EXPECT_TRUE(rows().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Emission, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

TEST(Signing, HybridSigningAndKeyIdentity) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite::memory:", dir.path(), "node-a");
  const dadur_base::Bytes message = {'h', 'i'};
  auto sig = run(engine.sign_hybrid(message));
  ASSERT_TRUE(sig.has_value());
  auto id1 = run(engine.local_derived_key_id());
  auto id2 = run(engine.local_derived_key_id());
  ASSERT_TRUE(id1.has_value());
  EXPECT_EQ(*id1, *id2);
  auto key = engine.signer()->public_key();
  EXPECT_EQ(*id1, dadur_verify_core::fedcode::derive_key_id("node-a", *key));

  auto bare = Engine::from_shared(engine.backend(), engine.signer());
  auto none = run(bare.sign_hybrid(message));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), SignError::Kind::LocalSignerUnavailable);
  EXPECT_TRUE(run(bare.local_derived_key_id()).has_value());

  auto broken = Engine::from_shared(engine.backend(), std::make_shared<ScriptedSigner>("x", std::nullopt));
  auto failed = run(broken.local_derived_key_id());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().to_string(),
              StartsWith("classical (Ed25519) sign: local_derived_key_id: hardware public_key read failed: "));

  auto a = Engine::emit_canonicalize(json::Object{{"b", 1}, {"a", json::Array{"x"}}});
  auto b = Engine::emit_canonicalize(json::Object{{"a", json::Array{"x"}}, {"b", 1}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, *b);
  auto overflow = json::parse("{\"n\":1e400}");
  ASSERT_TRUE(overflow.has_value());
  auto bad = Engine::emit_canonicalize(*overflow);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().to_string(), StartsWith("backend: emit_attestation canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): "));
}

}  // namespace
}  // namespace dadur_persist::engine

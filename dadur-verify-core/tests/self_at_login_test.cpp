#include "dadur-verify-core/src/self_at_login.hpp"

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/src/federation_self_record.hpp"
#include "dadur-verify-core/src/holonomic/preimage.hpp"
#include "dadur-verify-core/src/jcs.hpp"
#include "dadur-verify-core/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::self_at_login {
namespace {

using testing::FakeHardwareSigner;
using testing::FakePqcSigner;
using testing::hex;
namespace json = dadur_base::json;

Bytes b64d(std::string_view text) { return *dadur_base::base64::decode(text); }

// Verifies a bound signature here, with the check the holonomic records use.
bool verifies(ByteView message, const BoundSignature& sig, ByteView ed_key, ByteView pq_key) {
  const Bytes s1 = b64d(sig.ed25519_base64), s2 = b64d(sig.mldsa65_base64);
  return holonomic::preimage::verify_bound_hybrid(message, {s1, ByteView(s2)}, ed_key, pq_key).has_value();
}

TEST(HybridSigningIdentity, SignsBoundSignaturesThatVerify) {
  auto a = HybridSigningIdentity::generate("alice-abc");
  auto b = HybridSigningIdentity::generate("alice-abc");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key_id(), "alice-abc");
  EXPECT_EQ(b->key_id(), "alice-abc");
  EXPECT_NE(*a->ed25519_public_key(), *b->ed25519_public_key());
  EXPECT_NE(*a->mldsa65_public_key(), *b->mldsa65_public_key());
  EXPECT_EQ(a->ed25519_public_key()->size(), 32u);
  EXPECT_EQ(a->mldsa65_public_key()->size(), 1952u);

  for (std::string_view message : {std::string_view("a message"), std::string_view()}) {
    auto sig = a->sign_bound(dadur_base::as_bytes(message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->ed25519_base64.size(), 88u);
    EXPECT_TRUE(verifies(dadur_base::as_bytes(message), *sig, *a->ed25519_public_key(), *a->mldsa65_public_key()));
    EXPECT_FALSE(verifies(dadur_base::as_bytes(message), *sig, *b->ed25519_public_key(), *b->mldsa65_public_key()));
  }
  auto member = a->directory_member();
  ASSERT_TRUE(member);
  EXPECT_EQ(member->member_id, "alice-abc");
  EXPECT_EQ(member->ed25519_public_key_base64, dadur_base::base64::encode(*a->ed25519_public_key()));
  EXPECT_EQ(member->mldsa65_public_key_base64, dadur_base::base64::encode(*a->mldsa65_public_key()));
  EXPECT_FALSE(member->role);
}

// Ours verify under pyca/cryptography, and pyca's verify here.
TEST(HybridSigningIdentity, InteroperatesWithPyca) {
  DADUR_REQUIRE_PYCA();
  auto id = HybridSigningIdentity::generate("node");
  ASSERT_TRUE(id);
  const std::string message = "bound hybrid over these bytes";
  auto sig = id->sign_bytes(dadur_base::as_bytes(message));
  ASSERT_TRUE(sig);
  const auto out = testing::pyca(R"PY(
import sys, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey, Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PublicKey, MLDSA65PrivateKey
ed_pub, pq_pub, msg, s1, s2 = sys.stdin.read().split()
msg, s1, s2 = bytes.fromhex(msg), base64.b64decode(s1), base64.b64decode(s2)
Ed25519PublicKey.from_public_bytes(bytes.fromhex(ed_pub)).verify(s1, msg)
MLDSA65PublicKey.from_public_bytes(bytes.fromhex(pq_pub)).verify(s2, msg + s1)
try:
    MLDSA65PublicKey.from_public_bytes(bytes.fromhex(pq_pub)).verify(s2, msg)
    print("unbound accepted")
except Exception:
    print("ours verify")
ed = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
pq = MLDSA65PrivateKey.from_seed_bytes(bytes(range(100, 132)))
t1 = ed.sign(msg)
t2 = pq.sign(msg + t1)
print(ed.public_key().public_bytes_raw().hex(), pq.public_key().public_bytes_raw().hex())
print(base64.b64encode(t1).decode(), base64.b64encode(t2).decode())
)PY",
                                 hex(*id->ed25519_public_key()) + " " + hex(*id->mldsa65_public_key()) + " " +
                                     hex(dadur_base::as_bytes(message)) + " " + sig->ed25519_base64 + " " + sig->mldsa65_base64);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "ours verify");
  const auto keys = out[1].find(' '), sigs = out[2].find(' ');
  const Bytes ed_pub = testing::unhex(out[1].substr(0, keys)), pq_pub = testing::unhex(out[1].substr(keys + 1));
  const BoundSignature theirs{out[2].substr(0, sigs), out[2].substr(sigs + 1)};
  EXPECT_TRUE(verifies(dadur_base::as_bytes(message), theirs, ed_pub, pq_pub));
  EXPECT_FALSE(verifies(dadur_base::as_bytes("another message"), theirs, ed_pub, pq_pub));
}

TEST(HybridSigningIdentity, EnvelopesSignTheirCanonicalForm) {
  auto id = HybridSigningIdentity::generate("k");
  ASSERT_TRUE(id);
  json::Object first;
  first.set("b", 1);
  first.set("a", json::Array{true, "x"});
  auto second = json::parse(R"({"a":[true,"x"],"b":1.0})");
  ASSERT_TRUE(second);
  auto s1 = id->sign_envelope_async(json::Value(first));
  auto s2 = id->sign_envelope_async(*second);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->ed25519_signature_base64, s2->ed25519_signature_base64);
  EXPECT_EQ(s2->signed_envelope, *second);  // the value exactly as given
  EXPECT_TRUE(verifies(dadur_base::as_bytes(R"({"a":[true,"x"],"b":1})"),
                       BoundSignature{s1->ed25519_signature_base64, s1->mldsa65_signature_base64},
                       *id->ed25519_public_key(), *id->mldsa65_public_key()));
  EXPECT_TRUE(s2->to_json_text().starts_with(R"({"signed_envelope":{"a":[true,"x"],"b":1.0},"ed25519_signature_base64":")"));

  auto bad = json::parse(R"({"n":1e400})");
  auto refused = id->sign_envelope_async(*bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Integrity check error: JCS canonicalization failed: invalid float value");
}

struct HardwarePair {
  std::shared_ptr<FakeHardwareSigner> hardware = std::make_shared<FakeHardwareSigner>(testing::seed(1));
  std::shared_ptr<FakePqcSigner> pqc = std::make_shared<FakePqcSigner>(testing::seed(2));
  HardwareRootedIdentity identity() { return *HardwareRootedIdentity::create("holder-1", hardware, pqc); }
};

TEST(HardwareRootedIdentity, RefusesNonEd25519AndReleasesTheSigners) {
  auto hardware = std::make_shared<FakeHardwareSigner>(testing::seed(1), dadur_keyring::ClassicalAlgorithm::EcdsaP256);
  auto pqc = std::make_shared<FakePqcSigner>(testing::seed(2));
  std::weak_ptr<FakeHardwareSigner> hw_watch = hardware;
  std::weak_ptr<FakePqcSigner> pq_watch = pqc;
  auto r = HardwareRootedIdentity::create("holder", std::move(hardware), std::move(pqc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Integrity check error: hardware-rooted federation key must be Ed25519, got EcdsaP256");
  EXPECT_TRUE(hw_watch.expired());
  EXPECT_TRUE(pq_watch.expired());
}

TEST(HardwareRootedIdentity, SignsWithTheKeyringSigners) {
  HardwarePair pair;
  auto id = pair.identity();
  auto sig = id.sign_bound({});
  ASSERT_TRUE(sig);
  // The post-quantum signer signed the empty message followed by the 64 Ed25519 bytes.
  EXPECT_EQ(pair.pqc->last_signed, b64d(sig->ed25519_base64));
  EXPECT_EQ(pair.pqc->last_signed.size(), 64u);
  EXPECT_TRUE(verifies({}, *sig, *id.ed25519_public_key(), *id.mldsa65_public_key()));
}

TEST(HardwareRootedIdentity, KeyringFailuresBecomeIntegrityErrors) {
  HardwarePair pair;
  pair.hardware->fail_sign = dadur_keyring::KeyringError::signing_failed("token refused");
  auto id = pair.identity();
  auto sig = id.sign_bound(dadur_base::as_bytes("m"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().to_string(), "Integrity check error: hardware signer fault: Signing failed: token refused");
  EXPECT_FALSE(sig.error().has_source());
  EXPECT_EQ(pair.pqc->sign_calls, 0);

  HardwarePair unreadable;
  unreadable.pqc->fail_public_key = dadur_keyring::KeyringError::key_not_found("pq");
  auto member = unreadable.identity().directory_member();
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().to_string(), "Integrity check error: hardware signer fault: Key not found: pq");
}

TEST(VerifyError, FormsAndSources) {
  const auto crypto = dadur_crypto::CryptoError::key_generation_failed("no entropy");
  const VerifyError e = crypto;
  EXPECT_EQ(e.kind(), VerifyError::Kind::CryptoError);
  EXPECT_EQ(e.to_string(), "Crypto error: " + crypto.to_string());
  ASSERT_NE(e.crypto_error(), nullptr);
  EXPECT_EQ(*e.crypto_error(), crypto);
  EXPECT_EQ(e.debug_string(), "CryptoError(" + crypto.debug_string() + ")");
  const auto integrity = VerifyError::integrity("step \"x\" failed");
  EXPECT_EQ(integrity.debug_string(), R"(IntegrityError { message: "step \"x\" failed" })");
  EXPECT_FALSE(integrity.has_source());
  const auto keyring = VerifyError::keyring(dadur_keyring::KeyringError::key_not_found("a"));
  EXPECT_EQ(keyring.to_string(), "Keyring error: Key not found: a");
  EXPECT_TRUE(keyring.has_source());
}

}  // namespace
}  // namespace dadur_verify_core::self_at_login

namespace dadur_verify_core::federation_self_record {
namespace {

namespace json = dadur_base::json;

TEST(SelfKeyRecord, ProducesASelfSignedRecord) {
  auto id = self_at_login::HybridSigningIdentity::generate("user-1");
  ASSERT_TRUE(id);
  auto signed_record = produce_self_key_record(*id, "user", "2025-01-02T03:04:05.678Z");
  ASSERT_TRUE(signed_record) << signed_record.error().to_string();
  const json::Value value = to_value(*signed_record);
  const json::Value& r = value["record"];
  EXPECT_EQ(r.find("valid_until"), nullptr);
  for (const char* field : {"valid_from", "scrub_timestamp", "pqc_completed_at"})
    EXPECT_EQ(r[field], json::Value("2025-01-02T03:04:05.678Z")) << field;
  EXPECT_EQ(r["persist_row_hash"], json::Value(""));
  EXPECT_EQ(r["roles"], json::Value(json::Array{}));
  EXPECT_EQ(r["algorithm"], json::Value("hybrid"));
  for (const char* field : {"key_id", "identity_ref", "scrub_key_id"}) EXPECT_EQ(r[field], json::Value("user-1")) << field;
  // Field order in the text form.
  const std::string text = to_text(*signed_record);
  EXPECT_EQ(text.substr(0, 20), R"({"record":{"key_id":)");
  EXPECT_LT(text.find("\"pqc_completed_at\""), text.find("\"persist_row_hash\""));
}

// Python's json and hashlib recompute the content hash, and pyca verifies the record's signature
// with the keys the envelope names.
TEST(SelfKeyRecord, ChecksOutUnderPythonAndPyca) {
  DADUR_REQUIRE_PYCA();
  auto id = self_at_login::HybridSigningIdentity::generate("roriri-holder-a");
  ASSERT_TRUE(id);
  auto signed_record = produce_self_key_record(*id, "roriri_holder", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(signed_record);
  const auto out = testing::pyca(R"PY(
import sys, json, hashlib, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PublicKey
r = json.loads(sys.stdin.read())["record"]
env = r["registration_envelope"]
assert sorted(env) == ["algorithm", "identity_type", "key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "purpose", "valid_from"]
canon = json.dumps(env, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
assert hashlib.sha256(canon).hexdigest() == r["original_content_hash"]
s1 = base64.b64decode(r["scrub_signature_classical"])
Ed25519PublicKey.from_public_bytes(base64.b64decode(env["pubkey_ed25519_base64"])).verify(s1, canon)
MLDSA65PublicKey.from_public_bytes(base64.b64decode(env["pubkey_ml_dsa_65_base64"])).verify(base64.b64decode(r["scrub_signature_pqc"]), canon + s1)
print(env["purpose"], env["identity_type"])
)PY",
                                 to_text(*signed_record));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "federation-peering roriri_holder");
}

TEST(SelfKeyRecord, EscapedIdentityTypeIsHashedInItsCanonicalForm) {
  auto id = self_at_login::HybridSigningIdentity::generate("k");
  ASSERT_TRUE(id);
  const std::string type = "us\"er\n\x01\xC3\xA9";
  auto signed_record = produce_self_key_record(*id, type, "t");
  ASSERT_TRUE(signed_record);
  auto canonical = jcs::canonicalize(signed_record->record.registration_envelope);
  ASSERT_TRUE(canonical);
  const std::string text(canonical->begin(), canonical->end());
  EXPECT_NE(text.find(R"("identity_type":"us\"er\n\u0001)" "\xC3\xA9\""), std::string::npos) << text;
  EXPECT_EQ(signed_record->record.original_content_hash, hex32(sha256(*canonical)));
}

TEST(SelfKeyRecord, StopsAtTheFirstSignerFailure) {
  auto hardware = std::make_shared<testing::FakeHardwareSigner>(testing::seed(1));
  auto pqc = std::make_shared<testing::FakePqcSigner>(testing::seed(2));
  pqc->fail_public_key = dadur_keyring::KeyringError::hardware_error("USB key removed");
  auto id = self_at_login::HardwareRootedIdentity::create("holder", hardware, pqc);
  ASSERT_TRUE(id);
  auto r = produce_self_key_record(*id, "roriri_holder", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hardware signer fault: " + dadur_keyring::KeyringError::hardware_error("USB key removed").to_string());
  EXPECT_EQ(hardware->sign_calls, 0);
  EXPECT_EQ(pqc->sign_calls, 0);
}

}  // namespace
}  // namespace dadur_verify_core::federation_self_record

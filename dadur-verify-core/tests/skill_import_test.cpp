#include "dadur-verify-core/src/skill_import.hpp"

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::skill_import {
namespace {

namespace json = dadur_base::json;
using dadur_base::Bytes;
using security::function_integrity::SignerKeys;
using security::function_integrity::verify_hybrid_signature;

const testing::Holder& steward() {
  static const testing::Holder h = testing::Holder::make("steward", 80);
  return h;
}

struct Keys {
  Bytes ed = *steward().ed25519->public_key();
  Bytes pq = steward().mldsa65->public_key_bytes();
  SignerKeys view() const { return {ed, pq}; }
};

// A manifest object signed here over its canonical bytes; `edit` changes it before signing.
json::Value signed_manifest(const std::function<void(json::Object&)>& edit = {}) {
  json::Object m{{"source", "registry:tools/fmt@1.2"},
                 {"skill_manifest_sha256", std::string(64, 'a')},
                 {"signer_identity", "steward"},
                 {"import_timestamp", "2025-01-02T03:04:05.678Z"},
                 {"capability_declaration", json::Array{"net", "fs.read", "fs.read"}},
                 {"valid_until", "2026-01-02T03:04:05.678Z"}};
  if (edit) edit(m);
  std::string text = json::to_text(json::Value(m));
  text.pop_back();
  auto manifest = skill_import_manifest_from_text(text + R"(,"signature":{"classical":"","classical_algorithm":"","pqc":"","pqc_algorithm":"","key_id":""}})");
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().to_string());
  const auto sig = steward().sign(dadur_base::as_bytes(manifest->canonical_bytes()));
  m.set("signature", json::Object{{"classical", sig.ed25519_signature_base64},
                                  {"classical_algorithm", "Ed25519"},
                                  {"pqc", *sig.mldsa65_signature_base64},
                                  {"pqc_algorithm", "ML-DSA-65"},
                                  {"key_id", "steward-key"}});
  return json::Value(std::move(m));
}

std::expected<SkillImportManifest, VerifyError> verify(const json::Value& manifest) {
  const std::string text = json::to_text(manifest);
  return verify_skill_import_manifest(dadur_base::as_bytes(text), Keys().view());
}

TEST(SkillImport, CanonicalText) {
  auto manifest = skill_import_manifest_from_text(R"({"source":"local:","skill_manifest_sha256":"d","signer_identity":"s",
    "import_timestamp":"t","capability_declaration":["b","a","a","\"q\""],"valid_until":null,
    "signature":{"classical":"c","classical_algorithm":"ca","pqc":"p","pqc_algorithm":"pa","key_id":"k"}})");
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_FALSE(manifest->valid_until);
  EXPECT_EQ(manifest->canonical_bytes(),
            "dadur.skill_import.v1\nsource=local:\nskill_manifest_sha256=d\nsigner_identity=s\nimport_timestamp=t\n"
            "capability_declaration=[\"\\\"q\\\"\",\"a\",\"a\",\"b\"]\nvalid_until=");
  EXPECT_EQ(manifest->source_type(), SourceType::Local);
  EXPECT_EQ(to_string(SourceType::Registry), "Registry");
  EXPECT_EQ(to_string(SourceType::Direct), "Direct");
  EXPECT_EQ(to_string(SourceType::Local), "Local");
}

// A manifest signed by pyca/cryptography over the canonical text that Python builds verifies here.
TEST(SkillImport, VerifiesAPycaSignedManifest) {
  DADUR_REQUIRE_PYCA();
  const auto out = testing::pyca(R"PY(
import json, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
m = {"source": "direct:https://example.org/skill", "skill_manifest_sha256": "0123456789abcdef" * 4,
     "signer_identity": "steward \u00e9", "import_timestamp": "2025-01-02T03:04:05.678Z",
     "capability_declaration": ["z", "\u00e9", "a"]}
caps = json.dumps(sorted(m["capability_declaration"], key=lambda s: s.encode()), separators=(",", ":"), ensure_ascii=False)
text = "dadur.skill_import.v1\nsource=%s\nskill_manifest_sha256=%s\nsigner_identity=%s\nimport_timestamp=%s\ncapability_declaration=%s\nvalid_until=" % (
    m["source"], m["skill_manifest_sha256"], m["signer_identity"], m["import_timestamp"], caps)
ed = Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
pq = MLDSA65PrivateKey.from_seed_bytes(bytes(range(2, 34)))
s1 = ed.sign(text.encode())
s2 = pq.sign(text.encode() + s1)
m["signature"] = {"classical": base64.b64encode(s1).decode(), "classical_algorithm": "Ed25519",
                  "pqc": base64.b64encode(s2).decode(), "pqc_algorithm": "ML-DSA-65", "key_id": "steward-1"}
print(json.dumps(m))
print(ed.public_key().public_bytes_raw().hex(), pq.public_key().public_bytes_raw().hex())
)PY");
  ASSERT_EQ(out.size(), 2u);
  const auto space = out[1].find(' ');
  const Bytes ed = testing::unhex(out[1].substr(0, space)), pq = testing::unhex(out[1].substr(space + 1));
  auto manifest = verify_skill_import_manifest(dadur_base::as_bytes(out[0]), {ed, pq});
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->source_type(), SourceType::Direct);
  EXPECT_EQ(manifest->signature.key_id, "steward-1");
  std::string tampered = out[0];
  tampered.replace(tampered.find("\"z\""), 3, "\"y\"");
  EXPECT_EQ(verify_skill_import_manifest(dadur_base::as_bytes(tampered), {ed, pq}).error().to_string(),
            "Integrity check error: SkillImportManifest hybrid signature verification failed");
}

TEST(SkillImport, VerificationChecksInOrder) {
  EXPECT_TRUE(verify(signed_manifest()));
  const auto with = [](const char* member, json::Value v) {
    return signed_manifest([=](json::Object& m) { m.set(member, v); });
  };
  const auto without = [](const char* member) { return signed_manifest([=](json::Object& m) { m.erase(member); }); };
  EXPECT_TRUE(verify(with("import_timestamp", "2025-13-45T99:04:05.678Z")));  // only the form is checked
  EXPECT_TRUE(verify(without("valid_until")));
  struct Case {
    const char* name;
    json::Value manifest;
    std::string message;
  } cases[] = {
      {"capital prefix", with("source", "Registry:x"), R"(SkillImportManifest source prefix not in {registry:,direct:,local:}: "Registry:x")"},
      {"long source", with("source", "git:" + std::string(40, 'x')),
       "SkillImportManifest source prefix not in {registry:,direct:,local:}: \"git:" + std::string(28, 'x') + "\""},
      {"source cut inside a character", with("source", std::string(31, 'x') + "\xC3\xA9" + "yz"),
       "SkillImportManifest source prefix not in {registry:,direct:,local:}: \"" + std::string(31, 'x') + "\xC3\xA9yz\""},
      {"upper-case digest", with("skill_manifest_sha256", std::string(64, 'A')),
       "skill_manifest_sha256: §0.6 violation — non-lowercase-hex char in \"AAAAAAAAAAAAAAAA\""},
      {"66 characters with 0x", with("skill_manifest_sha256", "0x" + std::string(64, 'a')),
       "skill_manifest_sha256: §0.6 violation — expected 64 hex chars, got 66 (\"0xaaaaaaaaaaaaaa\")"},
      {"64 characters with 0x", with("skill_manifest_sha256", "0X" + std::string(62, 'a')),
       "skill_manifest_sha256: §0.6 violation — `0x` prefix not allowed in canonical hex"},
      {"no milliseconds", with("import_timestamp", "2025-01-02T03:04:05Z"),
       "import_timestamp: §0.5 violation — expected 24-char canonical form, got 20 (\"2025-01-02T03:04:05Z\")"},
      {"offset", with("import_timestamp", "2025-01-02T03:04:05.678+00:00"),
       "import_timestamp: §0.5 violation — expected 24-char canonical form, got 29 (\"2025-01-02T03:04:05.678+\")"},
      {"blank for T", with("import_timestamp", "2025-01-02 03:04:05.678Z"),
       "import_timestamp: §0.5 violation — expected `T` at position 10, got ' '"},
      {"no Z", with("valid_until", "2025-01-02T03:04:05.6789"),
       "valid_until: §0.5 violation — expected `Z` (UTC suffix) at position 23, got '9'"},
      {"comma for point", with("valid_until", "2025-01-02T03:04:05,678Z"),
       "valid_until: §0.5 violation — expected `.` (millisecond separator) at position 19, got ','"},
      {"letter in the year", with("valid_until", "20x5-01-02T03:04:05.678Z"), "valid_until: §0.5 violation — non-digit at position 2 ('x')"},
      {"no signature", [] { auto m = signed_manifest(); m.as_object()->erase("signature"); return m; }(),
       "SkillImportManifest parse failed: missing field `signature` at line 1 column "},
  };
  for (const auto& c : cases) {
    auto r = verify(c.manifest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with("Integrity check error: " + c.message)) << c.name << ": " << r.error().to_string();
  }
  // The declared order does not matter to the signature.
  json::Value reordered = signed_manifest();
  reordered.as_object()->set("capability_declaration", json::Array{"fs.read", "net", "fs.read"});
  EXPECT_TRUE(verify(reordered));
}

TEST(SkillImport, Readers) {
  const std::string sig = R"({"classical":"c","classical_algorithm":"ca","pqc":"p","pqc_algorithm":"pa","key_id":"k"})";
  auto positional = skill_import_manifest_from_text(R"(["local:x","d","s","t",["a"],null,["c","ca","p","pa","k"]])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_FALSE(positional->valid_until);
  EXPECT_EQ(positional->signature.key_id, "k");
  auto extra = skill_import_manifest_from_text(
      R"({"source":"s","note":1,"skill_manifest_sha256":"d","signer_identity":"i","import_timestamp":"t","capability_declaration":[],"signature":{"classical":"c","classical_algorithm":"ca","pqc":"p","pqc_algorithm":"pa","key_id":"k","x":[]}})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"source":"s","skill_manifest_sha256":"d","signer_identity":"i","import_timestamp":"t","capability_declaration":[],"signature":{"classical":"c","classical_algorithm":"ca","pqc":"p","pqc_algorithm":"pa"}})",
       "missing field `key_id`"},
      {R"({"source":"s","skill_manifest_sha256":"d","signer_identity":"i","import_timestamp":"t","capability_declaration":"fs","signature":)" + sig + "}",
       "invalid type: string \"fs\", expected a sequence"},
      {R"(["local:x","d","s","t",["a"]])", "invalid length 6, expected struct SkillImportManifest with 7 elements"},
      {R"(["local:x","d","s","t",["a"],"v"])", "invalid length 6, expected struct SkillImportManifest with 7 elements"},
      {R"(["local:x","d","s","t",["a"],null,["c","ca","p","pa"]])", "invalid length 4, expected struct ManifestSignature with 5 elements"},
      {R"(["local:x","d","s","t",["a"],null,["c","ca","p","pa","k"],1])", "trailing characters"},
      {R"(["local:x","d","s","t",["a"],null,["c","ca","p","pa","k"]] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = skill_import_manifest_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ManifestSignature, HybridCheck) {
  const Keys keys;
  const auto message = dadur_base::as_bytes("manifest text");
  const auto good = steward().sign(message);
  const auto other = testing::Holder::make("x", 81).sign(message);
  const auto unbound = steward().sign_unbound(message);
  using security::function_integrity::ManifestSignature;
  const auto sig = [](const std::string& classical, const std::string& pqc) { return ManifestSignature{classical, "x", pqc, "y", "z"}; };
  EXPECT_EQ(verify_hybrid_signature(message, sig(good.ed25519_signature_base64, *good.mldsa65_signature_base64), keys.view()), true);
  EXPECT_EQ(verify_hybrid_signature(message, sig(good.ed25519_signature_base64, *other.mldsa65_signature_base64), keys.view()), false);
  EXPECT_EQ(verify_hybrid_signature(message, sig(good.ed25519_signature_base64, *unbound.mldsa65_signature_base64), keys.view()), false);
  EXPECT_EQ(verify_hybrid_signature(message, sig(other.ed25519_signature_base64, "not base64 at all"), keys.view()), false);
  std::string unpadded = good.ed25519_signature_base64;
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_EQ(verify_hybrid_signature(message, sig(unpadded, *good.mldsa65_signature_base64), keys.view()).error().to_string(),
            "Integrity check error: Invalid classical signature base64: Invalid padding");
  EXPECT_TRUE(verify_hybrid_signature(message, sig(good.ed25519_signature_base64, "%%"), keys.view())
                  .error().to_string().starts_with("Integrity check error: Invalid PQC signature base64: "));
  EXPECT_EQ(verify_hybrid_signature(message, sig(good.ed25519_signature_base64, *good.mldsa65_signature_base64), SignerKeys{Bytes(31), keys.pq})
                .error().to_string(),
            "Integrity check error: Ed25519 verification error: Invalid public key: Ed25519 public key must be 32 bytes, got 31");
  EXPECT_EQ(verify_hybrid_signature(message, sig(good.ed25519_signature_base64, dadur_base::base64::encode(Bytes(10))), keys.view())
                .error().to_string(),
            "Integrity check error: ML-DSA-65 verification error: Invalid signature: ML-DSA-65: signature must be 3309 bytes, got 10");
}

}  // namespace
}  // namespace dadur_verify_core::skill_import

// Row hashes against Python's own json and hashlib, the deny-rule forms, the envelope
// reference reader, the admission checks, record copies and the batch forms of local
// attestation writes.
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/blackhole.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/hardware_attestation.hpp"
#include "persist/federation/precedence.hpp"
#include "persist/federation/types.hpp"
#include "persist/federation/tests/unused_directory.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::federation {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using namespace types;

rfc3339::Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }

// sha256 of json.dumps(record without persist_row_hash, sort_keys, compact, ASCII), per line.
std::string python_hashes(const std::string& lines) {
  return dadur_testing::run_python(dadur_testing::system_python(),
                                   "import hashlib, json, sys\n"
                                   "for line in sys.stdin:\n"
                                   "    v = json.loads(line)\n"
                                   "    if isinstance(v, dict): v.pop('persist_row_hash', None)\n"
                                   "    s = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True)\n"
                                   "    print(hashlib.sha256(s.encode()).hexdigest())\n",
                                   lines);
}

KeyRecord sample_key() {
  KeyRecord k;
  k.key_id = "k\u00e9y-1";
  k.pubkey_ed25519_base64 = "AAAA";
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = "ref";
  k.valid_from = at("2025-01-02T03:04:05.123456Z");
  k.registration_envelope = *json::parse(R"({"b":[1,2.5,{"z":null,"a":"\u00fc"}],"a":true})");
  k.original_content_hash = "00ab";
  k.scrub_signature_classical = "sig";
  k.scrub_key_id = "k\u00e9y-1";
  k.scrub_timestamp = at("2025-01-02T03:04:05Z");
  k.persist_row_hash = "ignored";
  return k;
}

TEST(FederationRecords, RowHashesMatchPythonsDump) {
  KeyRecord pending = sample_key();
  KeyRecord complete = sample_key();
  complete.pubkey_ml_dsa_65_base64 = "pq";
  complete.scrub_signature_pqc = "pqsig";
  complete.pqc_completed_at = at("2025-01-03T00:00:00.5Z");
  complete.roles = {"node", "agent"};
  complete.attestation_evidence = json::Value(json::Object{{"nonce_captured_at", json::Value("x")}});
  PeerMetadataRow peer;
  peer.key_id = "p";
  peer.trust = TrustClass::Restricted;
  peer.policy_blob = json::Value();  // a JSON null policy is present
  peer.inserted_at = at("2025-01-01T00:00:00Z");
  peer.updated_at = at("2025-01-01T00:00:00.001Z");
  IdentityOccurrence occ;
  occ.identity_key_id = "i";
  occ.occurrence_key_id = "o";
  occ.device_class = "phone";
  occ.asserted_at = at("2025-01-01T00:00:00Z");
  occ.encryption_pubkeys = EncryptionPubkeys{"x", "m"};
  IdentityOccurrenceRevocation rev{"i", "o", at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z"), std::nullopt, {"w"}, ""};

  const std::vector<std::pair<std::string, std::string>> records = {
      {json::to_text(pending), *compute_persist_row_hash(pending)},
      {json::to_text(complete), *compute_persist_row_hash(complete)},
      {json::to_text(peer), *compute_persist_row_hash(peer)},
      {json::to_text(occ), *compute_persist_row_hash(occ)},
      {json::to_text(rev), *compute_persist_row_hash(rev)},
  };
  std::string lines, expected;
  for (const auto& [text, hash] : records) {
    lines += text + "\n";
    expected += hash + "\n";
  }
  EXPECT_EQ(python_hashes(lines), expected);
  // The hash ignores the stored hash field, and absent optional fields are left out, not null.
  EXPECT_EQ(json::to_text(pending).find("pubkey_ml_dsa_65_base64"), std::string::npos);
  EXPECT_NE(json::to_text(pending).find(R"("roles":[])"), std::string::npos);
  EXPECT_NE(json::to_text(peer).find(R"("policy_blob":null)"), std::string::npos);
}

TEST(FederationRecords, DenyRuleForms) {
  blackhole::BlackholeRecord rule;
  rule.identity_hash = dadur_base::Bytes(16, 0xab);
  rule.added_at = at("2025-01-01T00:00:00Z");
  rule.hits = -3;
  rule.persist_row_hash = "h";
  std::string out;
  blackhole::write_json(out, rule);
  EXPECT_EQ(out, R"({"identity_hash":"q6urq6urq6urq6urq6urqw==","added_at":"2025-01-01T00:00:00Z","hits":-3,"persist_row_hash":"h"})");
  rule.reason = "";
  rule.added_at = at("2025-01-01T00:00:00.123Z");
  out.clear();
  blackhole::write_json(out, rule);
  EXPECT_EQ(out, R"({"identity_hash":"q6urq6urq6urq6urq6urqw==","reason":"","added_at":"2025-01-01T00:00:00.123Z","hits":-3,"persist_row_hash":"h"})");

  const auto shape = blackhole::BlackholeHashShape::of(rule).to_value();
  EXPECT_EQ(json::to_text(shape), R"({"added_at":"2025-01-01T00:00:00.123Z","identity_hash":"q6urq6urq6urq6urq6urqw==","reason":""})");
  const std::string with_reason = blackhole::rule_row_hash(rule);
  rule.hits = 99;
  rule.persist_row_hash = "other";
  EXPECT_EQ(blackhole::rule_row_hash(rule), with_reason);
  rule.reason.reset();
  EXPECT_NE(blackhole::rule_row_hash(rule), with_reason);
  rule.until = at("2026-01-01T00:00:00Z");
  EXPECT_EQ(python_hashes(json::to_text(blackhole::BlackholeHashShape::of(rule).to_value()) + "\n"),
            blackhole::rule_row_hash(rule) + "\n");
}

TEST(FederationRecords, ReferencedAttestationOfAnEnvelope) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"references_attestation_id":" a "})", " a "},
      {R"({"references_attestation_id":""})", ""},
      {R"({"references_attestation_id":7})", std::nullopt},
      {R"({"references_attestation_id":null})", std::nullopt},
      {R"({"references_attestation_id":["a"]})", std::nullopt},
      {R"({"other":"a"})", std::nullopt},
      {R"(["references_attestation_id"])", std::nullopt},
      {R"("references_attestation_id")", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto envelope = *json::parse(text);
    const auto got = precedence::references_attestation_id_from_envelope(envelope);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << text;
  }
}

TEST(FederationRecords, AdmissionChecks) {
  for (const char* ok : {"phone", "laptop", "server", "embedded", "agent", "service"}) {
    EXPECT_TRUE(admission::check_device_class(ok)) << ok;
  }
  for (const char* bad : {"Phone", "", "tablet"}) {
    auto r = admission::check_device_class(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error(Error::DeviceClassRejected{bad}));
  }
  DADUR_REQUIRE_PYCA();
  // Keys made by pyca/cryptography pass; wrong lengths and unpadded text fail with the first fault.
  const std::string keys = dadur_testing::run_python(
      dadur_testing::pyca_python(),
      "import base64\n"
      "from cryptography.hazmat.primitives.asymmetric import x25519, mlkem\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "raw = (s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "x = x25519.X25519PrivateKey.generate().public_key().public_bytes(*raw)\n"
      "m = mlkem.MLKEM768PrivateKey.generate().public_key().public_bytes(*raw)\n"
      "print(base64.b64encode(x).decode()); print(base64.b64encode(m).decode())\n");
  const auto nl = keys.find('\n');
  const EncryptionPubkeys good{keys.substr(0, nl), keys.substr(nl + 1, keys.size() - nl - 2)};
  EXPECT_TRUE(admission::check_encryption_pubkeys(good));
  const std::string short_x = dadur_base::base64::encode(dadur_base::Bytes(31, 1));
  auto both_bad = admission::check_encryption_pubkeys({short_x, "AAAA"});
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().to_string(), "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31");
  auto unpadded = admission::check_encryption_pubkeys({good.x25519_base64.substr(0, 43), good.ml_kem_768_base64});
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().to_string().starts_with(
      "invalid argument: encryption_pubkeys.x25519_base64 not valid base64: "));
  auto short_kem = admission::check_encryption_pubkeys({good.x25519_base64, good.x25519_base64});
  ASSERT_FALSE(short_kem);
  EXPECT_EQ(short_kem.error().to_string(),
            "invalid argument: encryption_pubkeys.ml_kem_768_base64 must be 1184 raw bytes, got 32");
}

TEST(FederationRecords, HardwareAttestationPolicy) {
  using hardware_attestation::HardwareAttestationPolicy;
  const auto policy = HardwareAttestationPolicy::default_policy();
  const auto now = at("2025-01-02T00:00:00Z");
  auto evidence = [](std::string_view variant, std::string_view captured) {
    return *json::parse(std::string(R"({"platform_attestation":{")") + std::string(variant) +
                        R"(":{}},"nonce_captured_at":")" + std::string(captured) + "\"}");
  };
  auto check = [&](std::optional<json::Value> e) { return HardwareAttestationPolicy::check(policy, "k", e, now); };
  EXPECT_TRUE(check(evidence("Tpm", "2025-01-01T00:00:00Z")));
  EXPECT_EQ(check(std::nullopt).error().to_string(), "roriri_holder row requires non-null attestation_evidence (key_id=k): missing");
  EXPECT_EQ(check(json::Value()).error().to_string(), "roriri_holder row requires non-null attestation_evidence (key_id=k): null");
  EXPECT_TRUE(check(json::Value(json::Array{})).error().to_string().find("malformed: ") != std::string::npos);
  EXPECT_TRUE(check(evidence("Software", "2025-01-01T00:00:00Z")).error().is<Error::HardwareTypeNotAccepted>());
  auto stale = check(evidence("Ios", "2024-12-31T23:59:59Z"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(),
            "roriri_holder attestation_evidence stale (captured_at=2024-12-31T23:59:59Z, max_age=86400s)");
}

TEST(FederationRecords, CopiesShareNothing) {
  const KeyRecord source = sample_key();
  KeyRecord copy = source;
  EXPECT_EQ(copy, source);
  (*copy.registration_envelope.as_object()->find("b")->as_array())[2].as_object()->set("z", json::Value(1));
  copy.persist_row_hash = "changed";
  EXPECT_NE(copy, source);
  EXPECT_EQ(source.registration_envelope, sample_key().registration_envelope);
  EXPECT_EQ(source.persist_row_hash, "ignored");
}

// A directory whose two single local writes are the test's own: ids "id-0", "id-1", ...; the
// write of the input whose attestation_type is "fail" fails.
class ScriptedDirectory : public testing_support::UnusedDirectory {
 public:
  mutable std::vector<std::string> written;

  Result<std::string> attestation_insert_local(LocalAttestationInput in) const override { return write(in, "ins"); }
  Result<std::string> attestation_upsert_local(LocalAttestationInput in) const override { return write(in, "ups"); }

 private:
  Result<std::string> write(const LocalAttestationInput& in, std::string_view op) const {
    if (in.attestation_type == "fail") return std::unexpected(Error::invalid_argument("item refused"));
    written.push_back(std::string(op) + ":" + in.attesting_key_id);
    return "id-" + std::to_string(written.size() - 1);
  }
};

std::vector<LocalAttestationInput> inputs(std::initializer_list<const char*> types) {
  std::vector<LocalAttestationInput> out;
  int i = 0;
  for (const char* t : types) {
    LocalAttestationInput in;
    in.attesting_key_id = "a" + std::to_string(i++);
    in.attestation_type = t;
    out.push_back(std::move(in));
  }
  return out;
}

TEST(FederationRecords, BatchesOfLocalAttestations) {
  ScriptedDirectory dir;
  auto empty = dir.attestation_insert_local_many({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(dir.written.empty());

  auto ids = dir.attestation_upsert_local_many(inputs({"t", "t", "t"}));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"id-0", "id-1", "id-2"}));

  dir.written.clear();
  auto failed = dir.attestation_insert_local_many(inputs({"t", "t", "fail", "t", "t"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, Error::invalid_argument("item refused"));
  // The two written before the failure come back, so a caller resumes at the third.
  EXPECT_EQ(failed.error().written, (std::vector<std::string>{"id-0", "id-1"}));
  EXPECT_EQ(dir.written, (std::vector<std::string>{"ins:a0", "ins:a1"}));
}

}  // namespace
}  // namespace dadur_persist::federation

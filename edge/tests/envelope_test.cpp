#include <gtest/gtest.h>

#include <string>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "edge/identity.hpp"
#include "edge/messages.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_edge {
namespace {

using messages::EdgeEnvelope;
using messages::envelope_from_text;
using messages::envelope_to_text;
using messages::MessageType;

const std::string NONCE16 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";

std::string base_members(const std::string& except = "") {
  std::string out;
  auto add = [&](const std::string& k, const std::string& v) {
    if (k == except) return;
    if (!out.empty()) out += ",";
    out += "\"" + k + "\":" + v;
  };
  add("edge_schema_version", "\"v1_0_0\"");
  add("signing_key_id", "\"a\"");
  add("destination_key_id", "\"b\"");
  add("message_type", "\"InlineText\"");
  add("sent_at", "\"2026-01-01T00:00:00Z\"");
  add("nonce", NONCE16);
  add("body", "{\"text\":\"hi\"}");
  add("signature", "\"\"");
  return out;
}

TEST(EnvelopeReadTest, OptionalMembersAbsentOrNullReadAlikeAndAreLeftOutOnWrite) {
  auto plain = envelope_from_text("{" + base_members() + "}");
  ASSERT_TRUE(plain) << plain.error().to_string();
  auto nulls = envelope_from_text("{" + base_members() +
                                  ",\"signature_pqc\":null,\"in_reply_to\":null,\"testimonial_witness\":null,"
                                  "\"key_boundary_scope\":null,\"cohort_scope\":null,\"extra\":{\"x\":[1]}}");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*plain, *nulls);
  EXPECT_EQ(envelope_to_text(*nulls), "{" + base_members() + "}");
}

TEST(EnvelopeReadTest, MembersInAnyOrderWithWhitespaceAreWrittenBackInOrder) {
  std::string text =
      " {\n \"body\" : { \"b\" : 1 ,  \"a\":\"\xc3\xa9\" } , \"signature\":\"\", \"nonce\":" + NONCE16 +
      ",\n\"sent_at\":\"2026-01-01T00:30:00+02:00\",\"message_type\":\"VoteCast\",\"destination_key_id\":\"b\","
      "\"signing_key_id\":\"a\",\"edge_schema_version\":\"v1_0_0\"}\n";
  auto env = envelope_from_text(text);
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->body.text, "{ \"b\" : 1 ,  \"a\":\"\xc3\xa9\" }");
  EXPECT_EQ(env->message_type, MessageType::VoteCast);
  auto written = envelope_to_text(*env);
  EXPECT_EQ(written,
            "{\"edge_schema_version\":\"v1_0_0\",\"signing_key_id\":\"a\",\"destination_key_id\":\"b\","
            "\"message_type\":\"VoteCast\",\"sent_at\":\"2025-12-31T22:30:00Z\",\"nonce\":" +
                NONCE16 + ",\"body\":{ \"b\" : 1 ,  \"a\":\"\xc3\xa9\" },\"signature\":\"\"}");
  auto value = messages::envelope_to_value(*env);
  ASSERT_TRUE(value);
  EXPECT_EQ(dadur_base::json::to_text((*value)["body"]), "{\"a\":\"\xc3\xa9\",\"b\":1}");
}

TEST(EnvelopeReadTest, RefusalsCarryTheReadersTexts) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  auto with = [](const std::string& k, const std::string& v) {
    return "{" + base_members(k) + ",\"" + k + "\":" + v + "}";
  };
  const std::string lower_names =
      "unknown variant `inlinetext`, expected one of `RoririEventsBatch`, `BuildManifestPublication`, `DSARRequest`, "
      "`DSARResponse`, `AttestationGossip`, `PublicKeyRegistration`, `FederationKeyDirectoryQuery`, "
      "`ContributionSubmit`, `VoteCast`, `ExpertiseAttestationPublish`, `ModerationEventPublish`, "
      "`SlashingAttestationPublish`, `ReconsiderationRequest`, `DeferralRequest`, `DeferralResponse`, "
      "`FederationAnnouncement`, `DeliveryAttestation`, `DeliveryRefusalAttestation`, `ContentFetch`, `ContentBody`, "
      "`ContentMiss`, `BlobChunkFetch`, `BlobChunkBody`, `BlobChunkMiss`, `StewardDirective`, `InlineText`, "
      "`GoalDeclaration`, `GoalRetirement`, `Withdraws`, `FountainHoldingClaim`";
  const Case cases[] = {
      {"{" + base_members() + ",\"nonce\":" + NONCE16 + "}", "duplicate field `nonce`"},
      {"{" + base_members() + ",\"cohort_scope\":null,\"cohort_scope\":null}", "duplicate field `cohort_scope`"},
      {"{" + base_members("signature") + "}", "missing field `signature`"},
      {"{" + base_members("body").substr(0) + "}", "missing field `body`"},
      {"{\"edge_schema_version\":\"v1_0_0\",\"signing_key_id\":\"a\",\"destination_key_id\":\"b\","
       "\"message_type\":\"InlineText\",\"nonce\":" + NONCE16 + ",\"signature\":\"\"}",
       "missing field `sent_at`"},
      {with("nonce", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"), "invalid length 15, expected an array of length 16"},
      {with("nonce", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]"), "trailing characters"},
      {with("nonce", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]"), "invalid value: integer `256`, expected u8"},
      {"{" + base_members() + ",\"in_reply_to\":[" + std::string(30 * 2, ' ').replace(0, 0, "") +
           "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}",
       "invalid length 31, expected an array of length 32"},
      {with("edge_schema_version", "\"1.0.0\""), "unknown variant `1.0.0`, expected `v1_0_0`"},
      {with("edge_schema_version", "\"v1_0_1\""), "unknown variant `v1_0_1`, expected `v1_0_0`"},
      {with("message_type", "\"inlinetext\""), lower_names},
      {with("message_type", "25"), "expected value"},
      {with("body", deep), "recursion limit exceeded"},
      {"{" + base_members() + "} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto env = envelope_from_text(c.text);
    ASSERT_FALSE(env) << c.text;
    EXPECT_TRUE(env.error().message().starts_with(c.error_prefix))
        << "got: " << env.error().to_string() << "\nwanted: " << c.error_prefix;
    EXPECT_TRUE(env.error().has_position()) << env.error().to_string();
  }
}

TEST(EnvelopeReadTest, PositionalAndOneKeyEnumerationFormsRead) {
  auto env = envelope_from_text("[{\"v1_0_0\":null},\"a\",\"b\",{\"InlineText\":null},\"2026-01-01T00:00:00Z\"," + NONCE16 +
                                ",{\"text\":\"hi\"},\"\"]");
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->message_type, MessageType::InlineText);
  auto short_array = envelope_from_text("[\"v1_0_0\",\"a\",\"b\",\"InlineText\",\"2026-01-01T00:00:00Z\"," + NONCE16 +
                                        ",{}]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(), "invalid length 7, expected struct EdgeEnvelope with 13 elements");
  auto long_array = envelope_from_text("[\"v1_0_0\",\"a\",\"b\",\"InlineText\",\"2026-01-01T00:00:00Z\"," + NONCE16 +
                                       ",{},\"\",null,null,null,null,null,1]");
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message(), "trailing characters");
}

TEST(EnvelopeWriteTest, SentAtFractionsAndEveryMessageTypeRoundTrip) {
  auto env = envelope_from_text("{" + base_members() + "}").value();
  struct Case {
    std::uint32_t nanos;
    std::string text;
  };
  for (const auto& c : {Case{0, "2026-01-01T00:00:00Z"}, Case{5'000'000, "2026-01-01T00:00:00.005Z"},
                        Case{5'000, "2026-01-01T00:00:00.000005Z"}, Case{5, "2026-01-01T00:00:00.000000005Z"}}) {
    env.sent_at.nanos = c.nanos;
    auto text = envelope_to_text(env);
    EXPECT_NE(text.find("\"sent_at\":\"" + c.text + "\""), std::string::npos) << text;
    EXPECT_EQ(envelope_from_text(text).value(), env);
  }
  for (std::size_t i = 0; i < messages::MESSAGE_TYPE_COUNT; ++i) {
    env.message_type = static_cast<MessageType>(i);
    auto back = envelope_from_text(envelope_to_text(env));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message_type, env.message_type);
    EXPECT_EQ(messages::message_type_str(env.message_type), messages::MESSAGE_TYPE_NAMES[i]);
  }
}

TEST(ScopeReadTest, CohortAndKeyBoundaryForms) {
  using namespace cohort_scope;
  struct Ok {
    std::string text;
    CohortScope scope;
    std::string written;
  };
  for (const auto& c : {Ok{"{\"kind\":\"self\"}", SelfOnly{}, "{\"kind\":\"self\"}"},
                        Ok{"{\"cohort_id\":\"c1\",\"kind\":\"cohort\",\"x\":[1]}", Cohort{"c1"},
                           "{\"kind\":\"cohort\",\"cohort_id\":\"c1\"}"},
                        Ok{"{\"kind\":\"family\",\"cohort_id\":\"x\"}", Family{}, "{\"kind\":\"family\"}"},
                        Ok{"{\"kind\":\"cohort\",\"cohort_id\":\"\"}", Cohort{""}, "{\"kind\":\"cohort\",\"cohort_id\":\"\"}"},
                        Ok{"[\"family\"]", Family{}, "{\"kind\":\"family\"}"},
                        Ok{"[\"cohort\",\"c2\"]", Cohort{"c2"}, "{\"kind\":\"cohort\",\"cohort_id\":\"c2\"}"}}) {
    auto s = from_json_text(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().to_string();
    EXPECT_EQ(*s, c.scope);
    EXPECT_EQ(to_json_text(*s), c.written);
  }
  struct Bad {
    std::string text;
    std::string error;
  };
  for (const auto& c : {
           Bad{"{\"kind\":\"Public\"}",
               "unknown variant `Public`, expected one of `public`, `self`, `family`, `cohort`"},
           Bad{"{\"kind\":3}", "invalid type: integer `3`, expected variant identifier"},
           Bad{"{\"kind\":\"cohort\"}", "missing field `cohort_id`"},
           Bad{"{}", "missing field `kind`"},
           Bad{"[]", "missing field `kind`"},
           Bad{"[\"cohort\"]", "invalid length 0, expected struct variant CohortScope::Cohort with 1 element"},
           Bad{"7", "invalid type: integer `7`, expected internally tagged enum CohortScope"},
       }) {
    auto s = from_json_text(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.text << ": " << s.error().to_string();
  }
  EXPECT_FALSE(from_json_text("[\"public\",1]"));
  EXPECT_EQ(debug_string(CohortScope{Cohort{"a\"b"}}), "Cohort { cohort_id: \"a\\\"b\" }");
  EXPECT_EQ(debug_string(std::optional<CohortScope>()), "None");
  EXPECT_EQ(debug_string(std::optional<CohortScope>(Family{})), "Some(Family)");

  using key_boundary::KeyBoundaryScope;
  EXPECT_EQ(key_boundary::to_json_text(key_boundary::from_json_text("{\"tenant_id\":\"t\",\"kind\":\"process\"}").value()),
            "{\"kind\":\"process\"}");
  EXPECT_EQ(key_boundary::to_json_text(KeyBoundaryScope{key_boundary::DataClass{"pii"}}),
            "{\"kind\":\"data_class\",\"class\":\"pii\"}");
  EXPECT_EQ(key_boundary::to_json_text(key_boundary::from_json_text("{\"kind\":\"channel\",\"channel_id\":\"c\",\"z\":1}").value()),
            "{\"kind\":\"channel\",\"channel_id\":\"c\"}");
  EXPECT_EQ(key_boundary::from_json_text("{\"kind\":\"data_class\"}").error().message(), "missing field `class`");
  EXPECT_FALSE(key_boundary::from_json_text("{\"kind\":\"Tenant\",\"tenant_id\":\"t\"}"));
  EXPECT_EQ(key_boundary::from_json_text("[\"tenant\"]").error().message(),
            "invalid length 0, expected struct variant KeyBoundaryScope::Tenant with 1 element");
}

TEST(WitnessReadTest, WitnessFormsInsideAnEnvelope) {
  auto read = [](const std::string& witness) {
    return envelope_from_text("{" + base_members() + ",\"testimonial_witness\":" + witness + "}");
  };
  auto env = read("{\"issued_at\":\"2024-05-01T12:00:00+02:00\",\"payload\":null,\"kind\":\"\",\"issuer_key_id\":\"i\",\"x\":1}");
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_NE(envelope_to_text(*env).find(
                "\"testimonial_witness\":{\"kind\":\"\",\"payload\":null,\"issuer_key_id\":\"i\",\"issued_at\":\"2024-05-01T10:00:00Z\"}"),
            std::string::npos);
  EXPECT_TRUE(read("[\"k\",{\"b\":1},\"i\",\"2024-05-01T10:00:00Z\"]"));
  EXPECT_TRUE(read("{\"kind\":\"k\",\"issuer_key_id\":\"i\",\"issued_at\":\"2024-05-01T10:00:00Z\"}")
                  .error()
                  .message()
                  .starts_with("missing field `payload`"));
  EXPECT_TRUE(read("{\"kind\":\"k\",\"kind\":\"k\",\"payload\":1,\"issuer_key_id\":\"i\",\"issued_at\":\"2024-05-01T10:00:00Z\"}")
                  .error()
                  .message()
                  .starts_with("duplicate field `kind`"));
  EXPECT_TRUE(read("{\"kind\":\"k\",\"payload\":1,\"issuer_key_id\":\"i\",\"issued_at\":5}")
                  .error()
                  .message()
                  .starts_with("invalid type: integer `5`, expected an RFC 3339 formatted date and time string"));
}

// ---- Python reference both ways -------------------------------------------------------------

// A Python-made envelope with every optional member, signed by seeds 0x11 (Ed25519) and 0x22
// (ML-DSA-65); the body has whitespace, unsorted keys, non-ASCII and a Python-repr float.
const char* PY_MAKE = R"(
env = {
  "edge_schema_version": "v1_0_0", "signing_key_id": "node-\u00e9", "destination_key_id": "peer",
  "message_type": "FederationAnnouncement", "sent_at": (1767225600, 123456789),
  "nonce": list(range(16)),
  "body": '{ "z": [1, 2.5, -3], "a" : "caf\u00e9 \u2603 \U0001F600", "m": {"y": null, "b": true} }',
  "signature": "", "in_reply_to": list(range(100, 132)),
  "testimonial_witness": {"kind": "seen", "payload": {"a": [1, {"b": "\u00fc"}], "z": None}, "issuer_key_id": "w", "issued_at": "2024-05-01T10:00:00.500Z"},
  "key_boundary_scope": {"kind": "data_class", "class": "pii"},
  "cohort_scope": {"kind": "cohort", "cohort_id": "c\u00f8"},
}
mode = sys.stdin.read().strip()
if mode == "stray-scope":
  env["cohort_scope"]["extra"] = 1
if mode == "stray-witness":
  env["testimonial_witness"]["extra"] = 1
R.sign_envelope(env, [0x11]*32, [0x22]*32)
out = {"bytes": R.envelope_bytes(env).hex(), "signing": R.signing_bytes(env).hex(),
       "ed_pub": R.raw_public(R.ed25519_key([0x11]*32)).hex(), "pq_pub": R.raw_public(R.mldsa65_key([0x22]*32)).hex(),
       "body_sha256": R.body_sha256(env).hex()}
print(json.dumps(out))
)";

struct PyEnvelope {
  std::string bytes;
  std::string signing_hex;
  std::string ed_pub_b64;
  std::string pq_pub_b64;
  std::string body_sha256_hex;
};

PyEnvelope python_envelope(const std::string& mode) {
  auto out = dadur_testing::run_python(dadur_testing::pyca_python(), test::python_prelude() + PY_MAKE, mode);
  auto v = dadur_base::json::parse(out).value();
  auto unhex = [&](const char* k) { return dadur_base::hex::decode(*v[k].as_string()).value(); };
  auto bytes = unhex("bytes");
  return {std::string(bytes.begin(), bytes.end()), std::string(*v["signing"].as_string()),
          dadur_base::base64::encode(unhex("ed_pub")), dadur_base::base64::encode(unhex("pq_pub")),
          std::string(*v["body_sha256"].as_string())};
}

std::expected<dadur_persist::verify::hybrid::HybridOutcome, dadur_persist::verify::hybrid::VerifyError> verify(
    const EdgeEnvelope& env, const PyEnvelope& py) {
  auto signing = identity::envelope_signing_bytes(env).value();
  std::optional<std::string_view> pq_sig;
  if (env.signature_pqc) pq_sig = *env.signature_pqc;
  return dadur_persist::verify::hybrid::verify_hybrid(signing, env.signature, pq_sig, py.ed_pub_b64,
                                                      std::optional<std::string_view>(py.pq_pub_b64),
                                                      dadur_persist::verify::hybrid::HybridPolicy::strict(),
                                                      std::nullopt);
}

TEST(EnvelopePythonTest, PythonMadeEnvelopesReadCanonicaliseAndVerify) {
  DADUR_REQUIRE_PYCA();
  auto py = python_envelope("plain");
  auto env = messages::envelope_from_bytes(dadur_base::as_bytes(py.bytes));
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(envelope_to_text(*env), py.bytes);
  EXPECT_EQ(test::hex(identity::envelope_signing_bytes(*env).value()), py.signing_hex);
  EXPECT_EQ(test::hex(messages::envelope_body_sha256(*env)), py.body_sha256_hex);
  EXPECT_TRUE(verify(*env, py)) << verify(*env, py).error().to_string();

  // Tampering with the body, the scope or the witness breaks the signature.
  auto tampered = [&](const std::string& from, const std::string& to) {
    auto text = py.bytes;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    auto t = messages::envelope_from_text(text);
    EXPECT_TRUE(t) << text;
    return t ? !verify(*t, py).has_value() : false;
  };
  EXPECT_TRUE(tampered("[1, 2.5, -3]", "[1, 2.5, -4]"));
  EXPECT_TRUE(tampered("\"cohort_id\":\"c\xc3\xb8\"", "\"cohort_id\":\"co\""));
  EXPECT_TRUE(tampered("\"issuer_key_id\":\"w\"", "\"issuer_key_id\":\"v\""));
  // Whitespace inside the body is not covered by the signature (the digest covers it).
  auto spaced = py.bytes;
  spaced.replace(spaced.find("\"a\" : "), 6, "\"a\":");
  auto respaced = messages::envelope_from_text(spaced).value();
  EXPECT_TRUE(verify(respaced, py));
  EXPECT_NE(messages::envelope_body_sha256(respaced), messages::envelope_body_sha256(*env));

  // A stray key inside a scope or witness is dropped on reading, so the signature fails.
  for (const char* mode : {"stray-scope", "stray-witness"}) {
    auto stray = python_envelope(mode);
    auto s = messages::envelope_from_bytes(dadur_base::as_bytes(stray.bytes));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_FALSE(verify(*s, stray)) << mode;
  }
}

TEST(EnvelopePythonTest, OurSignedEnvelopesVerifyInPython) {
  DADUR_REQUIRE_PYCA();
  dadur_testing::TempDir tmp;
  auto signer = test::seeded_signer(tmp, "node-a", 0x33, 0x44);
  ASSERT_TRUE(signer);
  ASSERT_TRUE(signer->pqc());
  auto env = identity::build_envelope(MessageType::InlineText, signer->key_id(), "peer-\xe2\x98\x83",
                                      messages::InlineText{"h\xc3\xa9llo \"q\"\n"}, std::nullopt)
                 .value();
  env.cohort_scope = cohort_scope::Cohort{"c1"};
  ASSERT_TRUE(identity::sign_envelope(*signer, env));
  auto bytes = envelope_to_text(env);
  auto script = test::python_prelude() + R"(
data = sys.stdin.buffer.read()
env = R.read_envelope(data)
assert R.envelope_bytes(env) == data, (R.envelope_bytes(env), data)
ed_pub = R.raw_public(R.ed25519_key([0x33]*32)); pq_pub = R.raw_public(R.mldsa65_key([0x44]*32))
msg = R.signing_bytes(env)
sig = R.unb64(env["signature"]); pq = R.unb64(env["signature_pqc"])
print(json.dumps({"ok": R.verify_envelope(env, ed_pub, pq_pub),
  "pq_alone": R.hybrid_verify(msg, sig, ed_pub, pq, pq_pub) and False or
              __import__("cryptography.hazmat.primitives.asymmetric.mldsa", fromlist=["x"]).MLDSA65PublicKey.from_public_bytes(pq_pub).verify(pq, msg) is None,
  "signing": msg.hex(), "body": env["body"], "digest": R.body_sha256(env).hex()}))
)";
  auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "-c", script}, bytes);
  // Verifying the ML-DSA-65 signature over the signing bytes alone raises.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("InvalidSignature"), std::string::npos) << r.err;

  auto ok_script = test::python_prelude() + R"(
data = sys.stdin.buffer.read()
env = R.read_envelope(data)
ed_pub = R.raw_public(R.ed25519_key([0x33]*32)); pq_pub = R.raw_public(R.mldsa65_key([0x44]*32))
print(json.dumps({"ok": R.verify_envelope(env, ed_pub, pq_pub), "signing": R.signing_bytes(env).hex(),
  "body": env["body"], "digest": R.body_sha256(env).hex(), "same": R.envelope_bytes(env) == data}))
)";
  auto out = dadur_base::json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), ok_script, bytes)).value();
  EXPECT_EQ(out["ok"], dadur_base::json::Value(true));
  EXPECT_EQ(out["same"], dadur_base::json::Value(true));
  EXPECT_EQ(*out["signing"].as_string(), test::hex(identity::envelope_signing_bytes(env).value()));
  EXPECT_EQ(*out["body"].as_string(), "{\"text\":\"h\xc3\xa9llo \\\"q\\\"\\n\"}");
  EXPECT_EQ(*out["digest"].as_string(), test::hex(messages::envelope_body_sha256(env)));
}

}  // namespace
}  // namespace dadur_edge

// The trace's signed payload in each schema version and the checks of its signatures, against a
// pyca/cryptography agent that builds and signs the payload on its own (tests/agent.py).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/canonical.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/schema/trace.hpp"
#include "persist/verify/ed25519.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace ed = dadur_persist::verify::ed25519;
namespace hybrid = dadur_persist::verify::hybrid;
namespace canonical = dadur_persist::verify::canonical;
namespace json = dadur_base::json;
using dadur_base::Bytes;
using dadur_persist::schema::CompleteTrace;
using dadur_persist::verify::Error;
using hybrid::HybridPolicy;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string b64(const Bytes& b) { return dadur_base::base64::encode(b); }

// A trace without signatures, in the given schema version (nullopt: member left out).
std::string unsigned_trace(const std::string& version, const std::string& extra = "") {
  return R"({"trace_id":"tr-1","thought_id":"th-1","task_id":"task-9","agent_id_hash":"agent-h",)"
         R"("started_at":"2025-03-01T10:00:00.5+01:00","completed_at":"2025-03-01t10:00:01Z",)"
         R"("trace_level":"detailed","trace_schema_version":")" +
         version +
         R"(","components":[{"component_type":"observation","event_type":"THOUGHT_START",)"
         R"("timestamp":"2025-03-01T10:00:00.500Z","data":{"text":"caf\u00e9 \ud83d\ude00 \"q\" /","n":[1,1.5,-7],)"
         R"("\ufb33":1,"\ud83d\ude00":2,"empty":{"a":null,"b":[],"c":{"d":""},"e":0,"f":false}}},)"
         R"({"component_type":"llm_call","event_type":"LLM_CALL","timestamp":"2025-03-01T10:00:00.700Z",)"
         R"("data":{"a":null,"b":[]},"agent_id_hash":"own-h"}],)"
         R"("deployment_profile":{"agent_role":"assistant","agent_template":"default","deployment_domain":"general",)"
         R"("deployment_type":"cloud","deployment_trust_mode":"strict"},"cohort_scope":"self",)"
         R"("signature_key_id":"agent-key")" +
         extra + "}";
}

CompleteTrace read_trace(const std::string& text) {
  auto t = CompleteTrace::from_json(text);
  EXPECT_TRUE(t) << (t ? "" : t.error().to_string()) << "\n" << text;
  return t ? *t : CompleteTrace{};
}

std::string payload_text(const json::Value& v) { return json::canonical_python_dump(v); }

TEST(TracePayload, ShapesByVersion) {
  const auto t270 = read_trace(unsigned_trace("2.7.0", R"(,"signature":"")"));
  const std::string p270 = payload_text(ed::canonical_payload_value(t270));
  EXPECT_NE(p270.find(R"("task_id":"task-9")"), std::string::npos);
  EXPECT_EQ(p270.find("deployment_profile"), std::string::npos);
  EXPECT_EQ(p270.find("own-h"), std::string::npos) << "2.7.0 signs no component agent_id_hash";
  EXPECT_EQ(p270.find("cohort_scope"), std::string::npos);

  auto no_task = t270;
  no_task.task_id.reset();
  EXPECT_NE(payload_text(ed::canonical_payload_value(no_task)).find(R"("task_id":null)"), std::string::npos);

  const auto t279 = read_trace(unsigned_trace("2.7.9", R"(,"signature":"")"));
  const json::Value p279 = ed::canonical_payload_value_v279(t279);
  EXPECT_EQ(p279["components"][0]["agent_id_hash"], json::Value("agent-h"));
  EXPECT_EQ(p279["components"][1]["agent_id_hash"], json::Value("own-h"));
  EXPECT_TRUE(p279["deployment_profile"].find("deployment_region")->is_null());

  auto no_profile = t279;
  no_profile.deployment_profile.reset();
  EXPECT_EQ(ed::canonical_payload_value_v279(no_profile).find("deployment_profile"), nullptr);

  const auto legacy = read_trace(unsigned_trace("2.7.legacy", R"(,"signature":"")"));
  EXPECT_EQ(payload_text(ed::canonical_payload_value_legacy(legacy)),
            R"({"components":[{"component_type":"observation","data":{"empty":{"e":0,"f":false},"n":[1,1.5,-7],)"
            R"("text":"caf\u00e9 \ud83d\ude00 \"q\" /","\ufb33":1,"\ud83d\ude00":2},"event_type":"THOUGHT_START",)"
            R"("timestamp":"2025-03-01T10:00:00.500Z"},{"agent_id_hash":"own-h","component_type":"llm_call",)"
            R"("event_type":"LLM_CALL","timestamp":"2025-03-01T10:00:00.700Z"}],"trace_level":"detailed"})");
}

TEST(TracePayload, StripEmpty) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"a": null, "b": [], "c": {"d": ""}, "e": 0, "f": false})", R"({"e":0,"f":false})"},
      {R"([null, "", [], {}, [[null]], 0, false, "x"])", R"([0,false,"x"])"},
      {R"({"a": {"b": {"c": [null]}}})", "{}"},
      {R"("")", R"("")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto v = *json::parse(c.input);
    ed::strip_empty(v);
    EXPECT_EQ(payload_text(v), c.expected) << c.input;
  }
}

TEST(TracePayload, CanonVersionByMajorNumber) {
  const std::vector<std::pair<std::string, ed::CanonVersion>> cases = {
      {"3.0.0", ed::CanonVersion::Jcs},           {"4.1", ed::CanonVersion::Jcs},
      {"+3.x", ed::CanonVersion::Jcs},            {"10.0.0", ed::CanonVersion::Jcs},
      {"2.7.9", ed::CanonVersion::PythonJsonDumps}, {"2.7.legacy", ed::CanonVersion::PythonJsonDumps},
      {"2.8.0", ed::CanonVersion::PythonJsonDumps}, {"3", ed::CanonVersion::PythonJsonDumps},
      {"rel-3.0", ed::CanonVersion::PythonJsonDumps}, {"", ed::CanonVersion::PythonJsonDumps},
      {".3", ed::CanonVersion::PythonJsonDumps},  {"+.1", ed::CanonVersion::PythonJsonDumps},
      {"-.1", ed::CanonVersion::PythonJsonDumps}, {"-3.0", ed::CanonVersion::PythonJsonDumps},
      {"4294967295.0", ed::CanonVersion::Jcs},    {"4294967296.0", ed::CanonVersion::PythonJsonDumps},
      {"3 .0", ed::CanonVersion::PythonJsonDumps},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(ed::canon_version_for_trace_schema(v), expected) << v;
}

// The agent's output: signed traces in the four versions and its two public keys.
struct AgentRun {
  std::vector<std::string> traces;
  std::string ed_key_b64, ml_key_b64;
  ed::VerifyingKey ed_key{};
};

const AgentRun& agent() {
  static const AgentRun run = [] {
    std::string input;
    for (const char* v : {"2.7.legacy", "2.7.0", "2.7.9", "3.0.0"}) input += unsigned_trace(v) + "\n";
    auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "tests/agent.py", "sign"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    AgentRun out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.traces.push_back(line);
    if (out.traces.empty()) return out;
    std::istringstream keys(out.traces.back());
    out.traces.pop_back();
    keys >> out.ed_key_b64 >> out.ml_key_b64;
    auto ed = dadur_base::base64::decode(out.ed_key_b64);
    if (ed && ed->size() == 32) std::copy(ed->begin(), ed->end(), out.ed_key.begin());
    return out;
  }();
  return run;
}

const canonical::Canonicalizer& canon_of(const CompleteTrace& t) {
  return ed::canonicalizer_for(ed::canon_version_for_trace_schema(t.trace_schema_version.text()));
}

TEST(TraceVerify, AcceptsTheAgentsTracesInEveryVersion) {
  DADUR_REQUIRE_PYCA();
  const auto& a = agent();
  ASSERT_EQ(a.traces.size(), 4u);
  for (const auto& text : a.traces) {
    const auto t = read_trace(text);
    auto classical = ed::verify_trace(t, a.ed_key);
    EXPECT_TRUE(classical) << t.trace_schema_version.text() << ": " << classical.error().to_string();
    auto full = ed::verify_trace_hybrid(t, canon_of(t), a.ed_key_b64, HybridPolicy::strict(), a.ml_key_b64);
    ASSERT_TRUE(full) << t.trace_schema_version.text() << ": " << full.error().to_string();
    EXPECT_EQ(full->kind, hybrid::HybridOutcome::Kind::HybridVerified);
  }
}

TEST(TraceVerify, RefusesTamperedTraces) {
  DADUR_REQUIRE_PYCA();
  const auto& a = agent();
  ASSERT_EQ(a.traces.size(), 4u);
  struct Tamper {
    std::string name;
    void (*apply)(CompleteTrace&);
    // Whether each version (legacy, 2.7.0, 2.7.9, 3.0.0) still verifies.
    std::array<bool, 4> verifies;
  };
  const std::vector<Tamper> tampers = {
      {"thought_id", [](CompleteTrace& t) { t.thought_id += "x"; }, {true, false, false, false}},
      {"task_id dropped", [](CompleteTrace& t) { t.task_id.reset(); }, {true, false, false, false}},
      {"component data", [](CompleteTrace& t) { t.components[0].data.set("text", "other"); }, {false, false, false, false}},
      {"emptied data member", [](CompleteTrace& t) { t.components[0].data.set("z", json::Array{}); }, {true, false, false, false}},
      {"profile region", [](CompleteTrace& t) { t.deployment_profile->deployment_region = "us"; }, {true, true, false, false}},
      {"trace level", [](CompleteTrace& t) { t.trace_level = dadur_persist::schema::TraceLevel::FullTraces; }, {false, false, false, false}},
      {"cohort scope", [](CompleteTrace& t) { t.cohort_scope = "federation"; }, {true, true, true, true}},
      {"pqc key id", [](CompleteTrace& t) { t.pqc_key_id = "other"; }, {true, true, true, true}},
  };
  for (const auto& tamper : tampers) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto t = read_trace(a.traces[i]);
      tamper.apply(t);
      const std::string where = tamper.name + " @ " + std::string(t.trace_schema_version.text());
      auto classical = ed::verify_trace(t, a.ed_key);
      auto full = ed::verify_trace_hybrid(t, canon_of(t), a.ed_key_b64, HybridPolicy::strict(), a.ml_key_b64);
      EXPECT_EQ(classical.has_value(), tamper.verifies[i]) << where;
      EXPECT_EQ(full.has_value(), tamper.verifies[i]) << where;
      if (!tamper.verifies[i]) {
        EXPECT_EQ(classical.error(), Error::signature_mismatch()) << where;
        EXPECT_EQ(full.error().to_string(), "crypto: Classical signature verification failed: Ed25519") << where;
      }
    }
  }
}

TEST(TraceVerify, ChecksThePostQuantumHalfAgainstTheRegisteredKey) {
  DADUR_REQUIRE_PYCA();
  const auto& a = agent();
  ASSERT_EQ(a.traces.size(), 4u);
  const auto original = read_trace(a.traces[1]);
  const auto strict = HybridPolicy::strict();

  // Someone else's ML-DSA-65 key with a valid bound signature by that key.
  auto other = *dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 0x42));
  auto forged = original;
  const Bytes message = *canonical::PYTHON_CANON.canonicalize_value(*ed::signed_payload(forged));
  Bytes bound = message;
  const Bytes ed_sig = *dadur_base::base64::decode(forged.signature);
  bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
  forged.signature_ml_dsa_65 = b64(*other.sign(bound));
  forged.pubkey_ml_dsa_65 = b64(*other.public_key());

  // With no registered key the carried key serves, and the forged half passes.
  auto lenient = ed::verify_trace_hybrid(forged, canonical::PYTHON_CANON, a.ed_key_b64, strict);
  ASSERT_TRUE(lenient) << lenient.error().to_string();
  // With the signer's registered key it is refused.
  auto refused = ed::verify_trace_hybrid(forged, canonical::PYTHON_CANON, a.ed_key_b64, strict, a.ml_key_b64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), hybrid::VerifyError::Kind::Crypto);
  EXPECT_EQ(refused.error().to_string(),
            "crypto: pubkey_ml_dsa_65 differs from the signer's registered ML-DSA-65 key");

  // Keys are compared as bytes, not as text: an unpadded spelling of the same key is not the
  // same text, and it does not decode.
  auto same_key = original;
  auto registered_check = ed::verify_trace_hybrid(same_key, canonical::PYTHON_CANON, a.ed_key_b64, strict,
                                                  std::string_view(a.ml_key_b64));
  EXPECT_TRUE(registered_check);
  auto bad_registered = ed::verify_trace_hybrid(same_key, canonical::PYTHON_CANON, a.ed_key_b64, strict,
                                                std::string_view("not base64!"));
  ASSERT_FALSE(bad_registered);
  EXPECT_EQ(bad_registered.error().kind(), hybrid::VerifyError::Kind::Base64);

  // A classical-only trace is settled by the policy, registered key or not.
  auto classical_only = original;
  classical_only.signature_ml_dsa_65.reset();
  classical_only.pubkey_ml_dsa_65.reset();
  auto pending = ed::verify_trace_hybrid(classical_only, canonical::PYTHON_CANON, a.ed_key_b64, strict, a.ml_key_b64);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), hybrid::VerifyError::Kind::PendingRejected);

  // The pair rule of the trace's own members comes first.
  for (bool drop_key : {true, false}) {
    auto half = original;
    half.signature = "garbage";
    if (drop_key) half.pubkey_ml_dsa_65.reset();
    else half.signature_ml_dsa_65.reset();
    for (auto registered : {std::optional<std::string_view>(), std::optional<std::string_view>(a.ml_key_b64)}) {
      auto r = ed::verify_trace_hybrid(half, canonical::PYTHON_CANON, a.ed_key_b64, strict, registered);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), hybrid::VerifyError::Kind::PqcFieldsMismatch);
    }
  }
}

// The comparison with the registered key comes after the inputs' own checks, so a malformed
// input is reported as what it is, whatever key it carries.
TEST(TraceVerify, MalformedInputsAreReportedBeforeTheRegisteredKeyComparison) {
  DADUR_REQUIRE_PYCA();
  const auto& a = agent();
  const auto original = read_trace(a.traces[1]);
  const std::string other_key = b64(*dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 0x42))->public_key());
  struct Case {
    std::string name;
    std::function<void(CompleteTrace&)> change;
    std::string_view field;
    std::size_t got, expected;
  };
  const Case cases[] = {
      {"1951-byte carried key", [](CompleteTrace& t) { t.pubkey_ml_dsa_65 = b64(Bytes(1951, 7)); }, "ml_dsa_65_pubkey",
       1951, 1952},
      {"63-byte Ed25519 signature, another carried key",
       [&](CompleteTrace& t) {
         t.signature = b64(Bytes(63, 1));
         t.pubkey_ml_dsa_65 = other_key;
       },
       "ed25519_sig", 63, 64},
      {"short ML-DSA-65 signature, another carried key",
       [&](CompleteTrace& t) {
         t.signature_ml_dsa_65 = b64(Bytes(100, 1));
         t.pubkey_ml_dsa_65 = other_key;
       },
       "ml_dsa_65_sig", 100, 3309},
  };
  for (const auto& c : cases) {
    auto t = original;
    c.change(t);
    auto r = ed::verify_trace_hybrid(t, canonical::PYTHON_CANON, a.ed_key_b64, HybridPolicy::strict(), a.ml_key_b64);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), hybrid::VerifyError::invalid_length(c.field, c.got, c.expected)) << c.name;
    EXPECT_EQ(r.error().kind_code(), "verify_hybrid_invalid_length") << c.name;
  }
  // A well-formed carried key that is not the registered one is still refused.
  auto t = original;
  t.pubkey_ml_dsa_65 = other_key;
  auto r = ed::verify_trace_hybrid(t, canonical::PYTHON_CANON, a.ed_key_b64, HybridPolicy::strict(), a.ml_key_b64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_code(), "verify_hybrid_crypto");
}

TEST(TraceVerify, OurPayloadBytesVerifyInTheAgent) {
  DADUR_REQUIRE_PYCA();
  auto ed_signer = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 3));
  auto ml_signer = *dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 4));
  std::string input = b64(*ed_signer.public_key()) + " " + b64(*ml_signer.public_key()) + "\n";
  for (const char* v : {"2.7.legacy", "2.7.0", "2.7.9", "3.0.0"}) {
    auto t = read_trace(unsigned_trace(v, R"(,"signature":"")"));
    const Bytes message = *canon_of(t).canonicalize_value(*ed::signed_payload(t));
    const Bytes ed_sig = *ed_signer.sign(message);
    Bytes bound = message;
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    t.signature = b64(ed_sig);
    t.signature_ml_dsa_65 = b64(*ml_signer.sign(bound));
    input += t.to_json() + "\n";
    // A tampered copy.
    t.thought_id = "changed";
    t.components[0].data.set("text", "changed");
    input += t.to_json() + "\n";
  }
  auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "tests/agent.py", "verify"}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\nbad-ed25519\nok\nbad-ed25519\nok\nbad-ed25519\nok\nbad-ed25519\n");
}

// A trace signed here over the payload bytes of its version.
CompleteTrace signed_here(const std::string& version, const dadur_crypto::Ed25519Signer& key) {
  auto t = read_trace(unsigned_trace(version, R"(,"signature":"")"));
  auto message = canon_of(t).canonicalize_value(*ed::signed_payload(t));
  t.signature = b64(*key.sign(*message));
  return t;
}

ed::VerifyingKey key_of(const dadur_crypto::Ed25519Signer& key) { return key.public_key_bytes(); }

TEST(TraceVerify, Version3IsCheckedInRfc8785) {
  auto key = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 5));
  auto t = signed_here("3.0.0", key);
  EXPECT_TRUE(ed::verify_trace(t, key_of(key)));
  // The same trace signed over its Python-dump bytes is not the trace a version 3 agent sends.
  auto python_signed = t;
  python_signed.signature = b64(*key.sign(*canonical::PYTHON_CANON.canonicalize_value(*ed::signed_payload(t))));
  EXPECT_EQ(ed::verify_trace(python_signed, key_of(key)), std::unexpected(Error::signature_mismatch()));
}

TEST(TraceVerify, LogsTheWireVersionOfEachCheck) {
  auto key = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 5));
  auto t = signed_here("2.7.legacy", key);
  std::vector<dadur_base::log::Record> events;
  int token = dadur_base::log::add_observer([&](const dadur_base::log::Record& r) {
    if (r.target == "federation_canonical_match") events.push_back(r);
  });
  EXPECT_TRUE(ed::verify_trace(t, key_of(key)));
  EXPECT_TRUE(ed::verify_trace_hybrid(t, canonical::PYTHON_CANON, b64(*key.public_key()), HybridPolicy::ed25519_fallback()));
  dadur_base::log::remove_observer(token);
  ASSERT_EQ(events.size(), 1u) << "only the Ed25519-only check logs";
  EXPECT_EQ(events[0].level, dadur_base::log::Level::Info);
  EXPECT_EQ(events[0].message, "federation_canonical_match_total");
  EXPECT_EQ(events[0].fields, "wire=2.7.legacy trace_id=tr-1");
}

TEST(TraceVerify, SignatureEncodings) {
  auto key = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 5));
  auto t = signed_here("2.7.0", key);
  const Bytes sig = *dadur_base::base64::decode(t.signature);
  for (auto variant : {dadur_base::base64::Variant::UrlSafeNoPad, dadur_base::base64::Variant::UrlSafe}) {
    auto copy = t;
    copy.signature = dadur_base::base64::encode(sig, variant);
    EXPECT_TRUE(ed::verify_trace(copy, key_of(key))) << copy.signature;
  }
  auto short_sig = t;
  short_sig.signature = b64(Bytes(63, 1));
  EXPECT_EQ(ed::verify_trace(short_sig, key_of(key)).error().to_string(),
            "invalid signature encoding: expected 64-byte signature, got 63");
  auto garbage = t;
  garbage.signature = "!!!!";
  auto r = ed::verify_trace(garbage, key_of(key));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidSignatureEncoding);
  EXPECT_EQ(r.error().to_string(), "invalid signature encoding: Invalid symbol 33, offset 0.");
}

TEST(TraceVerify, RefusesSmallOrderKeysAndNonces) {
  // With the identity as public key, R = identity and S = 0 satisfy the verification equation
  // for every message; the lax check accepts it, the trace check must not.
  ed::VerifyingKey identity{};
  identity[0] = 1;
  Bytes sig(64, 0);
  sig[0] = 1;
  auto t = read_trace(unsigned_trace("2.7.0", R"(,"signature":")" + b64(sig) + "\""));
  auto message = canonical::PYTHON_CANON.canonicalize_value(*ed::signed_payload(t));
  ASSERT_TRUE(dadur_crypto::Ed25519Verifier().verify(identity, *message, sig).value());
  EXPECT_EQ(ed::verify_trace(t, identity), std::unexpected(Error::signature_mismatch()));
}

TEST(TraceVerify, SmallOrderEncodingsAreTheTorsionPoints) {
  // Python's own arithmetic on the curve finds the points of order dividing 8 and lists their
  // encodings modulo the sign bit, canonical and non-canonical (y + p < 2^255).
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import random
p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
l = 2**252 + 27742317777372353535851937790883648493
sqrt_m1 = pow(2, (p - 1) // 4, p)
def add(P, Q):
    (x1, y1), (x2, y2) = P, Q
    t = d * x1 * x2 * y1 * y2 % p
    return ((x1 * y2 + x2 * y1) * pow(1 + t, p - 2, p) % p, (y1 * y2 + x1 * x2) * pow(1 - t, p - 2, p) % p)
def mul(P, n):
    R = (0, 1)
    while n:
        if n & 1: R = add(R, P)
        P, n = add(P, P), n >> 1
    return R
def point(y):
    u, v = (y * y - 1) % p, (d * y * y + 1) % p
    xx = u * pow(v, p - 2, p) % p
    x = pow(xx, (p + 3) // 8, p)
    if (x * x - xx) % p: x = x * sqrt_m1 % p
    return (x, y) if (x * x - xx) % p == 0 else None
# [l]P of random points P runs through the torsion subgroup.
rng = random.Random(1)
torsion = set()
while len(torsion) < 8:
    P = point(rng.randrange(p))
    if P: torsion.add(mul(P, l))
for (x, y) in torsion: assert mul((x, y), 8) == (0, 1)
for y in sorted({y for (_, y) in torsion}):
    for v in (y, y + p):
        if v < 2**255: print(v.to_bytes(32, "little").hex())
)");
  std::istringstream lines(python);
  std::vector<std::string> encodings;
  for (std::string line; std::getline(lines, line);) encodings.push_back(line);
  ASSERT_EQ(encodings.size(), 7u);
  // Each encoding, with either sign bit, is refused as a key even with an otherwise valid trace.
  auto key = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 5));
  auto t = signed_here("2.7.0", key);
  for (const auto& hex : encodings) {
    for (std::uint8_t sign : {0x00, 0x80}) {
      ed::VerifyingKey weak{};
      auto bytes = *dadur_base::hex::decode(hex);
      std::copy(bytes.begin(), bytes.end(), weak.begin());
      weak[31] |= sign;
      EXPECT_FALSE(ed::verify_trace(t, weak)) << hex;
    }
  }
}

TEST(TraceVerify, UnsupportedVersions) {
  auto key = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 5));
  auto t = signed_here("2.7.0", key);
  t.trace_schema_version = dadur_persist::schema::SchemaVersion::parse_lenient("2.8.0");
  EXPECT_EQ(ed::verify_trace(t, key_of(key)).error().to_string(),
            "unsupported schema version for verify dispatch: 2.8.0");
  t.trace_schema_version = dadur_persist::schema::SchemaVersion::parse_lenient("9.9.9");
  auto h = ed::verify_trace_hybrid(t, canonical::JCS_CANON, b64(*key.public_key()), HybridPolicy::strict());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "crypto: canonicalize: unsupported schema version for verify dispatch: 9.9.9");
  t.trace_schema_version = dadur_persist::schema::SchemaVersion::parse_lenient("");
  EXPECT_EQ(ed::verify_trace(t, key_of(key)).error(), Error::unsupported_schema_version(""));
}

TEST(TraceVerify, ViaDirectory) {
  struct Directory : ed::PublicKeyDirectory {
    std::map<std::string, ed::VerifyingKey, std::less<>> keys;
    std::optional<std::string> failure;
    std::expected<std::optional<ed::VerifyingKey>, ed::LookupError> lookup(std::string_view id) const override {
      if (failure) return std::unexpected(ed::LookupError{*failure});
      auto it = keys.find(id);
      if (it == keys.end()) return std::nullopt;
      return it->second;
    }
  };
  auto key = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 5));
  auto t = signed_here("2.7.9", key);
  Directory dir;
  EXPECT_EQ(ed::verify_trace_via_directory(t, dir).error().to_string(), "unknown signing key id: agent-key");
  dir.keys["agent-key"] = key_of(key);
  EXPECT_TRUE(ed::verify_trace_via_directory(t, dir));
  dir.failure = "backend: pool timed out";
  auto failed = ed::verify_trace_via_directory(t, dir);
  EXPECT_EQ(failed.error().to_string(), "invalid signature encoding: key lookup failed: backend: pool timed out");
  EXPECT_EQ(failed.error().kind_code(), "verify_invalid_signature");
}

TEST(TraceVerify, PayloadDigests) {
  auto t = read_trace(unsigned_trace("3.0.0", R"(,"signature":"")"));
  for (const auto* canon : {static_cast<const canonical::Canonicalizer*>(&canonical::PYTHON_CANON),
                            static_cast<const canonical::Canonicalizer*>(&canonical::JCS_CANON)}) {
    auto d = ed::canonical_payload_sha256s(t, *canon);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->nine_field_bytes, *canon->canonicalize_value(ed::canonical_payload_value(t)));
    EXPECT_EQ(d->legacy_bytes, *canon->canonicalize_value(ed::canonical_payload_value_legacy(t)));
    auto hex_of = [](const Bytes& b) {
      auto digest = dadur_crypto::sha256(b);
      return dadur_base::hex::encode(dadur_base::ByteView(digest));
    };
    EXPECT_EQ(d->nine_field_sha256_hex, hex_of(d->nine_field_bytes));
    EXPECT_EQ(d->legacy_sha256_hex, hex_of(d->legacy_bytes));
    EXPECT_EQ(as_text(d->nine_field_bytes).find("deployment_profile"), std::string::npos);
  }
}

}  // namespace

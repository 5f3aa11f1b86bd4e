#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "edge/error.hpp"
#include "edge/identity.hpp"
#include "edge/messages.hpp"
#include "edge/sas.hpp"
#include "edge/tests/edge_test_support.hpp"

namespace dadur_edge {
namespace {

using namespace messages;
namespace json = dadur_base::json;

DeliveryAttestation sample_attestation() {
  DeliveryAttestation a;
  a.announcement_id = "id-\xc3\xa9";
  a.announcement_canonical_hash_base64 = encode_canonical_hash_base64(Sha256{1, 2, 3});
  a.peer_key_id = "peer";
  a.peer_pubkey_ed25519_base64 = "AAAA";
  a.received_at = {1767225600, 999'999'999};
  a.transport_id = TransportMedium::HttpOverTls;
  return a;
}

TEST(AttestationBytesTest, LayoutsAndFailures) {
  DeliveryAttestation empty;
  empty.announcement_canonical_hash_base64 = encode_canonical_hash_base64(Sha256{});
  empty.transport_id = TransportMedium::Other;
  EXPECT_EQ(empty.canonical_bytes().value().size(), 111u);
  auto a = sample_attestation();
  auto before = a.canonical_bytes().value();
  a.signature_classical_base64 = "x";
  a.signature_pqc_base64 = "y";
  EXPECT_EQ(a.canonical_bytes().value(), before);
  a.announcement_canonical_hash_base64.pop_back();  // drop the "=" pad
  EXPECT_TRUE(a.canonical_bytes().error().to_string().starts_with(
      "delivery attestation field decode: announcement_canonical_hash_base64 base64: "));
  a.announcement_canonical_hash_base64 = dadur_base::base64::encode(dadur_base::Bytes(16, 7));
  EXPECT_EQ(a.canonical_bytes().error().to_string(),
            "delivery attestation field decode: announcement_canonical_hash_base64 must decode to 32 bytes (got 16)");
  EXPECT_EQ(refusal_reason_text(refusal::InsufficientRoririSignatures{1, 3}),
            "{\"kind\":\"insufficient_roriri_signatures\",\"found\":1,\"required\":3}");
  EXPECT_EQ(refusal_reason_text(refusal::DelegationNotAuthorized{"message_io", sub_reason::MissingScope{}}),
            "{\"kind\":\"delegation_not_authorized\",\"required_scope\":\"message_io\",\"sub_reason\":{\"kind\":\"missing_scope\"}}");
  EXPECT_EQ(derive_announcement_id_from_body_hash(Sha256{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
            "ffffffff-ffff-4fff-bf00-000000000000");
}

TEST(AttestationBytesTest, CanonicalBytesMatchPythonStructPack) {
  auto a = sample_attestation();
  DeliveryRefusalAttestation r;
  r.announcement_id = a.announcement_id;
  r.announcement_canonical_hash_base64 = a.announcement_canonical_hash_base64;
  r.peer_key_id = "p";
  r.peer_pubkey_ed25519_base64 = "k";
  r.refused_at = {-1, 500'000'000};  // before 1970
  r.transport_id = TransportMedium::Dadezaver;
  r.refusal_reason = refusal::DelegationNotAuthorized{"scope \"q\"\n\xc3\xa9", sub_reason::SignerUnreached{}};
  auto script = test::python_prelude() + R"(
data = json.loads(sys.stdin.read())
print(R.delivery_canonical(data["a"]).hex()); print(R.delivery_canonical(data["r"], refusal=True).hex())
)";
  std::string input = "{\"a\":" + json::to_text(json::to_value(a)) + ",\"r\":" + json::to_text(json::to_value(r)) + "}";
  auto out = dadur_testing::run_python(dadur_testing::system_python(), script, input);
  auto nl = out.find('\n');
  EXPECT_EQ(out.substr(0, nl), test::hex(a.canonical_bytes().value()));
  EXPECT_EQ(test::trim(out.substr(nl + 1)), test::hex(r.canonical_bytes().value()));
}

TEST(AttestationReadTest, DeliveryAttestationReader) {
  auto text = json::to_text(json::to_value(sample_attestation()));
  auto back = delivery_attestation_from_text(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sample_attestation());
  auto v = json::parse(text).value();
  v.as_object()->erase("received_at");
  EXPECT_TRUE(delivery_attestation_from_text(json::to_text(v)).error().message().starts_with("missing field `received_at`"));
  v = json::parse(text).value();
  v.as_object()->set("transport_id", "Dadezaver");
  EXPECT_TRUE(delivery_attestation_from_text(json::to_text(v)).error().message().starts_with("unknown variant `Dadezaver`"));
}

const char* ANNOUNCEMENT =
    R"({"priority":"roriri_carrier","kind":{"custom":"a\"b"},"title":"T","body":"B\u00e9","authority_class":"varudoza_dizoza",
        "roriri_payload":{"payload_bytes":[1,2,3],"rationale":""},"supersedes":null,
        "expires_at":"2026-03-01T12:00:00.123999+02:00","evidence_refs":["e1","e2"],"note":{"x":1}})";

TEST(AnnouncementTest, ReaderFormsAndCanonicalBytesMatchPython) {
  auto ann = federation_announcement_from_text(ANNOUNCEMENT);
  ASSERT_TRUE(ann) << ann.error().to_string();
  auto script = test::python_prelude() + "print(R.announcement_canonical(json.loads(sys.stdin.read())).hex())\n";
  EXPECT_EQ(test::trim(dadur_testing::run_python(dadur_testing::system_python(), script, ANNOUNCEMENT)),
            test::hex(ann->canonical_bytes_for_roriri_signatures().value()));
  // Signatures do not enter the bytes; evidence order does.
  auto signed_ann = *ann;
  signed_ann.roriri_signatures.push_back({"k", "s"});
  EXPECT_EQ(signed_ann.canonical_bytes_for_roriri_signatures(), ann->canonical_bytes_for_roriri_signatures());
  std::swap(signed_ann.evidence_refs[0], signed_ann.evidence_refs[1]);
  EXPECT_NE(signed_ann.canonical_bytes_for_roriri_signatures(), ann->canonical_bytes_for_roriri_signatures());

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string tail = R"(,"title":"t","body":"b","authority_class":"root_wa","expires_at":"2026-01-01T00:00:00Z")";
  const Case cases[] = {
      {R"({"priority":{"urgent":null},"kind":"key_rotation")" + tail + "}", ""},
      {R"({"priority":"Urgent","kind":"key_rotation")" + tail + "}", "unknown variant `Urgent`"},
      {R"({"priority":"urgent","kind":"custom")" + tail + "}", "invalid type: unit variant, expected newtype variant"},
      {R"({"priority":"urgent","kind":"key_rotation","title":"x")" + tail + "}", "duplicate field `title`"},
      {R"({"priority":"urgent","title":"t","body":"b","authority_class":"root_wa"})", "missing field `kind`"},
      {R"({"priority":"urgent","kind":"key_rotation","evidence_refs":null)" + tail + "}", "invalid type: null"},
      {R"({"priority":"urgent","kind":"key_rotation","roriri_payload":{"payload_bytes":"AQID"})" + tail + "}",
       "invalid type: string"},
      {R"(["urgent","deprecation","t","b","root_wa",null,null,"2026-01-01T00:00:00Z"])", ""},
      {R"(["urgent","deprecation","t","b","root_wa",null,null])", "invalid length 7, expected struct FederationAnnouncement with 10 elements"},
  };
  for (const auto& c : cases) {
    auto r = federation_announcement_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.text << ": " << r.error().to_string();
    }
  }
}

TEST(SmallBodiesTest, WritersReadersAndRecordTexts) {
  EXPECT_EQ(json::to_text(json::to_value(ContentFetch{Sha256{}, std::nullopt})).substr(0, 11), "{\"sha256\":[");
  auto fetch_text = json::to_text(json::to_value(ContentFetch{Sha256{}, HintShape{std::nullopt, true}}));
  EXPECT_TRUE(fetch_text.starts_with("{\"response_hint\":{\"prefer_chunked\":true},\"sha256\":[")) << fetch_text;
  EXPECT_EQ(dadur_base::as_chars(roriri_events_response_to_bytes({3, 1, 0})),
            "{\"trace_events_inserted\":3,\"trace_llm_calls_inserted\":1,\"deduplicated\":0}");
  EXPECT_TRUE(inline_text_from_text("{\"text\":\"hi\",\"lang\":\"en\"}"));
  EXPECT_FALSE(inline_text_from_text("{\"text\":null}"));
  EXPECT_EQ(blob_chunk_miss_from_text("{}").error().message(), "missing field `blob_sha256`");
  EXPECT_TRUE(content_miss_from_text(R"({"sha256":[)" + std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") +
                                     R"(],"reason":{"revoked":null}})"));
  EXPECT_FALSE(content_miss_from_text(R"({"sha256":[],"reason":"NotHeld"})"));
  EXPECT_EQ(content_body_from_text("[[]]").error().message().substr(0, 22), "invalid length 0, expe");
  EXPECT_EQ(content_body_from_text("3").error().message(), "invalid type: integer `3`, expected struct ContentBody");
  auto req = service_token_revoke_request_from_bytes(dadur_base::as_bytes(R"({"token":"t","reason":"r","revoked_by":null})"));
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->revoked_by);
  EXPECT_TRUE(is_external_content_body(R"({"kind":"external","external_uri":"u"})"));
  EXPECT_FALSE(is_external_content_body(R"({"kind":"inline"})"));
  EXPECT_TRUE(hex_to_sha256(std::string(64, 'A')));
  EXPECT_FALSE(hex_to_sha256(std::string(63, 'a')));
}

TEST(SasTest, WordTableMatchesPythonMnemonic) {
  auto out = dadur_testing::run_python(
      dadur_testing::system_python(),
      "import mnemonic\nprint('\\n'.join(mnemonic.Mnemonic('english').wordlist))\n");
  std::string ours;
  for (auto w : sas::WORDS) ours += std::string(w) + "\n";
  EXPECT_EQ(out, ours);
}

TEST(SasTest, WordsAndDigitsMatchPythonBothWays) {
  std::string input = "[";
  std::vector<std::pair<sas::PublicKey, sas::PublicKey>> pairs;
  for (int i = 0; i < 6; ++i) {
    sas::PublicKey a{}, b{};
    auto ra = identity::random_nonce().value();
    auto rb = identity::random_nonce().value();
    for (std::size_t k = 0; k < 32; ++k) {
      a[k] = static_cast<std::uint8_t>(ra[k % 16] * 31 + k * 7 + i);
      b[k] = static_cast<std::uint8_t>(rb[k % 16] * 17 + k * 3);
    }
    pairs.emplace_back(a, b);
    input += std::string(i ? "," : "") + "[\"" + test::hex(a) + "\",\"" + test::hex(b) + "\"]";
  }
  input += "]";
  auto script = test::python_prelude() + R"(
import mnemonic
wl = mnemonic.Mnemonic("english").wordlist
for a, b in json.loads(sys.stdin.read()):
    a, b = bytes.fromhex(a), bytes.fromhex(b)
    print(" ".join(R.sas_words(a, b, 23, wl)) + "|" + " ".join(R.sas_words(a, b, 5, wl)) + "|" + R.sas_digits(a, b, 19) + "|" + R.sas_digits(a, b, 6))
)";
  auto out = dadur_testing::run_python(dadur_testing::system_python(), script, input);
  std::istringstream lines(out);
  auto join = [](const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  for (const auto& [a, b] : pairs) {
    std::string line;
    std::getline(lines, line);
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      auto ours = join(sas::peer_sas_words(x, y, 23).value()) + "|" + join(sas::peer_sas_words(x, y, 5).value()) + "|" +
                  sas::peer_sas_digits(x, y, 19).value() + "|" + sas::peer_sas_digits(x, y, 6).value();
      EXPECT_EQ(ours, line);
    }
  }
  sas::PublicKey ones{}, twos{}, mixed{};
  ones.fill(1);
  twos.fill(2);
  for (std::size_t k = 0; k < 32; ++k) mixed[k] = k < 16 ? 1 : 2;
  EXPECT_EQ(sas::peer_sas_digest(ones, twos), sas::peer_sas_digest(mixed, mixed));
  EXPECT_EQ(sas::peer_sas_words(ones, twos, 0).error().to_string(), "peer_sas words must be in 1..=23, got 0");
  EXPECT_EQ(sas::peer_sas_words(ones, twos, 24).error(), sas::SasError::word_count_out_of_range(24));
  EXPECT_EQ(sas::peer_sas_digits(ones, twos, 20).error().to_string(), "peer_sas_digits digits must be in 1..=19, got 20");
  EXPECT_EQ(sas::peer_sas_digits(ones, twos, 0).error().kind(), sas::SasError::Kind::DigitCountOutOfRange);
  EXPECT_EQ(sas::SasError::peer_not_found("a\"b").to_string(),
            "peer key_id not found in federation directory: \"a\\\"b\"");
}

TEST(IdentityTest, SeedDirectorySignersNoncesAndIdentityHash) {
  DADUR_REQUIRE_PYCA();
  dadur_testing::TempDir tmp;
  auto classical_only = test::seeded_signer(tmp, "solo", 0x61, std::nullopt);
  ASSERT_TRUE(classical_only);
  EXPECT_FALSE(classical_only->pqc());
  auto hybrid = test::seeded_signer(tmp, "duo", 0x62, 0x63);
  ASSERT_TRUE(hybrid && hybrid->pqc());
  EXPECT_EQ(hybrid->pqc()->current_alias(), "duo-pqc");
  EXPECT_NE(test::seeded_signer(tmp, "duo2", 0x62, 0x63)->ratchet_id(), hybrid->ratchet_id());

  auto keys = hybrid->federation_pubkeys().value();
  auto solo_keys = classical_only->federation_pubkeys().value();
  EXPECT_FALSE(solo_keys.ml_dsa_65);
  std::string nonces;
  for (int i = 0; i < 20; ++i) nonces += (i ? "," : "") + std::string("\"") + test::hex(identity::random_nonce().value()) + "\"";
  auto script = test::python_prelude() + R"(
import uuid
d = json.loads(sys.stdin.read())
ed = R.raw_public(R.ed25519_key([0x62]*32)); pq = R.raw_public(R.mldsa65_key([0x63]*32))
print(json.dumps({"ed": ed.hex(), "pq": pq.hex(), "hash": hashlib.sha256(ed + pq).digest()[:16].hex(),
  "solo": hashlib.sha256(R.raw_public(R.ed25519_key([0x61]*32))).digest()[:16].hex(),
  "v4": all(uuid.UUID(bytes=bytes.fromhex(n)).version == 4 and uuid.UUID(bytes=bytes.fromhex(n)).variant == uuid.RFC_4122 for n in d["nonces"]),
  "ratchet": uuid.UUID(d["ratchet"]).version}))
)";
  auto out = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script,
                                                   "{\"nonces\":[" + nonces + "],\"ratchet\":\"" + hybrid->ratchet_id() + "\"}"))
                 .value();
  EXPECT_EQ(*out["ed"].as_string(), test::hex(keys.ed25519));
  EXPECT_EQ(*out["pq"].as_string(), test::hex(*keys.ml_dsa_65));
  EXPECT_EQ(*out["hash"].as_string(), test::hex(identity::federation_identity_hash(keys.ed25519, dadur_base::ByteView(*keys.ml_dsa_65))));
  EXPECT_EQ(*out["solo"].as_string(), test::hex(identity::federation_identity_hash(solo_keys.ed25519, std::nullopt)));
  EXPECT_EQ(out["v4"], json::Value(true));
  EXPECT_EQ(out["ratchet"], json::Value(4));

  // Seed files of the wrong shape.
  test::write_seed_dir(tmp / "short", 1, std::nullopt);
  { std::ofstream(tmp / "short" / "ed25519.seed", std::ios::binary) << std::string(31, 'x'); }
  EXPECT_EQ(LocalSigner::from_keyring_seed_dir(tmp / "short", "k").error().to_string(),
            "config error: load_local_seed: Invalid key: Ed25519 key must be 32 bytes, got 31 bytes");
  std::filesystem::create_directories(tmp / "none");
  auto missing = LocalSigner::from_keyring_seed_dir(tmp / "none", "k").error().to_string();
  EXPECT_TRUE(missing.starts_with("config error: load_local_seed: Operation failed: reading Ed25519 local seed from ")) << missing;

  // Body members sorted; signing twice is stable; without a PQC half there is no signature_pqc.
  struct BA {
    int b = 0;
    int a = 0;
  };
  auto env = identity::build_envelope(MessageType::InlineText, "solo", "peer", InlineText{"hi"}, std::nullopt).value();
  EXPECT_EQ(env.body.text, "{\"text\":\"hi\"}");
  EXPECT_TRUE(env.signature.empty());
  auto env2 = identity::build_envelope(MessageType::InlineText, "solo", "peer", InlineText{"hi"}, std::nullopt).value();
  EXPECT_NE(env.nonce, env2.nonce);
  EXPECT_EQ(envelope_body_sha256(env), envelope_body_sha256(env2));
  ASSERT_TRUE(identity::sign_envelope(*classical_only, env));
  auto first = env.signature;
  env.signature = "tampered";
  ASSERT_TRUE(identity::sign_envelope(*classical_only, env));
  EXPECT_EQ(env.signature, first);
  EXPECT_EQ(env.signature.size(), 88u);
  EXPECT_EQ(envelope_to_text(env).find("signature_pqc"), std::string::npos);
}

// A classical signer whose key the keyring cannot use.
struct FailingSigner final : dadur_keyring::HardwareSigner {
  dadur_keyring::ClassicalAlgorithm algorithm() const override { return dadur_keyring::ClassicalAlgorithm::Ed25519; }
  dadur_keyring::HardwareType hardware_type() const override { return dadur_keyring::HardwareType::SoftwareOnly; }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> public_key() const override {
    return std::unexpected(dadur_keyring::KeyringError::key_not_found("gone"));
  }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> sign(dadur_base::ByteView) const override {
    return std::unexpected(dadur_keyring::KeyringError::signing_failed("token removed"));
  }
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override {
    return std::unexpected(dadur_keyring::KeyringError::not_supported("attestation"));
  }
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams&) const override {
    return std::unexpected(dadur_keyring::KeyringError::not_supported("generate_key"));
  }
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view) const override { return false; }
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view) const override { return {}; }
  std::string_view current_alias() const override { return "failing"; }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return dadur_keyring::StorageInMemory{}; }
};

TEST(IdentityTest, SignerFailuresCarryTheirPrefixes) {
  LocalSigner broken("k", std::make_shared<FailingSigner>(), nullptr);
  auto env = identity::build_envelope(MessageType::InlineText, "k", "p", InlineText{"x"}, std::nullopt).value();
  auto err = identity::sign_envelope(broken, env).error();
  EXPECT_EQ(err.kind(), EdgeError::Kind::Persist);
  EXPECT_TRUE(err.to_string().starts_with("persist error: classical sign: ")) << err.to_string();
  EXPECT_TRUE(env.signature.empty());
  EXPECT_TRUE(broken.federation_pubkeys().error().to_string().starts_with("persist error: classical public_key: "));
  EXPECT_EQ(broken.ratchet_id().size(), 36u);
}

TEST(EdgeErrorTest, DisplayTexts) {
  using cohort_scope::Cohort;
  using cohort_scope::Family;
  EXPECT_EQ(EdgeError::config("directory not set").to_string(), "config error: directory not set");
  EXPECT_EQ(EdgeError::persist("x").to_string(), "persist error: x");
  EXPECT_EQ(EdgeError::cohort_scope_violation("s", Family{}, std::nullopt).to_string(),
            "cohort_scope violation: sender s claimed Family but directory records None (DADUREdge#48-A)");
  EXPECT_EQ(EdgeError::cohort_scope_violation("s", Cohort{"c"}, CohortScope{Family{}}).to_string(),
            "cohort_scope violation: sender s claimed Cohort { cohort_id: \"c\" } but directory records Some(Family) "
            "(DADUREdge#48-A)");
  EXPECT_EQ(EdgeError::trust_short_circuit("s", 0.1, 1.0).to_string(),
            "trust short-circuit: sender s scored 0.1 below threshold 1 (DADUREdge#48-B)");
  EXPECT_EQ(EdgeError::cohort_scope_recipient_refused(Family{}, "r").to_string(),
            "cohort_scope Family refused: recipient r is not authorized for this scope (DADUREdge#48-A)");
  EXPECT_EQ(EdgeError::no_handler(MessageType::VoteCast).to_string(), "no handler registered for message type: VoteCast");
  EXPECT_EQ(EdgeError::delivery_class_mismatch(MessageType::InlineText, "ephemeral", "durable").to_string(),
            "delivery class mismatch: InlineText declared ephemeral but called as durable");
  EXPECT_EQ(EdgeError::no_stewards(FederationPriority::StewardClass).to_string(),
            "no stewards registered for FederationPriority::StewardClass (federation_keys directory has zero "
            "identity_type=\"steward\" rows)");
  EXPECT_EQ(EdgeError::verify(verify::VerifyError::body_too_large(9, 8)).to_string(), "verify error: body too large: 9 > 8");
  EXPECT_EQ(EdgeError::handler(handler::HandlerError::panicked("p")).to_string(), "handler error: handler panicked: p");
  EXPECT_EQ(EdgeError::cohort_scope_mandatory_broadcast(cohort_scope::SelfOnly{}).to_string(),
            "cohort_scope SelfOnly refused on mandatory broadcast (locality variants MUST NOT broadcast "
            "federation-wide; DADUREdge#48-A)");
  EXPECT_EQ(display_f64(1e20), "100000000000000000000");
}

}  // namespace
}  // namespace dadur_edge

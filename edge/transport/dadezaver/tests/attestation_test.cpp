#include "edge/transport/dadezaver/attestation.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "edge/transport/dadezaver/addressing.hpp"
#include "edge/transport/dadezaver/tests/attestation_support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::dadezaver {
namespace {

using attestation::AnnounceAttestation;
using attestation::AttestationError;
using attestation::AttestationPayload;
using namespace testing;

dadur_base::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const dadur_base::Bytes& b) { return {b.begin(), b.end()}; }

// The signed bytes against Python's struct.pack over a table of key ids and epochs.
TEST(AttestationTest, CanonicalBytesMatchPythonStructPack) {
  struct Case {
    std::string key_id;
    std::uint64_t epoch;
  };
  const std::vector<Case> cases = {
      {"", 0}, {"a", 1}, {"node-7f3a", 42}, {"ключ-ü", 0xFFFFFFFFFFFFFFFFULL}, {std::string(36, 'k'), 1ULL << 32}};
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);

  std::string input;
  for (const auto& c : cases) input += fmt::format("{} {}\n", dadur_base::hex::encode(bytes_of(c.key_id)), c.epoch);
  const std::string script = R"PY(
import struct, sys
key = bytes(0xA0 + i for i in range(32))
for line in sys.stdin.read().split("\n"):
    if not line: continue
    kid_hex, epoch = line.split(" ")
    kid = bytes.fromhex(kid_hex)
    out = b"dadur-edge/announce-attestation/v1" + struct.pack(">Q", 32) + key + struct.pack(">Q", len(kid)) + kid + struct.pack(">Q", int(epoch))
    print(out.hex())
)PY";
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), script, input);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < out.size();) {
    auto nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const AttestationPayload p{key, cases[i].key_id, cases[i].epoch};
    const auto bytes = p.canonical_bytes();
    EXPECT_EQ(bytes.size(), 90 + cases[i].key_id.size());
    EXPECT_EQ(dadur_base::hex::encode(bytes), lines[i]) << cases[i].key_id;
  }
  // The two fixed cases, byte for byte.
  const AttestationPayload one{key, "a", 1};
  const auto b = one.canonical_bytes();
  ASSERT_EQ(b.size(), 91u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.end() - 9, b.end()),
            (std::vector<std::uint8_t>{0x61, 0, 0, 0, 0, 0, 0, 0, 1}));
  const AttestationPayload empty{key, "", 0};
  const auto e = empty.canonical_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(e.begin() + 74, e.begin() + 82), std::vector<std::uint8_t>(8, 0));
}

// Our app-data is what Python's json.dumps writes for the same object, and pyca verifies our
// signature over bytes Python builds itself; an attestation Python signs verifies in ours.
TEST(AttestationTest, SignaturesVerifyBothWaysWithPyca) {
  DADUR_REQUIRE_PYCA();
  const PeerIdentity peer(0x11);
  const std::string key_id = "fed-key-α";
  const auto app = app_data_for(peer, key_id, 0x22, 7);
  const auto fed_pub = ed25519_from(0x22).public_key_bytes();

  const std::string check = R"PY(
import base64, json, struct, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
raw = sys.stdin.buffer.read()
obj = json.loads(raw)
assert list(obj) == ["transport_identity_pubkey", "federation_key_id", "federation_pubkey_ed25519_base64", "epoch", "signature"], list(obj)
assert json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode() == raw
key = base64.b64decode(obj["transport_identity_pubkey"], validate=True)
kid = obj["federation_key_id"].encode()
msg = b"dadur-edge/announce-attestation/v1" + struct.pack(">Q", 32) + key + struct.pack(">Q", len(kid)) + kid + struct.pack(">Q", obj["epoch"])
fed = Ed25519PublicKey.from_public_bytes(base64.b64decode(obj["federation_pubkey_ed25519_base64"], validate=True))
fed.verify(base64.b64decode(obj["signature"], validate=True), msg)
print("ok")
)PY";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), check, text_of(app)), "ok\n");

  // Python signs with the same federation seed over a transport key and key id of its own.
  const std::string sign = R"PY(
import base64, json, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
fed = Ed25519PrivateKey.from_private_bytes(bytes([0x22]) * 32)
key = bytes(range(32))
kid = "peer-from-python".encode()
msg = b"dadur-edge/announce-attestation/v1" + struct.pack(">Q", 32) + key + struct.pack(">Q", len(kid)) + kid + struct.pack(">Q", 9)
from cryptography.hazmat.primitives import serialization
pub = fed.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(json.dumps({"epoch": 9, "signature": base64.b64encode(fed.sign(msg)).decode(),
                  "federation_key_id": kid.decode(), "transport_identity_pubkey": base64.b64encode(key).decode(),
                  "federation_pubkey_ed25519_base64": base64.b64encode(pub).decode()}), end="")
)PY";
  const std::string from_python = dadur_testing::run_python(dadur_testing::pyca_python(), sign);
  auto att = AnnounceAttestation::from_app_data(bytes_of(from_python));
  ASSERT_TRUE(att) << att.error().to_string();
  EXPECT_EQ(att->epoch, 9u);
  EXPECT_TRUE(att->verify_signature(fed_pub).has_value());
  // Another key, or a changed epoch, does not verify.
  EXPECT_EQ(att->verify_signature(ed25519_from(0x23).public_key_bytes()).error(), AttestationError::signature_invalid());
  auto changed = *att;
  changed.epoch = 10;
  EXPECT_EQ(changed.verify_signature(fed_pub).error(), AttestationError::signature_invalid());
}

TEST(AttestationTest, ParseTable) {
  const PeerIdentity peer(0x31);
  const auto good = AnnounceAttestation::from_app_data(app_data_for(peer, "k", 0x32, 3)).value();
  const std::string t = good.transport_identity_pubkey, f = good.federation_pubkey_ed25519_base64,
                    s = good.signature;
  auto obj = [&](std::string epoch_text, std::string extra = {}) {
    return fmt::format(R"({{"transport_identity_pubkey":"{}","federation_key_id":"k",{}"federation_pubkey_ed25519_base64":"{}","epoch":{},"signature":"{}"}})",
                       t, extra, f, epoch_text, s);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses to `good`
  };
  const std::vector<Case> cases = {
      {"declared order", obj("3"), ""},
      {"other order", fmt::format(R"({{"signature":"{}","epoch":3,"federation_key_id":"k","federation_pubkey_ed25519_base64":"{}","transport_identity_pubkey":"{}"}})", s, f, t), ""},
      {"extra key", obj("3", R"("note":{"any":[1,2,null]},)"), ""},
      {"whitespace around", " \n" + obj("3") + "\t ", ""},
      {"five-element array", fmt::format(R"(["{}","k","{}",3,"{}"])", t, f, s), ""},
      {"duplicate", obj("3", R"("epoch":3,)"), "duplicate field `epoch`"},
      {"missing", fmt::format(R"({{"transport_identity_pubkey":"{}","federation_key_id":"k","epoch":3,"signature":"{}"}})", t, s),
       "missing field `federation_pubkey_ed25519_base64`"},
      {"four-element array", fmt::format(R"(["{}","k","{}",3])", t, f), "struct AnnounceAttestation with 5 elements"},
      {"six-element array", fmt::format(R"(["{}","k","{}",3,"{}",1])", t, f, s), "deserialize: "},
      {"epoch -1", obj("-1"), "deserialize: "},
      {"epoch 1.5", obj("1.5"), "deserialize: "},
      {"epoch quoted", obj("\"1\""), "deserialize: "},
      {"epoch over 64 bits", obj("18446744073709551616"), "deserialize: "},
      {"key id not a string", fmt::format(R"(["{}",7,"{}",3,"{}"])", t, f, s), "deserialize: "},
      {"not json", "hello", "deserialize: "},
      {"empty", "", "deserialize: "},
      {"two documents", obj("3") + obj("3"), "deserialize: "},
  };
  for (const auto& c : cases) {
    auto r = AnnounceAttestation::from_app_data(bytes_of(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, good) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), AttestationError::Kind::Parse) << c.name;
      EXPECT_TRUE(r.error().message().starts_with("deserialize: ")) << c.name << ": " << r.error().message();
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
      EXPECT_TRUE(r.error().to_string().starts_with("attestation parse: deserialize: ")) << c.name;
    }
  }
  // Round trip of the writer, and an epoch at the top of the range.
  auto big = good;
  big.epoch = 0xFFFFFFFFFFFFFFFFULL;
  EXPECT_EQ(AnnounceAttestation::from_app_data(big.to_app_data().value()).value(), big);
}

// The strict decoder against Python's b64decode(validate=True), which also accepts non-zero
// leftover bits: ours must accept exactly the texts Python accepts and re-encodes unchanged.
TEST(AttestationTest, Base64StrictnessAgainstPython) {
  const PeerIdentity peer(0x41);
  const auto good = AnnounceAttestation::from_app_data(app_data_for(peer, "k", 0x42, 0)).value();
  const std::string t = good.transport_identity_pubkey;  // 44 characters, one "="
  ASSERT_EQ(t.size(), 44u);
  ASSERT_EQ(t.back(), '=');
  std::string leftover = t;  // last symbol before "=" carries two leftover bits
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto pos = alphabet.find(leftover[42]);
    leftover[42] = alphabet[(pos & ~std::size_t{3}) | ((pos & 3) == 0 ? 1 : 0)];
  }
  const std::vector<std::string> texts = {
      t,                           // canonical
      t.substr(0, 43),             // padding left off
      t + "=",                     // one "=" too many
      t.substr(0, 20) + "\n" + t.substr(20),  // whitespace inside
      " " + t,                     // leading space
      leftover,                    // non-zero leftover bits
      [&] { auto u = t; u[3] = '-'; return u; }(),  // URL-safe symbol
      [&] { auto u = t; u[5] = '_'; return u; }(),
      t.substr(0, 40),             // 30 bytes, canonical
      "",                          // nothing
  };
  std::string input;
  for (const auto& x : texts) input += dadur_base::hex::encode(bytes_of(x)) + "\n";
  const std::string script = R"PY(
import base64, binascii, sys
for line in sys.stdin.read().split("\n")[:-1]:
    text = bytes.fromhex(line)
    try:
        raw = base64.b64decode(text, validate=True)
        print("ok" if base64.b64encode(raw) == text else "noncanonical", len(raw))
    except (binascii.Error, ValueError):
        print("error", -1)
)PY";
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), script, input);
  std::vector<std::string> verdicts;
  for (std::size_t pos = 0; pos < out.size();) {
    auto nl = out.find('\n', pos);
    verdicts.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(verdicts.size(), texts.size());
  EXPECT_TRUE(verdicts[5].starts_with("noncanonical")) << "Python must see the leftover-bit case as decodable";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto att = good;
    att.transport_identity_pubkey = texts[i];
    auto r = att.transport_identity_pubkey_bytes();
    const bool python_ok = verdicts[i].starts_with("ok ");
    const bool python_32 = verdicts[i] == "ok 32";
    EXPECT_EQ(r.has_value(), python_32) << i << " " << verdicts[i];
    if (!r) {
      EXPECT_EQ(r.error().kind(), AttestationError::Kind::FieldDecode) << i;
      const std::string prefix = python_ok ? "transport_identity_pubkey: expected 32 bytes, got "
                                           : "transport_identity_pubkey: base64: ";
      EXPECT_TRUE(r.error().message().starts_with(prefix)) << i << " " << r.error().message();
    }
  }
  // The two fixed messages.
  auto nopad = good;
  nopad.transport_identity_pubkey = t.substr(0, 43);
  EXPECT_EQ(nopad.transport_identity_pubkey_bytes().error().message(),
            "transport_identity_pubkey: base64: Invalid padding");
  auto short31 = good;
  short31.transport_identity_pubkey = b64(dadur_base::Bytes(31, 7));
  EXPECT_EQ(short31.transport_identity_pubkey_bytes().error().to_string(),
            "attestation field decode: transport_identity_pubkey: expected 32 bytes, got 31");
}

TEST(AttestationTest, SignatureCheckOrderAndChain) {
  const PeerIdentity peer(0x51);
  const auto good = AnnounceAttestation::from_app_data(app_data_for(peer, "fed", 0x52, 5)).value();
  const auto fed = ed25519_from(0x52).public_key_bytes();
  ASSERT_TRUE(good.verify_signature(fed));

  auto sig63 = good;
  sig63.signature = b64(dadur_base::Bytes(63, 1));
  EXPECT_EQ(sig63.verify_signature(fed).error(),
            AttestationError::field_decode("signature: expected 64 bytes, got 63"));
  auto both = sig63;
  both.transport_identity_pubkey = "not base64!";
  EXPECT_TRUE(both.verify_signature(fed).error().message().starts_with("transport_identity_pubkey: base64: "));
  // A key that is not a curve point is the verifier's error.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xFF);
  not_a_point[31] = 0x7F;
  auto bad_point = good.verify_signature(not_a_point);
  ASSERT_FALSE(bad_point);
  EXPECT_TRUE(bad_point.error().message().starts_with("ed25519 verify: ")) << bad_point.error().message();

  // Against a chain: only the leaf's key counts, never field 3.
  auto link_with = [](std::string pub) {
    verify::ProvenanceLink l;
    l.key_id = "fed";
    l.pubkey_ed25519_base64 = std::move(pub);
    return l;
  };
  verify::ProvenanceChain chain;
  chain.key_id = "fed";
  chain.chain = {link_with(b64(fed))};
  EXPECT_TRUE(attestation::attestation_verifies_against_chain(good, chain, "fed"));
  auto other_field3 = good;
  other_field3.federation_pubkey_ed25519_base64 = b64(ed25519_from(0x53).public_key_bytes());
  EXPECT_TRUE(attestation::attestation_verifies_against_chain(other_field3, chain, "fed"));
  // Signed by the key in field 3 only: refused.
  const auto forged = AnnounceAttestation::from_app_data(app_data_for(peer, "fed", 0x53, 5)).value();
  EXPECT_EQ(forged.federation_pubkey_ed25519_base64, b64(ed25519_from(0x53).public_key_bytes()));
  EXPECT_FALSE(attestation::attestation_verifies_against_chain(forged, chain, "fed"));

  dadur_edge::transport::attestation::AnnounceAttestation unused;
  (void)unused;
  verify::ProvenanceChain empty;
  EXPECT_FALSE(attestation::attestation_verifies_against_chain(good, empty, "fed"));
  verify::ProvenanceChain bad_leaf;
  bad_leaf.chain = {link_with(b64(dadur_base::Bytes(31, 2)))};
  EXPECT_FALSE(attestation::attestation_verifies_against_chain(good, bad_leaf, "fed"));
}

// The limit on announce app-data: a 36-byte key id fits exactly, a 37-byte one is refused
// before anything is signed.
TEST(AttestationTest, AppDataSizeAgainstAnnounceLimit) {
  const PeerIdentity peer(0x61);
  for (std::size_t len : {0u, 1u, 20u, 36u}) {
    const std::string kid(len, 'k');
    const auto app = app_data_for(peer, kid, 0x62, 0);
    EXPECT_EQ(app.size(), 294 + len);
    EXPECT_EQ(attestation::attestation_app_data_size(kid, 0), app.size());
    EXPECT_TRUE(attestation::check_attestation_fits(kid, 0));
  }
  EXPECT_EQ(attestation::attestation_app_data_size(std::string(36, 'k'), 0), attestation::ANNOUNCE_APP_DATA_LIMIT);
  auto refused = attestation::check_attestation_fits(std::string(37, 'k'), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Config);
  EXPECT_EQ(refused.error().to_string(),
            "transport configuration error: announce attestation is 331 bytes, over the 330-byte announce app-data "
            "limit");
  // A larger epoch takes digits; a key id that JSON escapes takes its escapes.
  EXPECT_FALSE(attestation::check_attestation_fits(std::string(36, 'k'), 10));
  EXPECT_EQ(attestation::attestation_app_data_size("a\"b", 0), 294u + 4u);
  EXPECT_EQ(attestation::attestation_app_data_size("a\"b", 0), app_data_for(peer, "a\"b", 0x62, 0).size());
}

// A keyring signer whose public key is 33 bytes, or that cannot sign.
class OddSigner final : public dadur_keyring::HardwareSigner {
 public:
  explicit OddSigner(bool fail_sign) : fail_sign_(fail_sign) {}
  dadur_keyring::ClassicalAlgorithm algorithm() const override { return dadur_keyring::ClassicalAlgorithm::Ed25519; }
  dadur_keyring::HardwareType hardware_type() const override { return dadur_keyring::HardwareType::SoftwareOnly; }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> public_key() const override {
    if (fail_sign_) return dadur_base::Bytes(32, 9);
    return dadur_base::Bytes(33, 9);
  }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> sign(dadur_base::ByteView) const override {
    return std::unexpected(dadur_keyring::KeyringError::signing_failed("token removed"));
  }
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override {
    return std::unexpected(dadur_keyring::KeyringError::signing_failed("n/a"));
  }
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams&) const override {
    return {};
  }
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view) const override { return true; }
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view) const override { return {}; }
  std::string_view current_alias() const override { return "odd"; }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return dadur_keyring::StorageInMemory{}; }

 private:
  bool fail_sign_;
};

TEST(AttestationTest, LocalAttestationSignerFailures) {
  std::array<std::uint8_t, 32> key{};
  identity::LocalSigner long_key("k", std::make_shared<OddSigner>(false), nullptr);
  EXPECT_EQ(attestation::build_local_attestation(long_key, key, "k", 0).error(),
            TransportError::config("federation Ed25519 pubkey must be 32 bytes, got 33"));
  identity::LocalSigner no_sign("k", std::make_shared<OddSigner>(true), nullptr);
  auto r = attestation::build_local_attestation(no_sign, key, "k", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("attestation sign: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("token removed"), std::string::npos);
}

TEST(AddressingTest, DestinationsFromKeys) {
  const PeerIdentity peer(0x71);
  // The federation-key digest: the first 16 bytes of SHA-256, against Python's hashlib.
  const auto fed = ed25519_from(0x72).public_key_bytes();
  const auto d = addressing::dadezaver_destination_for_pubkey(fed);
  const std::string py = dadur_testing::run_python(
      dadur_testing::system_python(), "import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.stdin.read())).digest()[:16].hex())",
      dadur_base::hex::encode(fed));
  EXPECT_EQ(dadur_base::hex::encode(d) + "\n", py);

  // The edge destination is the ordinary "dadur"/"edge" one of the transport identity and
  // does not depend on the federation key.
  auto identity = dadezaver_core::identity::Identity::from_public_key_bytes(peer.public_key).value();
  auto dest = addressing::edge_inbound_destination(identity).value();
  EXPECT_TRUE(dest.accepts_links);
  EXPECT_FALSE(dest.explicit_hash);
  EXPECT_EQ(dest.hash.bytes, peer.destination());
  EXPECT_EQ(dest.hash.bytes, addressing::edge_destination_hash(identity.hash()));
  EXPECT_NE(dest.hash.bytes, d);
  EXPECT_FALSE(addressing::edge_destination_for_public_key(std::span<const std::uint8_t>(peer.public_key).first(63)));
}

}  // namespace
}  // namespace dadur_edge::transport::dadezaver

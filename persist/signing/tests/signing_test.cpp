// The local signer: seed files, the three signing forms, key reports, keyring-held halves and
// the keyring adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/signing/signing.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace signing = dadur_persist::signing;
namespace keyring = dadur_keyring;
using dadur_base::Bytes;
using signing::LocalSigner;
using signing::LocalSignerConfig;
using signing::LocalSignerError;
using Kind = LocalSignerError::Kind;

// RFC 8032 section 7.1, test 1.
const char* RFC8032_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* RFC8032_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Seeds {
  dadur_testing::TempDir dir;
  std::filesystem::path ed = dir / "ed25519.seed";
  std::filesystem::path ml = dir / "mldsa65.seed";
  Seeds() {
    write_file(ed, *dadur_base::hex::decode(RFC8032_SEED));
    write_file(ml, Bytes(32, 0x11));
  }
  LocalSignerConfig config(bool with_pqc = true) const {
    LocalSignerConfig c{"Node Key!", ed, std::nullopt, std::nullopt};
    if (with_pqc) {
      c.pqc_key_id = "node-pqc";
      c.pqc_key_path = ml;
    }
    return c;
  }
};

TEST(LocalSigner, InconsistentPqcConfigIsRefusedBeforeAnyFileIsRead) {
  LocalSignerConfig c{"k", "/nonexistent/ed.seed", "pqc", std::nullopt};
  EXPECT_EQ(LocalSigner::from_config(c).error().kind(), Kind::PqcConfigInconsistent);
  c.pqc_key_id.reset();
  c.pqc_key_path = "/nonexistent/ml.seed";
  auto r = LocalSigner::from_config(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "pqc_key_id and pqc_key_path must both be provided or both omitted");
}

TEST(LocalSigner, SeedFileFailures) {
  dadur_testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<Bytes> content;  // nothing: no file
    Kind kind;
    std::string text;
  };
  const std::string hex_seed = RFC8032_SEED;
  const std::vector<Case> cases = {
      {"short.seed", Bytes(31, 1), Kind::SeedLength, "seed wrong length: got 31 bytes from {}, expected 32"},
      {"long.seed", Bytes(33, 1), Kind::SeedLength, "seed wrong length: got 33 bytes from {}, expected 32"},
      {"hex.seed", Bytes(hex_seed.begin(), hex_seed.end()), Kind::SeedLength,
       "seed wrong length: got 64 bytes from {}, expected 32"},
      {"missing.seed", std::nullopt, Kind::SeedRead, "seed read ({}): No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    if (c.content) write_file(path, *c.content);
    auto r = LocalSigner::from_config({"k", path, std::nullopt, std::nullopt});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    std::string expected = c.text;
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_EQ(r.error().to_string(), expected);
  }
}

TEST(LocalSigner, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  dadur_testing::TempDir dir;
  const auto path = dir / "seed-\xff.bin";
  auto r = LocalSigner::from_config({"k", path, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), (dir.path() / "seed-\xef\xbf\xbd.bin").string());
  EXPECT_EQ(r.error().source(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(LocalSigner, BadPqcSeedIsAPqcSeedLoadError) {
  Seeds seeds;
  write_file(seeds.ml, Bytes(31, 1));
  auto r = LocalSigner::from_config(seeds.config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ML-DSA-65 local seed load (" + seeds.ml.string() +
                                       "): Invalid key: ML-DSA-65 seed must be 32 bytes, got 31");
}

TEST(LocalSigner, LoadsSeedsAndReportsItsKeys) {
  Seeds seeds;
  std::vector<dadur_base::log::Record> events;
  int token = dadur_base::log::add_observer([&](const dadur_base::log::Record& r) {
    if (r.target == "dadur_persist::signing") events.push_back(r);
  });
  auto a = LocalSigner::from_config(seeds.config());
  dadur_base::log::remove_observer(token);
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = *LocalSigner::from_config(seeds.config());

  const std::string public_b64 = dadur_base::base64::encode(*dadur_base::hex::decode(RFC8032_PUBLIC));
  EXPECT_EQ(a->public_key_b64(), public_b64);
  EXPECT_EQ(a->public_key_b64().size(), 44u);
  EXPECT_EQ(b.public_key_b64(), public_b64);
  EXPECT_EQ(a->derived_key_id(), b.derived_key_id());
  EXPECT_EQ(a->key_id(), "Node Key!");
  EXPECT_EQ(a->pqc_key_id(), std::optional<std::string>("node-pqc"));

  // The key identifier, derived independently: slug, "-", the first 10 characters of the
  // lowercase base32 of SHA-256(public key).
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import base64, hashlib
key = bytes.fromhex(")" + std::string(RFC8032_PUBLIC) + R"(")
print("node-key-" + base64.b32encode(hashlib.sha256(key).digest()).decode().lower()[:10])
)");
  EXPECT_EQ(a->derived_key_id() + "\n", python);

  // The ML-DSA-65 key is the one the seed derives.
  auto expected_pq = dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 0x11))->public_key();
  EXPECT_EQ(a->pqc_public_key_b64().value(), dadur_base::base64::encode(*expected_pq));

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "dadur-persist: PQC local identity loaded (ML-DSA-65, software)");
  EXPECT_EQ(events[0].fields, "local_pqc_key_id=node-pqc seed_path=" + seeds.ml.string());
  EXPECT_EQ(events[1].message, "dadur-persist: local identity loaded");
  EXPECT_EQ(events[1].fields, "local_key_id=\"Node Key!\" local_pubkey_b64=\"" + public_b64 + "\"");
}

TEST(LocalSigner, WithoutPqcHalf) {
  Seeds seeds;
  auto s = *LocalSigner::from_config(seeds.config(false));
  EXPECT_FALSE(s.has_pqc());
  EXPECT_EQ(s.pqc_public_key_b64().value(), std::nullopt);
  EXPECT_EQ(s.sign_hybrid(Bytes{1, 2}).error().kind(), Kind::PqcNotConfigured);
  EXPECT_EQ(s.sign_ml_dsa_65(Bytes{1, 2}).error().to_string(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
  // RFC 8032 test 1: the empty message.
  EXPECT_EQ(dadur_base::hex::encode(*s.sign_ed25519({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(LocalSigner, HybridSignaturesVerifyInPyca) {
  DADUR_REQUIRE_PYCA();
  Seeds seeds;
  auto s = *LocalSigner::from_config(seeds.config());
  std::string input;
  for (const std::string& message : {std::string(), std::string("federation row \xc3\xa9")}) {
    auto h = s.sign_hybrid(dadur_base::as_bytes(message));
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->crypto_kind, dadur_crypto::CRYPTO_KIND_KAV1);
    EXPECT_EQ(h->classical.algorithm, dadur_crypto::ClassicalAlgorithm::Ed25519);
    EXPECT_EQ(h->pqc.algorithm, dadur_crypto::PqcAlgorithm::MlDsa65);
    EXPECT_EQ(h->mode, dadur_crypto::SignatureMode::HybridRequired);
    EXPECT_EQ(h->classical.signature.size(), 64u);
    EXPECT_EQ(dadur_base::base64::encode(h->classical.public_key), s.public_key_b64());
    input += dadur_base::hex::encode(message) + " " + dadur_base::hex::encode(h->classical.signature) + " " +
             dadur_base::hex::encode(h->classical.public_key) + " " + dadur_base::hex::encode(h->pqc.signature) + " " +
             dadur_base::hex::encode(h->pqc.public_key) + "\n";
  }
  const std::string out = dadur_testing::run_python(dadur_testing::pyca_python(), R"(
import sys
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PublicKey
for line in sys.stdin.read().splitlines():
    parts = line.split(" ")
    msg, ed_sig, ed_key, ml_sig, ml_key = (bytes.fromhex(x) for x in parts)
    Ed25519PublicKey.from_public_bytes(ed_key).verify(ed_sig, msg)
    pq = MLDSA65PublicKey.from_public_bytes(ml_key)
    pq.verify(ml_sig, msg + ed_sig)
    try:
        pq.verify(ml_sig, msg)
        print("unbound")
    except InvalidSignature:
        print("ok")
)",
                                                    input);
  EXPECT_EQ(out, "ok\nok\n");
}

// A keyring signer that counts its calls and answers as told.
class FakeHardware final : public keyring::HardwareSigner {
 public:
  Bytes key;
  std::optional<Bytes> signature;  // nothing: fail
  std::shared_ptr<const dadur_crypto::Ed25519Signer> real;
  mutable std::atomic<int> sign_calls{0};
  mutable std::atomic<int> key_calls{0};

  keyring::ClassicalAlgorithm algorithm() const override { return keyring::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::YubiHsm; }
  std::expected<Bytes, keyring::KeyringError> public_key() const override {
    ++key_calls;
    if (key.empty()) return std::unexpected(keyring::KeyringError::key_not_found("slot-9"));
    return key;
  }
  std::expected<Bytes, keyring::KeyringError> sign(dadur_base::ByteView data) const override {
    ++sign_calls;
    if (real) return *real->sign(data);
    if (!signature) return std::unexpected(keyring::KeyringError::hardware_error("token removed"));
    return *signature;
  }
  std::expected<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return std::unexpected(keyring::KeyringError::no_platform_support());
  }
  std::expected<void, keyring::KeyringError> generate_key(const keyring::KeyGenParams&) const override { return {}; }
  std::expected<bool, keyring::KeyringError> key_exists(std::string_view) const override { return true; }
  std::expected<void, keyring::KeyringError> delete_key(std::string_view) const override { return {}; }
  std::string_view current_alias() const override { return "slot-9"; }
  keyring::StorageDescriptor storage_descriptor() const override {
    return keyring::StorageHardware{keyring::HardwareType::YubiHsm, std::nullopt};
  }
};

class CountingPqc final : public keyring::PqcSigner {
 public:
  keyring::MlDsa65SoftwareSigner inner = *keyring::MlDsa65SoftwareSigner::from_seed_bytes(Bytes(32, 0x22), "pq");
  mutable std::atomic<int> calls{0};

  dadur_crypto::PqcAlgorithm algorithm() const override { return inner.algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner.hardware_type(); }
  std::expected<Bytes, keyring::KeyringError> public_key() const override { return inner.public_key(); }
  std::expected<Bytes, keyring::KeyringError> sign(dadur_base::ByteView m) const override {
    ++calls;
    return inner.sign(m);
  }
  std::expected<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return inner.attestation();
  }
  std::string_view current_alias() const override { return inner.current_alias(); }
  keyring::StorageDescriptor storage_descriptor() const override { return inner.storage_descriptor(); }
};

std::shared_ptr<FakeHardware> hardware_with(std::optional<Bytes> signature) {
  auto h = std::make_shared<FakeHardware>();
  h->key = Bytes(32, 0);
  h->key[0] = 0x42;
  h->signature = std::move(signature);
  return h;
}

TEST(LocalSignerHardware, BuildFailures) {
  auto no_key = hardware_with(Bytes(64, 1));
  no_key->key.clear();
  EXPECT_EQ(LocalSigner::from_hardware_parts("k", std::nullopt, no_key, nullptr).error().to_string(),
            "classical (Ed25519) sign: hardware public_key: Key not found: slot-9");
  auto short_key = hardware_with(Bytes(64, 1));
  short_key->key = Bytes(31, 1);
  EXPECT_EQ(LocalSigner::from_hardware_parts("k", std::nullopt, short_key, nullptr).error().to_string(),
            "classical (Ed25519) sign: hardware signer public key is 31 bytes, expected 32 (Ed25519)");
}

TEST(LocalSignerHardware, SigningThroughTheKeyring) {
  auto pqc = std::make_shared<CountingPqc>();

  auto short_sig = hardware_with(Bytes(63, 1));
  auto s = *LocalSigner::from_hardware_parts("slot-9", "pq", short_sig, pqc);
  auto r = s.sign_hybrid(Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "classical (Ed25519) sign: hardware signer returned 63 bytes, expected 64 (Ed25519)");
  EXPECT_EQ(pqc->calls.load(), 0);

  const int before = short_sig->sign_calls.load();
  EXPECT_EQ(s.sign_ed25519(Bytes{1}).error().to_string(),
            "classical (Ed25519) sign: synchronous sign_ed25519 is unavailable for a hardware-custodied classical key "
            "(its HardwareSigner::sign is async); use sign_hybrid");
  EXPECT_EQ(short_sig->sign_calls.load(), before);

  auto failing = hardware_with(std::nullopt);
  auto f = *LocalSigner::from_hardware_parts("slot-9", std::nullopt, failing, nullptr);
  EXPECT_EQ(f.sign_ed25519_async(Bytes{1}).error().to_string(), "classical (Ed25519) sign: Hardware security error: token removed");
  // Without an ML-DSA-65 half the keyring signer is not contacted.
  const int calls = failing->sign_calls.load();
  EXPECT_EQ(f.sign_hybrid(Bytes{1}).error().kind(), Kind::PqcNotConfigured);
  EXPECT_EQ(failing->sign_calls.load(), calls);
  // A key name given without a post-quantum signer is kept as it is.
  auto named = *LocalSigner::from_hardware_parts("slot-9", "pq", failing, nullptr);
  EXPECT_EQ(named.pqc_key_id(), std::optional<std::string>("pq"));
  EXPECT_FALSE(named.has_pqc());

  // A working token: the bound hybrid signature verifies.
  auto token = hardware_with(std::nullopt);
  token->real = std::make_shared<const dadur_crypto::Ed25519Signer>(*dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 5)));
  token->key = *token->real->public_key();
  auto t = *LocalSigner::from_hardware_parts("slot-9", "pq", token, pqc);
  auto h = t.sign_hybrid(Bytes{});
  ASSERT_TRUE(h);
  EXPECT_TRUE(dadur_crypto::Ed25519Verifier().verify(token->key, Bytes{}, h->classical.signature).value());
  EXPECT_TRUE(dadur_crypto::MlDsa65Verifier().verify(h->pqc.public_key, h->classical.signature, h->pqc.signature).value());
  EXPECT_FALSE(dadur_crypto::MlDsa65Verifier().verify(h->pqc.public_key, Bytes{}, h->pqc.signature).value());
}

TEST(LocalSignerAdapter, PresentsTheEd25519Half) {
  Seeds seeds;
  auto local = std::make_shared<const LocalSigner>(*LocalSigner::from_config(seeds.config()));
  signing::LocalSignerHardwareAdapter adapter(local);

  EXPECT_EQ(adapter.algorithm(), keyring::ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(adapter.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(dadur_base::base64::encode(*adapter.public_key()), local->public_key_b64());
  EXPECT_EQ(adapter.current_alias(), "Node Key!");
  EXPECT_EQ(adapter.storage_descriptor(), keyring::StorageDescriptor(keyring::StorageInMemory{}));

  auto sig = adapter.sign({});
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(dadur_crypto::Ed25519Verifier().verify(*adapter.public_key(), Bytes{}, *sig).value());

  struct Refusal {
    std::expected<void, keyring::KeyringError> result;
    std::string text;
  };
  auto as_void = [](auto r) -> std::expected<void, keyring::KeyringError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Refusal> refusals = {
      {as_void(adapter.attestation()), "Operation not supported: attestation (not supported by the local-signer adapter)"},
      {as_void(adapter.attestation_with_nonce(Bytes{9, 9})),
       "Operation not supported: attestation (not supported by the local-signer adapter)"},
      {as_void(adapter.generate_key({"x", false})),
       "Operation not supported: generate_key (not supported by the local-signer adapter)"},
      {as_void(adapter.key_exists("Node Key!")),
       "Operation not supported: key_exists (not supported by the local-signer adapter)"},
      {as_void(adapter.delete_key("Node Key!")),
       "Operation not supported: delete_key (not supported by the local-signer adapter)"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), keyring::KeyringError::Kind::NotSupported);
    EXPECT_EQ(r.result.error().to_string(), r.text);
  }
}

TEST(LocalSignerAdapter, ReportsSoftwareEvenOverAKeyringKey) {
  auto local = std::make_shared<const LocalSigner>(
      *LocalSigner::from_hardware_parts("slot-9", std::nullopt, hardware_with(Bytes(63, 1)), nullptr));
  signing::LocalSignerHardwareAdapter adapter(local);
  EXPECT_EQ(adapter.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(adapter.storage_descriptor(), keyring::StorageDescriptor(keyring::StorageInMemory{}));
  auto r = adapter.sign(Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), keyring::KeyringError::Kind::SigningFailed);
  EXPECT_EQ(r.error().to_string(),
            "Signing failed: local-signer adapter: classical (Ed25519) sign: hardware signer returned 63 bytes, "
            "expected 64 (Ed25519)");
}

}  // namespace

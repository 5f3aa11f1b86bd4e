#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-keyring/src/local_seed.hpp"
#include "dadur-keyring/src/platform/security.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/sealed_ed25519.hpp"
#include "dadur-keyring/src/sealed_mldsa65.hpp"
#include "dadur-keyring/src/transport_identity.hpp"
#include "dadur-keyring/src/user_identity.hpp"
#include "dadur-keyring/tests/support.hpp"
#include "testing/src/testing.hpp"

using namespace dadur_keyring;
using dadur_base::Bytes;
using dadur_testing::TempDir;
using keyring_test::LogCapture;
namespace security = dadur_keyring::platform::security;

TEST(MlDsa65SoftwareSigner, FromSeedBytes) {
  for (std::size_t n : {31u, 33u})
    EXPECT_EQ(MlDsa65SoftwareSigner::from_seed_bytes(Bytes(n, 1), "a").error(),
              KeyringError::invalid_key(fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", n)));
  LogCapture logs("dadur_keyring::pqc", "trace");
  auto a = MlDsa65SoftwareSigner::from_seed_bytes(Bytes(32, 1), "node-pqc").value();
  auto b = MlDsa65SoftwareSigner::from_seed_bytes(Bytes(32, 1), "other").value();
  EXPECT_TRUE(logs.has_prefix("MlDsa65SoftwareSigner: key imported from bytes"));
  EXPECT_TRUE(logs.has_prefix("MlDsa65SoftwareSigner: NO HARDWARE BINDING — software-only PQC signing, suitable for cold-path fill-in"));
  EXPECT_EQ(a.public_key().value().size(), 1952u);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.algorithm(), dadur_crypto::PqcAlgorithm::MlDsa65);
  EXPECT_EQ(a.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(a.current_alias(), "node-pqc");
  EXPECT_EQ(a.storage_descriptor(), StorageDescriptor{StorageInMemory{}});
  auto att = std::get<SoftwareAttestation>(a.attestation().value());
  EXPECT_EQ(att.key_derivation, "seed-bytes-or-file");
  EXPECT_EQ(att.storage, "memory");
  EXPECT_TRUE(att.security_warning.starts_with("SOFTWARE_ONLY: ML-DSA-65 signer has no hardware binding."));
  EXPECT_EQ(a.sign(dadur_base::as_bytes("m")).value().size(), 3309u);
}

TEST(MlDsa65SoftwareSigner, MatchesAnIndependentImplementation) {
  DADUR_REQUIRE_PYCA();
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 3 + 1);
  auto signer = MlDsa65SoftwareSigner::from_seed_bytes(seed, "k").value();
  auto sig = signer.sign(dadur_base::as_bytes("federation row")).value();
  auto out = dadur_testing::run_python(dadur_testing::pyca_python(), R"(
import sys
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
from cryptography.hazmat.primitives import serialization
seed, pub, sig = (bytes.fromhex(x) for x in sys.stdin.read().split())
key = MLDSA65PrivateKey.from_seed_bytes(seed)
raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
assert raw == pub, "public keys differ"
key.public_key().verify(sig, b"federation row")
print("ok")
)", dadur_base::hex::encode(seed) + " " + dadur_base::hex::encode(signer.public_key().value()) + " " +
       dadur_base::hex::encode(sig));
  EXPECT_EQ(out, "ok\n");
}

TEST(MlDsa65SoftwareSigner, FromSeedFile) {
  TempDir dir;
  keyring_test::write_file(dir / "pq.seed", Bytes(32, 9));
  auto signer = MlDsa65SoftwareSigner::from_seed_file(dir / "pq.seed", "k").value();
  EXPECT_EQ(signer.public_key(), MlDsa65SoftwareSigner::from_seed_bytes(Bytes(32, 9), "x").value().public_key());
  EXPECT_EQ(signer.storage_descriptor(), StorageDescriptor{StorageSoftwareFile{dir / "pq.seed"}});
  EXPECT_EQ(std::get<SoftwareAttestation>(signer.attestation().value()).storage, "software-file:" + (dir / "pq.seed").string());
  auto missing = MlDsa65SoftwareSigner::from_seed_file(dir / "absent", "k");
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("Operation failed: reading ML-DSA-65 seed from {}: No such file or directory (os error 2)",
                        (dir / "absent").string()));
  keyring_test::write_file(dir / "short.seed", Bytes(16, 9));
  EXPECT_EQ(MlDsa65SoftwareSigner::from_seed_file(dir / "short.seed", "k").error(),
            KeyringError::invalid_key("ML-DSA-65 seed must be 32 bytes, got 16"));
}

TEST(SealedSigners, MlDsa65SeedIsCreatedOnceAndReused) {
  TempDir dir;
  auto first = get_platform_sealed_mldsa65_signer("alice", dir.path()).value();
  EXPECT_TRUE(std::filesystem::exists(dir / "alice.mldsa65.seed.blob"));
  auto second = get_platform_sealed_mldsa65_signer("alice", dir.path()).value();
  EXPECT_EQ(first->public_key(), second->public_key());
  EXPECT_EQ(second->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(second->storage_descriptor(), StorageDescriptor{StorageSoftwareFile{dir / "alice.mldsa65.seed"}});
  EXPECT_EQ(std::get<SoftwareAttestation>(second->attestation().value()).storage, "memory");
  EXPECT_NE(get_platform_sealed_mldsa65_signer("bob", dir.path()).value()->public_key(), first->public_key());
}

TEST(SealedSigners, WrongLengthSeedIsRefusedAndKept) {
  TempDir dir;
  auto store = storage::create_platform_storage("alice", dir.path()).value();
  ASSERT_TRUE(store->store("mldsa65.seed", Bytes(16, 1)).has_value());
  ASSERT_TRUE(store->store("ed25519.seed", Bytes(33, 1)).has_value());
  EXPECT_EQ(get_platform_sealed_mldsa65_signer("alice", dir.path()).error(),
            KeyringError::invalid_key("sealed ML-DSA-65 seed is 16 bytes, expected 32"));
  EXPECT_EQ(open_sealed_ed25519_signer("alice", dir.path()).error(),
            KeyringError::invalid_key("sealed Ed25519 seed is 33 bytes, expected 32"));
  EXPECT_EQ(store->load("mldsa65.seed").value().size(), 16u);
}

TEST(SealedSigners, ConcurrentFirstOpeningsAgreeOnOneSeed) {
  TempDir dir;
  std::vector<Bytes> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = open_sealed_ed25519_signer("alice", dir.path()).value()->public_key().value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Bytes>(keys.begin(), keys.end()).size(), 1u);
}

TEST(SealedSigners, Ed25519KeyManagement) {
  TempDir dir;
  auto signer = open_sealed_ed25519_signer("alice", dir.path()).value();
  EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(signer->public_key().value().size(), 32u);
  auto sig = signer->sign(dadur_base::as_bytes("m")).value();
  EXPECT_EQ(dadur_crypto::Ed25519Verifier().verify(signer->public_key().value(), dadur_base::as_bytes("m"), sig), true);
  EXPECT_EQ(signer->key_exists("bob"), false);
  EXPECT_EQ(signer->key_exists("alice"), true);
  EXPECT_EQ(signer->generate_key({"alice", true}).error(),
            KeyringError::hardware_error("hardware sealing required but SecureBlobStorage tier is software-only"));
  EXPECT_EQ(signer->generate_key({"alice", false}).error(), KeyringError::key_already_exists("alice"));
  EXPECT_EQ(signer->delete_key("bob").error(), KeyringError::key_not_found("bob"));
  ASSERT_TRUE(signer->delete_key("alice").has_value());
  EXPECT_EQ(signer->key_exists("alice"), false);
  EXPECT_TRUE(signer->generate_key({"alice", false}).has_value());
  EXPECT_TRUE(signer->sign(dadur_base::as_bytes("still")).has_value());
}

TEST(SealedSigners, OnHardwareBackedStorage) {
  TempDir dir;
  security::install(security::Platform::open({dir / "platform", true}).value());
  auto signer = get_platform_sealed_mldsa65_signer("alice", dir / "keyring").value();
  EXPECT_EQ(signer->hardware_type(), HardwareType::MacOsSecureEnclave);
  EXPECT_EQ(signer->storage_descriptor(), (StorageDescriptor{StorageHardware{HardwareType::MacOsSecureEnclave, std::nullopt}}));
  // A later opening finds the wrapper key (not created by it): reported as software storage.
  auto again = get_platform_sealed_mldsa65_signer("alice", dir / "keyring").value();
  EXPECT_EQ(again->public_key(), signer->public_key());
  EXPECT_EQ(again->hardware_type(), HardwareType::SoftwareOnly);
  security::install(nullptr);
}

TEST(TransportKeystore, StoresLoadsAndRefusesWrongLengths) {
  TempDir dir;
  auto store = storage::create_platform_storage("node", dir.path()).value();
  auto* raw = store.get();
  BlobTransportKeystore keystore(std::move(store));
  EXPECT_FALSE(keystore.load("mesh").value().has_value());
  ASSERT_TRUE(keystore.generate_and_store("mesh").has_value());
  auto first = keystore.load("mesh").value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 64u);
  ASSERT_TRUE(keystore.generate_and_store("mesh").has_value());
  EXPECT_FALSE(std::equal(first->span().begin(), first->span().end(), keystore.load("mesh").value()->span().begin()));
  ASSERT_TRUE(raw->store("short", Bytes(32, 1)).has_value());
  EXPECT_EQ(keystore.load("short").error(), KeyringError::invalid_key("transport identity short is 32 bytes, expected 64"));
  EXPECT_EQ(keystore.is_hardware_backed(), false);
  ASSERT_TRUE(keystore.remove("mesh").has_value());
  EXPECT_FALSE(keystore.load("mesh").value().has_value());
  ASSERT_TRUE(keystore.store("mesh", Bytes(64, 5)).has_value());
  EXPECT_EQ(keystore.load("mesh").value()->size(), 64u);
}

TEST(UserIdentity, BackendsAreChosenByConfiguration) {
  TempDir dir;
  ::setenv("DADUR_DATA_DIR", (dir / "software").c_str(), 1);
  auto soft = get_user_identity_signer({"carol", dir / "sealed", SoftwareKey{}}).value();
  EXPECT_EQ(soft->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_TRUE(std::filesystem::exists(dir / "software" / "carol.p256.key"));
  EXPECT_FALSE(std::filesystem::exists(dir / "sealed"));

  auto sealed = get_user_identity_signer({"carol", dir / "sealed", PlatformSealed{}}).value();
  EXPECT_EQ(sealed->algorithm(), ClassicalAlgorithm::Ed25519);
  EXPECT_TRUE(std::filesystem::exists(dir / "sealed" / "carol.ed25519.seed.blob"));
  EXPECT_EQ(get_user_identity_signer({"carol", dir / "sealed", PlatformSealed{}}).value()->public_key(),
            sealed->public_key());

  Pkcs11Config config;
  config.module_path = dir / "no-such-module.so";
  auto token = get_user_identity_signer({"carol", dir / "sealed", Pkcs11Token{config}});
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().text().starts_with("load PKCS#11 module: "));
}

TEST(LocalSeed, LoadsTheSeedDirectory) {
  TempDir dir;
  LogCapture logs("dadur_keyring::local_seed", "trace");
  auto missing = load_local_seed(dir.path(), "node");
  EXPECT_TRUE(missing.error().to_string().starts_with("Operation failed: reading Ed25519 local seed from " +
                                                      (dir / "ed25519.seed").string() + ": "));
  keyring_test::write_file(dir / "ed25519.seed", Bytes(31, 1));
  EXPECT_EQ(load_local_seed(dir.path(), "node").error().to_string(),
            "Invalid key: Ed25519 key must be 32 bytes, got 31 bytes");

  keyring_test::write_file(dir / "ed25519.seed", Bytes(32, 1));
  auto classical_only = load_local_seed(dir.path(), "node").value();
  EXPECT_EQ(classical_only.classical.current_alias(), "node");
  EXPECT_FALSE(classical_only.pqc.has_value());
  EXPECT_NE(logs.fields_of("load_local_seed: classical Ed25519 local identity loaded").find("key_id=node"),
            std::string::npos);

  keyring_test::write_file(dir / "ml_dsa_65.seed", Bytes(32, 2));
  auto both = load_local_seed(dir.path(), "node").value();
  ASSERT_TRUE(both.pqc.has_value());
  EXPECT_EQ(both.pqc->current_alias(), "node-pqc");
  EXPECT_NE(logs.fields_of("load_local_seed: PQC ML-DSA-65 local identity loaded").find("pqc_key_id=node-pqc"),
            std::string::npos);
}

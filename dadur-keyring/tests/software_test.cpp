#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "base/src/hex.hpp"
#include "dadur-keyring/src/p256.hpp"
#include "dadur-keyring/src/software.hpp"
#include "dadur-keyring/tests/support.hpp"
#include "testing/src/testing.hpp"

using namespace dadur_keyring;
using dadur_testing::TempDir;
using keyring_test::from_hex;
using keyring_test::LogCapture;

namespace {

// RFC 8032, section 7.1, test 1.
const char* kRfcSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141"
    "438e7a100b";

}  // namespace

TEST(Ed25519SoftwareSigner, ImportsAnyThirtyTwoBytes) {
  LogCapture logs("dadur_keyring::software", "trace");
  auto signer = Ed25519SoftwareSigner::from_bytes(from_hex(kRfcSecret), "node");
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(dadur_base::hex::encode(signer->public_key().value()), kRfcPublic);
  EXPECT_EQ(dadur_base::hex::encode(signer->sign({}).value()), kRfcSignature);
  EXPECT_TRUE(logs.has_prefix("Ed25519SoftwareSigner: key imported from bytes"));

  auto zero = Ed25519SoftwareSigner::from_bytes(dadur_base::Bytes(32, 0), "z");
  auto again = Ed25519SoftwareSigner::from_bytes(dadur_base::Bytes(32, 0), "z2");
  ASSERT_TRUE(zero && again);
  EXPECT_EQ(zero->public_key(), again->public_key());
  EXPECT_EQ(zero->sign(dadur_base::as_bytes("m")), again->sign(dadur_base::as_bytes("m")));

  for (std::size_t n : {31u, 33u}) {
    auto bad = Ed25519SoftwareSigner::from_bytes(dadur_base::Bytes(n, 1), "node");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), KeyringError::invalid_key(fmt::format("Ed25519 key must be 32 bytes, got {} bytes", n)));
  }
  EXPECT_NE(logs.fields_of("Ed25519SoftwareSigner: invalid key length").find("key_len=31"), std::string::npos);
}

TEST(Ed25519SoftwareSigner, FixedAnswersAndKeyManagement) {
  auto signer = Ed25519SoftwareSigner::from_bytes(from_hex(kRfcSecret), "node").value();
  EXPECT_EQ(signer.algorithm(), ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(signer.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(signer.current_alias(), "node");
  EXPECT_EQ(signer.storage_descriptor(), StorageDescriptor{StorageInMemory{}});
  auto att = std::get<SoftwareAttestation>(signer.attestation().value());
  EXPECT_EQ(att.storage, "memory");
  EXPECT_EQ(att.security_warning,
            "SOFTWARE_ONLY: No hardware binding available. Private key can be extracted by attacker with system access.");
  for (std::size_t n : {0u, 32u, 1000u})
    EXPECT_EQ(signer.attestation_with_nonce(dadur_base::Bytes(n, 7)), signer.attestation());

  EXPECT_EQ(signer.key_exists("node"), true);
  EXPECT_EQ(signer.key_exists("Node"), false);
  EXPECT_EQ(signer.delete_key("other").error(), KeyringError::key_not_found("other"));
  EXPECT_TRUE(signer.delete_key("node").has_value());
  EXPECT_EQ(dadur_base::hex::encode(signer.public_key().value()), kRfcPublic);  // still signs
  EXPECT_EQ(signer.generate_key({"node", true}).error(),
            KeyringError::hardware_error("Hardware required but Ed25519SoftwareSigner has no hardware support"));
  LogCapture logs("dadur_keyring::software", "trace");
  EXPECT_TRUE(signer.generate_key({"node", false}).has_value());
  EXPECT_TRUE(logs.has_prefix("Ed25519SoftwareSigner::generate_key called - use import_key instead"));
}

TEST(SoftwareSigner, CreatesOwnerOnlyKeyFileAndLoadsItAgain) {
  TempDir dir;
  auto key_dir = dir / "keys" / "nested";
  auto first = SoftwareSigner::create("alice", key_dir);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto path = key_dir / "alice.p256.key";
  EXPECT_EQ(first->key_path(), path);
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
  EXPECT_EQ(keyring_test::file_mode(path), 0600u);
  auto pub = first->public_key().value();
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub[0], 0x04);

  auto second = SoftwareSigner::create("alice", key_dir).value();
  EXPECT_EQ(second.public_key().value(), pub);
  EXPECT_EQ(p256::public_key(keyring_test::read_file(path)).value(), pub);
  EXPECT_EQ(second.storage_descriptor(), StorageDescriptor{StorageSoftwareFile{path}});
  auto att = std::get<SoftwareAttestation>(second.attestation().value());
  EXPECT_EQ(att.key_derivation, "random");
  EXPECT_EQ(att.storage, "file:" + path.string());
}

TEST(SoftwareSigner, SignaturesAreDeterministicRawAndVerifyWithOpenssl) {
  TempDir dir;
  auto signer = SoftwareSigner::create("alice", dir.path()).value();
  for (const char* message : {"", "hello", "a longer message to sign"}) {
    auto sig = signer.sign(dadur_base::as_bytes(message)).value();
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(signer.sign(dadur_base::as_bytes(message)).value(), sig);
    EXPECT_TRUE(keyring_test::openssl_verifies_p256(signer.public_key().value(), dadur_base::as_bytes(message),
                                                    p256::to_der(sig)));
  }
}

TEST(SoftwareSigner, UnusableKeyFileIsAnErrorAndStaysAsItWas) {
  TempDir dir;
  const std::pair<std::string, dadur_base::Bytes> cases[] = {
      {"Invalid key file size: expected 32 bytes, got 31", dadur_base::Bytes(31, 5)},
      {"Invalid key file size: expected 32 bytes, got 0", dadur_base::Bytes()},
      {"Invalid key in", dadur_base::Bytes(32, 0)},
      {"Invalid key in", from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")},
  };
  for (const auto& [text, content] : cases) {
    auto path = dir / "alice.p256.key";
    keyring_test::write_file(path, content);
    LogCapture logs("dadur_keyring::software", "trace");
    auto signer = SoftwareSigner::create("alice", dir.path());
    ASSERT_FALSE(signer.has_value());
    EXPECT_EQ(signer.error().kind(), KeyringError::Kind::StorageFailed);
    EXPECT_TRUE(signer.error().text().starts_with(text)) << signer.error().to_string();
    EXPECT_EQ(keyring_test::read_file(path), content);
    EXPECT_FALSE(logs.has_prefix("SoftwareSigner: generating new ECDSA P-256 key"));
    if (content.size() == 31) {
      EXPECT_NE(logs.fields_of("SoftwareSigner: invalid key file size").find("expected=32 actual=31"),
                std::string::npos);
    }
  }
  // A key path that cannot be read as a file.
  std::filesystem::remove(dir / "alice.p256.key");
  std::filesystem::create_directory(dir / "alice.p256.key");
  auto unreadable = SoftwareSigner::create("alice", dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().text().starts_with("Failed to read key file")) << unreadable.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "alice.p256.key"));
}

TEST(SoftwareSigner, ConcurrentFirstBuildsShareOneKey) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::vector<dadur_base::Bytes> keys(12);
  for (std::size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = SoftwareSigner::create("bob", dir.path()).value().public_key().value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<dadur_base::Bytes>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(p256::public_key(keyring_test::read_file(dir / "bob.p256.key")).value(), keys[0]);
}

TEST(SoftwareSigner, KeyManagement) {
  TempDir dir;
  auto signer = SoftwareSigner::create("alice", dir.path()).value();
  auto path = dir / "alice.p256.key";
  EXPECT_EQ(signer.key_exists("anyone"), true);
  EXPECT_EQ(signer.delete_key("other").error(), KeyringError::key_not_found("other"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(signer.generate_key({"alice", false}).has_value());
  EXPECT_EQ(signer.generate_key({"alice", true}).error(),
            KeyringError::hardware_error("Hardware required but SoftwareSigner has no hardware support"));
  EXPECT_TRUE(signer.delete_key("alice").has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(signer.key_exists("anyone"), false);
  EXPECT_EQ(signer.key_exists("alice"), true);
  EXPECT_TRUE(signer.delete_key("alice").has_value());
  EXPECT_EQ(signer.sign(dadur_base::as_bytes("still")).value().size(), 64u);
  // A new build for the alias makes a new key.
  EXPECT_NE(SoftwareSigner::create("alice", dir.path()).value().public_key(), signer.public_key());
}

TEST(SoftwareSigner, TheKeyDirectoryIsOwnerOnlyAndNotWritableByOthers) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  auto made = SoftwareSigner::create("alice", dir / "home" / "keys");
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_EQ(keyring_test::file_mode(dir / "home"), 0700u);
  EXPECT_EQ(keyring_test::file_mode(dir / "home" / "keys"), 0700u);

  std::filesystem::create_directory(dir / "shared");
  std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
  auto refused = SoftwareSigner::create("alice", dir / "shared");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Refusing to use key directory: ")) << refused.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir / "shared" / "alice.p256.key"));
}

TEST(SoftwareSigner, RefusesAliasesThatLeaveTheDirectory) {
  TempDir dir;
  auto signer = SoftwareSigner::create("../escape", dir / "keys");
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().kind(), KeyringError::Kind::InvalidConfiguration);
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.p256.key"));
}

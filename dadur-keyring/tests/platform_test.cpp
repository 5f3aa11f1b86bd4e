#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/src/hex.hpp"
#include "dadur-keyring/src/p256.hpp"
#include "dadur-keyring/src/platform/factory.hpp"
#include "dadur-keyring/src/platform/ios.hpp"
#include "dadur-keyring/src/platform/security.hpp"
#include "dadur-keyring/tests/support.hpp"
#include "testing/src/testing.hpp"

using namespace dadur_keyring;
namespace security = dadur_keyring::platform::security;
using dadur_testing::TempDir;

namespace {

std::shared_ptr<security::Platform> open_platform(const TempDir& dir, bool entitled = true) {
  auto p = security::Platform::open({dir / "platform", entitled});
  EXPECT_TRUE(p.has_value());
  return *p;
}

dadur_base::Bytes point_of(const security::Platform& p, std::string_view tag) {
  auto key = p.copy_matching_private_key(dadur_base::as_bytes(tag)).value();
  return p.copy_external_representation(p.copy_public_key(key).value()).value();
}

}  // namespace

TEST(EmulatedPlatform, KeysAreTaggedOwnerOnlyItems) {
  TempDir dir;
  auto p = open_platform(dir);
  EXPECT_EQ(keyring_test::file_mode(dir / "platform"), 0700u);
  auto tag = dadur_base::as_bytes("node/../x");
  EXPECT_EQ(p->copy_matching_private_key(tag).error(), security::errSecItemNotFound);
  EXPECT_EQ(p->create_random_key(tag, security::Token::SecureEnclave, std::nullopt).error().status,
            security::errSecParam);
  auto access = p->create_access_control(security::Accessibility::WhenUnlockedThisDeviceOnly,
                                         security::kSecAccessControlPrivateKeyUsage);
  ASSERT_TRUE(access.has_value());
  ASSERT_TRUE(p->create_random_key(tag, security::Token::SecureEnclave, *access).has_value());
  EXPECT_EQ(p->create_random_key(tag, security::Token::Keychain, std::nullopt).error().status,
            security::errSecDuplicateItem);
  auto key = p->copy_matching_private_key(tag);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->token(), security::Token::SecureEnclave);
  auto item = dir / "platform" / (dadur_base::hex::encode(tag) + ".key");
  EXPECT_EQ(keyring_test::file_mode(item), 0600u);
  EXPECT_EQ(p->delete_keys(tag), security::errSecSuccess);
  EXPECT_EQ(p->delete_keys(tag), security::errSecItemNotFound);
}

TEST(EmulatedPlatform, SecureEnclaveNeedsTheEntitlement) {
  TempDir dir;
  auto p = open_platform(dir, false);
  auto access = p->create_access_control(security::Accessibility::WhenUnlockedThisDeviceOnly,
                                         security::kSecAccessControlPrivateKeyUsage).value();
  auto err = p->create_random_key(dadur_base::as_bytes("t"), security::Token::SecureEnclave, access);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().status, security::errSecMissingEntitlement);
  EXPECT_NE(err.error().to_string().find("-34018"), std::string::npos);
  EXPECT_TRUE(p->create_random_key(dadur_base::as_bytes("t"), security::Token::Keychain, std::nullopt).has_value());
  EXPECT_EQ(p->copy_matching_private_key(dadur_base::as_bytes("t"))->token(), security::Token::Keychain);
}

TEST(EmulatedPlatform, EciesRoundTripAndTamperDetection) {
  TempDir dir;
  auto p = open_platform(dir);
  ASSERT_TRUE(p->create_random_key(dadur_base::as_bytes("w"), security::Token::Keychain, std::nullopt));
  auto key = p->copy_matching_private_key(dadur_base::as_bytes("w")).value();
  auto pub = p->copy_public_key(key).value();
  for (std::size_t n : {0u, 1u, 32u, 5000u}) {
    dadur_base::Bytes plain(n, 0x5a);
    auto sealed = p->create_encrypted_data(pub, plain).value();
    EXPECT_EQ(sealed.size(), 65 + n + 16);
    EXPECT_NE(p->create_encrypted_data(pub, plain).value(), sealed);  // fresh ephemeral key
    auto opened = p->create_decrypted_data(key, sealed).value();
    EXPECT_EQ(dadur_base::Bytes(opened.span().begin(), opened.span().end()), plain);
    sealed.back() ^= 1;
    EXPECT_FALSE(p->create_decrypted_data(key, sealed).has_value());
  }
  EXPECT_FALSE(p->create_decrypted_data(key, dadur_base::Bytes(80, 4)).has_value());
}

TEST(EmulatedPlatform, EciesMatchesAnIndependentImplementation) {
  DADUR_REQUIRE_PYCA();
  TempDir dir;
  auto p = open_platform(dir);
  ASSERT_TRUE(p->create_random_key(dadur_base::as_bytes("w"), security::Token::Keychain, std::nullopt));
  auto our_point = point_of(*p, "w");
  // Python: makes its own key, prints it with a ciphertext for our key; then opens ours.
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def kdf(shared, info):
    return X963KDF(algorithm=hashes.SHA256(), length=16, sharedinfo=info).derive(shared)
lines = sys.stdin.read().split()
mode = lines[0]
if mode == "seal":
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(lines[1]))
    eph = ec.generate_private_key(ec.SECP256R1())
    eph_pub = eph.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    key = kdf(eph.exchange(ec.ECDH(), peer), eph_pub)
    print((eph_pub + AESGCM(key).encrypt(bytes(16), b"sealed by python", None)).hex())
else:
    priv = ec.derive_private_key(int(lines[1], 16), ec.SECP256R1())
    blob = bytes.fromhex(lines[2])
    eph = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), blob[:65])
    key = kdf(priv.exchange(ec.ECDH(), eph), blob[:65])
    print(AESGCM(key).decrypt(bytes(16), blob[65:], None).decode())
)";
  auto from_python = dadur_testing::run_python(dadur_testing::pyca_python(), script,
                                               "seal " + dadur_base::hex::encode(our_point));
  auto sealed = keyring_test::from_hex(from_python.substr(0, from_python.find('\n')));
  auto key = p->copy_matching_private_key(dadur_base::as_bytes("w")).value();
  auto opened = p->create_decrypted_data(key, sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(dadur_base::as_chars(opened->span()), "sealed by python");

  const char* scalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
  auto point = p256::public_key(keyring_test::from_hex(scalar)).value();
  auto ours = security::ecies_encrypt(point, dadur_base::as_bytes("sealed by us")).value();
  auto out = dadur_testing::run_python(dadur_testing::pyca_python(), script,
                                       std::string("open ") + scalar + " " + dadur_base::hex::encode(ours));
  EXPECT_EQ(out, "sealed by us\n");
}

TEST(SecureEnclaveSigner, FreshAliasHasNoKey) {
  TempDir dir;
  platform::ios::SecureEnclaveSigner signer("node-a", open_platform(dir));
  EXPECT_EQ(signer.algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ(signer.hardware_type(), HardwareType::IosSecureEnclave);
  EXPECT_EQ(signer.storage_descriptor(),
            (StorageDescriptor{StorageHardware{HardwareType::MacOsSecureEnclave, std::nullopt}}));
  EXPECT_EQ(signer.key_exists("node-a"), false);
  EXPECT_EQ(signer.public_key().error(), KeyringError::key_not_found("node-a"));
  EXPECT_EQ(signer.sign(dadur_base::as_bytes("m")).error(), KeyringError::key_not_found("node-a"));
  EXPECT_EQ(signer.delete_key("node-a").error(), KeyringError::key_not_found("node-a"));
  auto expected = PlatformAttestation{IosAttestation{true, std::nullopt, std::nullopt}};
  EXPECT_EQ(signer.attestation(), expected);
  EXPECT_EQ(signer.attestation_with_nonce(dadur_base::Bytes(32, 1)), expected);
}

TEST(SecureEnclaveSigner, GeneratesSignsAndDeletes) {
  TempDir dir;
  auto platform = open_platform(dir);
  platform::ios::SecureEnclaveSigner signer("node-a", platform);
  ASSERT_TRUE(signer.generate_key({"node-a", false}).has_value());
  EXPECT_EQ(signer.generate_key({"node-a", false}).error(), KeyringError::key_already_exists("node-a"));
  EXPECT_EQ(signer.key_exists("anything"), true);
  auto pub = signer.public_key().value();
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub[0], 0x04);
  auto sig = signer.sign(dadur_base::as_bytes("payload")).value();
  EXPECT_EQ(sig[0], 0x30);
  EXPECT_LE(sig.size(), 72u);
  EXPECT_TRUE(keyring_test::openssl_verifies_p256(pub, dadur_base::as_bytes("payload"), sig));

  // Another signer object of the alias sees the same key at its next operation.
  platform::ios::SecureEnclaveSigner other("node-a", platform);
  EXPECT_EQ(other.public_key().value(), pub);

  // Another alias is refused and the key stays.
  EXPECT_EQ(signer.delete_key("someone-else").error(), KeyringError::key_not_found("someone-else"));
  EXPECT_EQ(signer.key_exists("node-a"), true);
  ASSERT_TRUE(signer.delete_key("node-a").has_value());
  EXPECT_EQ(other.key_exists("node-a"), false);
}

TEST(SignerFactory, SoftwareByDefault) {
  TempDir dir;
  ::setenv("DADUR_DATA_DIR", (dir / "data").c_str(), 1);
  keyring_test::LogCapture logs("dadur_keyring", "trace");
  auto signer = get_platform_signer("node-key");
  ASSERT_TRUE(signer.has_value()) << signer.error().to_string();
  EXPECT_EQ((*signer)->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ((*signer)->storage_descriptor(), StorageDescriptor{StorageSoftwareFile{dir / "data" / "node-key.p256.key"}});
  EXPECT_TRUE(logs.has_prefix("Platform signer: attempting hardware signer (alias=node-key)"));
  EXPECT_NE(logs.fields_of("create_hardware_signer: storage descriptor declared").find("is_hardware_backed=false"),
            std::string::npos);
  EXPECT_EQ(platform::factory::create_hardware_signer("node-key", true).error(), KeyringError::no_platform_support());
}

TEST(SignerFactory, SecureEnclaveWhereThePlatformIsInstalled) {
  TempDir dir;
  security::install(open_platform(dir));
  for (bool require : {false, true}) {
    auto signer = platform::factory::create_hardware_signer("node-key", require);
    ASSERT_TRUE(signer.has_value());
    EXPECT_EQ((*signer)->hardware_type(), HardwareType::IosSecureEnclave);
    EXPECT_EQ((*signer)->key_exists("node-key"), false);  // nothing is created by the factory
  }
  auto signer = get_platform_signer("node-key").value();
  EXPECT_EQ(signer->storage_descriptor(),
            (StorageDescriptor{StorageHardware{HardwareType::MacOsSecureEnclave, std::nullopt}}));
  security::install(nullptr);
}

TEST(SignerFactory, SoftwareKeyDirectory) {
  TempDir dir;
  ::setenv("DADUR_DATA_DIR", (dir / "d").c_str(), 1);
  EXPECT_EQ(platform::factory::software_key_directory(), dir / "d");

  ::setenv("DADUR_DATA_DIR", "", 1);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(platform::factory::create_software_signer("cwd-key").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "cwd-key.p256.key"));

  ::unsetenv("DADUR_DATA_DIR");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  EXPECT_EQ(platform::factory::software_key_directory(),
            dir / "home" / "Library/Application Support" / "org.dadur.node");
  ASSERT_TRUE(platform::factory::create_software_signer("home-key").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / "Library/Application Support/org.dadur.node/home-key.p256.key"));
}

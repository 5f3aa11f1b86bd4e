#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-keyring/src/software.hpp"
#include "dadur-keyring/src/usb_wrapped_mldsa65.hpp"
#include "dadur-keyring/tests/support.hpp"
#include "testing/src/testing.hpp"

using namespace dadur_keyring;
using dadur_base::Bytes;
using dadur_testing::TempDir;
namespace usb = dadur_keyring::usb_wrapped_mldsa65;

namespace {

// A token over a software Ed25519 key that counts its signatures and can be made to vary them.
class TestToken final : public HardwareSigner {
 public:
  explicit TestToken(std::uint8_t seed_byte, bool varying = false)
      : key_(Ed25519SoftwareSigner::from_bytes(Bytes(32, seed_byte), "token").value()), varying_(varying) {}
  mutable std::atomic<int> signatures{0};

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::Ed25519; }
  HardwareType hardware_type() const override { return HardwareType::ExternalSecureElement; }
  std::expected<Bytes, KeyringError> public_key() const override { return key_.public_key(); }
  std::expected<Bytes, KeyringError> sign(ByteView data) const override {
    auto sig = key_.sign(data);
    if (varying_ && (signatures++ % 2 == 1)) (*sig)[0] ^= 1;
    else if (!varying_) ++signatures;
    return sig;
  }
  std::expected<PlatformAttestation, KeyringError> attestation() const override { return key_.attestation(); }
  std::expected<void, KeyringError> generate_key(const KeyGenParams&) const override { return {}; }
  std::expected<bool, KeyringError> key_exists(std::string_view) const override { return true; }
  std::expected<void, KeyringError> delete_key(std::string_view) const override { return {}; }
  std::string_view current_alias() const override { return "token"; }
  StorageDescriptor storage_descriptor() const override { return StorageInMemory{}; }

 private:
  Ed25519SoftwareSigner key_;
  bool varying_;
};

std::string read_text(const std::filesystem::path& p) {
  auto b = keyring_test::read_file(p);
  return std::string(b.begin(), b.end());
}

void rewrite(const std::filesystem::path& usb_dir, std::string_view key_id, auto&& change) {
  auto blob = usb::read_blob(usb_dir, key_id).value();
  change(blob);
  keyring_test::write_file(usb::blob_path(usb_dir, key_id), dadur_base::as_bytes(usb::to_pretty_json(blob)));
}

}  // namespace

TEST(UsbWrapped, ChallengeAndFileNames) {
  auto challenge = usb::wrap_challenge("abc");
  EXPECT_EQ(challenge.size(), 34u);
  EXPECT_EQ(std::string(challenge.begin(), challenge.end()), "dadur.roriri.mldsa-usb-wrap.v1\nabc");
  EXPECT_EQ(usb::blob_path("/m", "holder/1 x"), "/m/holder_1_x.dadur-mldsa-usb.json");
  EXPECT_EQ(usb::blob_path("/m", "holder.1"), "/m/holder_1.dadur-mldsa-usb.json");
  EXPECT_EQ(usb::blob_path("/m", "h\xc3\xa9-\xf0\x9f\x94\x91"), "/m/h_-_.dadur-mldsa-usb.json");
}

TEST(UsbWrapped, ProvisionThenOpenWithTheSameToken) {
  TempDir dir;
  TestToken token(7);
  Bytes seed(32, 0x11);
  auto provisioned = UsbWrappedMlDsa65Signer::provision("holder-1", dir / "usb", token, seed);
  ASSERT_TRUE(provisioned.has_value()) << provisioned.error().to_string();
  EXPECT_EQ(token.signatures.load(), 2);
  EXPECT_EQ(provisioned->public_key(), MlDsa65SoftwareSigner::from_seed_bytes(seed, "x").value().public_key());
  auto path = dir / "usb" / "holder-1.dadur-mldsa-usb.json";
  EXPECT_EQ(provisioned->storage_descriptor(), StorageDescriptor{StorageSoftwareFile{path}});
  EXPECT_EQ(keyring_test::file_mode(path), 0600u);

  auto text = read_text(path);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"dadur.mldsa-usb-wrap.v1\",\n  \"key_id\": \"holder-1\",\n"));
  EXPECT_TRUE(text.ends_with("\"\n}"));
  // Python's json reads it and lays it out the same way, every hex member lowercase, the sealed
  // seed 48 bytes.
  auto check = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json, sys
text = sys.stdin.read()
b = json.loads(text)
assert json.dumps(b, indent=2) == text
assert list(b) == ["schema", "key_id", "ed25519_pubkey_b64", "mldsa65_pubkey_b64", "salt_b64", "nonce_b64", "ciphertext_b64"]
assert all(v == v.lower() for k, v in b.items() if k.endswith("_b64"))
print(len(bytes.fromhex(b["salt_b64"])), len(bytes.fromhex(b["nonce_b64"])), len(bytes.fromhex(b["ciphertext_b64"])))
)", text);
  EXPECT_EQ(check, "32 12 48\n");

  auto opened = UsbWrappedMlDsa65Signer::open("holder-1", dir / "usb", token);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->public_key(), provisioned->public_key());
  EXPECT_EQ(opened->current_alias(), "holder-1");
  EXPECT_EQ(opened->sign(dadur_base::as_bytes("m")), provisioned->sign(dadur_base::as_bytes("m")));

  // Provisioning again for the same key id replaces the blob with a new seed.
  auto again = UsbWrappedMlDsa65Signer::provision("holder-1", dir / "usb", token).value();
  EXPECT_NE(again.public_key(), provisioned->public_key());
  EXPECT_EQ(UsbWrappedMlDsa65Signer::open("holder-1", dir / "usb", token).value().public_key(), again.public_key());
}

TEST(UsbWrapped, RefusesAnotherHoldersBlob) {
  TempDir dir;
  TestToken token(7);
  auto first = UsbWrappedMlDsa65Signer::provision("holder/1", dir.path(), token).value();
  auto path = usb::blob_path(dir.path(), "holder/1");
  auto before = read_text(path);
  auto second = UsbWrappedMlDsa65Signer::provision("holder_1", dir.path(), token);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), KeyringError::Kind::InvalidKey);
  EXPECT_NE(second.error().text().find("belongs to key_id \"holder/1\""), std::string::npos);
  EXPECT_EQ(read_text(path), before);
  EXPECT_EQ(UsbWrappedMlDsa65Signer::open("holder/1", dir.path(), token).value().public_key(), first.public_key());
  EXPECT_EQ(UsbWrappedMlDsa65Signer::open("holder_1", dir.path(), token).error(),
            KeyringError::invalid_key("blob key_id \"holder/1\" != requested \"holder_1\""));
}

// A file there that does not show whose it is may be a holder's only, damaged copy: provisioning
// leaves it alone whatever it holds.
TEST(UsbWrapped, NeverReplacesAFileItCannotShowIsTheSameHolders) {
  TempDir dir;
  TestToken token(7);
  auto path = usb::blob_path(dir.path(), "holder-1");
  for (const std::string& damaged : {std::string("{\"schema\": \"dadur.mldsa-usb-wrap.v1\", \"key_id\": \"hol"),
                                    std::string("not json"), std::string("{\"key_id\": 7}"), std::string()}) {
    keyring_test::write_file(path, dadur_base::as_bytes(damaged));
    auto refused = UsbWrappedMlDsa65Signer::provision("holder-1", dir.path(), token);
    ASSERT_FALSE(refused.has_value()) << damaged;
    EXPECT_EQ(refused.error().kind(), KeyringError::Kind::InvalidKey);
    EXPECT_NE(refused.error().text().find("refusing to replace it"), std::string::npos) << refused.error().text();
    EXPECT_EQ(read_text(path), damaged);
  }
  std::filesystem::remove(path);
  ASSERT_TRUE(UsbWrappedMlDsa65Signer::provision("holder-1", dir.path(), token).has_value());
  ASSERT_TRUE(UsbWrappedMlDsa65Signer::provision("holder-1", dir.path(), token).has_value());  // its own: replaced
}

TEST(UsbWrapped, TheUsbDirectoryIsOwnerOnlyAndNotWritableByOthers) {
  TempDir dir;
  TestToken token(7);
  const mode_t old_mask = ::umask(0);
  auto made = UsbWrappedMlDsa65Signer::provision("h", dir / "media" / "usb", token);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_EQ(keyring_test::file_mode(dir / "media"), 0700u);
  EXPECT_EQ(keyring_test::file_mode(dir / "media" / "usb"), 0700u);

  std::filesystem::create_directory(dir / "shared");
  std::filesystem::permissions(dir / "shared", std::filesystem::perms::all);
  auto refused = UsbWrappedMlDsa65Signer::provision("h", dir / "shared", token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("is writable by group or others (mode 0777)"), std::string::npos)
      << refused.error().text();
  EXPECT_FALSE(std::filesystem::exists(usb::blob_path(dir / "shared", "h")));
}

TEST(UsbWrapped, TokenFaults) {
  TempDir dir;
  TestToken varying(7, true);
  EXPECT_EQ(UsbWrappedMlDsa65Signer::provision("h", dir.path(), varying).error(),
            KeyringError::invalid_key("Ed25519 signer is non-deterministic — cannot derive a stable wrap key (Ed25519 "
                                      "MUST be RFC 8032 deterministic)"));
  EXPECT_FALSE(std::filesystem::exists(usb::blob_path(dir.path(), "h")));

  TestToken right(7), wrong(8);
  ASSERT_TRUE(UsbWrappedMlDsa65Signer::provision("h", dir.path(), right).has_value());
  EXPECT_EQ(UsbWrappedMlDsa65Signer::open("h", dir.path(), wrong).error(),
            KeyringError::invalid_key("this USB blob is bound to a different YubiKey (Ed25519 pubkey mismatch)"));
  EXPECT_EQ(wrong.signatures.load(), 0);
}

TEST(UsbWrapped, DamagedBlobs) {
  TempDir dir;
  TestToken token(7);
  auto usb_dir = dir.path();
  ASSERT_TRUE(UsbWrappedMlDsa65Signer::provision("h", usb_dir, token).has_value());
  auto pristine = usb::read_blob(usb_dir, "h").value();
  auto reset = [&] { keyring_test::write_file(usb::blob_path(usb_dir, "h"), dadur_base::as_bytes(usb::to_pretty_json(pristine))); };
  auto open_error = [&] { return UsbWrappedMlDsa65Signer::open("h", usb_dir, token).error().text(); };

  rewrite(usb_dir, "h", [](WrappedBlob& b) { b.ciphertext_b64[0] = b.ciphertext_b64[0] == '0' ? '1' : '0'; });
  EXPECT_EQ(open_error(), "AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob");
  reset();
  rewrite(usb_dir, "h", [](WrappedBlob& b) { b.schema = "dadur.mldsa-usb-wrap.v2"; });
  EXPECT_EQ(UsbWrappedMlDsa65Signer::open("h", usb_dir, token).error(),
            KeyringError::invalid_key("unexpected blob schema \"dadur.mldsa-usb-wrap.v2\""));
  reset();
  rewrite(usb_dir, "h", [](WrappedBlob& b) {
    for (auto& c : b.salt_b64) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  EXPECT_TRUE(UsbWrappedMlDsa65Signer::open("h", usb_dir, token).has_value());
  rewrite(usb_dir, "h", [](WrappedBlob& b) {
    for (auto& c : b.ed25519_pubkey_b64) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  EXPECT_EQ(open_error(), "this USB blob is bound to a different YubiKey (Ed25519 pubkey mismatch)");
  reset();
  rewrite(usb_dir, "h", [](WrappedBlob& b) { b.nonce_b64 += "00"; });
  EXPECT_EQ(open_error(), "nonce: expected 12 bytes, got 13");
  reset();
  rewrite(usb_dir, "h", [](WrappedBlob& b) { b.salt_b64 = "zz"; });
  EXPECT_TRUE(open_error().starts_with("salt: ")) << open_error();
  reset();

  // A sealed seed of 31 bytes under the right wrap key.
  rewrite(usb_dir, "h", [&](WrappedBlob& b) {
    auto salt = dadur_base::hex::decode(b.salt_b64).value();
    auto nonce = dadur_base::hex::decode(b.nonce_b64).value();
    auto key = usb::derive_wrap_key(token.sign(usb::wrap_challenge("h")).value(), salt).value();
    auto sealed = dadur_crypto::aes_gcm::encrypt(key.span(), std::span<const std::uint8_t, 12>(nonce.data(), 12),
                                                 Bytes(31, 1)).value();
    b.ciphertext_b64 = dadur_base::hex::encode(sealed);
  });
  EXPECT_EQ(open_error(), "decrypted seed has wrong length");
  reset();
  rewrite(usb_dir, "h", [](WrappedBlob& b) { b.mldsa65_pubkey_b64[0] = b.mldsa65_pubkey_b64[0] == 'a' ? 'b' : 'a'; });
  EXPECT_EQ(open_error(), "unwrapped seed does not reproduce the recorded ML-DSA-65 pubkey (corrupt blob)");

  std::string text = usb::to_pretty_json(pristine);
  auto at = text.find("  \"nonce_b64\"");
  text.erase(at, text.find('\n', at) - at + 1);
  keyring_test::write_file(usb::blob_path(usb_dir, "h"), dadur_base::as_bytes(text));
  EXPECT_TRUE(open_error().starts_with("parse blob: missing field `nonce_b64`")) << open_error();
  std::filesystem::remove(usb::blob_path(usb_dir, "h"));
  EXPECT_TRUE(open_error().starts_with("read USB blob ")) << open_error();
}

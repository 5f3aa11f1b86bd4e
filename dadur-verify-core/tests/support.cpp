#include "dadur-verify-core/tests/support.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::testing {

std::string hex(ByteView bytes) { return dadur_base::hex::encode(bytes); }

dadur_base::json::Value parsed(std::string_view text) {
  auto v = dadur_base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : dadur_base::json::Value();
}

Bytes unhex(std::string_view text) {
  auto b = dadur_base::hex::decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : Bytes{};
}

Bytes seed(std::uint8_t start) {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(start + i);
  return s;
}

std::vector<std::string> pyca(const std::string& script, const std::string& input) {
  const std::string out = dadur_testing::run_python(dadur_testing::pyca_python(), script, input);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Holder Holder::make(std::string id, std::uint8_t seed_start) {
  return Holder{std::move(id),
                std::make_shared<dadur_crypto::Ed25519Signer>(*dadur_crypto::Ed25519Signer::from_seed(seed(seed_start))),
                std::make_shared<dadur_crypto::MlDsa65Signer>(
                    *dadur_crypto::MlDsa65Signer::from_seed(seed(static_cast<std::uint8_t>(seed_start + 100))))};
}

std::string Holder::ed25519_public_base64() const { return dadur_base::base64::encode(*ed25519->public_key()); }
std::string Holder::mldsa65_public_base64() const { return dadur_base::base64::encode(mldsa65->public_key_bytes()); }

threshold::ThresholdMember Holder::member(std::optional<threshold::Role> role) const {
  return threshold::ThresholdMember{id, ed25519_public_base64(), mldsa65_public_base64(), role};
}

threshold::ThresholdSignature Holder::sign(ByteView message) const {
  const Bytes s1 = *ed25519->sign(message);
  Bytes bound(message.begin(), message.end());
  bound.insert(bound.end(), s1.begin(), s1.end());
  return threshold::ThresholdSignature{id, dadur_base::base64::encode(s1), dadur_base::base64::encode(*mldsa65->sign(bound))};
}

threshold::ThresholdSignature Holder::sign_unbound(ByteView message) const {
  return threshold::ThresholdSignature{id, dadur_base::base64::encode(*ed25519->sign(message)),
                                       dadur_base::base64::encode(*mldsa65->sign(message))};
}

FakeHardwareSigner::FakeHardwareSigner(Bytes seed, dadur_keyring::ClassicalAlgorithm algorithm)
    : seed_(std::move(seed)), algorithm_(algorithm) {}

std::expected<Bytes, dadur_keyring::KeyringError> FakeHardwareSigner::public_key() const {
  if (fail_public_key) return std::unexpected(*fail_public_key);
  return *dadur_crypto::Ed25519Signer::from_seed(seed_)->public_key();
}

std::expected<Bytes, dadur_keyring::KeyringError> FakeHardwareSigner::sign(ByteView data) const {
  ++sign_calls;
  if (fail_sign) return std::unexpected(*fail_sign);
  return *dadur_crypto::Ed25519Signer::from_seed(seed_)->sign(data);
}

std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> FakeHardwareSigner::attestation() const {
  return std::unexpected(dadur_keyring::KeyringError::not_supported("attestation"));
}
std::expected<void, dadur_keyring::KeyringError> FakeHardwareSigner::generate_key(const dadur_keyring::KeyGenParams&) const {
  return std::unexpected(dadur_keyring::KeyringError::not_supported("generate_key"));
}
std::expected<bool, dadur_keyring::KeyringError> FakeHardwareSigner::key_exists(std::string_view) const { return true; }
std::expected<void, dadur_keyring::KeyringError> FakeHardwareSigner::delete_key(std::string_view) const {
  return std::unexpected(dadur_keyring::KeyringError::not_supported("delete_key"));
}

FakePqcSigner::FakePqcSigner(Bytes seed)
    : key_(std::make_shared<dadur_crypto::MlDsa65Signer>(*dadur_crypto::MlDsa65Signer::from_seed(seed))) {}

std::expected<Bytes, dadur_keyring::KeyringError> FakePqcSigner::public_key() const {
  ++public_key_calls;
  if (fail_public_key) return std::unexpected(*fail_public_key);
  return key_->public_key_bytes();
}

std::expected<Bytes, dadur_keyring::KeyringError> FakePqcSigner::sign(ByteView message) const {
  ++sign_calls;
  if (fail_sign) return std::unexpected(*fail_sign);
  last_signed.assign(message.begin(), message.end());
  return *key_->sign(message);
}

std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> FakePqcSigner::attestation() const {
  return std::unexpected(dadur_keyring::KeyringError::not_supported("attestation"));
}

}  // namespace dadur_verify_core::testing

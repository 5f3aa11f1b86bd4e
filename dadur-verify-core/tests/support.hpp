// Test support for the verification core: hex helpers, the pyca/cryptography oracle and keyring
// signers that fail on demand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/threshold.hpp"

namespace dadur_verify_core::testing {

using dadur_base::Bytes;
using dadur_base::ByteView;

std::string hex(ByteView bytes);
// The JSON text as a value (failing the current test when it does not parse).
dadur_base::json::Value parsed(std::string_view text);
Bytes unhex(std::string_view text);
Bytes seed(std::uint8_t start);

// Runs a script under the Python that has pyca/cryptography; returns its stdout split into lines.
std::vector<std::string> pyca(const std::string& script, const std::string& input = {});

// A roster member with keys from fixed seeds, who signs in the bound hybrid form.
struct Holder {
  std::string id;
  std::shared_ptr<dadur_crypto::Ed25519Signer> ed25519;
  std::shared_ptr<dadur_crypto::MlDsa65Signer> mldsa65;

  static Holder make(std::string id, std::uint8_t seed_start);
  std::string ed25519_public_base64() const;
  std::string mldsa65_public_base64() const;
  threshold::ThresholdMember member(std::optional<threshold::Role> role = std::nullopt) const;
  // Ed25519 over the message, ML-DSA-65 over the message and the Ed25519 signature.
  threshold::ThresholdSignature sign(ByteView message) const;
  // The ML-DSA-65 half made over the message alone (not bound).
  threshold::ThresholdSignature sign_unbound(ByteView message) const;
};

// An Ed25519 (or P-256, by algorithm only) hardware signer over a seed, whose public key or
// signing can be made to fail.
class FakeHardwareSigner final : public dadur_keyring::HardwareSigner {
 public:
  explicit FakeHardwareSigner(Bytes seed, dadur_keyring::ClassicalAlgorithm algorithm =
                                              dadur_keyring::ClassicalAlgorithm::Ed25519);
  std::optional<dadur_keyring::KeyringError> fail_public_key;
  std::optional<dadur_keyring::KeyringError> fail_sign;
  mutable int sign_calls = 0;

  dadur_keyring::ClassicalAlgorithm algorithm() const override { return algorithm_; }
  dadur_keyring::HardwareType hardware_type() const override { return dadur_keyring::HardwareType::YubiHsm; }
  std::expected<Bytes, dadur_keyring::KeyringError> public_key() const override;
  std::expected<Bytes, dadur_keyring::KeyringError> sign(ByteView data) const override;
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override;
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams&) const override;
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view) const override;
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view) const override;
  std::string_view current_alias() const override { return "fake"; }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return dadur_keyring::StorageInMemory{}; }

 private:
  Bytes seed_;
  dadur_keyring::ClassicalAlgorithm algorithm_;
};

// An ML-DSA-65 signer over a seed whose public key or signing can be made to fail.
class FakePqcSigner final : public dadur_keyring::PqcSigner {
 public:
  explicit FakePqcSigner(Bytes seed);
  std::optional<dadur_keyring::KeyringError> fail_public_key;
  std::optional<dadur_keyring::KeyringError> fail_sign;
  mutable int sign_calls = 0;
  mutable int public_key_calls = 0;
  mutable Bytes last_signed;

  dadur_crypto::PqcAlgorithm algorithm() const override { return dadur_crypto::PqcAlgorithm::MlDsa65; }
  dadur_keyring::HardwareType hardware_type() const override { return dadur_keyring::HardwareType::SoftwareOnly; }
  std::expected<Bytes, dadur_keyring::KeyringError> public_key() const override;
  std::expected<Bytes, dadur_keyring::KeyringError> sign(ByteView message) const override;
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override;
  std::string_view current_alias() const override { return "fake-pqc"; }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return dadur_keyring::StorageInMemory{}; }

 private:
  std::shared_ptr<dadur_crypto::MlDsa65Signer> key_;
};

}  // namespace dadur_verify_core::testing

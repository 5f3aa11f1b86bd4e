// Self-signing identities: a key identifier with an Ed25519 key and an ML-DSA-65 key, both of
// which sign every record the identity issues for itself, in the bound hybrid form:
//
//   S1 = Ed25519(M)            (64 bytes)
//   S2 = ML-DSA-65(M || S1)
//   result: (standard base64 of S1, standard base64 of S2)
//
// so that the two halves cannot be separated and recombined.
//
// Like the keyring signers they may stand on, these operations block the calling thread until
// they are done (a hardware-rooted identity waits on its token); an asynchronous caller runs them
// on its blocking pool. Every operation is const, and one identity may serve concurrent calls.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "dadur-verify-core/src/threshold.hpp"

namespace dadur_keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace dadur_keyring

namespace dadur_verify_core::self_at_login {

using dadur_base::Bytes;
using dadur_base::ByteView;

// The two halves of a bound hybrid signature, as standard base64 with "=" padding.
struct BoundSignature {
  std::string ed25519_base64;
  std::string mldsa65_base64;

  bool operator==(const BoundSignature&) const = default;
};

// A signed JSON envelope: the bound signature over the RFC 8785 form of the envelope, and the
// envelope exactly as it was given (a receiver re-canonicalises it to check the signature).
struct SignedEnvelope {
  std::string ed25519_signature_base64;
  std::string mldsa65_signature_base64;
  dadur_base::json::Value signed_envelope;

  // {"signed_envelope":…,"ed25519_signature_base64":…,"mldsa65_signature_base64":…}, compact,
  // members in this order.
  std::string to_json_text() const;

  bool operator==(const SignedEnvelope&) const = default;
};

class SelfSigner {
 public:
  virtual ~SelfSigner() = default;

  // The key identifier fixed at construction; never derived or checked here.
  virtual std::string_view key_id() const = 0;
  // The raw Ed25519 public key.
  virtual std::expected<Bytes, VerifyError> ed25519_public_key() const = 0;
  // The raw ML-DSA-65 public key.
  virtual std::expected<Bytes, VerifyError> mldsa65_public_key() const = 0;
  // The bound hybrid signature of `message`; when the Ed25519 step fails the ML-DSA-65 signer is
  // not asked.
  virtual std::expected<BoundSignature, VerifyError> sign_bound(ByteView message) const = 0;

  // The identity's roster entry: member_id = key id, both public keys in standard base64, no
  // role. The Ed25519 key is fetched first; its failure is returned without fetching the other.
  std::expected<threshold::ThresholdMember, VerifyError> directory_member() const;

  // Signs the RFC 8785 form of `envelope` with sign_bound; a canonicalisation failure signs
  // nothing and returns its error.
  std::expected<SignedEnvelope, VerifyError> sign_envelope_async(dadur_base::json::Value envelope) const;
};

// Both keys freshly made and held in memory only; dropping the identity ends them.
class HybridSigningIdentity final : public SelfSigner {
 public:
  // A new ML-DSA-65 key pair (failure: IntegrityError "ML-DSA-65 signer construction failed: {}"),
  // then a new Ed25519 key (failure: the CryptoError itself, as the CryptoError variant).
  static std::expected<HybridSigningIdentity, VerifyError> generate(std::string_view key_id);

  // The bound hybrid signature; a primitive's failure is IntegrityError "hybrid signing failed: {}".
  std::expected<BoundSignature, VerifyError> sign_bytes(ByteView message) const;

  std::string_view key_id() const override { return key_id_; }
  std::expected<Bytes, VerifyError> ed25519_public_key() const override;
  std::expected<Bytes, VerifyError> mldsa65_public_key() const override;
  std::expected<BoundSignature, VerifyError> sign_bound(ByteView message) const override { return sign_bytes(message); }

 private:
  HybridSigningIdentity(std::string key_id, std::shared_ptr<const dadur_crypto::MlDsa65Signer> mldsa65,
                        dadur_crypto::Ed25519Signer ed25519)
      : key_id_(std::move(key_id)), mldsa65_(std::move(mldsa65)), ed25519_(std::move(ed25519)) {}

  std::string key_id_;
  std::shared_ptr<const dadur_crypto::MlDsa65Signer> mldsa65_;
  dadur_crypto::Ed25519Signer ed25519_;
};

// The Ed25519 half on a keyring HardwareSigner and the ML-DSA-65 half on a keyring PqcSigner;
// the secret keys stay in the keyring and other holders of the handles may use them too. A
// keyring failure of either signer is IntegrityError "hardware signer fault: {}".
class HardwareRootedIdentity final : public SelfSigner {
 public:
  // Refuses a classical signer whose algorithm is not Ed25519 with IntegrityError
  // "hardware-rooted federation key must be Ed25519, got {}" (EcdsaP256 or EcdsaP384), releasing
  // both handles. Nothing else is checked and no key is fetched.
  static std::expected<HardwareRootedIdentity, VerifyError> create(std::string key_id,
                                                                   std::shared_ptr<dadur_keyring::HardwareSigner> hardware,
                                                                   std::shared_ptr<dadur_keyring::PqcSigner> pqc);

  std::string_view key_id() const override { return key_id_; }
  // The signers' public keys exactly as they return them (no length check).
  std::expected<Bytes, VerifyError> ed25519_public_key() const override;
  std::expected<Bytes, VerifyError> mldsa65_public_key() const override;
  // The post-quantum signer signs the message followed by the classical signature bytes exactly
  // as the hardware signer returned them.
  std::expected<BoundSignature, VerifyError> sign_bound(ByteView message) const override;

 private:
  HardwareRootedIdentity(std::string key_id, std::shared_ptr<dadur_keyring::HardwareSigner> hardware,
                         std::shared_ptr<dadur_keyring::PqcSigner> pqc)
      : key_id_(std::move(key_id)), hardware_(std::move(hardware)), pqc_(std::move(pqc)) {}

  std::string key_id_;
  std::shared_ptr<dadur_keyring::HardwareSigner> hardware_;
  std::shared_ptr<dadur_keyring::PqcSigner> pqc_;
};

}  // namespace dadur_verify_core::self_at_login

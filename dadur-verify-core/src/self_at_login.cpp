#include "dadur-verify-core/src/self_at_login.hpp"

#include "base/src/base64.hpp"
#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/bound_message.hpp"
#include "dadur-verify-core/src/federation_identity.hpp"
#include "dadur-verify-core/src/jcs.hpp"

namespace dadur_verify_core::self_at_login {

namespace {

std::string b64(ByteView bytes) { return dadur_base::base64::encode(bytes); }

VerifyError hybrid_signing_failed(const dadur_crypto::CryptoError& e) {
  return VerifyError::integrity("hybrid signing failed: " + e.to_string());
}

}  // namespace

std::string SignedEnvelope::to_json_text() const {
  std::string out = "{\"signed_envelope\":";
  dadur_base::json::write_value(out, signed_envelope);
  out += ",\"ed25519_signature_base64\":";
  dadur_base::json::write_string(out, ed25519_signature_base64);
  out += ",\"mldsa65_signature_base64\":";
  dadur_base::json::write_string(out, mldsa65_signature_base64);
  out += '}';
  return out;
}

std::expected<threshold::ThresholdMember, VerifyError> SelfSigner::directory_member() const {
  const Bytes ed = DADUR_TRY(ed25519_public_key());
  const Bytes pq = DADUR_TRY(mldsa65_public_key());
  return threshold::ThresholdMember{std::string(key_id()), b64(ed), b64(pq), std::nullopt};
}

std::expected<SignedEnvelope, VerifyError> SelfSigner::sign_envelope_async(dadur_base::json::Value envelope) const {
  const Bytes canonical = DADUR_TRY(jcs::canonicalize(envelope));
  BoundSignature signature = DADUR_TRY(sign_bound(canonical));
  return SignedEnvelope{std::move(signature.ed25519_base64), std::move(signature.mldsa65_base64), std::move(envelope)};
}

std::expected<HybridSigningIdentity, VerifyError> HybridSigningIdentity::generate(std::string_view key_id) {
  auto mldsa65 = dadur_crypto::MlDsa65Signer::random();
  if (!mldsa65) return std::unexpected(VerifyError::integrity("ML-DSA-65 signer construction failed: " + mldsa65.error().to_string()));
  auto ed25519 = dadur_crypto::Ed25519Signer::random();
  if (!ed25519) return std::unexpected(VerifyError::crypto(std::move(ed25519).error()));
  return HybridSigningIdentity(std::string(key_id),
                               std::make_shared<const dadur_crypto::MlDsa65Signer>(std::move(*mldsa65)),
                               std::move(*ed25519));
}

std::expected<BoundSignature, VerifyError> HybridSigningIdentity::sign_bytes(ByteView message) const {
  auto s1 = ed25519_.sign(message);
  if (!s1) return std::unexpected(hybrid_signing_failed(s1.error()));
  auto s2 = mldsa65_->sign(bound_message(message, *s1));
  if (!s2) return std::unexpected(hybrid_signing_failed(s2.error()));
  return BoundSignature{b64(*s1), b64(*s2)};
}

std::expected<Bytes, VerifyError> HybridSigningIdentity::ed25519_public_key() const {
  auto key = ed25519_.public_key();
  if (!key) return std::unexpected(hybrid_signing_failed(key.error()));
  return std::move(*key);
}

std::expected<Bytes, VerifyError> HybridSigningIdentity::mldsa65_public_key() const {
  auto key = mldsa65_->public_key();
  if (!key) return std::unexpected(hybrid_signing_failed(key.error()));
  return std::move(*key);
}

std::expected<HardwareRootedIdentity, VerifyError> HardwareRootedIdentity::create(
    std::string key_id, std::shared_ptr<dadur_keyring::HardwareSigner> hardware,
    std::shared_ptr<dadur_keyring::PqcSigner> pqc) {
  const auto algorithm = hardware->algorithm();
  if (algorithm != dadur_keyring::ClassicalAlgorithm::Ed25519) {
    hardware.reset();
    pqc.reset();
    return std::unexpected(VerifyError::integrity(std::string("hardware-rooted federation key must be Ed25519, got ") +
                                                  std::string(dadur_keyring::to_string(algorithm))));
  }
  return HardwareRootedIdentity(std::move(key_id), std::move(hardware), std::move(pqc));
}

std::expected<Bytes, VerifyError> HardwareRootedIdentity::ed25519_public_key() const {
  auto key = hardware_->public_key();
  if (!key) return std::unexpected(federation_identity::keyring_err(std::move(key).error()));
  return std::move(*key);
}

std::expected<Bytes, VerifyError> HardwareRootedIdentity::mldsa65_public_key() const {
  auto key = pqc_->public_key();
  if (!key) return std::unexpected(federation_identity::keyring_err(std::move(key).error()));
  return std::move(*key);
}

std::expected<BoundSignature, VerifyError> HardwareRootedIdentity::sign_bound(ByteView message) const {
  auto s1 = hardware_->sign(message);
  if (!s1) return std::unexpected(federation_identity::keyring_err(std::move(s1).error()));
  auto s2 = pqc_->sign(bound_message(message, *s1));
  if (!s2) return std::unexpected(federation_identity::keyring_err(std::move(s2).error()));
  return BoundSignature{b64(*s1), b64(*s2)};
}

}  // namespace dadur_verify_core::self_at_login

#include "persist/witness/admit.hpp"

#include "base/src/base64.hpp"
#include "base/src/result.hpp"

namespace dadur_persist::witness::admit {
namespace {

using dadur_base::Bytes;
using dadur_verify_core::holonomic::HolonomicError;

std::expected<Bytes, WitnessAdmitError> decode(std::string_view text, std::string_view label,
                                               WitnessAdmitError (*make)(std::string)) {
  auto bytes = dadur_base::base64::decode(text, dadur_base::base64::Variant::Standard);
  if (!bytes) return std::unexpected(make(std::string(label) + ": " + bytes.error().to_string()));
  return std::move(*bytes);
}

}  // namespace

std::expected<Bytes, WitnessAdmitError> b64(std::string_view text) {
  return decode(text, "ml_dsa_65 sig", WitnessAdmitError::malformed_signature);
}

WitnessAdmitError map_holonomic(const HolonomicError& error) {
  switch (error.kind()) {
    case HolonomicError::Kind::ClassicalInvalid: return WitnessAdmitError::hybrid_verify("classical signature invalid");
    case HolonomicError::Kind::PqcInvalid: return WitnessAdmitError::hybrid_required();
    case HolonomicError::Kind::MalformedEdKey: return WitnessAdmitError::hybrid_verify("malformed key or signature");
    case HolonomicError::Kind::Refused:
      if (error.reason() == "ww_root_mismatch") return WitnessAdmitError::root_mismatch();
      if (error.reason() == "ww_namespace") return WitnessAdmitError::namespace_invalid();
      return WitnessAdmitError::hybrid_verify(error.reason());
  }
  return WitnessAdmitError::hybrid_verify(error.reason());
}

std::expected<StoredWitness, WitnessAdmitError> admit_witness(const WholenessWitness& witness,
                                                              std::string_view ed25519_sig_b64,
                                                              std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                              std::string_view pqc_key_id,
                                                              std::string_view ed25519_pubkey_b64,
                                                              std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                              std::optional<std::span<const std::string>> leaves) {
  if (witness.witness_version != types::WITNESS_VERSION_V1)
    return std::unexpected(WitnessAdmitError::unsupported_version(witness.witness_version, types::WITNESS_VERSION_V1));
  if (!ml_dsa_65_sig_b64 || ml_dsa_65_sig_b64->empty()) return std::unexpected(WitnessAdmitError::hybrid_required());
  if (!ml_dsa_65_pubkey_b64 || ml_dsa_65_pubkey_b64->empty()) return std::unexpected(WitnessAdmitError::hybrid_required());

  const Bytes ed_key = DADUR_TRY(decode(ed25519_pubkey_b64, "ed25519 pubkey", WitnessAdmitError::malformed_key));
  const Bytes ml_key = DADUR_TRY(decode(*ml_dsa_65_pubkey_b64, "ml_dsa_65 pubkey", WitnessAdmitError::malformed_key));
  const Bytes ed_sig = DADUR_TRY(decode(ed25519_sig_b64, "ed25519 sig", WitnessAdmitError::malformed_signature));
  const Bytes ml_sig = DADUR_TRY(b64(*ml_dsa_65_sig_b64));

  const Bytes preimage = witness.canonical_preimage();
  namespace ww = dadur_verify_core::holonomic::wholeness_witness;
  const dadur_verify_core::holonomic::preimage::BoundSignatureBytes signature{ed_sig, dadur_base::ByteView(ml_sig)};
  if (auto ok = ww::verify_witness(witness, preimage, signature, ed_key, ml_key, leaves); !ok)
    return std::unexpected(map_holonomic(ok.error()));

  return StoredWitness{witness.peer_id,
                       witness.epoch_id,
                       witness.observed_at_unix_ms,
                       witness.claim_namespaces,
                       types::encode_root_hex(witness.merkle_root),
                       witness.leaf_count,
                       types::WITNESS_VERSION_V1,
                       std::string(ed25519_sig_b64),
                       std::string(*ml_dsa_65_sig_b64),
                       std::string(pqc_key_id)};
}

}  // namespace dadur_persist::witness::admit

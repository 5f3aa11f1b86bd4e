// The gate a peer's wholeness witness passes before the federation directory stores it: both
// halves of its bound hybrid signature are required, the keys and signatures must decode, and
// the witness must verify over its canonical preimage (and its disclosed leaves, when given).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadur-verify-core/src/holonomic/holonomic.hpp"
#include "persist/witness/types.hpp"

namespace dadur_persist::witness::admit {

using types::StoredWitness;
using types::WholenessWitness;
using types::WitnessAdmitError;

// The row to store for an admitted witness. Base64 is standard, padded and canonical.
std::expected<StoredWitness, WitnessAdmitError> admit_witness(const WholenessWitness& witness,
                                                              std::string_view ed25519_sig_b64,
                                                              std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                              std::string_view pqc_key_id,
                                                              std::string_view ed25519_pubkey_b64,
                                                              std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                              std::optional<std::span<const std::string>> leaves);

// A refusal of the witness check as the gate reports it.
WitnessAdmitError map_holonomic(const dadur_verify_core::holonomic::HolonomicError& error);

// Decodes the ML-DSA-65 signature; failure is MalformedSignature "ml_dsa_65 sig: {cause}".
std::expected<dadur_base::Bytes, WitnessAdmitError> b64(std::string_view text);

}  // namespace dadur_persist::witness::admit

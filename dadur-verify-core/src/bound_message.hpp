// The bytes the ML-DSA-65 half of a bound hybrid signature covers, for every signer and verifier
// of that form (the verification core's, the local signer's and the persistence layer's).
#pragma once

#include "base/src/bytes.hpp"

namespace dadur_verify_core {

// The message followed by the raw Ed25519 signature.
inline dadur_base::Bytes bound_message(dadur_base::ByteView message, dadur_base::ByteView ed25519_signature) {
  dadur_base::Bytes bound;
  bound.reserve(message.size() + ed25519_signature.size());
  bound.insert(bound.end(), message.begin(), message.end());
  bound.insert(bound.end(), ed25519_signature.begin(), ed25519_signature.end());
  return bound;
}

}  // namespace dadur_verify_core

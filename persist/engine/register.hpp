// The one check of a signed federation key record, shared by the engine's registration gate,
// rooting and self-registration so that a record that passes one passes all:
//
//   1. algorithm "hybrid", key_id and scrub_key_id non-empty;
//   2. original_content_hash is the SHA-256 (64 lowercase hex digits) of the RFC 8785 bytes of
//      registration_envelope;
//   3. the envelope binds the record: an object whose "key_id", "pubkey_ed25519_base64" and
//      "pubkey_ml_dsa_65_base64" equal the record's (the last absent in both, or equal);
//   4. the signer is the key itself (scrub_key_id == key_id) or a registered key that is current
//      (not expired, not revoked);
//   5. Ed25519 over those bytes and ML-DSA-65 over those bytes followed by the 64-byte Ed25519
//      signature verify under the signer's keys and the given policy.
//
// Blocking (at most two key reads): run on the blocking pool.
#pragma once

#include "persist/federation/directory.hpp"
#include "persist/store/backend.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine {

// How the signer of a key record signed by another key is read: through the current-key rule
// (registration and rooting), or as stored, whatever its validity (audits of records already
// signed: a signature made while its key was valid stays verifiable).
enum class SignerRead : std::uint8_t { Current, Unfiltered };

federation::Result<void> verify_key_record(const federation::FederationDirectory& directory,
                                           const store::Backend& current_keys, const federation::KeyRecord& record,
                                           const verify::hybrid::HybridPolicy& policy,
                                           std::optional<verify::hybrid::Duration> row_age = std::nullopt,
                                           SignerRead signer_read = SignerRead::Current);

}  // namespace dadur_persist::engine

// The signature gates of the directory's signed writes, over any back end's directory:
//
// - `verify_federation_tier_ingest`: an attestation may become a federation-tier row only when
//   the SHA-256 of its envelope's RFC 8785 bytes is its declared content hash (64 lowercase hex
//   digits, byte for byte), its attester is registered, no revocation of the attester has taken
//   effect at the record's asserted_at, and its hybrid signature verifies strictly (both halves)
//   under the attester's registered keys. Refusal: FederationTierUnverified with the reason.
// - `verify_revocation`: a revocation is honoured only when its envelope binds it to the row
//   (an object naming the row's revoked_key_id, and its revoking_key_id, revoked_at,
//   effective_at and scrub_timestamp where it carries them: InvalidArgument otherwise) and its
//   signature is the revoking key's own: scrub_key_id equals revoking_key_id, the content hash
//   is the SHA-256 of the envelope's RFC 8785 bytes (either hex case), the revoking key is
//   registered and not revoked at revoked_at, the Ed25519 half verifies and, when present, the
//   ML-DSA-65 half over the bytes followed by the Ed25519 signature. A revocation signed by a
//   key whose identity types include "node", or by `engine_key_id`, needs the ML-DSA-65 half;
//   others may leave it pending. Refusal: SignatureInvalid.
//
// Revocations count by the consumer rule: one whose effective_at is not later than the instant
// in question, whoever stored it. Both routines block on directory reads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/rfc3339.hpp"
#include "persist/federation/directory.hpp"

namespace dadur_persist::federation::tier_ingest {

Result<void> verify_federation_tier_ingest(const FederationDirectory& directory, const types::Attestation& record);

// The checks of a revocation that need no key: the envelope bound to the row, signed by the
// revoking key (scrub_key_id), the content hash of the envelope's RFC 8785 bytes.
Result<void> check_revocation_record(const types::Revocation& revocation);

// Whether records signed by `signer` must carry the ML-DSA-65 half: a key whose identity types
// include "node", or the engine's own key.
bool requires_pqc_half(const types::KeyRecord& signer, std::optional<std::string_view> engine_key_id);

Result<void> verify_revocation(const FederationDirectory& directory, const types::Revocation& revocation,
                               std::optional<std::string_view> engine_key_id);

// The revocation of `key_id` in force at `at` (the earliest such effective_at), or none.
Result<std::optional<dadur_base::rfc3339::Instant>> revoked_at(const FederationDirectory& directory,
                                                               std::string_view key_id,
                                                               const dadur_base::rfc3339::Instant& at);

}  // namespace dadur_persist::federation::tier_ingest

// The attestation and revocation rows of the federation directory that the engine's Python
// methods read and write, on both back ends: local-tier writes, promotion, revocation writes and
// listings, the hybrid-pending listings and the post-quantum attaches of both tables.
//
// Every operation blocks (SQLite under the back end's connection mutex, PostgreSQL on one
// pooled connection): run it on the blocking pool. Failures are federation errors whose texts
// name the operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

namespace directory_rows {

using federation::Result;
using federation::types::Attestation;
using federation::types::HybridPendingRow;
using federation::types::LocalAttestationInput;
using federation::types::Revocation;

// An instant as the back end keeps it: PostgreSQL holds microseconds, SQLite the whole value.
// Row hashes are computed over the stored form so that a row read back still matches its hash.
dadur_base::rfc3339::Instant as_stored(const dadur_base::rfc3339::Instant& t, bool postgres);
std::optional<dadur_base::rfc3339::Instant> as_stored(const std::optional<dadur_base::rfc3339::Instant>& t,
                                                      bool postgres);

// ---- attestations ----

// The row, whatever its tier, or none. On PostgreSQL an id that is not a UUID is none.
Result<std::optional<Attestation>> get_attestation(const BackendDispatch& backend, std::string_view attestation_id);

// The key's federation-tier attestations (attesting_key_id, or attested_key_id for the `_for`
// form), newest asserted_at first, every column read (subjects and withdrawal rule included).
Result<std::vector<Attestation>> list_attestations_by(const BackendDispatch& backend, std::string_view attesting_key_id);
Result<std::vector<Attestation>> list_attestations_for(const BackendDispatch& backend, std::string_view attested_key_id);

// Writes one local-tier row for the input (see LocalAttestationInput): eligibility (cohort
// scope "self", no "capacity:" dimension, no self-withdrawal or self-revoked consent), the
// closed set of cohort scopes, the attester must be a registered key and the dimension must
// pass the default dimension policy for its identity type, then in one transaction the upsert's delete of the
// attester's local rows of the same envelope dimension and the insert. Yields the new id.
Result<std::string> write_local_attestation(const BackendDispatch& backend, LocalAttestationInput input, bool upsert);
// The batch form: each input in order, each in its own transaction; the first failure stops
// the batch and carries the ids written before it.
std::expected<std::vector<std::string>, federation::BatchError> write_local_attestations(
    const BackendDispatch& backend, std::vector<LocalAttestationInput> inputs, bool upsert);

// Moves a local-tier row to the federation tier with the given signature set (and, when given,
// the envelope those signatures cover in place of the stored one): false when the
// row is federation tier already; InvalidArgument for an unknown row or a hash that is not hex;
// Conflict when the row changed tier between the read and the update.
Result<bool> promote_attestation(const BackendDispatch& backend, std::string_view attestation_id,
                                 std::string scrub_signature_classical, std::optional<std::string> scrub_signature_pqc,
                                 std::string original_content_hash, std::string scrub_key_id,
                                 dadur_base::rfc3339::Instant now,
                                 std::optional<dadur_base::json::Value> envelope = std::nullopt);

// Completes a hybrid-pending row: sets scrub_signature_pqc and pqc_completed_at and renews the
// row hash, only while pqc_completed_at is unset. InvalidArgument for an unknown row, Conflict
// for a complete one or a lost race.
Result<void> attach_attestation_pqc_signature(const BackendDispatch& backend, std::string_view attestation_id,
                                              std::string_view scrub_signature_pqc);
// Federation-tier rows with no completion time, oldest asserted_at first, at most `limit`
// (bound as given). With `signer_key_id`, only rows whose scrub_key_id equals it.
Result<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(
    const BackendDispatch& backend, std::int64_t limit, std::optional<std::string_view> signer_key_id);

// ---- revocations ----

// Stores a revocation: region "us", "eu" or "apac"; scrub_timestamp strictly later than every
// stored revocation of the same key; original_content_hash hex; on PostgreSQL a UUID id; the
// three key ids registered. The row hash is computed here.
Result<void> put_revocation(const BackendDispatch& backend, Revocation revocation);
// Every revocation of the key, newest effective_at first.
Result<std::vector<Revocation>> revocations_for(const BackendDispatch& backend, std::string_view revoked_key_id);
Result<std::optional<Revocation>> get_revocation(const BackendDispatch& backend, std::string_view revocation_id);
Result<void> attach_revocation_pqc_signature(const BackendDispatch& backend, std::string_view revocation_id,
                                             std::string_view scrub_signature_pqc);
// Oldest revoked_at first; the signer filter as for attestations.
Result<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(
    const BackendDispatch& backend, std::int64_t limit, std::optional<std::string_view> signer_key_id);

}  // namespace directory_rows
}  // namespace dadur_persist::engine

// The attestation and revocation rows of the federation directory, written once for both back
// ends: the directory objects of persist/store/sqlite and persist/store/postgres forward their
// attestation and revocation operations here with their back end and themselves (the admission
// rules read the directory through it).
//
// Every operation blocks. SQLite takes the back end's connection mutex per statement (or per
// transaction), PostgreSQL one pooled client per database step; no step holds a connection while
// a nested directory read runs, so a pool of any size finishes any number of concurrent writes.
//
// Stored times: SQLite keeps RFC 3339 text ("+00:00", 0/3/6/9 fractional digits), PostgreSQL
// microseconds. A stored time that does not read is a decode error of its column, never "now".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/dialect_rows.hpp"

namespace dadur_persist::store {

namespace attestation_rows {

using federation::Result;
using federation::types::Attestation;
using federation::types::HybridPendingRow;
using federation::types::LocalAttestationInput;
using federation::types::Revocation;
using Instant = dadur_base::rfc3339::Instant;

using dialect_rows::BackendRef;

// An instant as the back end keeps it: PostgreSQL holds microseconds, SQLite the whole value.
// Row hashes are computed over the stored form so that a row read back still matches its hash.
Instant as_stored(const Instant& t, bool postgres);
std::optional<Instant> as_stored(const std::optional<Instant>& t, bool postgres);

// The select list of a whole attestation or revocation row, read back as text (PostgreSQL times
// in UTC with microseconds, hashes in lowercase hex), "FROM" and the table in its PostgreSQL name;
// and the readers of one such text row.
std::string attestation_select(bool postgres);
Result<Attestation> read_attestation(const dialect_rows::TextRow& row);
std::string revocation_select(bool postgres);
Result<Revocation> read_revocation(const dialect_rows::TextRow& row);

// A new random (version 4) UUID in lowercase hyphenated text: the id of a row a writer creates.
// Backend "attestation_id rng: {}" when the random source fails.
Result<std::string> new_attestation_id();

// ---- attestations ----

Result<std::optional<Attestation>> get_attestation(BackendRef backend, std::string_view attestation_id);
Result<std::vector<Attestation>> list_attestations_by(BackendRef backend, std::string_view attesting_key_id);
Result<std::vector<Attestation>> list_attestations_for(BackendRef backend, std::string_view attested_key_id);
Result<std::vector<Attestation>> attestations_binding_content(BackendRef backend, std::string_view content_hash);
Result<std::vector<Attestation>> list_consent_revocations(BackendRef backend, std::optional<Instant> since);

// The signed federation-tier write; see FederationDirectory::put_attestation.
Result<void> put_attestation(BackendRef backend, const federation::FederationDirectory& directory, Attestation record);

Result<std::string> write_local_attestation(BackendRef backend, LocalAttestationInput input, bool upsert);

Result<bool> promote_attestation(BackendRef backend, std::string_view attestation_id,
                                 std::string scrub_signature_classical, std::optional<std::string> scrub_signature_pqc,
                                 std::string original_content_hash, std::string scrub_key_id, Instant scrub_timestamp,
                                 std::optional<dadur_base::json::Value> envelope = std::nullopt);
Result<void> attach_attestation_pqc_signature(BackendRef backend, std::string_view attestation_id,
                                              std::string_view scrub_signature_pqc);
Result<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(BackendRef backend, std::int64_t limit,
                                                                       std::optional<std::string_view> signer_key_id);

// ---- revocations ----

// The verified write; see FederationDirectory::put_revocation.
Result<void> put_revocation(BackendRef backend, const federation::FederationDirectory& directory, Revocation revocation);
Result<std::vector<Revocation>> revocations_for(BackendRef backend, std::string_view revoked_key_id);
Result<std::optional<Revocation>> get_revocation(BackendRef backend, std::string_view revocation_id);
Result<void> attach_revocation_pqc_signature(BackendRef backend, std::string_view revocation_id,
                                             std::string_view scrub_signature_pqc);
Result<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(BackendRef backend, std::int64_t limit,
                                                                      std::optional<std::string_view> signer_key_id);

}  // namespace attestation_rows
}  // namespace dadur_persist::store

// The federation directory on the SQLite back end: the directory's own interface object over
// the back end's one connection (persist/federation/directory.hpp). Every operation locks the
// connection for its statements on the calling thread and releases it on every path; work that
// needs no database (validation, row hashes, JSON and time texts) is done before the lock.
//
// Times are written as RFC 3339 text in UTC with the offset "+00:00" and 0, 3, 6 or 9
// fractional digits (leases: six digits and "Z"); a stored time text that does not read as a
// date-time is a decode error of its column, never the current time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persist/federation/directory.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/shared_directory.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store::sqlite {

namespace federation = dadur_persist::federation;

class SqliteFederationDirectory final : public SharedRowsDirectory {
 public:
  // Installs the default hardware-attestation policy in the back end's slot when it is empty.
  explicit SqliteFederationDirectory(std::shared_ptr<const SqliteBackend> backend);
  // Finalises the cached statement under the connection mutex.
  ~SqliteFederationDirectory() override;
  SqliteFederationDirectory(const SqliteFederationDirectory&) = delete;
  SqliteFederationDirectory& operator=(const SqliteFederationDirectory&) = delete;

  const SqliteBackend& backend() const { return *backend_; }

  federation::Result<void> put_public_key(federation::KeyRecord record) const override;
  federation::Result<std::optional<federation::KeyRecord>> lookup_public_key(std::string_view key_id) const override;
  federation::Result<std::vector<federation::KeyRecord>> lookup_keys_for_identity(
      std::string_view identity_ref) const override;
  federation::Result<std::vector<federation::KeyRecord>> list_keys_by_identity_type(
      std::string_view identity_type) const override;
  federation::Result<std::optional<federation::KeyRecord>> lookup_current_federation_key(
      std::string_view key_id) const override;
  federation::Result<std::optional<std::string>> live_identity_for_occurrence(
      std::string_view occurrence_key_id) const override;

  federation::Result<void> put_identity_occurrence(federation::IdentityOccurrence occurrence) const override;
  federation::Result<std::vector<federation::IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) const override;
  federation::Result<std::optional<federation::IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) const override;
  federation::Result<void> put_identity_occurrence_revocation(
      federation::IdentityOccurrenceRevocation revocation) const override;
  federation::Result<std::vector<federation::IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const override;

  federation::Result<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64,
                                                    std::string_view scrub_signature_pqc) const override;
  federation::Result<std::vector<federation::HybridPendingRow>> list_hybrid_pending_keys(
      std::int64_t limit, std::optional<std::string_view> signer_key_id = std::nullopt) const override;

  federation::Result<void> grant_trust(federation::TrustGrant grant) const override;
  federation::Result<void> revoke_trust(std::string_view key, std::string_view revoked_by) const override;
  federation::Result<std::optional<federation::TrustRow>> lookup_trust(std::string_view key) const override;
  federation::Result<std::vector<federation::TrustRow>> list_trusted_keys(federation::TrustFilter filter) const override;

  federation::Result<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                           std::string_view identity_type,
                                           std::optional<std::string_view> transport_identity) const override;
  federation::Result<void> remove_peer_record(std::string_view key_id, bool hard) const override;
  federation::Result<void> update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias) const override;
  federation::Result<void> update_peer_trust(std::string_view key_id, federation::TrustClass trust) const override;
  federation::Result<void> update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes) const override;
  federation::Result<void> update_peer_policy(std::string_view key_id, federation::PeerPolicyBlob policy) const override;
  federation::Result<std::optional<federation::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) const override;

  federation::Result<std::optional<federation::SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
      std::optional<std::chrono::nanoseconds> staleness_window = std::nullopt) const override;
  federation::Result<std::optional<federation::SharedInstanceLease>> heartbeat_shared_instance(
      const federation::SharedInstanceLease& lease) const override;
  federation::Result<std::optional<federation::SharedInstanceLease>> lookup_shared_instance_lease(
      std::string_view instance_name) const override;
  federation::Result<void> release_shared_instance_lease(const federation::SharedInstanceLease& lease) const override;

  federation::Result<void> put_transport_destination(const federation::TransportDestination& destination) const override;
  federation::Result<std::vector<federation::TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) const override;
  federation::Result<bool> remove_transport_destination(std::string_view occurrence_key_id,
                                                        std::string_view transport_kind,
                                                        std::string_view destination) const override;



  federation::Result<std::vector<fountain::types::FountainHeldMeta>> list_held_fountain_content(
      std::string_view publisher_key_id) const override;
  federation::Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id,
                                                                   std::string_view corpus_kind,
                                                                   fountain::types::FountainTier tier) const override;
  federation::Result<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                                       std::string_view corpus_kind) const override;

 private:
  dialect_rows::BackendRef rows_backend() const override {
    dialect_rows::BackendRef ref;
    ref.sqlite = backend_.get();
    return ref;
  }
  std::shared_ptr<const SqliteBackend> backend_;
  // The key lookup's prepared statement (verification reads keys on every envelope), kept for the
  // connection's lifetime; only touched under the connection mutex and reset after each use.
  mutable std::unique_ptr<Statement> lookup_statement_;
};

// The current key under `key_id`: its row when `valid_until` is unset or later than now and no
// revocation of it has taken effect (effective_at not later than now), compared as instants.
// None otherwise. A key row whose times do not read is an error ("lookup_current_federation_key:
// {}"); a revocation whose effective_at does not read counts as in force.
federation::Result<std::optional<federation::KeyRecord>> lookup_current_federation_key(const SqliteBackend& backend,
                                                                                       std::string_view key_id);

// The bindings of an occurrence key, each with whether a revocation of it is in force now
// (effective_at not later than now), live ones first, then by identity_key_id. Failure:
// Backend "lookup_identity_for_occurrence: {}".
federation::Result<std::vector<directory_reads::OccurrenceBinding>> occurrence_bindings(const SqliteBackend& backend,
                                                                                      std::string_view occurrence_key_id);

// ---- row decoders (columns by name; failures are SQLite row-read failures) ----
std::expected<federation::KeyRecord, SqliteError> sqlite_row_to_key_record(const Statement& row);
std::expected<federation::TrustRow, SqliteError> sqlite_row_to_trust_row(const Statement& row);
std::expected<federation::IdentityOccurrence, SqliteError> sqlite_row_to_identity_occurrence(const Statement& row);
std::expected<federation::IdentityOccurrenceRevocation, SqliteError> sqlite_row_to_identity_occurrence_revocation(
    const Statement& row);
// Both key columns set: the pair; otherwise none (a single value is dropped).
std::optional<federation::types::EncryptionPubkeys> encryption_pubkeys_from_cols(std::optional<std::string> x25519,
                                                                                 std::optional<std::string> ml_kem_768);
// A JSON array of strings, or the conversion failure of text column `index`.
std::expected<std::vector<std::string>, SqliteError> decode_witness_set(std::string_view text, int index = 5);

// The seven peer columns (key_id, alias, trust, notes, policy_blob, transport_identity,
// inserted_at) as read, with the removal and update times the writer is about to store.
struct PeerColumns {
  std::string key_id;
  std::optional<std::string> alias;
  std::string trust;
  std::optional<std::string> notes;
  std::optional<std::string> policy_blob;
  std::optional<std::string> transport_identity;
  std::string inserted_at;
};
federation::Result<federation::PeerMetadataRow> sqlite_row_tuple_to_peer_metadata(
    PeerColumns columns, std::optional<dadur_base::rfc3339::Instant> removed_at,
    dadur_base::rfc3339::Instant updated_at);

// The time text this directory writes: UTC, "+00:00", 0/3/6/9 fractional digits.
std::string sqlite_time_text(const dadur_base::rfc3339::Instant& at);

}  // namespace dadur_persist::store::sqlite

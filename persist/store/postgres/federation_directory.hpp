// The federation directory on the PostgreSQL back end: the directory's own interface object
// over the back end's pool (persist/federation/directory.hpp). Every operation takes one pooled
// connection for its whole duration; a checkout failure is Backend carrying the store error's
// display text. Tables live in the schema `zuzadezuz`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persist/federation/directory.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/shared_directory.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

namespace federation = dadur_persist::federation;

class PostgresFederationDirectory final : public SharedRowsDirectory {
 public:
  // Installs the default hardware-attestation policy in the back end's slot when it is empty.
  explicit PostgresFederationDirectory(std::shared_ptr<const PostgresBackend> backend);

  const PostgresBackend& backend() const { return *backend_; }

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



  // A pooled connection, or Backend carrying the store error's display text.
  federation::Result<PooledClient> client() const;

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
    ref.postgres = backend_.get();
    return ref;
  }
  std::shared_ptr<const PostgresBackend> backend_;
};

// The current key under `key_id`: its row when `valid_until` is unset or later than now and no
// revocation of it has taken effect (effective_at not later than now). None otherwise.
// Runs on the caller's connection.
federation::Result<std::optional<federation::KeyRecord>> lookup_current_federation_key(Client& client,
                                                                                       std::string_view key_id);

// The bindings of an occurrence key, each with whether a revocation of it is in force now
// (effective_at not later than now), live ones first, then by identity_key_id. Failure:
// Backend "lookup_identity_for_occurrence: {}".
federation::Result<std::vector<directory_reads::OccurrenceBinding>> occurrence_bindings(const PostgresBackend& backend,
                                                                                      std::string_view occurrence_key_id);

// ---- row decoders (columns by name; failures "decode column {}: {}") ----
federation::Result<federation::KeyRecord> pg_row_to_key_record(const Row& row);
federation::Result<federation::TrustRow> pg_row_to_trust_row(const Row& row);
federation::Result<federation::IdentityOccurrence> pg_row_to_identity_occurrence(const Row& row);
federation::Result<federation::IdentityOccurrenceRevocation> pg_row_to_identity_occurrence_revocation(const Row& row);
// The `witness_set` column as a list of texts: "witness_set deserialize: {}" when it is not an
// array of strings.
federation::Result<std::vector<std::string>> pg_witness_set(const Row& row);
// A peer row in the shape a writer hashes: the caller's removal (or, when none, the stored
// one) and update times, an empty row hash.
federation::Result<federation::PeerMetadataRow> pg_row_to_peer_metadata_for_hash(
    const Row& row, std::optional<dadur_base::rfc3339::Instant> removed_at, dadur_base::rfc3339::Instant updated_at);

}  // namespace dadur_persist::store::postgres

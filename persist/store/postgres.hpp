// The PostgreSQL back end: the same store on a PostgreSQL database ("postgres://..." or
// "postgresql://..."), its operations each running on one connection checked out of the pool.
//
// Pooled connections use the DSN's first host and port, user, password, database name and its
// TLS settings (sslmode and the other ssl* parameters); the migration phase runs on a dedicated
// connection made from the whole DSN and holds the session advisory lock keyed by the ASCII
// tag "kavripsr" for its whole run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persist/store/backend.hpp"
#include "persist/store/components.hpp"
#include "persist/store/migration_runner.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/pool.hpp"
#include "persist/store/thought_values.hpp"

namespace dadur_persist::store::postgres {

// The advisory-lock key of the migration phase: the bytes "kavripsr" read big-endian.
inline constexpr std::int64_t MIGRATION_LOCK_KEY = 0x6b61767269707372;

// How many times get_client tries the pool, sleeping attempt x 50 ms between tries.
inline constexpr int CHECKOUT_ATTEMPTS = 4;

// A connection outside the pool, made from the whole DSN. When its connection broke while it
// was held, dropping it logs "migration-lock connection terminated" (WARN) with the error.
class DedicatedClient {
 public:
  explicit DedicatedClient(Client client) : client_(std::move(client)) {}
  DedicatedClient(DedicatedClient&&) noexcept = default;
  DedicatedClient& operator=(DedicatedClient&&) noexcept = default;
  ~DedicatedClient();

  Client& operator*() { return client_; }
  Client* operator->() { return &client_; }

 private:
  Client client_;
};

class PostgresBackend final : public Backend, public ComponentHolder {
 public:
  // Parses the DSN and builds the pool; opens no connection. Failures: "dsn parse: {}".
  static Result<std::shared_ptr<PostgresBackend>> connect(std::string_view dsn);

  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  // Checks a connection out of the pool, trying four times with 50, 100 and 150 ms between
  // tries. Failure: Backend "pool get (after 4 attempts): {}" with the last failure's text.
  Result<PooledClient> get_client() const;
  // One checkout attempt; the pool's own error.
  std::expected<PooledClient, PgError> checkout() const { return pool_->get(); }
  // The connection of the migration phase. Failure: Migration with detail "dedicated connect: {}".
  Result<DedicatedClient> dedicated_connect() const;

  const std::string& dsn() const { return dsn_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }


  // The migration phase on a dedicated connection under the advisory lock.
  Result<void> run_migrations() const override;
  // The same phase stopping after version `target` (for tests of migrations); no timing line.
  Result<migration::Report> run_migrations_to(std::int32_t target) const;

  // ---- the back-end interface (persist/store/backend.hpp) ----
  Result<std::optional<std::string>> resolve_identity_for_occurrence(std::string_view occurrence_key_id) const override;
  Result<std::vector<std::string>> admission_family_key_ids(std::string_view identity_key_id) const override;
  Result<std::vector<std::string>> admission_community_key_ids(std::string_view identity_key_id) const override;
  Result<backend::InsertCounts> insert_trace_events_batch(std::span<const TraceEventRow> rows) const override;
  Result<std::uint64_t> insert_trace_llm_calls_batch(std::span<const TraceLlmCallRow> rows) const override;
  Result<backend::TraceBatchCounts> insert_trace_batch(const decompose::Decomposed& rows) const override;
  Result<void> update_features_batch(std::span<const backend::FeaturesUpdate> entries) const override;
  Result<backend::BatchWrite> insert_trace_batch_with_features(
      const decompose::Decomposed& rows, std::span<const backend::FeaturesUpdate> features) const override;
  Result<std::optional<backend::RegisteredPublicKey>> lookup_public_key(std::string_view key_id) const override;
  Result<std::optional<federation::types::KeyRecord>> lookup_current_federation_key(
      std::string_view key_id) const override;
  Result<backend::PublicKeySample> sample_public_keys(std::uint64_t limit) const override;
  Result<backend::DsarDeletionReport> delete_traces_for_agent(std::string_view agent_id_hash,
                                                              std::string_view signing_key_id,
                                                              bool include_federation_key) const override;
  Result<backend::TraceErasureReport> delete_traces_for_agent_id_hash(std::string_view agent_id_hash) const override;
  Result<std::vector<std::pair<std::int64_t, TraceEventRow>>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit, std::optional<std::string_view> agent_id_hash) const override;

  // ---- the fountain content store (persist/store/backend.hpp) ----
  Result<void> put_fountain_content(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols) const override;
  Result<void> put_aggregated_tier(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols,
                                   AggregationMetaV1 meta, std::int64_t aggregated_at_unix_ms) const override;
  Result<std::optional<FountainContent>> get_fountain_content(std::string_view content_id,
                                                              std::string_view corpus_kind) const override;
  Result<std::vector<FountainHeldMeta>> list_held_fountain_content(std::string_view publisher_key_id) const override;
  Result<std::optional<AggregationRecordV1>> get_aggregation(std::string_view aggregate_content_id) const override;
  Result<std::vector<AggregationRecordV1>> list_aggregations_at_level(std::int64_t level,
                                                                      std::int64_t limit) const override;
  Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id, std::string_view corpus_kind,
                                                       FountainTier tier) const override;
  Result<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                           std::string_view corpus_kind) const override;
  // The stored manifest of the unit, its numbers range-checked (no signature or hash is
  // verified); none when there is none. Failures: get_client's, Backend "read content_manifest:
  // {}", "decode column {}: {}", "symbol_hashes not a JSON array", "symbol_hashes element not a
  // string", "{column} out of u16/u32/u64 range".
  Result<std::optional<FountainManifestV1>> fountain_manifest_row(std::string_view content_id,
                                                                  std::string_view corpus_kind) const;

  // ---- stored features and classifications of one thought (persist/store/thought_values.hpp) ----
  Result<void> write_features(std::string_view trace_id, std::string_view thought_id, const Features& features,
                              std::optional<std::string_view> agent_id_hash = std::nullopt) const;
  Result<std::optional<Features>> read_features(std::string_view trace_id, std::string_view thought_id,
                                                std::optional<std::string_view> agent_id_hash = std::nullopt) const;
  Result<void> write_classifications(std::string_view trace_id, std::string_view thought_id,
                                     const Classifications& classifications,
                                     std::optional<std::string_view> agent_id_hash = std::nullopt) const;
  Result<Classifications> read_classifications(std::string_view trace_id, std::string_view thought_id,
                                               std::optional<std::string_view> agent_id_hash = std::nullopt) const;

  // ---- roriri public keys (never overwritten; see types.hpp classify_key_registration) ----
  // The Ed25519 key registered for trace verification under `key_id` in the roriri key table,
  // for ingest's lookup when federation_keys has no row of that id at all (a federation row, even
  // revoked or expired, always wins): algorithm "Ed25519", revoked_at and expires_at unset or
  // later than now. It carries no ML-DSA-65 key (the trace's own serves). Failures as
  // lookup_public_key's.
  Result<std::optional<backend::RegisteredPublicKey>> lookup_roriri_public_key(std::string_view key_id) const;
  Result<KeyRegistrationOutcome> register_roriri_public_key(std::string_view key_id, std::string_view public_key_base64,
                                                            std::string_view algorithm,
                                                            std::optional<std::string_view> description,
                                                            std::optional<dadur_base::rfc3339::Instant> expires_at,
                                                            std::optional<std::string_view> added_by) const;

 private:
  PostgresBackend(std::string dsn, std::shared_ptr<Pool> pool);
  Result<migration::Report> migration_phase(std::optional<std::int32_t> target, bool record_timing) const;

  std::shared_ptr<Pool> pool_;
  std::string dsn_;
};

// The Migration error of the phase: detail = context + ": " + ("[SQLSTATE] " when known) + text.
Error migration_error(std::string_view context, const migration::ToolError& error);
Error migration_error(std::string_view context, const PgError& error);

}  // namespace dadur_persist::store::postgres

namespace dadur_persist::store {
using postgres::PostgresBackend;
}

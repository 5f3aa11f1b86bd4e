// The SQLite back end: every table of the system in one SQLite database (a file, or a private
// in-memory database), on exactly one connection behind a blocking mutex.
//
// Connection strings (chosen by the engine): "sqlite::memory:", "sqlite://:memory:" and
// "sqlite:///:memory:" give open_in_memory(); any other "sqlite://..." gives open() with the path
// after "sqlite:///" (so four slashes name an absolute path) or, failing that, after "sqlite://".
//
// Every connection gets, as one batch: foreign keys on, WAL journal, synchronous NORMAL, busy
// timeout 30000 ms. Operations take the connection mutex only for their statements (from BEGIN
// to COMMIT or ROLLBACK where they have a transaction) and never while awaiting anything.
//
// A file database has two more connections: a read connection of its own for the lookups that
// ingest makes (keys, identities, groups), so that they do not queue behind a batch being
// written, and the checkpointer's (persist/store/sqlite/checkpointer.hpp), which keeps the
// write-ahead log bounded off the writer's path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "persist/store/backend.hpp"
#include "persist/store/components.hpp"
#include "persist/store/migration_runner.hpp"
#include "persist/store/sqlite/checkpointer.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/thought_values.hpp"

namespace dadur_persist::store::sqlite {

inline constexpr std::string_view CONNECTION_SETTINGS =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA busy_timeout = 30000;";

// What a file database's connections get on top: temporary tables and statement journals in
// memory (a multi-row insert into a table with triggers journals every page it changes), and a
// page cache of 64 MiB, larger than one ingest batch with its indexes.
inline constexpr std::string_view FILE_CONNECTION_SETTINGS =
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA cache_size = -65536;";

class SqliteBackend final : public Backend, public ComponentHolder {
 public:
  // Opens or creates the database file, with its read connection and its checkpointer (the
  // settings' defaults suit a node). Failures: "sqlite open: {}", "sqlite pragmas: {}".
  static Result<std::shared_ptr<SqliteBackend>> open(std::string_view path, CheckpointSettings checkpoints = {});
  // A new private in-memory database. Failures: "sqlite open in-memory: {}", "sqlite pragmas: {}".
  static Result<std::shared_ptr<SqliteBackend>> open_in_memory();

  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  // Runs `f(Connection&)` while holding the connection mutex (blocking until it is free).
  // Decode what was read after `f` returns, outside the mutex.
  template <typename F>
  decltype(auto) with_connection(F&& f) const {
    const std::shared_ptr<Cell> cell = conn_;
    std::lock_guard lock(cell->mutex);
    return std::forward<F>(f)(cell->connection);
  }

  // The same on the read connection (the writer's connection for an in-memory database). `f`
  // only reads: it sees what was committed before it began.
  template <typename F>
  decltype(auto) with_read_connection(F&& f) const {
    const std::shared_ptr<Cell> cell = reader_ ? reader_ : conn_;
    std::lock_guard lock(cell->mutex);
    return std::forward<F>(f)(cell->connection);
  }


  // The migration phase: the embedded SQLite set, under the connection mutex for the whole run.
  // Failure: Error::Migration without sqlstate, detail "sqlite migrations: {}".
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
  // verified); none when there is none. Failures: Backend "read content_manifest: {}", "{column}
  // out of u16/u32/u64 range", "parse symbol_hashes: {}", "parse envelope: {}".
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
  struct Cell {
    explicit Cell(Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    Connection connection;
  };

  explicit SqliteBackend(Connection connection);
  // Applies the connection settings and builds the back end around the connection.
  static Result<std::shared_ptr<SqliteBackend>> with_connection_settings(Connection connection);

  std::shared_ptr<Cell> conn_;
  std::shared_ptr<Cell> reader_;                // file databases only
  std::unique_ptr<Checkpointer> checkpointer_;  // file databases only; stopped before the connections close
};

}  // namespace dadur_persist::store::sqlite

namespace dadur_persist::store {
using sqlite::SqliteBackend;
}

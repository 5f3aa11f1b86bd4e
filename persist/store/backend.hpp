// The back-end interface through which the trace write path, the engine and the Python
// interface reach the store, whichever database holds it. SqliteBackend
// (persist/store/sqlite.hpp) and PostgresBackend (persist/store/postgres.hpp) implement it with
// the same inputs, results and errors.
//
// Operations are blocking: each runs its database work on the calling thread (SQLite under the
// back end's connection mutex, PostgreSQL on one pooled connection), so asynchronous callers run
// them on the blocking pool (persist/store/async.hpp: co_await run_blocking(pool, [&] { ... })),
// never on a runtime thread.
//
// An operation that a back end does not provide fails with Error::NotImplemented naming it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/fountain/aggregation.hpp"
#include "persist/fountain/content_store.hpp"
#include "persist/fountain/types.hpp"
#include "persist/store/decompose.hpp"
#include "persist/store/error.hpp"
#include "persist/store/types.hpp"

namespace dadur_persist::federation::types {
struct KeyRecord;
}

namespace dadur_persist::store::backend {

// An Ed25519 public key that passed point decoding (RFC 8032): it goes to the verifier as is.
struct Ed25519PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Ed25519PublicKey&) const = default;
};

// A currently registered federation key, as trace ingest verifies against it.
struct RegisteredPublicKey {
  Ed25519PublicKey ed25519;
  // The key's ML-DSA-65 public key (1952 bytes), once it has been attached to the key.
  std::optional<dadur_base::Bytes> ml_dsa_65;
};

// The diagnostic that ingest logs when a trace's signing key is not found.
struct PublicKeySample {
  std::vector<std::string> sample;  // key ids of currently valid keys, ascending, at most the limit
  std::int64_t size = 0;            // how many keys are currently valid
};

// One entry of update_features_batch: the compact JSON text of a thought's `Features` record
// for the event rows of that agent, trace and thought.
struct FeaturesUpdate {
  std::string agent_id_hash;
  std::string trace_id;
  std::string thought_id;
  std::string features_json;
};

struct InsertCounts {
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;  // rows whose deduplication key was already stored (or came twice)
};

// The result of writing both tables of a batch in one transaction.
struct TraceBatchCounts {
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_events_conflicted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
};

// The result of insert_trace_batch_with_features: the rows' counts, and the features' failure
// when they could not be stored (the rows are written all the same).
struct BatchWrite {
  TraceBatchCounts counts;
  std::optional<Error> features_error;
};

// What the deletion by agent and signing key removed, and when it committed.
struct DsarDeletionReport {
  std::uint64_t trace_events_deleted = 0;
  std::uint64_t trace_llm_calls_deleted = 0;
  std::uint64_t federation_keys_deleted = 0;
  std::uint64_t federation_attestations_deleted = 0;
  std::uint64_t federation_revocations_deleted = 0;
  dadur_base::rfc3339::Instant deleted_at;
  // Revocations of other keys that the erased key issued or signed: kept, since deleting them
  // would un-revoke those keys; while any is kept the key row stays too (they refer to it), so
  // federation_keys_deleted is then 0.
  std::uint64_t federation_revocations_kept = 0;
  // Model-call rows of the agent's traces left because another agent's events carry the same
  // trace id and nothing ties the row to this agent.
  std::uint64_t trace_llm_calls_kept_shared = 0;
};

// What the erasure of an agent's traces removed and tombstoned, and its instant.
struct TraceErasureReport {
  std::uint64_t trace_events = 0;
  std::uint64_t trace_llm_calls = 0;
  std::uint64_t detection_events_tombstoned = 0;
  dadur_base::rfc3339::Instant erased_at;
  // Model-call rows and live detection events left because another agent's events carry the
  // same trace id and nothing ties the row to the erased agent.
  std::uint64_t trace_llm_calls_kept_shared = 0;
  std::uint64_t detection_events_kept_shared = 0;
};

using fountain::aggregation::AggregationMetaV1;
using fountain::aggregation::AggregationRecordV1;
using fountain::types::FountainContent;
using fountain::types::FountainHeldMeta;
using fountain::types::FountainManifestV1;
using fountain::types::FountainSymbolV1;
using fountain::types::FountainTier;

// The back ends are also the fountain content store the aggregation tiers shed through.
class Backend : public fountain::content_store::FountainContentStore {
 public:
  ~Backend() override = default;

  // 1: the identity key that an occurrence key speaks for; none when the occurrence is not
  // registered (its key is then its own identity). A registration that has been revoked (a
  // revocation of it in force now) is an error, never none.
  virtual Result<std::optional<std::string>> resolve_identity_for_occurrence(std::string_view occurrence_key_id) const;
  // 2-3: the families and communities whose rosters hold the identity and from which it has not
  // been removed (no membership revocation of it in force now), ascending by key id.
  virtual Result<std::vector<std::string>> admission_family_key_ids(std::string_view identity_key_id) const;
  virtual Result<std::vector<std::string>> admission_community_key_ids(std::string_view identity_key_id) const;

  // 4: writes all rows or none; a row whose (agent_id_hash, trace_id, thought_id, event_type,
  // attempt_index, ts) is already stored, or came earlier in the list, is skipped and counted,
  // not an error. An empty list gives (0, 0) touching nothing.
  virtual Result<InsertCounts> insert_trace_events_batch(std::span<const TraceEventRow> rows) const;
  // 5: writes all rows or none, every row given (the table has no deduplication key); the
  // number inserted (an empty list: 0, touching nothing). A batch's ingest uses
  // insert_trace_batch instead, which stores a model-call row only with its new event row.
  virtual Result<std::uint64_t> insert_trace_llm_calls_batch(std::span<const TraceLlmCallRow> rows) const;
  // 4+5 in one transaction: the event rows as insert_trace_events_batch writes them, then each
  // model-call row whose LLM_CALL event row (rows.llm_call_events) this call newly inserted. A
  // batch sent again therefore stores nothing twice. All or nothing. Failures: the two inserts'
  // own texts ("insert trace_events: {}", "insert trace_llm_calls: {}" and, on PostgreSQL, the
  // attempt-index refusals), "begin tx: {}" / "commit: {}" on PostgreSQL, "trace batch tx: {}"
  // for a failed BEGIN or COMMIT on SQLite, and check_batch_links's.
  virtual Result<TraceBatchCounts> insert_trace_batch(const decompose::Decomposed& rows) const;

  // 6: stores each entry's features as `extracted_features` of the event rows with that
  // agent, trace id and thought id. The default stores nothing.
  virtual Result<void> update_features_batch(std::span<const FeaturesUpdate> entries) const;

  // 4+5+6 as one write: the batch's rows as insert_trace_batch writes them and, after them, the
  // features as update_features_batch stores them. The features are best effort: their failure
  // leaves the rows written and comes back in `features_error`; a failure of the rows is the
  // call's error and stores nothing. The default makes the two calls one after the other; the
  // SQL back ends make them one transaction with the features under a savepoint.
  virtual Result<BatchWrite> insert_trace_batch_with_features(const decompose::Decomposed& rows,
                                                              std::span<const FeaturesUpdate> features) const;

  // 7: the current key registered under `key_id`: its `valid_until` unset or later than now,
  // and no revocation naming it that has taken effect. When federation_keys has no row of the id
  // at all, the key registered for trace verification in roriri_public_keys serves instead
  // (algorithm "Ed25519", not revoked, not expired; it has no ML-DSA-65 key). None when there is
  // no such key.
  virtual Result<std::optional<RegisteredPublicKey>> lookup_public_key(std::string_view key_id) const = 0;
  // The system's one current-key rule, as one read of the key row per dialect: the row under
  // `key_id` when its `valid_until` is unset or later than now and no revocation of it is in
  // force (`effective_at` not later than now; on SQLite an `effective_at` that does not read
  // counts as in force), instants compared. Operation 7 decodes its keys; the registration gate,
  // the verification adapters and the transports' key checks read it too. Failure: Backend
  // "lookup_current_federation_key: {}".
  virtual Result<std::optional<federation::types::KeyRecord>> lookup_current_federation_key(std::string_view key_id) const;
  // 8: the count of currently valid federation keys and up to `limit` of their ids, ascending.
  virtual Result<PublicKeySample> sample_public_keys(std::uint64_t limit) const = 0;

  // 9: brings the schema up to date; called once, right after the back end is built.
  virtual Result<void> run_migrations() const = 0;

  // 10: in one transaction, deletes the agent's trace events signed with `signing_key_id`, the
  // model-call rows of those traces that belong to this agent, and, when asked, the agent's
  // federation key of that id with the attestations that name it and the revocations of it.
  virtual Result<DsarDeletionReport> delete_traces_for_agent(std::string_view agent_id_hash,
                                                             std::string_view signing_key_id,
                                                             bool include_federation_key) const;
  // 11: in one transaction, deletes all the agent's trace events and the model-call rows that
  // belong to them, tombstones the detection events of its traces and records a "trace_erasure"
  // hard-case event.
  virtual Result<TraceErasureReport> delete_traces_for_agent_id_hash(std::string_view agent_id_hash) const;

  // 12: the event rows with an event_id above `after_event_id` (of one agent when given), in
  // ascending event_id, at most `limit` (bound as given: SQLite reads a negative limit as none,
  // PostgreSQL refuses it); each with its event_id.
  virtual Result<std::vector<std::pair<std::int64_t, TraceEventRow>>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit, std::optional<std::string_view> agent_id_hash) const;

  // ---- 13-20: the fountain content store ----
  // A content unit is (content_id, corpus_kind): one signed manifest, kept for good, and any
  // subset of its symbols, keyed by the unit. Admission verifies everything (hybrid signature,
  // publisher key in force, every symbol's hash) before it touches the database, then writes the
  // manifest (kept when the same one is stored; a different stored one is refused as
  // ManifestConflict) and the symbols (a stored symbol takes the new priority and bytes) in one
  // transaction. Failures: FountainAdmit, Backend (the step's text).
  virtual Result<void> put_fountain_content(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols) const;
  // The same for a composite, with its aggregation record (checked by verify_for_admission,
  // AggregationMetaRejected) written in the same transaction; the first record of a composite stays.
  virtual Result<void> put_aggregated_tier(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols,
                                           AggregationMetaV1 meta, std::int64_t aggregated_at_unix_ms) const;
  // The unit with every held symbol re-verified against the stored manifest's signed hashes
  // (FountainIntegrity names the lowest failing symbol); none without a manifest.
  virtual Result<std::optional<FountainContent>> get_fountain_content(std::string_view content_id,
                                                                      std::string_view corpus_kind) const;
  // Every unit whose manifest carries this pqc_key_id, newest admitted_at first (then content_id),
  // with the number of its symbols still held; no paging.
  virtual Result<std::vector<FountainHeldMeta>> list_held_fountain_content(std::string_view publisher_key_id) const;
  // A level's aggregation records, oldest fold first (then aggregate_content_id); a negative
  // limit is 0.
  virtual Result<std::vector<AggregationRecordV1>> list_aggregations_at_level(std::int64_t level,
                                                                              std::int64_t limit) const;
  // get_aggregation, evict_fountain_content_to_tier, evict_fountain_content_hard_delete: see
  // persist/fountain/content_store.hpp.
  Result<std::optional<AggregationRecordV1>> get_aggregation(std::string_view aggregate_content_id) const override;
  Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id, std::string_view corpus_kind,
                                                       FountainTier tier) const override;
  Result<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                           std::string_view corpus_kind) const override;
};

// insert_trace_batch's check before it touches the database: one link per model-call row, each
// naming an LLM_CALL event row of the batch. Failure: "insert trace batch: {}".
Result<void> check_batch_links(const decompose::Decomposed& rows);

// The keys of a current key row as trace ingest verifies against them: the Ed25519 key point-
// checked, the ML-DSA-65 key when attached (failures as decode_ed25519_b64 and
// decode_ml_dsa_65_b64 give them).
Result<RegisteredPublicKey> registered_public_key(const federation::types::KeyRecord& record);

// The error of an operation that a back end does not provide (yet).
inline Error not_implemented(const char* operation) { return Error{Error::NotImplemented{operation}}; }

}  // namespace dadur_persist::store::backend

namespace dadur_persist::store {
using backend::AggregationMetaV1;
using backend::AggregationRecordV1;
using backend::Backend;
using backend::FountainContent;
using backend::FountainHeldMeta;
using backend::FountainManifestV1;
using backend::FountainSymbolV1;
using backend::FountainTier;
}

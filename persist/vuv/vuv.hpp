// The read-engine interface: every read of the trace corpus and of the directory's listings,
// paged listings, single-record lookups and aggregates, each taking the caller's scope last and
// failing with vuv::Error. Both back ends implement it (persist/store/sqlite/read_engine.hpp,
// persist/store/postgres/read_engine.hpp).
//
// Conventions of every operation:
// - a paged listing accepts `limit` from 1 to 10000 (InvalidArgument otherwise) and only cursors
//   of version "v1" (InvalidCursor otherwise); next_cursor is present exactly when the page holds
//   `limit` items;
// - a single-record lookup returns none both for a record that does not exist and for one outside
//   the caller's scope;
// - database, pool and decoding failures are Backend; no listing or lookup returns ScopeRefused.
//
// Operations block: each runs its statements on the calling thread (SQLite under the back end's
// connection lock, PostgreSQL on one pooled connection), so a coroutine hands them to the blocking
// pool (persist/store/async.hpp). An operation this interface does not yet serve answers Backend
// "not implemented: {operation}".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "persist/scope/caller.hpp"
#include "persist/vuv/aggregates/corpus.hpp"
#include "persist/vuv/aggregates/llm.hpp"
#include "persist/vuv/aggregates/repository.hpp"
#include "persist/vuv/aggregates/scoring.hpp"
#include "persist/vuv/aggregates/scrub.hpp"
#include "persist/vuv/error.hpp"
#include "persist/vuv/list/federation.hpp"
#include "persist/vuv/list/llm.hpp"
#include "persist/vuv/list/tasks.hpp"
#include "persist/vuv/list/traces.hpp"
#include "persist/vuv/types/cursor.hpp"
#include "persist/vuv/types/filter.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv {

template <class T>
using ReadResult = std::expected<T, Error>;

using scope::CallerScope;

// The Backend error "not implemented: {operation}".
Error not_implemented(std::string_view operation);

class ReadEngine {
 public:
  virtual ~ReadEngine() = default;

  // ---- traces ----
  virtual ReadResult<TraceListPage> list_trace_summaries(TraceFilter filter, std::optional<TraceCursor> cursor,
                                                         std::int64_t limit, CallerScope scope) const;
  virtual ReadResult<std::optional<TraceSummary>> get_trace_summary(std::string trace_id, CallerScope scope) const;
  virtual ReadResult<std::optional<TraceDetail>> get_trace_detail(std::string trace_id, CallerScope scope) const;

  // ---- corpus ----
  virtual ReadResult<TaskListPage> list_tasks(TaskFilter filter, std::optional<TaskCursor> cursor, std::int64_t limit,
                                              CallerScope scope) const;
  virtual ReadResult<LlmCallListPage> list_llm_calls(LlmCallFilter filter, std::optional<LlmCallCursor> cursor,
                                                     std::int64_t limit, CallerScope scope) const;
  virtual ReadResult<LlmCostAggregate> aggregate_llm_costs(LlmCallFilter filter, CallerScope scope) const;
  virtual ReadResult<RepositoryStatistics> get_repository_statistics(RepositoryFilter filter, CallerScope scope) const;
  virtual ReadResult<CorpusShape> corpus_shape(CorpusShapeFilter filter, CallerScope scope) const;
  virtual ReadResult<ScrubAggregate> aggregate_scrub_stats(TimeWindow window, CallerScope scope) const;

  // ---- directory listings ----
  virtual ReadResult<FederationKeyListPage> list_federation_keys(FederationKeyFilter filter,
                                                                 std::optional<FederationKeyCursor> cursor,
                                                                 std::int64_t limit, CallerScope scope) const;
  virtual ReadResult<AttestationListPage> list_attestations(AttestationFilter filter,
                                                            std::optional<AttestationCursor> cursor,
                                                            std::int64_t limit, CallerScope scope) const;
  virtual ReadResult<AttestationListPage> list_attestations_for(std::string target_key_id,
                                                                std::optional<AttestationCursor> cursor,
                                                                std::int64_t limit, CallerScope scope) const;
  virtual ReadResult<RevocationListPage> list_revocations(RevocationFilter filter,
                                                          std::optional<RevocationCursor> cursor, std::int64_t limit,
                                                          CallerScope scope) const;

  // ---- analytics ----
  virtual ReadResult<std::vector<DivergenceRow>> cross_agent_divergence(std::string deployment_domain,
                                                                        TimeWindow window, DeviationMetric metric,
                                                                        CallerScope scope) const;
  virtual ReadResult<std::vector<TemporalDriftRow>> temporal_drift(std::string agent_id_hash, TimeWindow baseline,
                                                                   TimeWindow comparison, CallerScope scope) const;
  virtual ReadResult<std::vector<HashChainGap>> hash_chain_gaps(std::string agent_id_hash, TimeWindow window,
                                                                CallerScope scope) const;
  virtual ReadResult<std::vector<OverrideRateRow>> conscience_override_rates(std::string deployment_domain,
                                                                             TimeWindow window,
                                                                             CallerScope scope) const;
  virtual ReadResult<ScoringFactorAggregate> aggregate_scoring_factors(std::string agent_id_hash, TimeWindow window,
                                                                       std::optional<TimeWindow> baseline,
                                                                       CallerScope scope) const;
  // One row per requested position, in the order of the requested ids; a repeated id gets a copy
  // of its first position's row on every path (computed, roll-up, cache hit).
  virtual ReadResult<std::vector<ScoringFactorAggregate>> aggregate_scoring_factors_batch(
      std::vector<std::string> agent_id_hashes, TimeWindow window, std::optional<TimeWindow> baseline,
      CallerScope scope) const;
  // What the batch computes, handing each row whose trace_count is not 0 to `on_row`.
  virtual ReadResult<StreamSummary> aggregate_scoring_factors_stream(
      std::vector<std::string> agent_id_hashes, TimeWindow window, std::optional<TimeWindow> baseline,
      std::function<void(const ScoringFactorAggregate&)> on_row, CallerScope scope) const;
  // The number of distinct trace identifiers.
  virtual ReadResult<std::int64_t> count_traces(TraceFilter filter, CallerScope scope) const;
  virtual ReadResult<std::int64_t> count_overrides(TraceFilter filter, CallerScope scope) const;
  virtual ReadResult<std::int64_t> count_identity_changes(TraceFilter filter, CallerScope scope) const;
  virtual ReadResult<AuditChainAggregate> aggregate_audit_chain(TraceFilter filter, CallerScope scope) const;
};

}  // namespace dadur_persist::vuv

// The read engine of the SQLite back end: the listings, lookups and aggregates of the read model
// over one SqliteBackend (statements in persist/store/read_sql.hpp). Each operation runs on the
// back end's read connection under its lock, from preparing its statement to its last row, and
// reports a failure as Backend "{operation} prepare|query|row: {SQLite's text}".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/store/sqlite.hpp"
#include "persist/store/read_sql.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::sqlite {

// Row decoders of the read engine. Columns are found by name.
// The summary: an unreadable time or a trace_level other than the three names fails the row
// ("unknown trace_level: {}"); a thought_depth beyond 32 bits is absent, an llm_calls or
// tokens_total beyond 32 bits fails; a NULL signature_verified is false.
std::expected<vuv::TraceSummary, SqliteError> sqlite_row_to_trace_summary(const Statement& row);
// Never fails: a column that does not read as its type gives an absent field.
vuv::aggregates::repository::PerTraceRow sqlite_row_to_per_trace(const Statement& row);
// The directory's whole rows, as selected by the attestation and revocation listings.
std::expected<federation::types::Attestation, SqliteError> sqlite_row_to_attestation(const Statement& row);
std::expected<federation::types::Revocation, SqliteError> sqlite_row_to_revocation(const Statement& row);

// The corpus shape's totals row: binds the values, steps to the first row (none is the no-rows
// failure) and reads total_traces and the seven class counters by name.
std::expected<read_sql::CorpusTotals, SqliteError> sqlite_corpus_totals(Statement& stmt, const std::vector<Value>& values);
// One row of the task listing's page statement; an earliest_at or latest_at that is not a
// date-time fails the row.
std::expected<vuv::list::tasks::TaskHeader, SqliteError> sqlite_row_to_task_row(const Statement& row);

// The WHERE clause of a trace filter and the caller's cohort scope over trace_events: the filter's
// conditions ("ts >= ?1", ...) in field order, then the cohort predicate numbered on from them.
// Always begins with "WHERE ".
std::pair<std::string, std::vector<Value>> sqlite_scope_filter_where(const vuv::TraceFilter& filter,
                                                                     const scope::CallerScope& scope);

// The bind values of a read statement as SQLite values.
std::vector<Value> sqlite_values(const std::vector<read_sql::BindValue>& values);

class SqliteReadEngine final : public vuv::ReadEngine {
 public:
  explicit SqliteReadEngine(std::shared_ptr<SqliteBackend> backend) : backend_(std::move(backend)) {}

  const std::shared_ptr<SqliteBackend>& backend() const { return backend_; }

  // ---- analytics (persist/store/sqlite/analytics.cpp) ----
  vuv::ReadResult<std::vector<vuv::DivergenceRow>> cross_agent_divergence(std::string deployment_domain,
                                                                          vuv::TimeWindow window,
                                                                          vuv::DeviationMetric metric,
                                                                          vuv::CallerScope scope) const override;
  vuv::ReadResult<std::vector<vuv::TemporalDriftRow>> temporal_drift(std::string agent_id_hash,
                                                                     vuv::TimeWindow baseline,
                                                                     vuv::TimeWindow comparison,
                                                                     vuv::CallerScope scope) const override;
  vuv::ReadResult<std::vector<vuv::HashChainGap>> hash_chain_gaps(std::string agent_id_hash, vuv::TimeWindow window,
                                                                  vuv::CallerScope scope) const override;
  vuv::ReadResult<std::vector<vuv::OverrideRateRow>> conscience_override_rates(std::string deployment_domain,
                                                                               vuv::TimeWindow window,
                                                                               vuv::CallerScope scope) const override;
  vuv::ReadResult<std::int64_t> count_traces(vuv::TraceFilter filter, vuv::CallerScope scope) const override;
  vuv::ReadResult<std::int64_t> count_overrides(vuv::TraceFilter filter, vuv::CallerScope scope) const override;
  vuv::ReadResult<std::int64_t> count_identity_changes(vuv::TraceFilter filter, vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::AuditChainAggregate> aggregate_audit_chain(vuv::TraceFilter filter,
                                                                  vuv::CallerScope scope) const override;

  // ---- scoring factors (persist/store/sqlite/scoring.cpp) ----
  vuv::ReadResult<vuv::ScoringFactorAggregate> aggregate_scoring_factors(std::string agent_id_hash,
                                                                         vuv::TimeWindow window,
                                                                         std::optional<vuv::TimeWindow> baseline,
                                                                         vuv::CallerScope scope) const override;
  vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> aggregate_scoring_factors_batch(
      std::vector<std::string> agent_id_hashes, vuv::TimeWindow window, std::optional<vuv::TimeWindow> baseline,
      vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::StreamSummary> aggregate_scoring_factors_stream(
      std::vector<std::string> agent_id_hashes, vuv::TimeWindow window, std::optional<vuv::TimeWindow> baseline,
      std::function<void(const vuv::ScoringFactorAggregate&)> on_row, vuv::CallerScope scope) const override;

  // One agent's factors computed from its rows, without the cache or the roll-up.
  vuv::ReadResult<vuv::ScoringFactorAggregate> aggregate_scoring_factors_uncached(
      const std::string& agent_id_hash, const vuv::TimeWindow& window, const std::optional<vuv::TimeWindow>& baseline,
      const vuv::CallerScope& scope) const;
  // The latest admitted ts of the agents' rows in Unix milliseconds, 0 when none.
  vuv::ReadResult<std::int64_t> scoring_ingest_watermark_ms(const std::vector<std::string>& agent_id_hashes,
                                                            const vuv::CallerScope& scope) const;
  // Whether the hourly roll-up table exists.
  vuv::ReadResult<bool> factor_rollup_present() const;
  // Folds the rows since one hour before the roll-up watermark into the hourly roll-up.
  vuv::ReadResult<void> refresh_factor_rollup() const;
  // Refreshes the roll-up, then reads the agents' sums from it (one aggregate per requested
  // position; a repeat or an agent without rows gets a zero aggregate).
  vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> aggregate_scoring_factors_rollup_batch(
      const std::vector<std::string>& agent_id_hashes, const vuv::TimeWindow& window) const;

  // ---- listings, lookups and aggregates (read_listings.cpp) ----

  vuv::ReadResult<vuv::TraceListPage> list_trace_summaries(vuv::TraceFilter filter,
                                                           std::optional<vuv::TraceCursor> cursor, std::int64_t limit,
                                                           vuv::CallerScope scope) const override;
  vuv::ReadResult<std::optional<vuv::TraceSummary>> get_trace_summary(std::string trace_id,
                                                                      vuv::CallerScope scope) const override;
  vuv::ReadResult<std::optional<vuv::TraceDetail>> get_trace_detail(std::string trace_id,
                                                                    vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::LlmCallListPage> list_llm_calls(vuv::LlmCallFilter filter,
                                                       std::optional<vuv::LlmCallCursor> cursor, std::int64_t limit,
                                                       vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::TaskListPage> list_tasks(vuv::TaskFilter filter, std::optional<vuv::TaskCursor> cursor,
                                                std::int64_t limit, vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::CorpusShape> corpus_shape(vuv::CorpusShapeFilter filter, vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::LlmCostAggregate> aggregate_llm_costs(vuv::LlmCallFilter filter,
                                                             vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::RepositoryStatistics> get_repository_statistics(vuv::RepositoryFilter filter,
                                                                       vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::ScrubAggregate> aggregate_scrub_stats(vuv::TimeWindow window,
                                                             vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::FederationKeyListPage> list_federation_keys(vuv::FederationKeyFilter filter,
                                                                   std::optional<vuv::FederationKeyCursor> cursor,
                                                                   std::int64_t limit,
                                                                   vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::AttestationListPage> list_attestations(vuv::AttestationFilter filter,
                                                              std::optional<vuv::AttestationCursor> cursor,
                                                              std::int64_t limit, vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::AttestationListPage> list_attestations_for(std::string target_key_id,
                                                                  std::optional<vuv::AttestationCursor> cursor,
                                                                  std::int64_t limit,
                                                                  vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::RevocationListPage> list_revocations(vuv::RevocationFilter filter,
                                                            std::optional<vuv::RevocationCursor> cursor,
                                                            std::int64_t limit, vuv::CallerScope scope) const override;

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace dadur_persist::store::sqlite

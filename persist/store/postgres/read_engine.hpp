// The read engine of the PostgreSQL back end: the listings, lookups and aggregates of the read
// model over one PostgresBackend (statements in persist/store/read_sql.hpp). Each operation takes
// one pooled connection in a single attempt ("pool: {}") and holds it until its rows are
// decoded; a failed statement is Backend "{operation}: {server's text}".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/read_sql.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::postgres {

// Row decoders of the read engine; columns by name, a column that does not read fails with
// "decode column {}: {}". The summary's trace_level must be one of the three names
// ("trace_level decode: {}").
vuv::ReadResult<vuv::TraceSummary> pg_row_to_trace_summary(const Row& row);
vuv::ReadResult<vuv::aggregates::repository::PerTraceRow> pg_row_to_per_trace(const Row& row);
// The directory's whole rows, as selected by the attestation and revocation listings.
federation::Result<federation::types::Attestation> pg_row_to_attestation(const Row& row);
federation::Result<federation::types::Revocation> pg_row_to_revocation(const Row& row);

// The WHERE clause of a trace filter and the caller's cohort scope over zuzadezuz.trace_events:
// the filter's conditions ("ts >= $1", ...) in field order, then the cohort predicate numbered on
// from them. Always begins with "WHERE ".
std::pair<std::string, std::vector<Param>> build_scope_filter_where(const vuv::TraceFilter& filter,
                                                                    const scope::CallerScope& scope);

// The bind values of a read statement as PostgreSQL parameters.
std::vector<Param> pg_values(const std::vector<read_sql::BindValue>& values);

class PostgresReadEngine final : public vuv::ReadEngine {
 public:
  explicit PostgresReadEngine(std::shared_ptr<PostgresBackend> backend) : backend_(std::move(backend)) {}

  const std::shared_ptr<PostgresBackend>& backend() const { return backend_; }

  // ---- analytics (persist/store/postgres/analytics.cpp) ----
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

  // ---- scoring factors (persist/store/postgres/scoring.cpp) ----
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
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace dadur_persist::store::postgres

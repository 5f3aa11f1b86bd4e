// The read engine of the PostgreSQL back end: the operations of vuv::ReadEngine over the back
// end's tables. Each checks one connection out of the pool (one attempt) for its statements.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::postgres {

// The WHERE clause of a trace filter and the caller's cohort scope over zuzadezuz.trace_events:
// the filter's conditions ("ts >= $1", ...) in field order, then the cohort predicate numbered on
// from them. Always begins with "WHERE ".
std::pair<std::string, std::vector<Param>> build_scope_filter_where(const vuv::TraceFilter& filter,
                                                                    const scope::CallerScope& scope);

class PostgresReadEngine : public vuv::ReadEngine {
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

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace dadur_persist::store::postgres

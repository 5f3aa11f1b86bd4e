#include "persist/vuv/vuv.hpp"

namespace dadur_persist::vuv {

Error not_implemented(std::string_view operation) {
  return Error::backend("not implemented: " + std::string(operation));
}

namespace {

template <class T>
ReadResult<T> missing(std::string_view operation) {
  return std::unexpected(not_implemented(operation));
}

}  // namespace

ReadResult<TraceListPage> ReadEngine::list_trace_summaries(TraceFilter, std::optional<TraceCursor>, std::int64_t,
                                                           CallerScope) const {
  return missing<TraceListPage>("list_trace_summaries");
}
ReadResult<std::optional<TraceSummary>> ReadEngine::get_trace_summary(std::string, CallerScope) const {
  return missing<std::optional<TraceSummary>>("get_trace_summary");
}
ReadResult<std::optional<TraceDetail>> ReadEngine::get_trace_detail(std::string, CallerScope) const {
  return missing<std::optional<TraceDetail>>("get_trace_detail");
}
ReadResult<TaskListPage> ReadEngine::list_tasks(TaskFilter, std::optional<TaskCursor>, std::int64_t,
                                                CallerScope) const {
  return missing<TaskListPage>("list_tasks");
}
ReadResult<LlmCallListPage> ReadEngine::list_llm_calls(LlmCallFilter, std::optional<LlmCallCursor>, std::int64_t,
                                                       CallerScope) const {
  return missing<LlmCallListPage>("list_llm_calls");
}
ReadResult<LlmCostAggregate> ReadEngine::aggregate_llm_costs(LlmCallFilter, CallerScope) const {
  return missing<LlmCostAggregate>("aggregate_llm_costs");
}
ReadResult<RepositoryStatistics> ReadEngine::get_repository_statistics(RepositoryFilter, CallerScope) const {
  return missing<RepositoryStatistics>("get_repository_statistics");
}
ReadResult<CorpusShape> ReadEngine::corpus_shape(CorpusShapeFilter, CallerScope) const {
  return missing<CorpusShape>("corpus_shape");
}
ReadResult<ScrubAggregate> ReadEngine::aggregate_scrub_stats(TimeWindow, CallerScope) const {
  return missing<ScrubAggregate>("aggregate_scrub_stats");
}
ReadResult<FederationKeyListPage> ReadEngine::list_federation_keys(FederationKeyFilter,
                                                                   std::optional<FederationKeyCursor>, std::int64_t,
                                                                   CallerScope) const {
  return missing<FederationKeyListPage>("list_federation_keys");
}
ReadResult<AttestationListPage> ReadEngine::list_attestations(AttestationFilter, std::optional<AttestationCursor>,
                                                              std::int64_t, CallerScope) const {
  return missing<AttestationListPage>("list_attestations");
}
ReadResult<AttestationListPage> ReadEngine::list_attestations_for(std::string, std::optional<AttestationCursor>,
                                                                  std::int64_t, CallerScope) const {
  return missing<AttestationListPage>("list_attestations_for");
}
ReadResult<RevocationListPage> ReadEngine::list_revocations(RevocationFilter, std::optional<RevocationCursor>,
                                                            std::int64_t, CallerScope) const {
  return missing<RevocationListPage>("list_revocations");
}
ReadResult<std::vector<DivergenceRow>> ReadEngine::cross_agent_divergence(std::string, TimeWindow, DeviationMetric,
                                                                          CallerScope) const {
  return missing<std::vector<DivergenceRow>>("cross_agent_divergence");
}
ReadResult<std::vector<TemporalDriftRow>> ReadEngine::temporal_drift(std::string, TimeWindow, TimeWindow,
                                                                     CallerScope) const {
  return missing<std::vector<TemporalDriftRow>>("temporal_drift");
}
ReadResult<std::vector<HashChainGap>> ReadEngine::hash_chain_gaps(std::string, TimeWindow, CallerScope) const {
  return missing<std::vector<HashChainGap>>("hash_chain_gaps");
}
ReadResult<std::vector<OverrideRateRow>> ReadEngine::conscience_override_rates(std::string, TimeWindow,
                                                                               CallerScope) const {
  return missing<std::vector<OverrideRateRow>>("conscience_override_rates");
}
ReadResult<ScoringFactorAggregate> ReadEngine::aggregate_scoring_factors(std::string, TimeWindow,
                                                                         std::optional<TimeWindow>,
                                                                         CallerScope) const {
  return missing<ScoringFactorAggregate>("aggregate_scoring_factors");
}
ReadResult<std::vector<ScoringFactorAggregate>> ReadEngine::aggregate_scoring_factors_batch(
    std::vector<std::string>, TimeWindow, std::optional<TimeWindow>, CallerScope) const {
  return missing<std::vector<ScoringFactorAggregate>>("aggregate_scoring_factors_batch");
}
ReadResult<StreamSummary> ReadEngine::aggregate_scoring_factors_stream(
    std::vector<std::string>, TimeWindow, std::optional<TimeWindow>, std::function<void(const ScoringFactorAggregate&)>,
    CallerScope) const {
  return missing<StreamSummary>("aggregate_scoring_factors_stream");
}
ReadResult<std::int64_t> ReadEngine::count_traces(TraceFilter, CallerScope) const {
  return missing<std::int64_t>("count_traces");
}
ReadResult<std::int64_t> ReadEngine::count_overrides(TraceFilter, CallerScope) const {
  return missing<std::int64_t>("count_overrides");
}
ReadResult<std::int64_t> ReadEngine::count_identity_changes(TraceFilter, CallerScope) const {
  return missing<std::int64_t>("count_identity_changes");
}
ReadResult<AuditChainAggregate> ReadEngine::aggregate_audit_chain(TraceFilter, CallerScope) const {
  return missing<AuditChainAggregate>("aggregate_audit_chain");
}

}  // namespace dadur_persist::vuv

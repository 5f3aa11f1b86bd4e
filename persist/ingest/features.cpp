// The features of every trace of a batch, written with the trace's rows. Best effort: a failure
// is logged and the batch keeps its result.
#include "base/src/json/record.hpp"
#include "base/src/log.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/ingest/scrub_guard.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/pipeline/extract/features.hpp"
#include "persist/pipeline/extract/static_extract.hpp"
#include "persist/store/backend.hpp"

namespace dadur_persist::ingest {

namespace {

pipeline::extract::features::DeclaredCohortAxes declared_axes(const schema::CompleteTrace& trace) {
  if (!trace.deployment_profile) return {};
  const auto& p = *trace.deployment_profile;
  return {p.agent_role, p.agent_template, p.deployment_domain, p.deployment_type, p.deployment_region,
          p.deployment_trust_mode};
}

}  // namespace

store::backend::FeaturesUpdate IngestPipeline::trace_features(const schema::trace::CompleteTrace& trace) {
  const auto features = pipeline::extract::static_extract::extract_features(trace.to_value(), declared_axes(trace));
  // The agent is part of a trace's identity: the rows of another agent with the same trace and
  // thought ids keep their own features.
  return {trace.agent_id_hash, trace.trace_id, trace.thought_id, dadur_base::json::to_text(features)};
}

std::vector<store::backend::FeaturesUpdate> IngestPipeline::feature_updates(
    const schema::envelope::BatchEnvelope& batch) const {
  OrderedJobs<store::backend::FeaturesUpdate> jobs(pool_, batch.events.size());
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    const schema::CompleteTrace* trace = &trace_of(batch.events[i]);
    jobs.give(i, [trace] { return trace_features(*trace); });
  }
  std::vector<store::backend::FeaturesUpdate> updates;
  updates.reserve(batch.events.size());
  for (std::size_t i = 0; i < batch.events.size(); ++i) updates.push_back(std::move(jobs.get(i)));
  return updates;
}

void IngestPipeline::log_features_failure(const store::Error& error, std::size_t count) {
  dadur_base::log::warn(LOG_TARGET, "pipeline extract UPDATE failed; rows landed with extracted_features=NULL",
                        {{"error", error.to_string()}, {"count", static_cast<std::uint64_t>(count)}});
}

}  // namespace dadur_persist::ingest

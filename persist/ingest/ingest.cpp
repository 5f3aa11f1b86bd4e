#include "persist/ingest/ingest.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/result.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/ingest/scrub_guard.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/store/backend.hpp"
#include "persist/store/decompose.hpp"

namespace dadur_persist::ingest {

namespace {

// Decomposition's failure: Schema for a schema error, else Store.
IngestError decompose_failure(store::Error error) {
  if (const auto* s = error.get<store::Error::Schema>()) {
    if (const auto* schema_error = s->error.get<schema::Error>()) return IngestError::Schema{*schema_error};
  }
  return IngestError::Store{std::move(error)};
}

void stamp(store::TraceEventRow& row, ScrubEnvelope& envelope, store::VerificationSource source) {
  row.original_content_hash = std::move(envelope.original_content_hash);
  row.scrub_signature = std::move(envelope.scrub_signature);
  row.scrub_key_id = std::move(envelope.scrub_key_id);
  row.scrub_timestamp = envelope.scrub_timestamp;
  row.verification_source = source;
}

}  // namespace

IngestPipeline::Result IngestPipeline::receive_and_persist_with(dadur_base::ByteView body) const {
  return run(body, store::VerificationSource::Persist);
}

IngestPipeline::Result IngestPipeline::receive_and_persist_with(dadur_base::ByteView body, PreVerified) const {
  return run(body, store::VerificationSource::Edge);
}

IngestPipeline::Result IngestPipeline::run(dadur_base::ByteView body, store::VerificationSource source) const {
  if (body.size() > max_body_bytes_) {
    return std::unexpected(IngestError::Schema{schema::JsonError{
        fmt::format("body of {} bytes is larger than the limit of {} bytes", body.size(), max_body_bytes_)}});
  }
  auto parsed = schema::BatchEnvelope::from_json(body);
  if (!parsed) return std::unexpected(IngestError::Schema{std::move(parsed.error())});
  schema::BatchEnvelope& batch = *parsed;

  BatchSummary summary;
  summary.envelopes_processed = batch.events.size();
  if (source == store::VerificationSource::Persist) {
    // The body's digest serves only the log events of a refused trace.
    const std::string wire_body_sha256 = dadur_base::hex::encode(dadur_crypto::sha256(body));
    summary.signatures_verified = DADUR_TRY(verify_traces(batch, wire_body_sha256));
  }

  const auto hashes = DADUR_TRY(compute_pre_scrub_hashes(batch));
  const auto counts = component_counts(batch);
  auto scrubbed = scrubber_.scrub_batch(batch);
  if (!scrubbed) return std::unexpected(IngestError::Scrub{std::move(scrubbed.error())});
  summary.scrubbed_fields = *scrubbed;
  DADUR_TRY_VOID(check_component_positions(batch, counts));

  // Each trace's decomposition and features are pure work on the scrubbed batch: with a pool
  // they are queued now and run on it while the scrub signatures are made; without one each
  // runs on this thread when its result is taken below, in the order the stages always had.
  const std::size_t traces = batch.events.size();
  OrderedJobs<store::Result<store::decompose::Decomposed>> decompositions(pool_, traces);
  OrderedJobs<store::backend::FeaturesUpdate> trace_features_jobs(pool_, traces);
  for (std::size_t i = 0; i < traces; ++i) {
    const schema::trace::CompleteTrace* trace = &trace_of(batch.events[i]);
    decompositions.give(i, [trace] { return store::decompose::decompose(*trace); });
  }
  for (std::size_t i = 0; i < traces; ++i) {
    const schema::trace::CompleteTrace* trace = &trace_of(batch.events[i]);
    trace_features_jobs.give(i, [trace] { return trace_features(*trace); });
  }
  auto envelopes = DADUR_TRY(sign_scrub_envelopes(batch, hashes));

  store::decompose::Decomposed rows;
  WriterAdmissionSlot slot;
  std::size_t position = 0;
  for (std::size_t i = 0; i < traces; ++i) {
    const auto& trace = trace_of(batch.events[i]);
    auto& decomposed = decompositions.get(i);
    if (!decomposed) {
      decompositions.cancel_rest();
      trace_features_jobs.cancel_rest();
      return std::unexpected(decompose_failure(std::move(decomposed.error())));
    }
    if (decomposed->events.size() != trace.components.size() ||
        position + decomposed->events.size() > envelopes.size()) {
      return std::unexpected(IngestError::PipelineInvariant{
          std::string(INVARIANT_POSITIONS),
          fmt::format("trace {} decomposed into {} event rows for {} components", trace.trace_id,
                      decomposed->events.size(), trace.components.size())});
    }
    for (auto& row : decomposed->events) {
      stamp(row, envelopes[position++], source);
      DADUR_TRY_VOID(admit_row(row, slot));
    }
    rows.append(std::move(*decomposed));
  }

  // The rows and their features in one write: the features are best effort and never fail the
  // batch.
  std::vector<store::backend::FeaturesUpdate> features;
  features.reserve(traces);
  for (std::size_t i = 0; i < traces; ++i) features.push_back(std::move(trace_features_jobs.get(i)));
  auto written = backend_.insert_trace_batch_with_features(rows, features);
  if (!written) return std::unexpected(IngestError::Store{std::move(written.error())});
  summary.trace_events_inserted = written->counts.trace_events_inserted;
  summary.trace_events_conflicted = written->counts.trace_events_conflicted;
  summary.trace_llm_calls_inserted = written->counts.trace_llm_calls_inserted;
  if (written->features_error) log_features_failure(*written->features_error, features.size());
  return summary;
}

}  // namespace dadur_persist::ingest

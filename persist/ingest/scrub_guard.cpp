#include "persist/ingest/scrub_guard.hpp"

#include <fmt/format.h>

namespace dadur_persist::ingest {

namespace {

// Names the first of the listed fields whose values differ between the two records.
class FirstChange {
 public:
  explicit FirstChange(std::string prefix) : prefix_(std::move(prefix)) {}

  template <typename T>
  FirstChange& field(std::string_view name, const T& a, const T& b) {
    if (!found_ && !(a == b)) found_ = prefix_ + std::string(name);
    return *this;
  }
  const std::optional<std::string>& found() const { return found_; }

 private:
  std::string prefix_;
  std::optional<std::string> found_;
};

std::optional<std::string> component_change(const std::string& prefix, const schema::TraceComponent& a,
                                            const schema::TraceComponent& b) {
  return FirstChange(prefix)
      .field("component_type", a.component_type, b.component_type)
      .field("event_type", a.event_type, b.event_type)
      .field("timestamp", a.timestamp, b.timestamp)
      .field("agent_id_hash", a.agent_id_hash, b.agent_id_hash)
      .found();
}

std::optional<std::string> trace_change(std::size_t index, const schema::CompleteTraceEvent& a,
                                        const schema::CompleteTraceEvent& b) {
  if (a.trace_level != b.trace_level) return fmt::format("events[{}].trace_level", index);
  const std::string prefix = fmt::format("events[{}].trace.", index);
  const auto& x = a.trace;
  const auto& y = b.trace;
  auto change = FirstChange(prefix)
                    .field("trace_id", x.trace_id, y.trace_id)
                    .field("thought_id", x.thought_id, y.thought_id)
                    .field("task_id", x.task_id, y.task_id)
                    .field("agent_id_hash", x.agent_id_hash, y.agent_id_hash)
                    .field("started_at", x.started_at, y.started_at)
                    .field("completed_at", x.completed_at, y.completed_at)
                    .field("trace_level", x.trace_level, y.trace_level)
                    .field("trace_schema_version", x.trace_schema_version, y.trace_schema_version)
                    .field("deployment_profile", x.deployment_profile, y.deployment_profile)
                    .field("cohort_scope", x.cohort_scope, y.cohort_scope)
                    .field("cohort_target_id", x.cohort_target_id, y.cohort_target_id)
                    .field("signature", x.signature, y.signature)
                    .field("signature_key_id", x.signature_key_id, y.signature_key_id)
                    .field("signature_ml_dsa_65", x.signature_ml_dsa_65, y.signature_ml_dsa_65)
                    .field("pubkey_ml_dsa_65", x.pubkey_ml_dsa_65, y.pubkey_ml_dsa_65)
                    .field("pqc_key_id", x.pqc_key_id, y.pqc_key_id)
                    .field("components", x.components.size(), y.components.size())
                    .found();
  if (change) return change;
  for (std::size_t j = 0; j < x.components.size(); ++j) {
    if (auto c = component_change(fmt::format("{}components[{}].", prefix, j), x.components[j], y.components[j])) {
      return c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::size_t> component_counts(const schema::BatchEnvelope& batch) {
  std::vector<std::size_t> counts;
  counts.reserve(batch.events.size());
  for (const auto& event : batch.events) counts.push_back(trace_of(event).components.size());
  return counts;
}

std::expected<void, IngestError> check_component_positions(const schema::BatchEnvelope& batch,
                                                           std::span<const std::size_t> counts) {
  const auto broken = [](std::string detail) {
    return std::unexpected(IngestError::PipelineInvariant{std::string(INVARIANT_POSITIONS), std::move(detail)});
  };
  if (batch.events.size() != counts.size()) {
    return broken(fmt::format("the batch holds {} traces, {} before scrubbing", batch.events.size(), counts.size()));
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::size_t now = trace_of(batch.events[i]).components.size();
    if (now != counts[i]) {
      return broken(fmt::format("trace {} holds {} components, {} before scrubbing", i, now, counts[i]));
    }
  }
  return {};
}

std::optional<std::string> change_outside_scrubbable_content(const schema::BatchEnvelope& before,
                                                             const schema::BatchEnvelope& after) {
  auto change = FirstChange("")
                    .field("trace_schema_version", before.trace_schema_version, after.trace_schema_version)
                    .field("trace_level", before.trace_level, after.trace_level)
                    .field("events[] count", before.events.size(), after.events.size())
                    .field("batch_timestamp", before.batch_timestamp, after.batch_timestamp)
                    .field("consent_timestamp", before.consent_timestamp, after.consent_timestamp)
                    .found();
  if (change) return change;
  for (std::size_t i = 0; i < before.events.size(); ++i) {
    const auto& a = std::get<schema::CompleteTraceEvent>(before.events[i]);
    const auto& b = std::get<schema::CompleteTraceEvent>(after.events[i]);
    if (auto c = trace_change(i, a, b)) return c;
  }
  return std::nullopt;
}

}  // namespace dadur_persist::ingest

// What filters share: the 16 canonical bytes of a time window inside cache keys, the per-trace
// score metrics by which agents are compared, the interface of a filter whose results the result
// cache holds, and the trace filter of the trace listing and the trace-count analytics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/src/json/record.hpp"
#include "persist/schema/codecs.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::types::filter {

using Digest = std::array<std::uint8_t, 32>;

// Milliseconds since the Unix epoch: whole seconds times 1000 plus the whole milliseconds of the
// sub-second part (a sub-millisecond remainder is dropped).
std::int64_t unix_millis(const dadur_base::rfc3339::Instant& instant);

// Bytes 0-7: `since` in Unix milliseconds, bytes 8-15: `until`, each signed little-endian.
std::array<std::uint8_t, 16> canonical_window_bytes(const TimeWindow& window);

// The five per-trace score metrics. JSON: the bare name, or {name: null}.
enum class DeviationMetric : std::uint8_t {
  CsdmaPlausibility,
  DsdmaDomainAlignment,
  IdmaKEff,
  IdmaCorrelationRisk,
  ConscienceOverrideRate,
};

inline auto json_enum(dadur_base::json::Tag<DeviationMetric>) {
  return dadur_base::json::enumeration<DeviationMetric>(std::array<std::string_view, 5>{
      "csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff", "idma_correlation_risk",
      "conscience_override_rate"});
}

// A filter whose results the result cache holds: the SHA-256 digest of its canonical bytes.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual Digest cache_key_digest() const = 0;
};

}  // namespace dadur_persist::vuv::types::filter

namespace dadur_persist::vuv {
using types::filter::DeviationMetric;
}

// ---- the trace filter ----

namespace dadur_persist::vuv::types::filter {

// Nine optional conditions over trace events; an absent (or null) one does not restrict.
struct TraceFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<schema::TraceLevel> trace_level;
  std::optional<bool> signature_verified;
  std::optional<std::string> schema_version;
  std::optional<std::string> cognitive_state;
  bool operator==(const TraceFilter&) const = default;
};

inline auto json_record(dadur_base::json::Tag<TraceFilter>) {
  using dadur_base::json::field;
  using F = TraceFilter;
  return dadur_base::json::record<F>(
      "TraceFilter", field("time_window", &F::time_window).write_null(),
      field("agent_id_hash", &F::agent_id_hash).write_null(), field("agent_name", &F::agent_name).write_null(),
      field("deployment_domain", &F::deployment_domain).write_null(),
      field("deployment_type", &F::deployment_type).write_null(), field("trace_level", &F::trace_level).write_null(),
      field("signature_verified", &F::signature_verified).write_null(),
      field("schema_version", &F::schema_version).write_null(),
      field("cognitive_state", &F::cognitive_state).write_null());
}

}  // namespace dadur_persist::vuv::types::filter

namespace dadur_persist::vuv {
using types::filter::TraceFilter;
}

#include "persist/scrub/scrub.hpp"

#include "base/src/log.hpp"
#include "persist/schema/envelope.hpp"

namespace dadur_persist::scrub {

std::string ScrubberError::to_string() const {
  if (const auto* internal = get_if<Internal>()) return "internal: " + internal->error.to_string();
  return "scrubber raised: " + std::get<External>(value_).message;
}

std::string_view ScrubberError::kind() const {
  return std::holds_alternative<Internal>(value_) ? "scrub_internal" : "scrub_external";
}

std::expected<std::uint64_t, ScrubberError> NullScrubber::scrub_batch(schema::envelope::BatchEnvelope& batch) const {
  using schema::TraceLevel;
  if (batch.trace_level != TraceLevel::Generic) {
    dadur_base::log::warn("dadur_persist::scrub",
                          "NullScrubber used at non-GENERIC trace level \u2014 content not scrubbed; wire a real "
                          "Scrubber impl in production",
                          {{"trace_level", batch.trace_level == TraceLevel::Detailed ? "Detailed" : "FullTraces"}});
  }
  return 0;
}

}  // namespace dadur_persist::scrub

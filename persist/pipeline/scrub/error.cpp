#include "persist/pipeline/scrub/error.hpp"

#include <fmt/format.h>

namespace dadur_persist::pipeline::scrub {

std::string ScrubError::to_string() const {
  struct Display {
    std::string operator()(const InvalidTraceLevel& e) const { return fmt::format("invalid trace level: {}", e.text); }
    std::string operator()(const NerFailed& e) const { return fmt::format("NER inference failed: {}", e.text); }
    std::string operator()(const DepthLimitExceeded& e) const {
      return fmt::format("walker recursion exceeded depth limit ({})", e.depth);
    }
    std::string operator()(const YearResidue& e) const {
      return fmt::format(
          "year-residue check failed: redacted output still contains {} historical-year matches", e.count);
    }
    std::string operator()(const ProbeMatched&) const {
      return "operator probe matched in scrubbed output (ZUZADEZUZ_LEAK_PROBES)";
    }
    std::string operator()(const NerNotConfigured&) const {
      return "NER model not configured \u2014 full_traces cannot be scrubbed without it";
    }
  };
  return std::visit(Display{}, value_);
}

}  // namespace dadur_persist::pipeline::scrub

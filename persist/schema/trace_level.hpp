// The detail level of a trace, used by the batch envelope, each batch event and each trace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dadur_persist::schema::envelope {

enum class TraceLevel : std::uint8_t {
  Generic,
  Detailed,
  FullTraces,
};

inline constexpr std::array<std::string_view, 3> TRACE_LEVEL_NAMES = {"generic", "detailed", "full_traces"};

constexpr std::string_view wire_str(TraceLevel level) { return TRACE_LEVEL_NAMES[static_cast<std::size_t>(level)]; }

// The level of one of the three names, exactly as written; none for any other text.
constexpr std::optional<TraceLevel> trace_level_from_wire_str(std::string_view text) {
  for (std::size_t i = 0; i < TRACE_LEVEL_NAMES.size(); ++i) {
    if (text == TRACE_LEVEL_NAMES[i]) return static_cast<TraceLevel>(i);
  }
  return std::nullopt;
}

}  // namespace dadur_persist::schema::envelope

namespace dadur_persist::schema {
using envelope::TraceLevel;
}  // namespace dadur_persist::schema

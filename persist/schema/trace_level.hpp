// The detail level of a trace, used by the batch envelope, each batch event and each trace.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dadur_persist::schema::envelope {

enum class TraceLevel : std::uint8_t {
  Generic,
  Detailed,
  FullTraces,
};

inline constexpr std::array<std::string_view, 3> TRACE_LEVEL_NAMES = {"generic", "detailed", "full_traces"};

constexpr std::string_view wire_str(TraceLevel level) { return TRACE_LEVEL_NAMES[static_cast<std::size_t>(level)]; }

}  // namespace dadur_persist::schema::envelope

namespace dadur_persist::schema {
using envelope::TraceLevel;
}  // namespace dadur_persist::schema

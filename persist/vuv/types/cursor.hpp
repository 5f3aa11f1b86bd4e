// The keyset cursor of the trace listing: the position after the last row of a page. Every
// listing writes version "v1"; the reader takes any version text and the listing refuses others.
#pragma once

#include <string>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/vuv/types/codecs.hpp"

namespace dadur_persist::vuv::types::cursor {

inline constexpr std::string_view CURSOR_VERSION = "v1";

struct TraceCursor {
  std::string version;
  dadur_base::rfc3339::Instant last_started_at;
  std::string last_trace_id;

  // The cursor after a row with this start time and identifier, version "v1".
  static TraceCursor from_trailing(dadur_base::rfc3339::Instant started_at, std::string trace_id) {
    return TraceCursor{std::string(CURSOR_VERSION), started_at, std::move(trace_id)};
  }
  bool operator==(const TraceCursor&) const = default;
};

inline auto json_record(dadur_base::json::Tag<TraceCursor>) {
  using dadur_base::json::field;
  return dadur_base::json::record<TraceCursor>("TraceCursor", field("version", &TraceCursor::version),
                                               field("last_started_at", &TraceCursor::last_started_at).with<UtcInstantCodec>(),
                                               field("last_trace_id", &TraceCursor::last_trace_id));
}

}  // namespace dadur_persist::vuv::types::cursor

namespace dadur_persist::vuv {
using types::cursor::TraceCursor;
}

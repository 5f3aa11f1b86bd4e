// A time window: two UTC instants applied as the half-open interval from `since` (inclusive) to
// `until` (exclusive). JSON: {"since":...,"until":...} (both required, any RFC 3339 offset read
// and held in UTC, written with "Z"), or a two-element array, `since` first.
#pragma once

#include <expected>
#include <string>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/vuv/error.hpp"

namespace dadur_persist::vuv::types::window {

struct TimeWindow {
  dadur_base::rfc3339::Instant since;
  dadur_base::rfc3339::Instant until;

  // Only when `since` is strictly earlier than `until`; otherwise InvalidArgument
  // "TimeWindow: since ({}) must be < until ({})" with both instants in their human form
  // ("2025-01-01 00:00:00 UTC", a fraction only when not zero). Reading from JSON applies no
  // such test: such a window matches no rows.
  static std::expected<TimeWindow, Error> make(dadur_base::rfc3339::Instant since, dadur_base::rfc3339::Instant until);

  bool operator==(const TimeWindow&) const = default;
};

inline auto json_record(dadur_base::json::Tag<TimeWindow>) {
  using dadur_base::json::field;
  return dadur_base::json::record<TimeWindow>("TimeWindow", field("since", &TimeWindow::since),
                                              field("until", &TimeWindow::until));
}

// "2025-01-01 00:00:00 UTC": date, time of day with a fraction only when not zero, "UTC".
std::string human_utc(const dadur_base::rfc3339::Instant& instant);

}  // namespace dadur_persist::vuv::types::window

namespace dadur_persist::vuv {
using types::window::TimeWindow;
}

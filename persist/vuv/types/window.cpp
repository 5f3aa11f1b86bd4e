#include "persist/vuv/types/window.hpp"

#include <fmt/format.h>

#include "persist/vuv/types/filter.hpp"

namespace dadur_persist::vuv::types::window {

namespace rfc3339 = dadur_base::rfc3339;

std::string human_utc(const rfc3339::Instant& instant) {
  std::string text = rfc3339::format(instant, rfc3339::Fraction::Auto, rfc3339::Zone::Z);
  if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + " UTC";
}

std::expected<TimeWindow, Error> TimeWindow::make(rfc3339::Instant since, rfc3339::Instant until) {
  if (since < until) return TimeWindow{since, until};
  return std::unexpected(Error::invalid_argument(
      fmt::format("TimeWindow: since ({}) must be < until ({})", human_utc(since), human_utc(until))));
}

}  // namespace dadur_persist::vuv::types::window

namespace dadur_persist::vuv::types::filter {

std::int64_t unix_millis(const dadur_base::rfc3339::Instant& instant) {
  return instant.unix_seconds * 1000 + static_cast<std::int64_t>(instant.nanos / 1'000'000);
}

std::array<std::uint8_t, 16> canonical_window_bytes(const TimeWindow& window) {
  std::array<std::uint8_t, 16> out{};
  const std::int64_t ends[2] = {unix_millis(window.since), unix_millis(window.until)};
  for (int e = 0; e < 2; ++e) {
    const auto u = static_cast<std::uint64_t>(ends[e]);
    for (int i = 0; i < 8; ++i) out[e * 8 + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  return out;
}

}  // namespace dadur_persist::vuv::types::filter

#include "persist/schema/wire_datetime.hpp"

namespace dadur_persist::schema::wire_datetime {

namespace rfc3339 = dadur_base::rfc3339;

std::expected<Instant, ParseError> parse_rfc3339(std::string_view text) {
  auto dt = rfc3339::parse_strict(text);
  if (!dt) return std::unexpected(dt.error());
  return dt->instant;
}

std::expected<WireDateTime, ParseError> WireDateTime::parse(std::string text) {
  auto instant = parse_rfc3339(text);
  if (!instant) return std::unexpected(instant.error());
  WireDateTime w;
  w.wire_text_ = std::move(text);
  w.instant_ = *instant;
  return w;
}

std::expected<Instant, ParseError> parse_envelope_timestamp(std::string_view text) {
  auto dt = rfc3339::parse_relaxed(text);
  if (!dt) return std::unexpected(dt.error());
  return dt->instant;
}

std::string format_envelope_timestamp(const Instant& instant) {
  return rfc3339::format(instant, rfc3339::Fraction::Auto, rfc3339::Zone::Z);
}

}  // namespace dadur_persist::schema::wire_datetime

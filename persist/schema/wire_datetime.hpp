// Date-times of the trace batch format: the strict RFC 3339 reading of a trace's timestamps,
// which keep their received text, and the relaxed reading and UTC writer form of the batch
// envelope's own timestamps. Both readers are the shared date-time helper of base/.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/src/rfc3339.hpp"

namespace dadur_persist::schema::wire_datetime {

using Instant = dadur_base::rfc3339::Instant;
using ParseError = dadur_base::rfc3339::ParseError;

// Strict RFC 3339: "YYYY-MM-DD", "T"/"t"/" ", "hh:mm:ss", an optional fraction (nine digits
// kept, no rounding), "Z"/"z" or "+hh:mm"/"-hh:mm"; nothing after. Returns the UTC instant.
std::expected<Instant, ParseError> parse_rfc3339(std::string_view text);

// A timestamp as it arrived: the received text, byte for byte, and the UTC instant it denotes.
// The text is what is written back and what a trace's signed payload carries.
class WireDateTime {
 public:
  // Reads `text` strictly; on failure the text is dropped and the reason returned.
  static std::expected<WireDateTime, ParseError> parse(std::string text);

  const std::string& wire_text() const { return wire_text_; }
  const Instant& instant() const { return instant_; }

  friend bool operator==(const WireDateTime&, const WireDateTime&) = default;

 private:
  std::string wire_text_;
  Instant instant_;
};

// The relaxed reading of the envelope's batch_timestamp and consent_timestamp (whitespace
// around separators, one- or two-digit fields, "UTC" as a zone); the offset is applied.
std::expected<Instant, ParseError> parse_envelope_timestamp(std::string_view text);

// The writer form of the envelope timestamps: UTC, "T", a fraction of 3, 6 or 9 digits only when
// not zero, "Z" (2025-03-01T10:00:00.250Z).
std::string format_envelope_timestamp(const Instant& instant);

}  // namespace dadur_persist::schema::wire_datetime

namespace dadur_persist::schema {
using wire_datetime::WireDateTime;
}  // namespace dadur_persist::schema

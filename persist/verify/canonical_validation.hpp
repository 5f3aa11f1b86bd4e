// Strict format checks of a signed envelope's date-times, hashes and hex signatures, found by
// the names of the members that hold them, and of a signed_at that lies too far ahead.
//
// Opt-in: the Python interface's validate_envelope_canonical_form is the only caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/rfc3339.hpp"

namespace dadur_base::json {
class Value;
}

namespace dadur_persist::verify::canonical_validation {

using Instant = dadur_base::rfc3339::Instant;

// The text whole when it has at most 128 bytes; otherwise its first 128 characters and "…".
std::string truncate_for_log(std::string_view text);

// How far ahead of now a signed_at may lie.
inline constexpr std::chrono::seconds SIGNED_AT_TOLERANCE{300};

class CanonicalizationError {
 public:
  enum class Kind : std::uint8_t { InvalidDatetime, InvalidHex, SignedAtInFuture };

  // `value` is the offending text; the error keeps its log excerpt (truncate_for_log).
  static CanonicalizationError invalid_datetime(std::string_view value, std::string reason);
  static CanonicalizationError invalid_hex(std::string_view value, std::string reason);
  static CanonicalizationError signed_at_in_future(std::string_view value, std::int64_t seconds_ahead);

  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }
  // The reason of InvalidDatetime and InvalidHex; empty for SignedAtInFuture.
  const std::string& reason() const { return reason_; }
  std::int64_t seconds_ahead() const { return seconds_ahead_; }

  // "VUV §0.5 invalid datetime: "2025-..." — {reason}", "VUV §0.6 invalid hex: ... — {reason}",
  // "VUV §0.7 signed_at in future: "..." (301s ahead of now)".
  std::string to_string() const;

  bool operator==(const CanonicalizationError&) const = default;

 private:
  CanonicalizationError(Kind kind, std::string_view value);

  Kind kind_;
  std::string value_;
  std::string reason_;
  std::int64_t seconds_ahead_ = 0;
};

// Walks the value depth-first (object members in key order) and returns the first violation.
std::expected<void, CanonicalizationError> walk(const dadur_base::json::Value& value, const Instant& now);

// Exactly YYYY-MM-DDTHH:MM:SS.sssZ (24 bytes, uppercase Z, three fractional digits), and a real
// calendar date-time.
std::expected<void, CanonicalizationError> validate_canonical_datetime(std::string_view text);

// Lowercase hex of whole bytes; with `expected_bytes`, exactly that many bytes.
std::expected<void, CanonicalizationError> validate_canonical_hex(std::string_view text,
                                                                  std::optional<std::size_t> expected_bytes);

// Fails when the date-time lies more than `tolerance` ahead of `now`.
std::expected<void, CanonicalizationError> validate_signed_at_not_future(std::string_view text, const Instant& now,
                                                                         std::chrono::seconds tolerance);

}  // namespace dadur_persist::verify::canonical_validation

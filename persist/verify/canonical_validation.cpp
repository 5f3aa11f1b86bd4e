#include "persist/verify/canonical_validation.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/value.hpp"
#include "base/src/utf8.hpp"
#include "persist/schema/wire_datetime.hpp"

namespace dadur_persist::verify::canonical_validation {
namespace {

using dadur_base::json::Value;
using Result = std::expected<void, CanonicalizationError>;

constexpr std::size_t LOG_EXCERPT_BYTES = 128;
constexpr std::size_t LOG_EXCERPT_CHARS = 128;
constexpr std::size_t CANONICAL_DATETIME_LEN = 24;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_any_case_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_signature_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_any_case_hex(c)) return false;
  return true;
}

bool is_datetime_key(std::string_view key) {
  return key == "valid_to" || key == "valid_from" || key == "scrub_timestamp" || key.ends_with("_at");
}

// The check a string member gets by its key, the first rule that applies.
Result check_member(std::string_view key, std::string_view text, const Instant& now) {
  if (key == "signed_at") {
    if (auto ok = validate_canonical_datetime(text); !ok) return ok;
    return validate_signed_at_not_future(text, now, SIGNED_AT_TOLERANCE);
  }
  if (is_datetime_key(key)) return validate_canonical_datetime(text);
  if (key.ends_with("_hex")) return validate_canonical_hex(text, std::nullopt);
  if (key.find("hash") != std::string_view::npos) return validate_canonical_hex(text, std::nullopt);
  if (key.find("signature") != std::string_view::npos && is_hex_signature_text(text))
    return validate_canonical_hex(text, std::nullopt);
  return {};
}

// A byte as the character whose code it is, in single quotes.
std::string quoted_byte(unsigned char byte) { return dadur_base::debug_quote_char(static_cast<char32_t>(byte)); }

}  // namespace

std::string truncate_for_log(std::string_view text) {
  if (text.size() <= LOG_EXCERPT_BYTES) return std::string(text);
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < LOG_EXCERPT_CHARS && pos < text.size(); ++chars) {
    auto decoded = dadur_base::utf8::decode_one(text, pos);
    pos += decoded ? decoded->length : 1;
  }
  return std::string(text.substr(0, pos)) + "\u2026";
}

CanonicalizationError::CanonicalizationError(Kind kind, std::string_view value)
    : kind_(kind), value_(truncate_for_log(value)) {}

CanonicalizationError CanonicalizationError::invalid_datetime(std::string_view value, std::string reason) {
  CanonicalizationError e(Kind::InvalidDatetime, value);
  e.reason_ = std::move(reason);
  return e;
}

CanonicalizationError CanonicalizationError::invalid_hex(std::string_view value, std::string reason) {
  CanonicalizationError e(Kind::InvalidHex, value);
  e.reason_ = std::move(reason);
  return e;
}

CanonicalizationError CanonicalizationError::signed_at_in_future(std::string_view value, std::int64_t seconds_ahead) {
  CanonicalizationError e(Kind::SignedAtInFuture, value);
  e.seconds_ahead_ = seconds_ahead;
  return e;
}

std::string CanonicalizationError::to_string() const {
  const std::string quoted = dadur_base::debug_quote(value_);
  switch (kind_) {
    case Kind::InvalidDatetime: return fmt::format("VUV \u00a70.5 invalid datetime: {} \u2014 {}", quoted, reason_);
    case Kind::InvalidHex: return fmt::format("VUV \u00a70.6 invalid hex: {} \u2014 {}", quoted, reason_);
    case Kind::SignedAtInFuture:
      return fmt::format("VUV \u00a70.7 signed_at in future: {} ({}s ahead of now)", quoted, seconds_ahead_);
  }
  return {};
}

Result walk(const Value& value, const Instant& now) {
  if (const auto* array = value.as_array()) {
    for (const auto& element : *array)
      if (auto ok = walk(element, now); !ok) return ok;
    return {};
  }
  if (const auto* object = value.as_object()) {
    for (const auto& member : *object) {
      if (const auto* text = member.value.as_string_ptr()) {
        if (auto ok = check_member(member.key, *text, now); !ok) return ok;
      }
      if (auto ok = walk(member.value, now); !ok) return ok;
    }
  }
  return {};
}

Result validate_canonical_datetime(std::string_view text) {
  auto fail = [&](std::string reason) { return std::unexpected(CanonicalizationError::invalid_datetime(text, reason)); };
  if (text.size() != CANONICAL_DATETIME_LEN)
    return fail(fmt::format("length {} != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)", text.size()));
  if (text.back() != 'Z')
    return fail("trailing character is not literal uppercase 'Z' (VUV \u00a70.5 forbids '+00:00' and 'z')");
  if (text[19] != '.') return fail("expected '.' at position 19 (3 fractional digits required)");
  for (std::size_t pos = 20; pos <= 22; ++pos)
    if (!is_digit(text[pos])) return fail(fmt::format("non-digit at fractional position {}", pos));
  if (!schema::wire_datetime::parse_envelope_timestamp(text))
    return fail("RFC3339 parse failed (invalid calendar values?)");
  return {};
}

Result validate_canonical_hex(std::string_view text, std::optional<std::size_t> expected_bytes) {
  auto fail = [&](std::string reason) { return std::unexpected(CanonicalizationError::invalid_hex(text, reason)); };
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (is_digit(c) || (c >= 'a' && c <= 'f')) continue;
    const auto byte = static_cast<unsigned char>(c);
    if (c >= 'A' && c <= 'F')
      return fail(fmt::format("uppercase digit {} at position {} (VUV \u00a70.6: hex MUST be lowercase)",
                              quoted_byte(byte), pos));
    return fail(fmt::format("non-hex character {} at position {}", quoted_byte(byte), pos));
  }
  if (text.size() % 2 != 0) return fail(fmt::format("odd hex length {} (not a whole-byte sequence)", text.size()));
  if (expected_bytes && text.size() != 2 * *expected_bytes)
    return fail(fmt::format("decoded length {} bytes != expected {} bytes", text.size() / 2, *expected_bytes));
  return {};
}

Result validate_signed_at_not_future(std::string_view text, const Instant& now, std::chrono::seconds tolerance) {
  auto read = schema::wire_datetime::parse_envelope_timestamp(text);
  if (!read) {
    return std::unexpected(CanonicalizationError::invalid_datetime(
        text, "RFC3339 parse failed: " + std::string(dadur_base::rfc3339::to_string(read.error()))));
  }
  // ahead = instant - now, as whole seconds and a non-negative nanosecond remainder.
  std::int64_t secs = read->unix_seconds - now.unix_seconds;
  std::int64_t nanos = static_cast<std::int64_t>(read->nanos) - static_cast<std::int64_t>(now.nanos);
  secs += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const std::int64_t limit = tolerance.count();
  if (secs > limit || (secs == limit && nanos > 0))
    return std::unexpected(CanonicalizationError::signed_at_in_future(text, secs));
  return {};
}

}  // namespace dadur_persist::verify::canonical_validation

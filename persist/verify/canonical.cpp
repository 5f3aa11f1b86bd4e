#include "persist/verify/canonical.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/src/json/canonical.hpp"
#include "base/src/json/number_text.hpp"
#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/jcs.hpp"

namespace dadur_persist::verify::canonical {
namespace {

// Every producer starts its buffer with room for this many bytes.
constexpr std::size_t INITIAL_CAPACITY = 256;

Bytes python_dump(const Value& value) {
  std::string buffer;
  buffer.reserve(INITIAL_CAPACITY);
  write_value(buffer, value);
  return Bytes(buffer.begin(), buffer.end());
}

// A decimal number as sign, significant digits (no leading or trailing zeros) and the power of
// ten of the last digit; zero has no digits and no sign. Two texts with equal parts denote the
// same value ("1.0", "1", "1e0", "10e-1").
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  bool operator==(const Decimal&) const = default;
};

// Precondition: `text` is JSON number text.
Decimal decimal_of(std::string_view text) {
  Decimal out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    text = text.substr(0, e);
    bool exp_negative = false;
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      exp_negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    // Saturates far beyond any exponent a binary64 reaches; such a text never equals its
    // canonical form anyway.
    constexpr std::int64_t LIMIT = 1'000'000'000'000;
    for (char c : exp) exponent = std::min<std::int64_t>(LIMIT, exponent * 10 + (c - '0'));
    if (exp_negative) exponent = -exponent;
  }
  for (char c : text) {
    if (c == '.') continue;
    out.digits += c;
  }
  if (const auto dot = text.find('.'); dot != std::string_view::npos)
    exponent -= static_cast<std::int64_t>(text.size() - dot - 1);
  const auto first = out.digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};  // zero, of either sign
  out.digits.erase(0, first);
  const auto last = out.digits.find_last_not_of('0');
  exponent += static_cast<std::int64_t>(out.digits.size() - last - 1);
  out.digits.erase(last + 1);
  out.exponent = exponent;
  return out;
}

// The RFC 8785 form writes every number through a binary64, while a trace's row keeps the text
// it arrived with. A number whose text denotes another value than its canonical form would let
// a signature over the canonical bytes cover text that was never signed (9007199254740993 is
// written 9007199254740992), so such a number is refused.
std::expected<void, Error> check_numbers(const Value& value) {
  if (const auto* number = value.as_number()) {
    const auto reading = dadur_base::json::read_f64(number->text());
    if (reading.status != dadur_base::json::F64Status::Ok) return {};  // the writer reports the overflow
    const std::string canonical = dadur_base::json::format_f64_ecmascript(reading.value);
    if (decimal_of(number->text()) != decimal_of(canonical)) {
      return std::unexpected(Error::canonicalization(
          fmt::format("jcs (rfc 8785): number {} is not exactly representable: its canonical form {} is another value",
                      number->text(), canonical)));
    }
  } else if (const auto* array = value.as_array()) {
    for (const auto& element : *array) {
      if (auto ok = check_numbers(element); !ok) return ok;
    }
  } else if (const auto* object = value.as_object()) {
    for (const auto& member : *object) {
      if (auto ok = check_numbers(member.value); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

const PythonJsonDumpsCanonicalizer PYTHON_CANON;
const JcsCanonicalizer JCS_CANON;

void write_value(std::string& buffer, const Value& value) { dadur_base::json::write_python_dump(buffer, value); }

void write_string(std::string& buffer, std::string_view text) {
  dadur_base::json::write_python_dump_string(buffer, text);
}

std::expected<Bytes, Error> PythonJsonDumpsCanonicalizer::canonicalize_value(const Value& value) const {
  return python_dump(value);
}

std::expected<Bytes, Error> JcsCanonicalizer::canonicalize_value(const Value& value) const {
  if (auto ok = check_numbers(value); !ok) return std::unexpected(std::move(ok.error()));
  return vuv_produce_canonicalize(value);
}

std::expected<Bytes, Error> vuv_produce_canonicalize(const Value& value) {
  auto bytes = dadur_verify_core::jcs::canonicalize(value);
  if (!bytes) return std::unexpected(Error::canonicalization("jcs (rfc 8785): " + bytes.error().to_string()));
  return std::move(*bytes);
}

std::expected<Bytes, Error> canonicalize_envelope_for_signing(const Value& value) {
  const auto* object = value.as_object();
  if (object == nullptr || (!object->contains("signature") && !object->contains("signature_pqc"))) {
    return python_dump(value);
  }
  Value copy = value;
  copy.as_object()->erase("signature");
  copy.as_object()->erase("signature_pqc");
  return python_dump(copy);
}

dadur_crypto::Sha256Digest body_sha256(ByteView bytes) { return dadur_crypto::sha256(bytes); }

}  // namespace dadur_persist::verify::canonical

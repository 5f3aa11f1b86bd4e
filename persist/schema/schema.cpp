#include "persist/schema/schema.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/overloaded.hpp"

namespace dadur_persist::schema {

using dadur_base::Overloaded;

namespace {

std::string supported_list(std::span<const std::string_view> supported) {
  std::string out = "[";
  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (i) out += ", ";
    out += dadur_base::debug_quote(supported[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const JsonError& e) { return fmt::format("malformed JSON: {}", e.message); },
          [](const UnsupportedSchemaVersion& e) {
            return fmt::format("unsupported trace_schema_version: {}; supported = {}", dadur_base::debug_quote(e.got),
                               supported_list(e.supported));
          },
          [](const UnknownTraceLevel& e) {
            return fmt::format("unknown trace_level: {}", dadur_base::debug_quote(e.text));
          },
          [](const MissingField& e) { return fmt::format("missing required field: {}", e.field); },
          [](const FieldTypeMismatch& e) {
            return fmt::format("field {}, has wrong type in component data: expected {}, got {}", e.field, e.expected,
                               e.got);
          },
          [](const NegativeAttemptIndex& e) { return fmt::format("attempt_index must be non-negative, got {}", e.value); },
          [](const DataTooDeep& e) { return fmt::format("component data blob exceeds max depth ({})", e.limit); },
          [](const AttemptIndexOutOfRange& e) {
            return fmt::format("attempt_index out of range: got {}, max {}", e.got, e.max);
          },
      },
      value_);
}

std::string Error::detail() const {
  return std::visit(
      Overloaded{
          [](const JsonError& e) { return e.message; },
          [](const UnsupportedSchemaVersion& e) { return e.got; },
          [](const UnknownTraceLevel& e) { return e.text; },
          [](const MissingField& e) { return std::string(e.field); },
          [](const FieldTypeMismatch& e) { return fmt::format("{}:expected={},got={}", e.field, e.expected, e.got); },
          [](const NegativeAttemptIndex& e) { return fmt::format("{}", e.value); },
          [](const DataTooDeep& e) { return fmt::format("{}", e.limit); },
          [](const AttemptIndexOutOfRange& e) { return fmt::format("got={},max={}", e.got, e.max); },
      },
      value_);
}

std::string_view Error::kind_code() const {
  static constexpr std::string_view kCodes[] = {
      "schema_malformed_json", "schema_unsupported_version", "schema_unknown_trace_level",
      "schema_missing_field",  "schema_field_type_mismatch", "schema_negative_attempt_index",
      "schema_data_too_deep",  "schema_attempt_index_out_of_range",
  };
  static_assert(std::size(kCodes) == std::variant_size_v<Variant>);
  return kCodes[value_.index()];
}

}  // namespace dadur_persist::schema

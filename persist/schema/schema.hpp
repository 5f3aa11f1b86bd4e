// The error of trace batch schema handling: the batch reader's refusals and the checks the
// trace decomposition makes on component data. Each variant has a display text, a detail
// text and a stable kind code beginning "schema_".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace dadur_persist::schema {

// The batch reader's structural failure, carrying the JSON reader's message (with its
// position when the reader knew it).
struct JsonError {
  std::string message;
};

// A batch declaring a trace_schema_version outside the supported list.
struct UnsupportedSchemaVersion {
  std::string got;
  std::span<const std::string_view> supported;
};

struct UnknownTraceLevel {
  std::string text;
};

struct MissingField {
  std::string_view field;  // a constant text
};

struct FieldTypeMismatch {
  std::string_view field;
  std::string_view expected;
  std::string_view got;
};

struct NegativeAttemptIndex {
  std::int64_t value;
};

struct DataTooDeep {
  std::uint32_t limit;
};

struct AttemptIndexOutOfRange {
  std::int64_t got;
  std::uint32_t max;
};

class Error {
 public:
  // Variant order is fixed: it is the order of the kind codes.
  using Variant = std::variant<JsonError, UnsupportedSchemaVersion, UnknownTraceLevel, MissingField,
                               FieldTypeMismatch, NegativeAttemptIndex, DataTooDeep, AttemptIndexOutOfRange>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  Error(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value_); }

  // The display text, e.g. "missing required field: events".
  std::string to_string() const;
  // The short detail text, e.g. "events"; received texts unescaped.
  std::string detail() const;
  // The stable kind code, e.g. "schema_missing_field".
  std::string_view kind_code() const;

 private:
  Variant value_;
};

}  // namespace dadur_persist::schema

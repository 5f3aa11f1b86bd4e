// Reading PostgreSQL result columns into values, with every failure turned into the caller's own
// back-end error carrying one message:
//
//   "decode column {label}: {reason}"
//
// where the label is the column name as given, or its zero-based position in decimal, and the
// reason is "invalid column `{label}`" (no such column) or "error deserializing column {i}: {cause}"
// (i the column's position; the cause a type mismatch naming the requested kind and the
// column's type, "a Postgres value was `NULL`" for a NULL read as a non-optional kind, or the
// decoder's text). The conversion is strict: a kind accepts only the column types listed:
//
//   std::string                text, varchar, char(n), name, unknown, citext, ltree, lquery, ltxtquery
//   std::int64_t / int32_t / int16_t   bigint / integer / smallint
//   bool, double               boolean, double precision
//   dadur_base::json::Value    json, jsonb (any JSON value, an object or not)
//   rfc3339::Instant           timestamp with time zone (a UTC date-time)
//   dadur_base::Bytes          bytea
//   Uuid                       uuid
//   std::vector<std::string>   an array of a type the text kind accepts (text[], varchar[], ...)
//   std::optional<K>           as K, and NULL reads as none
//
//   auto id = safe_get_with<std::string>(row, "key_id", store::backend_error);  // -> Rows<std::string>
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

// A column given by name or by zero-based position.
class Column {
 public:
  Column(std::string_view name) : ref_(name) {}  // NOLINT: implicit by design
  Column(const char* name) : ref_(std::string_view(name)) {}  // NOLINT
  Column(int position) : ref_(position) {}  // NOLINT

  // The name as given, or the position in decimal.
  std::string label() const;
  // The column's position in the row, if it has such a column. By name: the first exact match,
  // else the first match when ASCII letters are compared without regard to case.
  std::optional<int> find(const Rows& result) const;

 private:
  std::variant<std::string_view, int> ref_;
};

// Reads the column as T, or gives the "decode column {}: {}" message. Defined for the kinds
// listed above.
template <typename T>
std::expected<T, std::string> read_column(const Row& row, const Column& column);

template <typename T, typename MakeError>
auto safe_get_with(const Row& row, const Column& column, MakeError&& make_error)
    -> std::expected<T, std::invoke_result_t<MakeError&, std::string>> {
  auto value = read_column<T>(row, column);
  if (!value) return std::unexpected(std::invoke(make_error, std::move(value.error())));
  return std::move(*value);
}

// The value kinds (each also as std::optional<K>).
#define DADUR_PG_COLUMN_KINDS(X) \
  X(std::string)                 \
  X(std::int64_t)                \
  X(std::int32_t)                \
  X(std::int16_t)                \
  X(bool)                        \
  X(double)                      \
  X(dadur_base::rfc3339::Instant) \
  X(dadur_base::Bytes)           \
  X(Uuid)                        \
  X(dadur_base::json::Value)     \
  X(std::vector<std::string>)

#define DADUR_PG_DECLARE_COLUMN_KIND(T)                                                          \
  extern template std::expected<T, std::string> read_column<T>(const Row&, const Column&);      \
  extern template std::expected<std::optional<T>, std::string> read_column<std::optional<T>>(   \
      const Row&, const Column&);
DADUR_PG_COLUMN_KINDS(DADUR_PG_DECLARE_COLUMN_KIND)
#undef DADUR_PG_DECLARE_COLUMN_KIND

}  // namespace dadur_persist::store::postgres

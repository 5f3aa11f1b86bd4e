// Rows sent to PostgreSQL as one array parameter per column: a statement reads them back with
// `unnest(...) WITH ORDINALITY`, so a batch of any number of rows costs the server as many
// parameters as it has columns, not rows times columns, and its plan does not grow with the
// batch.
//
//   ColumnArrays cols({ColumnType::Text, ColumnType::Int4});
//   for (const auto& r : rows) { cols.text(r.name); cols.int4(r.count); }
//   // "unnest($1::text[], $2::int4[]) WITH ORDINALITY AS v (name, count, ord)"
//   auto sql = fmt::format("... FROM unnest({}) WITH ORDINALITY AS v (name, count, ord)", cols.unnest_arguments());
//   client.query(sql, cols.params());
//
// Every value travels in the binary form of its element type, which the server reads with the
// same input rules as a scalar parameter of that type: texts byte for byte, JSON through the
// jsonb parser, numbers and booleans exactly. Times travel as RFC 3339 texts and are converted
// by the server's own timestamptz input, as a scalar time parameter is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

enum class ColumnType { Text, Int4, Int8, Float8, Bool, Jsonb, Timestamptz };

class ColumnArrays {
 public:
  explicit ColumnArrays(std::span<const ColumnType> types);

  // The values of one row, in column order; each call fills the next column. After the last
  // column the next call starts the next row.
  void text(std::string_view v);
  void opt_text(const std::optional<std::string>& v);
  void int4(std::optional<std::int32_t> v);
  void int8(std::optional<std::int64_t> v);
  void float8(std::optional<double> v);
  void boolean(bool v);
  void jsonb(std::optional<std::string_view> json_text);
  void timestamptz(const std::optional<dadur_base::rfc3339::Instant>& v);

  std::size_t rows() const { return rows_; }
  // Whether a value was longer than an element can be (the server takes no value of a
  // gigabyte or more in any form); the parameters are then not to be sent.
  bool too_large() const { return too_large_; }
  // "$1::text[], $2::int4[], ..." with parameters numbered from `first`.
  std::string unnest_arguments(int first = 1) const;
  // One array parameter per column (the rows given so far).
  std::vector<Param> params() const;

 private:
  struct Column {
    ColumnType type;
    std::string body;  // the elements: length, then bytes (length -1 for NULL)
    bool has_null = false;
  };
  static constexpr std::size_t MAX_ELEMENT_BYTES = 0x3fffffff;
  Column& next(ColumnType expected);
  std::uint32_t element_length(std::size_t n);
  void null_value(Column& c);

  std::vector<Column> columns_;
  std::size_t cursor_ = 0;
  std::size_t rows_ = 0;
  bool too_large_ = false;
};

}  // namespace dadur_persist::store::postgres

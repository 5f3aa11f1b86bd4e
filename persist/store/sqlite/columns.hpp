// The by-name column reads common to the SQLite row decoders: a column is found by its name in
// the result and must hold one of the storage classes its field takes; a failure is the row-read
// failure of persist/store/sqlite/connection.hpp naming the column's position. Each decoder's
// own reader derives from this and adds the reads whose rules are its own (text, times, ...).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/src/result.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store::sqlite {

class ColumnReader {
 public:
  explicit ColumnReader(const Statement& row) : row_(row) {}

  std::expected<int, SqliteError> index(std::string_view name) const {
    const auto i = row_.column_index(name);
    if (!i) return std::unexpected(invalid_column_name(name));
    return *i;
  }

  // A column of the given storage classes only (NULL included when `nullable`).
  std::expected<int, SqliteError> expect(std::string_view name, std::initializer_list<Storage> accepted,
                                         bool nullable) const {
    const int i = DADUR_TRY(index(name));
    const Storage s = row_.column_storage(i);
    if (s == Storage::Null && nullable) return i;
    for (Storage a : accepted) {
      if (s == a) return i;
    }
    return std::unexpected(invalid_column_type(i, name, to_string(s)));
  }

  std::expected<std::int64_t, SqliteError> integer(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Integer}, false));
    return row_.column_int64(i);
  }
  std::expected<std::optional<std::int64_t>, SqliteError> opt_integer(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Integer}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return row_.column_int64(i);
  }

  const Statement& row() const { return row_; }

 protected:
  const Statement& row_;
};

}  // namespace dadur_persist::store::sqlite

// Column reads shared by the SQLite directory's row decoders: by name, each by the storage
// classes its field takes; a failure is the row-read failure naming the column's position.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "base/src/result.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store::sqlite::federation_rows {

template <typename T>
using Read = std::expected<T, SqliteError>;

class Columns : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;

  Read<std::string> text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, false));
    return row_.column_text(i);
  }
  Read<std::optional<std::string>> opt_text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return row_.column_text(i);
  }
  Read<dadur_base::Bytes> blob(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Blob}, false));
    auto v = row_.column_value(i);
    if (auto* b = std::get_if<dadur_base::Bytes>(&v)) return std::move(*b);
    return dadur_base::Bytes{};
  }
  // A stored time: RFC 3339 text (or SQLite's own UTC forms) read as a UTC instant; text that
  // does not read is a conversion failure of the column.
  Read<dadur_base::rfc3339::Instant> time(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, false));
    return parse_time(i, row_.column_text_view(i));
  }
  Read<std::optional<dadur_base::rfc3339::Instant>> opt_time(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return DADUR_TRY(parse_time(i, row_.column_text_view(i)));
  }
  // A JSON text column parsed into a value; text that does not parse is a conversion failure.
  Read<dadur_base::json::Value> json(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, false));
    return parse_json(i, row_.column_text_view(i));
  }
  Read<dadur_base::json::Value> parse_json(int index, std::string_view text) const {
    auto v = dadur_base::json::parse(text);
    if (!v) return std::unexpected(conversion_failure(index, Storage::Text, v.error().to_string()));
    return std::move(*v);
  }
  Read<dadur_base::rfc3339::Instant> parse_time(int index, std::string_view text) const {
    auto t = parse_rfc3339(text);
    if (!t) {
      return std::unexpected(conversion_failure(
          index, Storage::Text, fmt::format("{} ({})", dadur_base::rfc3339::to_string(t.error()), text)));
    }
    return *t;
  }
};

}  // namespace dadur_persist::store::sqlite::federation_rows

// The row and statement helpers of the SQLite analytics: errors as "{context}: {text}", fresh
// statements bound from a value list, strict column readers, window values.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::sqlite::analytics_rows {

namespace rfc3339 = dadur_base::rfc3339;
using vuv::Error;
template <class T>
using R = vuv::ReadResult<T>;

inline Error ctx_error(std::string_view ctx, std::string_view text) {
  return Error::backend(std::string(ctx) + ": " + std::string(text));
}

// A fresh statement with `values` bound to ?1..?N: a failed prepare under `prepare_ctx`, a bind
// (or a count of values other than the statement's placeholders) under `query_ctx`.
inline std::expected<Statement, Error> prepare_bound(Connection& c, const std::string& sql, const std::vector<Value>& values,
                                              std::string_view prepare_ctx, std::string_view query_ctx) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(ctx_error(prepare_ctx, st.error().message));
  if (st->parameter_count() != static_cast<int>(values.size())) {
    return std::unexpected(ctx_error(
        query_ctx, fmt::format("{} values for {} placeholders", values.size(), st->parameter_count())));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto b = st->bind(static_cast<int>(i) + 1, values[i]); !b) {
      return std::unexpected(ctx_error(query_ctx, b.error().message));
    }
  }
  return std::move(*st);
}

inline std::string type_mismatch(const Statement& st, int column, std::string_view wanted) {
  return fmt::format("invalid column type {} at index: {}, name: {} (expected {})", to_string(st.column_storage(column)),
                     column, st.column_name(column), wanted);
}

inline std::expected<std::int64_t, std::string> read_i64(const Statement& st, int column) {
  if (st.column_storage(column) != Storage::Integer) return std::unexpected(type_mismatch(st, column, "Integer"));
  return st.column_int64(column);
}

// Integer or Real, converted.
inline std::expected<double, std::string> read_f64(const Statement& st, int column) {
  const Storage s = st.column_storage(column);
  if (s != Storage::Integer && s != Storage::Real) return std::unexpected(type_mismatch(st, column, "Real"));
  return st.column_double(column);
}

inline std::expected<std::string, std::string> read_text(const Statement& st, int column) {
  if (st.column_storage(column) != Storage::Text) return std::unexpected(type_mismatch(st, column, "Text"));
  return st.column_text(column);
}

inline std::expected<std::optional<std::string>, std::string> read_opt_text(const Statement& st, int column) {
  if (st.column_storage(column) == Storage::Null) return std::optional<std::string>();
  auto t = read_text(st, column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

inline std::expected<rfc3339::Instant, std::string> read_time(const Statement& st, int column) {
  auto t = read_text(st, column);
  if (!t) return std::unexpected(t.error());
  auto at = parse_rfc3339(*t);
  if (!at) return std::unexpected(fmt::format("column {}: unreadable time \"{}\": {}", st.column_name(column), *t,
                                              rfc3339::to_string(at.error())));
  return *at;
}

// Steps to the next row; a failure under `ctx`.
inline std::expected<bool, Error> next_row(Statement& st, std::string_view ctx) {
  auto more = st.step();
  if (!more) return std::unexpected(ctx_error(ctx, more.error().message));
  return *more;
}

#define SQ_TRY(ctx, expr)                                                          \
  ({                                                                               \
    auto sq_try_value = (expr);                                                    \
    if (!sq_try_value) return std::unexpected(ctx_error((ctx), sq_try_value.error())); \
    std::move(*sq_try_value);                                                      \
  })

inline std::vector<Value> window_values(std::string first, const vuv::TimeWindow& window) {
  std::vector<Value> values;
  values.emplace_back(std::move(first));
  values.emplace_back(sqlite_time_text(window.since));
  values.emplace_back(sqlite_time_text(window.until));
  return values;
}

inline void append(std::vector<Value>& values, std::vector<std::string> more) {
  for (auto& v : more) values.emplace_back(std::move(v));
}


}  // namespace dadur_persist::store::sqlite::analytics_rows

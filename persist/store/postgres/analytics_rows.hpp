// The statement helpers of the PostgreSQL analytics: one-attempt checkouts ("pool: {}"),
// statements whose failure reads "{operation}: {client error}", column reads through the row
// reader, and the guarded casts of payload flags and numbers (a value PostgreSQL cannot cast
// reads as NULL instead of failing the statement).
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::postgres::analytics_rows {

namespace rfc3339 = dadur_base::rfc3339;
using vuv::Error;
template <class T>
using R = vuv::ReadResult<T>;

// The texts PostgreSQL reads as a boolean, and as a float8 (no overflow test).
inline constexpr std::string_view BOOL_TEXT = R"('^\s*(t|tr|tru|true|y|ye|yes|on|of|off|1|f|fa|fal|fals|false|n|no|0)\s*$')";
inline constexpr std::string_view FLOAT_TEXT = R"('^\s*[-+]?((\d+(\.\d*)?|\.\d+)(e[-+]?\d+)?|nan|inf|infinity)\s*$')";

// The payload field cast to boolean when it reads as one, else NULL.
inline std::string guarded_bool(std::string_view field) {
  return fmt::format("(CASE WHEN (payload->>'{0}') ~* {1} THEN (payload->>'{0}')::bool END)", field, BOOL_TEXT);
}
// True for a present, non-null value that does not read as a boolean.
inline std::string unreadable_bool(std::string_view field) {
  return fmt::format("((payload->>'{0}') IS NOT NULL AND NOT ((payload->>'{0}') ~* {1}))", field, BOOL_TEXT);
}
inline std::string guarded_float(std::string_view field) {
  return fmt::format("(CASE WHEN (payload->>'{0}') ~* {1} THEN (payload->>'{0}')::float8 END)", field, FLOAT_TEXT);
}
inline std::string unreadable_float(std::string_view field) {
  return fmt::format("((payload->>'{0}') IS NOT NULL AND NOT ((payload->>'{0}') ~* {1}))", field, FLOAT_TEXT);
}

template <class T>
inline std::expected<T, Error> get(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, vuv::backend_error);
}

#define PG_TRY(expr)                                                  \
  ({                                                                  \
    auto pg_try_value = (expr);                                       \
    if (!pg_try_value) return std::unexpected(pg_try_value.error());  \
    std::move(*pg_try_value);                                         \
  })

// Runs `f(Client&)` on one pooled connection (one attempt: "pool: {}").
template <class T, class F>
inline R<T> with_client(const PostgresBackend& backend, F&& f) {
  auto client = backend.checkout();
  if (!client) return std::unexpected(Error::backend("pool: " + client.error().message));
  return std::forward<F>(f)(client->client());
}

// Runs one statement; a failure as "{op}: {client error}".
inline std::expected<Rows, Error> run(Client& c, std::string_view op, const std::string& sql, const std::vector<Param>& params) {
  auto rows = c.query(sql, std::span<const Param>(params));
  if (!rows) return std::unexpected(Error::backend(std::string(op) + ": " + rows.error().message));
  return std::move(*rows);
}

inline std::expected<Rows, Error> run_one(Client& c, std::string_view op, const std::string& sql,
                                   const std::vector<Param>& params) {
  auto rows = run(c, op, sql, params);
  if (rows && rows->size() != 1) {
    return std::unexpected(Error::backend(fmt::format("{}: query returned {} rows, expected one", op, rows->size())));
  }
  return rows;
}

inline std::vector<Param> window_params(std::string_view first, const vuv::TimeWindow& window) {
  return {Param::text(first), Param::timestamptz(window.since), Param::timestamptz(window.until)};
}

inline void append(std::vector<Param>& params, std::vector<Param> more) {
  for (auto& p : more) params.push_back(std::move(p));
}


}  // namespace dadur_persist::store::postgres::analytics_rows

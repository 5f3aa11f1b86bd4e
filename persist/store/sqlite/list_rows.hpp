// A directory listing on the SQLite back end: one statement with one text argument, every row
// decoded, a failure reported as the directory's back-end error prefixed with the operation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/federation/error.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/federation_rows.hpp"

namespace dadur_persist::store::sqlite {

template <class T, class Decode>
federation::Result<std::vector<T>> list_rows(const SqliteBackend& backend, std::string sql, std::string_view argument,
                                             std::string_view label, Decode decode) {
  auto rows = backend.with_connection([&](Connection& conn) -> federation_rows::Read<std::vector<T>> {
    auto stmt = DADUR_TRY(conn.prepare(sql));
    DADUR_TRY_VOID(stmt.bind(1, argument));
    std::vector<T> out;
    while (DADUR_TRY(stmt.step())) out.push_back(DADUR_TRY(decode(stmt)));
    return out;
  });
  if (!rows) return std::unexpected(federation::backend(fmt::format("{}: {}", label, rows.error().message)));
  return std::move(*rows);
}

}  // namespace dadur_persist::store::sqlite

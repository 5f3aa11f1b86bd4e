#include "persist/service_token_revocation/sqlite.hpp"

#include <fmt/format.h>

#include <array>

#include "base/src/result.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/wa_cert/wa_cert.hpp"

namespace dadur_persist::service_token_revocation::sqlite {

namespace sql = store::sqlite;

namespace {

Error invalid(std::string detail) { return Error{Error::Kind::InvalidArgument, std::move(detail)}; }

// The certificate store's error of the same kind (the two stores share one mapping).
Error from_cert_error(wa_cert::Error e) { return Error{static_cast<Error::Kind>(e.kind), std::move(e.detail)}; }

std::expected<std::string, Error> text(const sql::Statement& row, std::string_view name) {
  const auto index = row.column_index(name);
  if (!index) {
    return std::unexpected(Error{Error::Kind::Backend,
                                 fmt::format("decode {}: {}", name, sql::invalid_column_name(name).to_string())});
  }
  if (row.column_storage(*index) != sql::Storage::Text) {
    return std::unexpected(Error{
        Error::Kind::Backend,
        fmt::format("decode {}: {}", name,
                    sql::invalid_column_type(*index, name, sql::to_string(row.column_storage(*index))).to_string())});
  }
  return row.column_text(*index);
}

constexpr std::string_view SELECT_ALL =
    "SELECT token_hash, revoked_at, revoked_by, reason FROM zuzadezuz_revoked_service_tokens";

}  // namespace

std::expected<void, Error> validate_revocation(const RevokedServiceToken& revocation) {
  if (revocation.token_hash.empty()) return std::unexpected(invalid("token_hash required"));
  if (revocation.revoked_by.empty()) return std::unexpected(invalid("revoked_by required"));
  if (revocation.reason.empty()) return std::unexpected(invalid("reason required"));
  return {};
}

Error map_sqlite_error(const sql::SqliteError& error, std::string_view context) {
  return from_cert_error(wa_cert::map_sqlite_error(error, context));
}

std::expected<RevokedServiceToken, Error> decode_row(const sql::Statement& row) {
  RevokedServiceToken out;
  out.token_hash = DADUR_TRY(text(row, "token_hash"));
  const std::string revoked_at = DADUR_TRY(text(row, "revoked_at"));
  out.revoked_by = DADUR_TRY(text(row, "revoked_by"));
  out.reason = DADUR_TRY(text(row, "reason"));
  auto at = wa_cert::parse_datetime(revoked_at);
  if (!at) return std::unexpected(from_cert_error(std::move(at.error())));
  out.revoked_at = *at;
  return out;
}

std::expected<void, Error> record_revocation(sql::Connection& conn, const RevokedServiceToken& revocation) {
  DADUR_TRY_VOID(validate_revocation(revocation));
  constexpr std::string_view context = "record_revocation";
  auto stmt = conn.prepare(
      "INSERT INTO zuzadezuz_revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (token_hash) DO NOTHING");
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), context));
  const std::array<sql::Value, 4> params{revocation.token_hash, wa_cert::format_time(revocation.revoked_at),
                                         revocation.revoked_by, revocation.reason};
  if (auto bound = sql::bind_all(*stmt, params); !bound) return std::unexpected(map_sqlite_error(bound.error(), context));
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(map_sqlite_error(stepped.error(), context));
  return {};
}

std::expected<std::optional<RevokedServiceToken>, Error> check_revocation(sql::Connection& conn,
                                                                          std::string_view token_hash) {
  if (token_hash.empty()) return std::unexpected(invalid("token_hash required"));
  constexpr std::string_view context = "check_revocation query";
  auto stmt = conn.prepare(fmt::format("{} WHERE token_hash = ?1", SELECT_ALL));
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), context));
  if (auto bound = stmt->bind(1, token_hash); !bound) return std::unexpected(map_sqlite_error(bound.error(), context));
  auto stepped = stmt->step();
  if (!stepped) return std::unexpected(map_sqlite_error(stepped.error(), context));
  if (!*stepped) return std::nullopt;
  return DADUR_TRY(decode_row(*stmt));
}

std::expected<std::vector<RevokedServiceToken>, Error> list_revocations(sql::Connection& conn) {
  auto stmt = conn.prepare(SELECT_ALL);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), "list_revocations prepare"));
  std::vector<RevokedServiceToken> out;
  while (true) {
    auto stepped = stmt->step();
    if (!stepped) {
      return std::unexpected(map_sqlite_error(stepped.error(), out.empty() ? "list_revocations query" : "list_revocations row"));
    }
    if (!*stepped) break;
    out.push_back(DADUR_TRY(decode_row(*stmt)));
  }
  return out;
}

std::expected<void, Error> SqliteServiceTokenRevocationBackend::record_revocation(RevokedServiceToken revocation) const {
  DADUR_TRY_VOID(validate_revocation(revocation));
  return backend_->with_connection([&](sql::Connection& c) { return sqlite::record_revocation(c, revocation); });
}

std::expected<std::optional<RevokedServiceToken>, Error> SqliteServiceTokenRevocationBackend::check_revocation(
    std::string_view token_hash) const {
  if (token_hash.empty()) return std::unexpected(invalid("token_hash required"));
  return backend_->with_connection([&](sql::Connection& c) { return sqlite::check_revocation(c, token_hash); });
}

std::expected<std::vector<RevokedServiceToken>, Error> SqliteServiceTokenRevocationBackend::list_revocations() const {
  return backend_->with_connection([&](sql::Connection& c) { return sqlite::list_revocations(c); });
}

}  // namespace dadur_persist::service_token_revocation::sqlite

#include "persist/service_token_revocation/postgres.hpp"

#include <fmt/format.h>

#include <array>

#include "base/src/result.hpp"
#include "persist/service_token_revocation/sqlite.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/server_message.hpp"
#include "persist/wa_cert/postgres.hpp"

namespace dadur_persist::service_token_revocation::postgres {

namespace pg = store::postgres;
using pg::Param;

namespace {

constexpr std::string_view COLUMNS = "token_hash, revoked_at, revoked_by, reason";

Error backend_error(std::string detail) { return Error{Error::Kind::Backend, std::move(detail)}; }

template <class T>
std::expected<T, Error> col(const pg::Row& row, std::string_view name) {
  auto value = pg::read_column<T>(row, name);
  if (!value) return std::unexpected(backend_error(fmt::format("decode {}: {}", name, value.error())));
  return std::move(*value);
}

std::expected<pg::PooledClient, Error> checkout(const pg::PostgresBackend& backend) {
  auto client = backend.checkout();
  if (!client) return std::unexpected(backend_error(fmt::format("pool: {}", client.error().message)));
  return std::move(*client);
}

}  // namespace

std::expected<void, Error> validate_revocation(const RevokedServiceToken& revocation) {
  return sqlite::validate_revocation(revocation);
}

Error map_pg_error(const pg::PgError& error, std::string_view context) {
  const std::string message = pg::server_message(error);
  const std::string_view state = error.sqlstate ? std::string_view(*error.sqlstate) : std::string_view();
  if (state == "23502") return Error{Error::Kind::InvalidArgument, fmt::format("{} NOT NULL: {}", context, message)};
  if (state == "23514") return Error{Error::Kind::InvalidArgument, fmt::format("{} CHECK: {}", context, message)};
  if (state == "23505") return Error{Error::Kind::Conflict, fmt::format("{} UNIQUE: {}", context, message)};
  return backend_error(fmt::format("{}: {}", context, message));
}

std::expected<RevokedServiceToken, Error> decode_row(const pg::Row& row) {
  RevokedServiceToken out;
  out.token_hash = DADUR_TRY(col<std::string>(row, "token_hash"));
  out.revoked_at = DADUR_TRY(col<dadur_base::rfc3339::Instant>(row, "revoked_at"));
  out.revoked_by = DADUR_TRY(col<std::string>(row, "revoked_by"));
  out.reason = DADUR_TRY(col<std::string>(row, "reason"));
  return out;
}

std::expected<void, Error> PostgresServiceTokenRevocationBackend::record_revocation(RevokedServiceToken revocation) const {
  DADUR_TRY_VOID(validate_revocation(revocation));
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 4> params{Param::text(revocation.token_hash), Param::timestamptz(wa_cert::postgres::to_micros(revocation.revoked_at)),
                                    Param::text(revocation.revoked_by), Param::text(revocation.reason)};
  auto written = client->execute(
      "INSERT INTO zuzadezuz.revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) "
      "VALUES ($1, $2, $3, $4) ON CONFLICT (token_hash) DO NOTHING",
      params);
  if (!written) return std::unexpected(map_pg_error(written.error(), "record_revocation"));
  return {};
}

std::expected<std::optional<RevokedServiceToken>, Error> PostgresServiceTokenRevocationBackend::check_revocation(
    std::string_view token_hash) const {
  if (token_hash.empty()) return std::unexpected(Error{Error::Kind::InvalidArgument, "token_hash required"});
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 1> params{Param::text(token_hash)};
  auto rows = client->query(fmt::format("SELECT {} FROM zuzadezuz.revoked_service_tokens WHERE token_hash = $1", COLUMNS),
                            params);
  if (!rows) return std::unexpected(map_pg_error(rows.error(), "check_revocation"));
  if (rows->size() > 1) {
    return std::unexpected(
        map_pg_error(pg::PgError{"query returned an unexpected number of rows", std::nullopt}, "check_revocation"));
  }
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(decode_row(rows->row(0)));
}

std::expected<std::vector<RevokedServiceToken>, Error> PostgresServiceTokenRevocationBackend::list_revocations() const {
  auto client = DADUR_TRY(checkout(*backend_));
  auto rows = client->query(fmt::format("SELECT {} FROM zuzadezuz.revoked_service_tokens", COLUMNS));
  if (!rows) return std::unexpected(map_pg_error(rows.error(), "list_revocations"));
  std::vector<RevokedServiceToken> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(decode_row(rows->row(i))));
  return out;
}

}  // namespace dadur_persist::service_token_revocation::postgres

#include "persist/wa_cert/service_token_revocation.hpp"

#include <array>

#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::service_token_revocation {

namespace sql = store::sqlite;

namespace {
Error invalid(std::string detail) { return Error{Error::Kind::InvalidArgument, std::move(detail)}; }
}  // namespace

std::expected<void, Error> validate_revocation(const RevokedServiceToken& row) {
  if (row.token_hash.empty()) return std::unexpected(invalid("token_hash required"));
  if (row.revoked_by.empty()) return std::unexpected(invalid("revoked_by required"));
  if (row.reason.empty()) return std::unexpected(invalid("reason required"));
  return {};
}

std::expected<void, Error> record_revocation(sql::Connection& conn, const RevokedServiceToken& row) {
  constexpr std::string_view context = "record_revocation";
  auto stmt = conn.prepare(
      "INSERT INTO zuzadezuz_revoked_service_tokens (token_hash, revoked_at, revoked_by, reason) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (token_hash) DO NOTHING");
  if (!stmt) return std::unexpected(wa_cert::map_sqlite_error(stmt.error(), context));
  const std::string revoked_at = wa_cert::format_time(row.revoked_at);
  const std::array<std::string_view, 4> params{row.token_hash, revoked_at, row.revoked_by, row.reason};
  for (int i = 0; i < 4; ++i) {
    if (auto bound = stmt->bind(i + 1, params[static_cast<std::size_t>(i)]); !bound) {
      return std::unexpected(wa_cert::map_sqlite_error(bound.error(), context));
    }
  }
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(wa_cert::map_sqlite_error(stepped.error(), context));
  return {};
}

}  // namespace dadur_persist::service_token_revocation

// The revocation store on SQLite (`zuzadezuz_revoked_service_tokens`), and the statements the
// node's revoke route runs on a connection it already holds. Times are stored as RFC 3339 UTC
// text with six fractional digits and "Z"; SQLite's own form ("YYYY-MM-DD HH:MM:SS") reads as UTC.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "persist/service_token_revocation/service.hpp"

namespace dadur_persist::store::sqlite {
class SqliteBackend;
class Connection;
class Statement;
struct SqliteError;
}  // namespace dadur_persist::store::sqlite

namespace dadur_persist::service_token_revocation::sqlite {

// In this order: token_hash, revoked_by, reason must be non-empty ("token_hash required", ...).
std::expected<void, Error> validate_revocation(const RevokedServiceToken& revocation);
// Foreign-key (787) and unique or primary-key (1555, 2067) violations are conflicts, other
// constraint violations invalid arguments, the rest backend failures.
Error map_sqlite_error(const store::sqlite::SqliteError& error, std::string_view context);
std::expected<RevokedServiceToken, Error> decode_row(const store::sqlite::Statement& row);

// The statements, on a held connection.
std::expected<void, Error> record_revocation(store::sqlite::Connection& conn, const RevokedServiceToken& revocation);
std::expected<std::optional<RevokedServiceToken>, Error> check_revocation(store::sqlite::Connection& conn,
                                                                          std::string_view token_hash);
std::expected<std::vector<RevokedServiceToken>, Error> list_revocations(store::sqlite::Connection& conn);

class SqliteServiceTokenRevocationBackend final : public ServiceTokenRevocationService {
 public:
  explicit SqliteServiceTokenRevocationBackend(std::shared_ptr<const store::sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}
  std::expected<void, Error> record_revocation(RevokedServiceToken revocation) const override;
  std::expected<std::optional<RevokedServiceToken>, Error> check_revocation(std::string_view token_hash) const override;
  std::expected<std::vector<RevokedServiceToken>, Error> list_revocations() const override;

 private:
  std::shared_ptr<const store::sqlite::SqliteBackend> backend_;
};

}  // namespace dadur_persist::service_token_revocation::sqlite

namespace dadur_persist::service_token_revocation {
// The node's revoke route calls these by their short names.
using sqlite::record_revocation;
using sqlite::validate_revocation;
}  // namespace dadur_persist::service_token_revocation

// The revocation store on PostgreSQL (`zuzadezuz.revoked_service_tokens`): one pooled connection
// per operation, checked out once ("pool: {}" when the pool refuses), one statement each.
#pragma once

#include <memory>
#include <string_view>

#include "persist/service_token_revocation/service.hpp"

namespace dadur_persist::store::postgres {
class PostgresBackend;
struct PgError;
class Row;
}  // namespace dadur_persist::store::postgres

namespace dadur_persist::service_token_revocation::postgres {

// The same rules as the SQLite module's.
std::expected<void, Error> validate_revocation(const RevokedServiceToken& revocation);
// By SQLSTATE: 23502 "{context} NOT NULL: {message}" and 23514 "{context} CHECK: {message}" are
// invalid arguments, 23505 "{context} UNIQUE: {message}" a conflict, anything else (a
// foreign-key violation included) backend "{context}: {message}".
Error map_pg_error(const store::postgres::PgError& error, std::string_view context);
std::expected<RevokedServiceToken, Error> decode_row(const store::postgres::Row& row);

class PostgresServiceTokenRevocationBackend final : public ServiceTokenRevocationService {
 public:
  explicit PostgresServiceTokenRevocationBackend(std::shared_ptr<const store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}
  std::expected<void, Error> record_revocation(RevokedServiceToken revocation) const override;
  std::expected<std::optional<RevokedServiceToken>, Error> check_revocation(std::string_view token_hash) const override;
  std::expected<std::vector<RevokedServiceToken>, Error> list_revocations() const override;

 private:
  std::shared_ptr<const store::postgres::PostgresBackend> backend_;
};

}  // namespace dadur_persist::service_token_revocation::postgres

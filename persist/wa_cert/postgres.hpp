// The user-certificate store on PostgreSQL (`zuzadezuz.wa_cert`): one connection checked out of
// the back end's pool per operation, in one attempt ("pool: {}" when the pool refuses), one
// statement per operation, no explicit transaction.
#pragma once

#include <memory>
#include <string_view>

#include "persist/wa_cert/service.hpp"

namespace dadur_persist::store::postgres {
class PostgresBackend;
struct PgError;
class Row;
}  // namespace dadur_persist::store::postgres

namespace dadur_persist::wa_cert::postgres {

// A client failure as a store error, by SQLSTATE: 23502 "{context} NOT NULL: {message}" and
// 23514 "{context} CHECK: {message}" are invalid arguments, 23505 "{context} UNIQUE: {message}"
// and 23503 "{context} FK: {message}" conflicts, anything else backend "{context}: {message}";
// the message is the server's primary message, or the client's text.
Error map_pg_error(const store::postgres::PgError& error, std::string_view context);

// A time as PostgreSQL keeps it: the fraction below a microsecond dropped (never rounded up).
inline dadur_base::rfc3339::Instant to_micros(const dadur_base::rfc3339::Instant& at) {
  return {at.unix_seconds, at.nanos - at.nanos % 1000};
}

// One result row that selected WA_CERT_COLUMNS (read by column name).
std::expected<WaCert, Error> decode_row(const store::postgres::Row& row);

class PostgresWaCertBackend final : public WaCertService {
 public:
  explicit PostgresWaCertBackend(std::shared_ptr<const store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  std::expected<void, Error> upsert_wa_cert(const WaCert& cert) const override;
  std::expected<std::optional<WaCert>, Error> get_wa_cert(std::string_view wa_id) const override;
  std::expected<std::optional<WaCert>, Error> get_by_kid(std::string_view jwt_kid) const override;
  std::expected<std::optional<WaCert>, Error> get_by_oauth(std::string_view oauth_provider,
                                                           std::string_view oauth_external_id) const override;
  std::expected<std::vector<WaCert>, Error> list_by_role(WaRole role, std::int64_t limit) const override;
  std::expected<bool, Error> set_active(std::string_view wa_id, bool active) const override;
  std::expected<bool, Error> update_last_login(std::string_view wa_id,
                                               const dadur_base::rfc3339::Instant& at) const override;

 private:
  std::shared_ptr<const store::postgres::PostgresBackend> backend_;
};

}  // namespace dadur_persist::wa_cert::postgres

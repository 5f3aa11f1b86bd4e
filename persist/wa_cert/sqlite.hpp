// The user-certificate store on the SQLite back end: the statements of wa_cert.hpp, each run
// while holding the back end's one connection mutex (for the upsert from "BEGIN IMMEDIATE" to
// its COMMIT or ROLLBACK).
#pragma once

#include <memory>

#include "persist/wa_cert/service.hpp"

namespace dadur_persist::store::sqlite {
class SqliteBackend;
}

namespace dadur_persist::wa_cert::sqlite {

class SqliteWaCertBackend final : public WaCertService {
 public:
  explicit SqliteWaCertBackend(std::shared_ptr<const store::sqlite::SqliteBackend> backend)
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
  std::shared_ptr<const store::sqlite::SqliteBackend> backend_;
};

}  // namespace dadur_persist::wa_cert::sqlite

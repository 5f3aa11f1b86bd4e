#include "persist/wa_cert/sqlite.hpp"

#include "persist/store/sqlite.hpp"

namespace dadur_persist::wa_cert::sqlite {

using store::sqlite::Connection;

std::expected<void, Error> SqliteWaCertBackend::upsert_wa_cert(const WaCert& cert) const {
  if (auto valid = validate_cert(cert); !valid) return valid;
  return backend_->with_connection([&](Connection& c) { return wa_cert::upsert(c, cert); });
}

std::expected<std::optional<WaCert>, Error> SqliteWaCertBackend::get_wa_cert(std::string_view wa_id) const {
  return backend_->with_connection([&](Connection& c) { return wa_cert::get(c, wa_id); });
}

std::expected<std::optional<WaCert>, Error> SqliteWaCertBackend::get_by_kid(std::string_view jwt_kid) const {
  return backend_->with_connection([&](Connection& c) { return wa_cert::get_by_kid(c, jwt_kid); });
}

std::expected<std::optional<WaCert>, Error> SqliteWaCertBackend::get_by_oauth(std::string_view oauth_provider,
                                                                              std::string_view oauth_external_id) const {
  return backend_->with_connection(
      [&](Connection& c) { return wa_cert::get_by_oauth(c, oauth_provider, oauth_external_id); });
}

std::expected<std::vector<WaCert>, Error> SqliteWaCertBackend::list_by_role(WaRole role, std::int64_t limit) const {
  return backend_->with_connection([&](Connection& c) { return wa_cert::list_by_role(c, role, limit); });
}

std::expected<bool, Error> SqliteWaCertBackend::set_active(std::string_view wa_id, bool active) const {
  return backend_->with_connection([&](Connection& c) { return wa_cert::set_active(c, wa_id, active); });
}

std::expected<bool, Error> SqliteWaCertBackend::update_last_login(std::string_view wa_id,
                                                                  const dadur_base::rfc3339::Instant& at) const {
  return backend_->with_connection([&](Connection& c) { return wa_cert::update_last_login(c, wa_id, at); });
}

}  // namespace dadur_persist::wa_cert::sqlite

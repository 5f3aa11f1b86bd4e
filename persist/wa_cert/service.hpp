// The user-certificate store interface, one implementation per back end (sqlite.hpp,
// postgres.hpp). Every operation blocks its thread while the database works; the checks that
// need no database (empty keys, the limit, `validate_cert`) run first, before a connection or
// lock is taken.
//
// The contract: a lookup that matches no row gives none, an update that matches no row gives
// false (neither is an error); `list_by_role` gives only active rows of the role, newest
// `created` first, equal times by `wa_id` descending, at most `limit` (1..10000) rows;
// `upsert_wa_cert` inserts a new `wa_id` or replaces every column of the stored row but `wa_id`
// and `created`. There is no delete: a certificate is retired by clearing `active`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "persist/wa_cert/wa_cert.hpp"

namespace dadur_persist::wa_cert::service {

class WaCertService {
 public:
  virtual ~WaCertService() = default;

  virtual std::expected<void, Error> upsert_wa_cert(const WaCert& cert) const = 0;
  virtual std::expected<std::optional<WaCert>, Error> get_wa_cert(std::string_view wa_id) const = 0;
  virtual std::expected<std::optional<WaCert>, Error> get_by_kid(std::string_view jwt_kid) const = 0;
  // A pair that more than one row holds is a backend failure on every back end.
  virtual std::expected<std::optional<WaCert>, Error> get_by_oauth(std::string_view oauth_provider,
                                                                   std::string_view oauth_external_id) const = 0;
  virtual std::expected<std::vector<WaCert>, Error> list_by_role(WaRole role, std::int64_t limit) const = 0;
  virtual std::expected<bool, Error> set_active(std::string_view wa_id, bool active) const = 0;
  virtual std::expected<bool, Error> update_last_login(std::string_view wa_id,
                                                       const dadur_base::rfc3339::Instant& at) const = 0;
};

}  // namespace dadur_persist::wa_cert::service

namespace dadur_persist::wa_cert {
using service::WaCertService;
}

// The revocation store interface, one implementation per back end. Every operation blocks its
// thread while the database works; the checks that need no database run first.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "persist/service_token_revocation/service_token_revocation.hpp"
#include "persist/service_token_revocation/types.hpp"

namespace dadur_persist::service_token_revocation::service {

class ServiceTokenRevocationService {
 public:
  virtual ~ServiceTokenRevocationService() = default;
  // A digest already recorded keeps its first row; the call still succeeds.
  virtual std::expected<void, Error> record_revocation(RevokedServiceToken revocation) const = 0;
  virtual std::expected<std::optional<RevokedServiceToken>, Error> check_revocation(std::string_view token_hash) const = 0;
  // Every stored revocation, in the order the database gives them.
  virtual std::expected<std::vector<RevokedServiceToken>, Error> list_revocations() const = 0;
};

}  // namespace dadur_persist::service_token_revocation::service

namespace dadur_persist::service_token_revocation {
using service::ServiceTokenRevocationService;
}

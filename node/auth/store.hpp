// The node's access to its users: the user-certificate statements run on the SQLite back end's
// one connection. On any other back end every operation fails with "engine is not
// SQLite-backed", before its arguments are looked at.
//
// The operations block while SQLite works; asynchronous callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persist/service_token_revocation/service_token_revocation.hpp"
#include "persist/wa_cert/wa_cert.hpp"

namespace dadur_persist::store::sqlite {
class SqliteBackend;
}

namespace dadur_server::auth::store {

using dadur_persist::wa_cert::WaCert;
using dadur_persist::wa_cert::WaRole;

// The failure of a user-store operation. Routes show it as 503 "store: " + to_string().
struct StoreError {
  struct NotSqliteBacked {
    bool operator==(const NotSqliteBacked&) const = default;
  };
  struct CertStore {
    dadur_persist::wa_cert::Error error;
    bool operator==(const CertStore&) const = default;
  };
  struct RevocationStore {
    dadur_persist::service_token_revocation::Error error;
    bool operator==(const RevocationStore&) const = default;
  };
  std::variant<NotSqliteBacked, CertStore, RevocationStore> value;

  // "engine is not SQLite-backed", "wa_cert: {}", "service-token revocation: {}".
  std::string to_string() const;
  bool operator==(const StoreError&) const = default;
};

template <typename T>
using Result = std::expected<T, StoreError>;

// The users of one engine. `sqlite` is the engine's SQLite back end, or null when the engine runs
// on another back end.
class UserStore {
 public:
  explicit UserStore(const dadur_persist::store::sqlite::SqliteBackend* sqlite) : sqlite_(sqlite) {}

  Result<std::optional<WaCert>> get(std::string_view wa_id) const;
  Result<std::optional<WaCert>> get_by_oauth(std::string_view oauth_provider, std::string_view oauth_external_id) const;
  Result<std::vector<WaCert>> list_by_role(WaRole role, std::int64_t limit) const;
  Result<void> upsert(const WaCert& cert) const;
  Result<bool> update_last_login(std::string_view wa_id, const dadur_base::rfc3339::Instant& at) const;
  Result<bool> set_active(std::string_view wa_id, bool active) const;

  // The user a typed login names: a wa_id; else "provider:external id" split at the first ":"
  // (both parts non-empty); else an exact, case-sensitive name among the 128 newest active users
  // of root, then authority, then observer.
  Result<std::optional<WaCert>> resolve_login(std::string_view login) const;

 private:
  const dadur_persist::store::sqlite::SqliteBackend* sqlite_;
};

}  // namespace dadur_server::auth::store

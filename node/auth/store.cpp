#include "node/auth/store.hpp"

#include "base/src/overloaded.hpp"
#include "base/src/result.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_server::auth::store {

namespace wa_cert = dadur_persist::wa_cert;
using dadur_persist::store::sqlite::Connection;

namespace {

// Runs one statement function on the connection, turning its failure into a StoreError.
template <typename F>
auto on_connection(const dadur_persist::store::sqlite::SqliteBackend* sqlite, F&& f)
    -> Result<typename std::invoke_result_t<F, Connection&>::value_type> {
  if (sqlite == nullptr) return std::unexpected(StoreError{StoreError::NotSqliteBacked{}});
  auto result = sqlite->with_connection(std::forward<F>(f));
  if (!result) return std::unexpected(StoreError{StoreError::CertStore{std::move(result.error())}});
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

std::string StoreError::to_string() const {
  return std::visit(dadur_base::Overloaded{
                        [](const NotSqliteBacked&) { return std::string("engine is not SQLite-backed"); },
                        [](const CertStore& e) { return "wa_cert: " + e.error.to_string(); },
                        [](const RevocationStore& e) { return "service-token revocation: " + e.error.to_string(); },
                    },
                    value);
}

Result<std::optional<WaCert>> UserStore::get(std::string_view wa_id) const {
  return on_connection(sqlite_, [&](Connection& c) { return wa_cert::get(c, wa_id); });
}

Result<std::optional<WaCert>> UserStore::get_by_oauth(std::string_view provider, std::string_view external_id) const {
  return on_connection(sqlite_, [&](Connection& c) { return wa_cert::get_by_oauth(c, provider, external_id); });
}

Result<std::vector<WaCert>> UserStore::list_by_role(WaRole role, std::int64_t limit) const {
  return on_connection(sqlite_, [&](Connection& c) { return wa_cert::list_by_role(c, role, limit); });
}

Result<void> UserStore::upsert(const WaCert& cert) const {
  return on_connection(sqlite_, [&](Connection& c) { return wa_cert::upsert(c, cert); });
}

Result<bool> UserStore::update_last_login(std::string_view wa_id, const dadur_base::rfc3339::Instant& at) const {
  return on_connection(sqlite_, [&](Connection& c) { return wa_cert::update_last_login(c, wa_id, at); });
}

Result<bool> UserStore::set_active(std::string_view wa_id, bool active) const {
  return on_connection(sqlite_, [&](Connection& c) { return wa_cert::set_active(c, wa_id, active); });
}

Result<std::optional<WaCert>> UserStore::resolve_login(std::string_view login) const {
  if (auto by_id = DADUR_TRY(get(login))) return by_id;
  if (const auto colon = login.find(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < login.size()) {
    if (auto by_oauth = DADUR_TRY(get_by_oauth(login.substr(0, colon), login.substr(colon + 1)))) return by_oauth;
  }
  for (WaRole role : {WaRole::Root, WaRole::Authority, WaRole::Observer}) {
    for (auto& cert : DADUR_TRY(list_by_role(role, 128))) {
      if (cert.name == login) return std::move(cert);
    }
  }
  return std::nullopt;
}

}  // namespace dadur_server::auth::store

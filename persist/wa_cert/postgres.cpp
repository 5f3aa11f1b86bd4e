#include "persist/wa_cert/postgres.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/server_message.hpp"

namespace dadur_persist::wa_cert::postgres {

namespace pg = store::postgres;
namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using pg::Param;

namespace {

Error invalid(std::string detail) { return {Error::Kind::InvalidArgument, std::move(detail)}; }
Error backend(std::string detail) { return {Error::Kind::Backend, std::move(detail)}; }

template <class T>
std::expected<T, Error> col(const pg::Row& row, std::string_view name) {
  auto value = pg::read_column<T>(row, name);
  if (!value) return std::unexpected(backend(fmt::format("decode {}: {}", name, value.error())));
  return std::move(*value);
}

Param json_param(const std::optional<json::Value>& value) {
  return value ? Param::jsonb(json::to_text(*value)) : Param::null(pg::oid::JSONB);
}

// One checkout of the pool, no retry.
std::expected<pg::PooledClient, Error> checkout(const pg::PostgresBackend& backend) {
  auto client = backend.checkout();
  if (!client) return std::unexpected(Error{Error::Kind::Backend, fmt::format("pool: {}", client.error().message)});
  return std::move(*client);
}

std::expected<std::optional<WaCert>, Error> get_one(const pg::PostgresBackend& backend, std::string_view where,
                                                    std::span<const Param> params, std::string_view context) {
  auto client = DADUR_TRY(checkout(backend));
  auto rows = client->query(fmt::format("SELECT {} FROM zuzadezuz.wa_cert WHERE {}", WA_CERT_COLUMNS, where), params);
  if (!rows) return std::unexpected(map_pg_error(rows.error(), context));
  if (rows->size() > 1) {
    return std::unexpected(map_pg_error(pg::PgError{std::string(UNEXPECTED_ROW_COUNT), std::nullopt}, context));
  }
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(decode_row(rows->row(0)));
}

std::expected<bool, Error> update_one(const pg::PostgresBackend& backend, std::string_view statement, Param first,
                                      std::string_view wa_id, std::string_view context) {
  if (wa_id.empty()) return std::unexpected(invalid("wa_id required"));
  auto client = DADUR_TRY(checkout(backend));
  const std::array<Param, 2> params{std::move(first), Param::text(wa_id)};
  auto changed = client->execute(statement, params);
  if (!changed) return std::unexpected(map_pg_error(changed.error(), context));
  return *changed > 0;
}

}  // namespace

Error map_pg_error(const pg::PgError& error, std::string_view context) {
  const std::string message = pg::server_message(error);
  const std::string_view state = error.sqlstate ? std::string_view(*error.sqlstate) : std::string_view();
  if (state == "23502") return invalid(fmt::format("{} NOT NULL: {}", context, message));
  if (state == "23514") return invalid(fmt::format("{} CHECK: {}", context, message));
  if (state == "23505") return {Error::Kind::Conflict, fmt::format("{} UNIQUE: {}", context, message)};
  if (state == "23503") return {Error::Kind::Conflict, fmt::format("{} FK: {}", context, message)};
  return backend(fmt::format("{}: {}", context, message));
}

std::expected<WaCert, Error> decode_row(const pg::Row& row) {
  WaCert cert;
  const std::string role = DADUR_TRY(col<std::string>(row, "role"));
  const auto parsed_role = wa_role_from(role);
  if (!parsed_role) return std::unexpected(backend(fmt::format("decode role: unknown vocabulary `{}`", role)));
  cert.role = *parsed_role;
  const std::string token_type = DADUR_TRY(col<std::string>(row, "token_type"));
  const auto parsed_type = token_type_from(token_type);
  if (!parsed_type) return std::unexpected(backend(fmt::format("decode token_type: unknown vocabulary `{}`", token_type)));
  cert.token_type = *parsed_type;
  cert.wa_id = DADUR_TRY(col<std::string>(row, "wa_id"));
  cert.name = DADUR_TRY(col<std::string>(row, "name"));
  cert.pubkey = DADUR_TRY(col<std::string>(row, "pubkey"));
  cert.jwt_kid = DADUR_TRY(col<std::string>(row, "jwt_kid"));
  cert.password_hash = DADUR_TRY(col<std::optional<std::string>>(row, "password_hash"));
  cert.api_key_hash = DADUR_TRY(col<std::optional<std::string>>(row, "api_key_hash"));
  cert.oauth_provider = DADUR_TRY(col<std::optional<std::string>>(row, "oauth_provider"));
  cert.oauth_external_id = DADUR_TRY(col<std::optional<std::string>>(row, "oauth_external_id"));
  cert.oauth_links = DADUR_TRY(col<std::optional<json::Value>>(row, "oauth_links"));
  cert.overlay_id = DADUR_TRY(col<std::optional<std::string>>(row, "overlay_id"));
  cert.auto_minted = DADUR_TRY(col<bool>(row, "auto_minted"));
  cert.parent_wa_id = DADUR_TRY(col<std::optional<std::string>>(row, "parent_wa_id"));
  cert.parent_signature = DADUR_TRY(col<std::optional<std::string>>(row, "parent_signature"));
  cert.scopes = DADUR_TRY(col<json::Value>(row, "scopes"));
  cert.custom_permissions = DADUR_TRY(col<std::optional<json::Value>>(row, "custom_permissions"));
  cert.adapter_id = DADUR_TRY(col<std::optional<std::string>>(row, "adapter_id"));
  cert.adapter_name = DADUR_TRY(col<std::optional<std::string>>(row, "adapter_name"));
  cert.adapter_metadata = DADUR_TRY(col<std::optional<json::Value>>(row, "adapter_metadata"));
  cert.created = DADUR_TRY(col<rfc3339::Instant>(row, "created"));
  cert.last_login = DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "last_login"));
  cert.active = DADUR_TRY(col<bool>(row, "active"));
  return cert;
}

std::expected<void, Error> PostgresWaCertBackend::upsert_wa_cert(const WaCert& cert) const {
  DADUR_TRY_VOID(validate_cert(cert));
  const std::array<Param, 23> params{
      Param::text(cert.wa_id),
      Param::text(cert.name),
      Param::text(to_string(cert.role)),
      Param::text(cert.pubkey),
      Param::text(cert.jwt_kid),
      Param::opt_text(cert.password_hash),
      Param::opt_text(cert.api_key_hash),
      Param::opt_text(cert.oauth_provider),
      Param::opt_text(cert.oauth_external_id),
      json_param(cert.oauth_links),
      Param::opt_text(cert.overlay_id),
      Param::boolean(cert.auto_minted),
      Param::opt_text(cert.parent_wa_id),
      Param::opt_text(cert.parent_signature),
      Param::jsonb(json::to_text(cert.scopes)),
      json_param(cert.custom_permissions),
      Param::opt_text(cert.adapter_id),
      Param::opt_text(cert.adapter_name),
      json_param(cert.adapter_metadata),
      Param::text(to_string(cert.token_type)),
      Param::timestamptz(to_micros(cert.created)),
      cert.last_login ? Param::timestamptz(to_micros(*cert.last_login)) : Param::null(pg::oid::TIMESTAMPTZ),
      Param::boolean(cert.active),
  };
  auto client = DADUR_TRY(checkout(*backend_));
  constexpr std::string_view upsert =
      "INSERT INTO zuzadezuz.wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, "
      "oauth_provider, oauth_external_id, oauth_links, overlay_id, auto_minted, parent_wa_id, parent_signature, "
      "scopes, custom_permissions, adapter_id, adapter_name, adapter_metadata, token_type, created, last_login, active) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23) "
      "ON CONFLICT (wa_id) DO UPDATE SET name = EXCLUDED.name, role = EXCLUDED.role, pubkey = EXCLUDED.pubkey, "
      "jwt_kid = EXCLUDED.jwt_kid, password_hash = EXCLUDED.password_hash, api_key_hash = EXCLUDED.api_key_hash, "
      "oauth_provider = EXCLUDED.oauth_provider, oauth_external_id = EXCLUDED.oauth_external_id, "
      "oauth_links = EXCLUDED.oauth_links, overlay_id = EXCLUDED.overlay_id, auto_minted = EXCLUDED.auto_minted, "
      "parent_wa_id = EXCLUDED.parent_wa_id, parent_signature = EXCLUDED.parent_signature, scopes = EXCLUDED.scopes, "
      "custom_permissions = EXCLUDED.custom_permissions, adapter_id = EXCLUDED.adapter_id, "
      "adapter_name = EXCLUDED.adapter_name, adapter_metadata = EXCLUDED.adapter_metadata, "
      "token_type = EXCLUDED.token_type, last_login = EXCLUDED.last_login, active = EXCLUDED.active";
  auto written = client->execute(upsert, params);
  if (!written) return std::unexpected(map_pg_error(written.error(), "upsert_wa_cert"));
  return {};
}

std::expected<std::optional<WaCert>, Error> PostgresWaCertBackend::get_wa_cert(std::string_view wa_id) const {
  if (wa_id.empty()) return std::unexpected(invalid("wa_id required"));
  const std::array<Param, 1> params{Param::text(wa_id)};
  return get_one(*backend_, "wa_id = $1", params, "get_wa_cert");
}

std::expected<std::optional<WaCert>, Error> PostgresWaCertBackend::get_by_kid(std::string_view jwt_kid) const {
  if (jwt_kid.empty()) return std::unexpected(invalid("jwt_kid required"));
  const std::array<Param, 1> params{Param::text(jwt_kid)};
  return get_one(*backend_, "jwt_kid = $1", params, "get_by_kid");
}

std::expected<std::optional<WaCert>, Error> PostgresWaCertBackend::get_by_oauth(
    std::string_view oauth_provider, std::string_view oauth_external_id) const {
  if (oauth_provider.empty()) return std::unexpected(invalid("oauth_provider required"));
  if (oauth_external_id.empty()) return std::unexpected(invalid("oauth_external_id required"));
  const std::array<Param, 2> params{Param::text(oauth_provider), Param::text(oauth_external_id)};
  return get_one(*backend_, "oauth_provider = $1 AND oauth_external_id = $2", params, "get_by_oauth");
}

std::expected<std::vector<WaCert>, Error> PostgresWaCertBackend::list_by_role(WaRole role, std::int64_t limit) const {
  if (limit < 1 || limit > 10000) return std::unexpected(invalid(fmt::format("limit must be in [1, 10000], got {}", limit)));
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 2> params{Param::text(to_string(role)), Param::int8(limit)};
  auto rows = client->query(
      fmt::format("SELECT {} FROM zuzadezuz.wa_cert WHERE role = $1 AND active = TRUE ORDER BY created DESC, "
                  "wa_id DESC LIMIT $2",
                  WA_CERT_COLUMNS),
      params);
  if (!rows) return std::unexpected(map_pg_error(rows.error(), "list_by_role"));
  std::vector<WaCert> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(decode_row(rows->row(i))));
  return out;
}

std::expected<bool, Error> PostgresWaCertBackend::set_active(std::string_view wa_id, bool active) const {
  return update_one(*backend_, "UPDATE zuzadezuz.wa_cert SET active = $1 WHERE wa_id = $2", Param::boolean(active),
                    wa_id, "set_active");
}

std::expected<bool, Error> PostgresWaCertBackend::update_last_login(std::string_view wa_id,
                                                                    const rfc3339::Instant& at) const {
  return update_one(*backend_, "UPDATE zuzadezuz.wa_cert SET last_login = $1 WHERE wa_id = $2",
                    Param::timestamptz(to_micros(at)), wa_id, "update_last_login");
}

}  // namespace dadur_persist::wa_cert::postgres

// API keys (observer users holding only the SHA-256 of their key) and service-token revocation,
// for callers allowed to manage users.
#include <array>
#include <string>
#include <utility>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "base/src/secret.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/routers.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/service_token_revocation/sqlite.hpp"

namespace dadur_server::auth::api_keys {

namespace {

using dadur_http::Request;
using dadur_http::Response;
using support::blocking;
using support::err;
using support::json_string;
using support::Task;
namespace json = dadur_base::json;
namespace revocation = dadur_persist::service_token_revocation;

struct CreateApiKeyRequest {
  std::string description;
  std::optional<std::int64_t> expires_in_minutes;
};
inline auto json_record(json::Tag<CreateApiKeyRequest>) {
  using json::field;
  using R = CreateApiKeyRequest;
  return json::record<R>("CreateApiKeyRequest", field("description", &R::description),
                         field("expires_in_minutes", &R::expires_in_minutes));
}

struct ServiceTokenRevokeRequest {
  std::string token;
  std::string reason;
  std::optional<std::string> revoked_by;
};
inline auto json_record(json::Tag<ServiceTokenRevokeRequest>) {
  using json::field;
  using R = ServiceTokenRevokeRequest;
  return json::record<R>("ServiceTokenRevokeRequest", field("token", &R::token), field("reason", &R::reason),
                         field("revoked_by", &R::revoked_by));
}

// The public-key column of an API-key row: the key has no public half, so the row names what it
// is; the store requires the column to be non-empty.
constexpr std::string_view API_KEY_PUBKEY = "api-key";

std::string sha256_hex(std::string_view text) {
  const auto digest = dadur_crypto::sha256(dadur_base::as_bytes(text));
  return dadur_base::hex::encode(dadur_base::ByteView(digest.data(), digest.size()));
}

std::string time_text(const dadur_base::rfc3339::Instant& at) { return dadur_base::rfc3339::format(at); }

Task<Response> create_api_key(EngineHandle engine, Request request) {
  auto gate = co_await require_manage_users(engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  auto parsed = json::from_text<CreateApiKeyRequest>(request.body);
  if (!parsed) co_return err(400, "bad request: " + parsed.error().to_string());

  std::array<std::uint8_t, 32> raw{};
  if (auto filled = dadur_crypto::random::fill(raw); !filled) {
    co_return err(500, "random source unavailable");
  }
  const std::string key = "ak_" + dadur_base::base64::encode(dadur_base::ByteView(raw), dadur_base::base64::Variant::UrlSafeNoPad);
  dadur_base::wipe(raw);
  const std::string hash = sha256_hex(key);
  const auto now = dadur_base::rfc3339::Instant::now();

  store::WaCert cert;
  cert.wa_id = "ak-" + hash.substr(0, 16);
  cert.jwt_kid = "ak-kid-" + hash.substr(0, 16);
  cert.name = parsed->description;
  cert.role = store::WaRole::Observer;
  cert.pubkey = std::string(API_KEY_PUBKEY);
  cert.api_key_hash = hash;
  cert.scopes = json::Value(json::Array{});
  if (parsed->expires_in_minutes) {
    cert.custom_permissions = json::Value(json::Object{{"expires_in_minutes", json::Value(*parsed->expires_in_minutes)}});
  }
  cert.token_type = dadur_persist::wa_cert::TokenType::ApiKey;
  cert.created = now;
  cert.active = true;
  const auto users = support::users_of(*engine);
  auto written = co_await blocking([&] { return users.upsert(cert); });
  if (!written) co_return support::store_failure(written.error());

  std::string body = "{\"api_key\":" + json_string(key) + ",\"wa_id\":" + json_string(cert.wa_id) +
                     ",\"description\":" + json_string(cert.name) + ",\"created_at\":" + json_string(time_text(now)) +
                     "}";
  co_return Response::json(201, std::move(body));
}

Task<Response> list_api_keys(EngineHandle engine, Request request) {
  auto gate = co_await require_manage_users(engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  const auto users = support::users_of(*engine);
  auto listed = co_await blocking([&] { return users.list_by_role(store::WaRole::Observer, 1000); });
  if (!listed) co_return support::store_failure(listed.error());
  std::string body = "{\"api_keys\":[";
  bool first = true;
  for (const auto& u : *listed) {
    if (u.token_type != dadur_persist::wa_cert::TokenType::ApiKey) continue;
    if (!first) body += ',';
    first = false;
    body += "{\"active\":";
    body += u.active ? "true" : "false";
    body += ",\"created_at\":" + json_string(time_text(u.created));
    body += ",\"description\":" + json_string(u.name);
    body += ",\"last_used\":" + (u.last_login ? json_string(time_text(*u.last_login)) : std::string("null"));
    body += ",\"wa_id\":" + json_string(u.wa_id) + "}";
  }
  body += "]}";
  co_return Response::json(200, std::move(body));
}

// Only API-key rows are revoked here: any other user's wa_id (an owner's, an authority's) is no
// API key and stays as it is.
Task<Response> revoke_api_key(EngineHandle engine, Request request) {
  auto gate = co_await require_manage_users(engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  const std::string wa_id(request.path_param("wa_id").value_or(""));
  const auto users = support::users_of(*engine);
  auto row = co_await blocking([&] { return users.get(wa_id); });
  if (!row) co_return support::store_failure(row.error());
  if (!*row || (*row)->token_type != dadur_persist::wa_cert::TokenType::ApiKey) co_return err(404, "no such API key");
  auto changed = co_await blocking([&] { return users.set_active(wa_id, false); });
  if (!changed) co_return support::store_failure(changed.error());
  if (!*changed) co_return err(404, "no such API key");
  session::end_sessions_for(wa_id);
  co_return Response::empty(204);
}

Task<Response> revoke_service_token(EngineHandle engine, Request request) {
  auto gate = co_await require_manage_users(engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  auto parsed = json::from_text<ServiceTokenRevokeRequest>(request.body);
  if (!parsed) co_return err(400, "bad request: " + parsed.error().to_string());
  if (parsed->token.size() < 8) co_return err(400, "token too short");
  revocation::RevokedServiceToken row{.token_hash = sha256_hex(parsed->token),
                                      .revoked_at = dadur_base::rfc3339::Instant::now(),
                                      .revoked_by = parsed->revoked_by.value_or("fabric"),
                                      .reason = parsed->reason};
  const auto* sqlite = engine->backend().sqlite();
  if (sqlite == nullptr) co_return support::store_failure(store::StoreError{store::StoreError::NotSqliteBacked{}});
  if (auto valid = revocation::validate_revocation(row); !valid) {
    co_return err(503, "revocation: " + valid.error().to_string());
  }
  auto recorded = co_await blocking([&] {
    return sqlite->with_connection([&](dadur_persist::store::sqlite::Connection& c) {
      return revocation::record_revocation(c, row);
    });
  });
  if (!recorded) co_return err(503, "revocation: " + recorded.error().to_string());
  co_return Response::json(200, "{\"success\":true,\"token_hash_prefix\":" + json_string(row.token_hash.substr(0, 16)) + "}");
}

}  // namespace

boost::asio::awaitable<std::variant<session::SessionCaller, dadur_http::Response>> require_manage_users(
    EngineHandle engine, const dadur_http::Headers& headers) {
  auto header = support::header_text(headers, "authorization");
  if (!header || header->size() < 7 || !header->starts_with("Bearer ")) {
    co_return err(401, "missing bearer session token");
  }
  const std::string token(support::trim_unicode(header->substr(7)));
  auto caller = co_await support::resolve_bearer(engine, token);
  if (!caller) co_return support::store_failure(caller.error());
  if (!*caller) co_return err(401, "invalid or expired session");
  // An agent acting for an owner carries the owner's role but may not manage users.
  if (!roles::has_permission((*caller)->permissions, roles::Permission::manage_user_permissions) ||
      !gate::acts_for_itself(**caller)) {
    co_return err(403, "requires manage_user_permissions");
  }
  co_return std::move(**caller);
}

dadur_http::Router router(EngineHandle engine) {
  dadur_http::Router r;
  r.post("/v1/auth/api-keys", [engine](Request q) { return create_api_key(engine, std::move(q)); });
  r.get("/v1/auth/api-keys", [engine](Request q) { return list_api_keys(engine, std::move(q)); });
  r.del("/v1/auth/api-keys/{wa_id}", [engine](Request q) { return revoke_api_key(engine, std::move(q)); });
  r.post("/v1/auth/service-token/revoke", [engine](Request q) { return revoke_service_token(engine, std::move(q)); });
  return r;
}

}  // namespace dadur_server::auth::api_keys

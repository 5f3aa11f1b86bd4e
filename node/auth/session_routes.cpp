// The session routes: password login, who am I, refresh, logout and the owner hint.
#include <string>
#include <utility>

#include "base/src/json/record.hpp"
#include "base/src/utf8.hpp"
#include "node/auth/login_backoff.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/routers.hpp"

namespace dadur_server::auth::session {

namespace {

using dadur_http::Request;
using dadur_http::Response;
using support::blocking;
using support::err;
using support::json_string;
using support::Task;

struct LoginRequest {
  std::string username;
  std::string password;
};
inline auto json_record(dadur_base::json::Tag<LoginRequest>) {
  using dadur_base::json::field;
  return dadur_base::json::record<LoginRequest>("LoginRequest", field("username", &LoginRequest::username),
                                                field("password", &LoginRequest::password));
}

constexpr std::uint64_t LOGIN_LIFETIME = 86400;

std::uint64_t refresh_lifetime(store::WaRole role) { return role == store::WaRole::Root ? 86400 : 2592000; }

Response token_answer(const std::string& token, std::uint64_t expires_in, store::WaRole role, const std::string& wa_id) {
  std::string body = "{\"access_token\":" + json_string(token) + ",\"token_type\":\"Bearer\",\"expires_in\":" +
                     std::to_string(expires_in) + ",\"role\":" +
                     json_string(roles::to_string(roles::api_role_for(role))) + ",\"user_id\":" + json_string(wa_id) +
                     "}";
  return Response::json(200, std::move(body));
}

Response random_failure() { return err(500, "random source unavailable"); }

// The wa_id a session token names: between "sess:" and its last ':'.
std::optional<std::string_view> session_wa_id(std::string_view token) {
  if (!token.starts_with("sess:")) return std::nullopt;
  const auto rest = token.substr(5);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return rest.substr(0, colon);
}

Task<Response> login(EngineHandle engine, Request request) {
  auto parsed = dadur_base::json::from_text<LoginRequest>(request.body);
  if (!parsed) co_return err(400, "bad request: " + parsed.error().to_string());
  const auto users = support::users_of(*engine);
  auto found = co_await blocking([&] { return users.resolve_login(parsed->username); });
  if (!found) co_return support::store_failure(found.error());
  if (!*found) {
    // An unknown name costs the same derivation as a wrong password: the timing tells nothing.
    co_await blocking([&] { return verify_password(UNKNOWN_USER_PASSWORD_HASH, parsed->password); });
    co_return err(401, "invalid credentials");
  }
  const store::WaCert& user = **found;
  if (!user.active) co_return err(403, "account is inactive");
  if (!user.password_hash) co_return err(401, "no password set for this account");
  // The derivation is deliberately slow: it runs on the blocking pool.
  const bool matches = co_await blocking([&] { return verify_password(*user.password_hash, parsed->password); });
  if (!matches) co_return err(401, "invalid credentials");
  co_await blocking([&] {
    (void)users.update_last_login(user.wa_id, dadur_base::rfc3339::Instant::now());
    return 0;
  });
  auto token = issue_session_token(user.wa_id, LOGIN_LIFETIME);
  if (!token) co_return random_failure();
  co_return token_answer(*token, LOGIN_LIFETIME, user.role, user.wa_id);
}

// Login under the back-off: an attempt on a login name or from an address that is backing off is
// answered 429 with Retry-After before anything else; the outcome of every other attempt feeds
// the back-off (a refused password or an unknown name counts as a failure).
Task<Response> login_with_backoff(EngineHandle engine, std::shared_ptr<LoginBackoff> backoff, Request request) {
  auto parsed = dadur_base::json::from_text<LoginRequest>(request.body);
  if (!parsed) co_return co_await login(std::move(engine), std::move(request));
  const std::string account = parsed->username;
  const std::string address = request.peer.ip;
  if (const auto wait = backoff->wait_for(account, address); wait.count() > 0) {
    Response refused = err(429, "too many failed login attempts; retry later");
    refused.headers.set("Retry-After", std::to_string(wait.count()));
    co_return refused;
  }
  Response answer = co_await login(std::move(engine), std::move(request));
  if (answer.status == 200) {
    backoff->succeeded(account, address);
  } else if (answer.status == 401) {
    backoff->failed(account, address);
  }
  co_return answer;
}

Task<Response> me(EngineHandle engine, Request request) {
  auto token = support::bearer_exact(request.headers);
  if (!token) co_return err(401, "missing or malformed bearer token");
  auto caller = co_await support::resolve_bearer(engine, std::string(*token));
  if (!caller) co_return support::store_failure(caller.error());
  if (!*caller) co_return err(401, "unknown or inactive session");
  const SessionCaller& c = **caller;
  std::string body = "{\"user_id\":" + json_string(c.wa_id) + ",\"username\":" + json_string(c.name) +
                     ",\"role\":" + json_string(roles::to_string(c.role)) +
                     ",\"permissions\":" + roles::permissions_json(c.permissions) + ",\"active\":true}";
  co_return Response::json(200, std::move(body));
}

Task<Response> refresh(EngineHandle engine, Request request) {
  auto token = support::bearer_exact(request.headers);
  std::optional<std::string_view> wa_id = token ? session_wa_id(*token) : std::nullopt;
  if (!wa_id) co_return err(401, "missing or malformed bearer token");
  auto caller = co_await support::resolve_bearer(engine, std::string(*token));
  if (!caller) co_return support::store_failure(caller.error());
  if (!*caller) co_return err(401, "session not active");
  const auto users = support::users_of(*engine);
  const std::string id(*wa_id);
  auto user = co_await blocking([&] { return users.get(id); });
  if (!user) co_return support::store_failure(user.error());
  if (!*user || !(*user)->active) co_return err(401, "session not active");
  // The token is exchanged, not copied: of two refreshes of one token only one gets a new one.
  if (!end_session(*token)) co_return err(401, "session not active");
  const std::uint64_t lifetime = refresh_lifetime((*user)->role);
  auto fresh = issue_session_token(id, lifetime);
  if (!fresh) co_return random_failure();
  co_return token_answer(*fresh, lifetime, (*user)->role, id);
}

// Ends every session of the user. The account stays active: logging out must not lock the user
// out, nor leave the node without its active owner.
Task<Response> logout(EngineHandle engine, Request request) {
  auto token = support::bearer_exact(request.headers);
  std::optional<std::string_view> wa_id = token ? session_wa_id(*token) : std::nullopt;
  if (!wa_id) co_return err(401, "missing or malformed bearer token");
  auto caller = co_await support::resolve_bearer(engine, std::string(*token));
  if (!caller) co_return support::store_failure(caller.error());
  if (*caller) end_sessions_for(*wa_id);
  co_return Response::empty(204);
}

// The first whole character of a text, or nothing.
std::string first_char(std::string_view text) {
  if (text.empty()) return {};
  auto d = dadur_base::utf8::decode_one(text, 0);
  return std::string(text.substr(0, d ? d->length : 1));
}

bool is_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  auto d = dadur_base::utf8::decode_one(text, pos);
  len = d ? d->length : 1;
  if (!d) return false;
  const char32_t c = d->code_point;
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::string> first_word(std::string_view name) {
  std::size_t pos = 0, len = 0;
  while (pos < name.size() && is_space_at(name, pos, len)) pos += len;
  if (pos >= name.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < name.size() && !is_space_at(name, pos, len)) pos += len;
  return std::string(name.substr(start, pos - start));
}

std::optional<std::string> masked_email(const store::WaCert& owner) {
  if (!owner.oauth_links || !owner.oauth_links->is_object()) return std::nullopt;
  const auto* email = owner.oauth_links->as_object()->find("email");
  if (email == nullptr || !email->is_string()) return std::nullopt;
  const std::string_view address = *email->as_string();
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::string("***");
  return first_char(address.substr(0, at)) + "***@" + first_char(address.substr(at + 1)) + "***";
}

std::string nullable(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

Task<Response> owner_hint(EngineHandle engine, Request) {
  const auto users = support::users_of(*engine);
  auto roots = co_await blocking([&] { return users.list_by_role(store::WaRole::Root, 1000); });
  if (!roots) co_return support::store_failure(roots.error());
  if (roots->empty()) co_return Response::json(200, std::string("{\"owner_hint\":null}"));
  // Newest first, ties by wa_id descending: the earliest is the last to reach the minimum.
  const store::WaCert* owner = &roots->front();
  for (const auto& r : *roots) {
    if (r.created < owner->created) owner = &r;
  }
  std::string body = "{\"owner_hint\":{\"masked_email\":" + nullable(masked_email(*owner)) +
                     ",\"first_name\":" + nullable(first_word(owner->name)) + ",\"auth_type\":" +
                     json_string(dadur_persist::wa_cert::to_string(owner->token_type)) +
                     ",\"oauth_provider\":" + nullable(owner->oauth_provider) + "}}";
  co_return Response::json(200, std::move(body));
}

}  // namespace

dadur_http::Router router(EngineHandle engine, LoginBackoffSettings backoff_settings) {
  dadur_http::Router r;
  auto backoff = std::make_shared<LoginBackoff>(backoff_settings);
  r.post("/v1/auth/login", [engine, backoff](Request q) { return login_with_backoff(engine, backoff, std::move(q)); });
  r.post("/v1/auth/logout", [engine](Request q) { return logout(engine, std::move(q)); });
  r.get("/v1/auth/me", [engine](Request q) { return me(engine, std::move(q)); });
  r.post("/v1/auth/refresh", [engine](Request q) { return refresh(engine, std::move(q)); });
  r.get("/v1/auth/owner-hint", [engine](Request q) { return owner_hint(engine, std::move(q)); });
  return r;
}

}  // namespace dadur_server::auth::session

// The OAuth login routes and the native app sign-in routes.
#include "node/auth/oauth.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/random.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/expiry_queue.hpp"
#include "node/auth/roles.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/routers.hpp"

namespace dadur_server::auth::oauth {

namespace {

namespace json = dadur_base::json;
using dadur_http::Request;
using dadur_http::Response;
using support::blocking;
using support::err;
using support::json_string;
using support::Task;
using Clock = std::chrono::steady_clock;

constexpr auto STATE_LIFETIME = std::chrono::seconds(600);

struct ProviderConfig {
  std::string client_id;
  std::string client_secret;
  json::Value metadata;  // null when not given
};

struct ConfigureProviderRequest {
  std::string provider;
  std::string client_id;
  std::string client_secret;
  std::optional<json::Value> metadata;
};
inline auto json_record(json::Tag<ConfigureProviderRequest>) {
  using json::field;
  using R = ConfigureProviderRequest;
  return json::record<R>("ConfigureProviderRequest", field("provider", &R::provider), field("client_id", &R::client_id),
                         field("client_secret", &R::client_secret), field("metadata", &R::metadata));
}

struct NativeTokenRequest {
  std::string id_token;
};
inline auto json_record(json::Tag<NativeTokenRequest>) {
  using json::field;
  return json::record<NativeTokenRequest>("NativeTokenRequest", field("id_token", &NativeTokenRequest::id_token));
}

// The router state; every request shares it.
struct OAuthState {
  std::string callback_base_url;
  EngineHandle engine;
  std::shared_ptr<const ProviderClient> client;
  std::size_t max_pending_states = 10000;
  std::mutex csrf_mutex;
  std::unordered_map<std::string, Clock::time_point> csrf;  // state value -> expiry
  ExpiryQueue<Clock::time_point> csrf_expiry;               // guarded by csrf_mutex
  std::mutex providers_mutex;
  std::unordered_map<std::string, ProviderConfig> providers;

  std::optional<ProviderConfig> provider(const std::string& name) {
    std::lock_guard lock(providers_mutex);
    auto it = providers.find(name);
    if (it == providers.end()) return std::nullopt;
    return it->second;
  }
  // The caller holds csrf_mutex.
  void purge_expired(Clock::time_point now) {
    const auto live = [this](const std::string& value, Clock::time_point at) {
      auto it = csrf.find(value);
      return it != csrf.end() && it->second == at;
    };
    csrf_expiry.sweep(now, [&](const std::string& value, Clock::time_point at) {
      if (live(value, at)) csrf.erase(value);
    });
    csrf_expiry.compact(2 * max_pending_states + 64, live);
  }
};
using StateHandle = std::shared_ptr<OAuthState>;

// A query component with "%XX" and "+" decoded; none for a malformed escape.
std::optional<std::string> query_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The query's values by name (a repeated name keeps its last value); none when it does not parse.
std::optional<std::unordered_map<std::string, std::string>> query_map(std::string_view query) {
  std::unordered_map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = query_decode(pair.substr(0, eq));
    auto value = query_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out[std::move(*name)] = std::move(*value);
  }
  return out;
}

Response query_rejection(std::string_view detail) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(detail));
}

// 32 random bytes as unpadded base64url; none when the random source fails.
std::optional<std::string> fresh_state() {
  std::array<std::uint8_t, 32> raw{};
  if (!dadur_crypto::random::fill(raw)) return std::nullopt;
  return dadur_base::base64::encode(dadur_base::ByteView(raw), dadur_base::base64::Variant::UrlSafeNoPad);
}

std::string callback_for(const OAuthState& state, std::string_view provider) {
  return callback_address(state.callback_base_url, provider);
}

Task<Response> list_providers(StateHandle state) {
  std::string body = "{\"providers\":[";
  {
    std::lock_guard lock(state->providers_mutex);
    bool first = true;
    for (const auto& [name, config] : state->providers) {
      if (!first) body += ',';
      first = false;
      body += "{\"provider\":" + json_string(name) + ",\"client_id\":" + json_string(config.client_id) + "}";
    }
  }
  body += "]}";
  co_return Response::json(200, std::move(body));
}

Task<Response> configure_provider(StateHandle state, Request request) {
  auto parsed = json::from_text<ConfigureProviderRequest>(request.body);
  if (!parsed) co_return err(400, "bad request: " + parsed.error().to_string());
  {
    std::lock_guard lock(state->providers_mutex);
    state->providers[parsed->provider] =
        ProviderConfig{parsed->client_id, parsed->client_secret, parsed->metadata.value_or(json::Value())};
  }
  co_return Response::json(200, "{\"configured\":" + json_string(parsed->provider) + "}");
}

Task<Response> oauth_login(StateHandle state, Request request) {
  auto query = query_map(request.query);
  if (!query) co_return query_rejection("invalid percent-encoding");
  const std::string provider(request.path_param("provider").value_or(""));
  auto config = state->provider(provider);
  if (!config) co_return err(404, "provider not configured");
  if (auto it = query->find("redirect_uri"); it != query->end() && !redirect_target_ok(it->second)) {
    co_return err(400, "unsafe redirect_uri");
  }
  std::string value;
  {
    std::lock_guard lock(state->csrf_mutex);
    auto drawn = fresh_state();
    if (!drawn) co_return err(500, "random source unavailable");
    value = std::move(*drawn);
    const auto now = Clock::now();
    state->purge_expired(now);
    if (state->csrf.size() >= state->max_pending_states) co_return err(503, "too many pending oauth logins; retry later");
    state->csrf[value] = now + STATE_LIFETIME;
    state->csrf_expiry.push(value, now + STATE_LIFETIME);
  }
  Response r = Response::empty(307);
  r.headers.set("Location", state->client->authorize_url(provider, config->client_id, value, callback_for(*state, provider)));
  co_return r;
}

Task<Response> oauth_callback(StateHandle state, Request request) {
  auto query = query_map(request.query);
  if (!query) co_return query_rejection("invalid percent-encoding");
  auto code = query->find("code");
  if (code == query->end()) co_return query_rejection("missing field `code`");
  auto presented = query->find("state");
  if (presented == query->end()) co_return query_rejection("missing field `state`");
  {
    std::lock_guard lock(state->csrf_mutex);
    const auto now = Clock::now();
    state->purge_expired(now);
    auto it = state->csrf.find(presented->second);
    const bool live = it != state->csrf.end() && it->second > now;
    if (it != state->csrf.end()) state->csrf.erase(it);
    if (!live) co_return err(400, "invalid or expired oauth state");
  }
  const std::string provider(request.path_param("provider").value_or(""));
  auto config = state->provider(provider);
  if (!config) co_return err(404, "provider not configured");
  const std::string callback = callback_for(*state, provider);
  auto client = state->client;
  auto identity = co_await client->exchange_code(provider, config->client_id, config->client_secret, code->second, callback);
  if (!identity) co_return err(502, identity.error());
  auto finished = co_await finish_oauth_login(state->engine, std::move(*identity));
  co_return finished;
}

Task<Response> native_login(StateHandle state, std::string provider, Request request) {
  auto parsed = json::from_text<NativeTokenRequest>(request.body);
  if (!parsed) co_return err(400, "bad request: " + parsed.error().to_string());
  std::vector<std::string> audiences;
  if (auto config = state->provider(provider)) {
    if (!config->client_id.empty()) audiences.push_back(config->client_id);
    std::vector<std::string_view> members;
    if (provider == "google") members = {"android_client_id"};
    if (provider == "apple") members = {"ios_client_id", "native_client_id", "bundle_id"};
    if (config->metadata.is_object()) {
      for (auto member : members) {
        if (const auto* v = config->metadata.find(member)) {
          if (auto text = v->as_string(); text && !text->empty()) audiences.emplace_back(*text);
        }
      }
    }
  }
  auto client = state->client;
  auto identity = co_await client->verify_native(provider, std::move(parsed->id_token), std::move(audiences));
  if (!identity) co_return err(401, identity.error());
  auto finished = co_await finish_oauth_login(state->engine, std::move(*identity));
  co_return finished;
}

}  // namespace

bool redirect_target_ok(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == '/') return true;
  if (value.starts_with("https://")) return value.size() > 8;
  if (value.starts_with("http://")) {
    const std::string_view rest = value.substr(7);
    return rest.starts_with("localhost") || rest.starts_with("127.0.0.1") || rest.starts_with("[::1]");
  }
  return false;
}

std::string callback_address(std::string_view base, std::string_view provider) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1/auth/oauth/" + std::string(provider) + "/callback";
}

// The common end of every OAuth and native login: the first-owner rule, the user's record found
// or created, and a founder's ROOT certificate.
Task<Response> finish_oauth_login(EngineHandle engine, OAuthIdentity identity) {
  const auto users = support::users_of(*engine);
  auto roots = co_await blocking([&] { return users.list_by_role(store::WaRole::Root, 1); });
  roles::ApiRole role = roles::ApiRole::OBSERVER;
  const std::string suffix = "@" + std::string(STAFF_MAIL_DOMAIN);
  if (roots && roots->empty()) {
    role = roles::ApiRole::SYSTEM_ADMIN;
  } else if (identity.email && identity.email->ends_with(suffix)) {
    role = roles::ApiRole::ADMIN;
  }

  auto found = co_await blocking([&] { return users.get_by_oauth(identity.provider, identity.external_id); });
  if (!found) co_return support::store_failure(found.error());
  std::string user_id;
  const auto now = dadur_base::rfc3339::Instant::now();
  if (*found) {
    user_id = (*found)->wa_id;
    (void)co_await blocking([&] { return users.update_last_login(user_id, now); });
  } else {
    store::WaCert cert;
    cert.wa_id = "oauth-" + identity.provider + "-" + identity.external_id;
    cert.name = identity.name.value_or(identity.external_id);
    cert.role = role == roles::ApiRole::SYSTEM_ADMIN ? store::WaRole::Root : store::WaRole::Observer;
    cert.pubkey = std::string(OAUTH_PUBKEY);
    cert.jwt_kid = "oauth-kid-" + identity.provider + "-" + identity.external_id;
    cert.oauth_provider = identity.provider;
    cert.oauth_external_id = identity.external_id;
    json::Object links;
    if (identity.email) links.set("email", json::Value(*identity.email));
    cert.oauth_links = json::Value(std::move(links));
    cert.scopes = json::Value(json::Array{});
    cert.token_type = dadur_persist::wa_cert::TokenType::OAuth;
    cert.created = now;
    cert.last_login = now;
    cert.auto_minted = true;
    cert.active = true;
    auto written = co_await blocking([&] { return users.upsert(cert); });
    if (!written) co_return support::store_failure(written.error());
    user_id = cert.wa_id;
  }

  if (role == roles::ApiRole::SYSTEM_ADMIN) {
    auto minted = co_await blocking([&] { return bootstrap::auto_mint_root_if_needed(users, user_id, true); });
    if (!minted) {
      dadur_base::log::warn(LOG_TARGET, "auto-mint ROOT on OAuth login failed (founder can claim manually)",
                            {{"error", minted.error().to_string()}, {"user_id", user_id}});
    }
  }
  co_return Response::json(200, "{\"user_id\":" + json_string(user_id) + ",\"role\":" +
                                    json_string(roles::to_string(role)) + "}");
}

dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string callback_base_url,
                          std::shared_ptr<const ProviderClient> client, std::size_t max_pending_states) {
  auto state = std::make_shared<OAuthState>();
  state->max_pending_states = max_pending_states;
  state->callback_base_url =
      support::trim_unicode(callback_base_url).empty() ? std::string(DEFAULT_CALLBACK_BASE) : std::move(callback_base_url);
  state->engine = std::move(engine);
  state->client = std::move(client);

  dadur_http::Router open;
  open.get("/v1/auth/oauth/providers", [state](Request) { return list_providers(state); });
  open.get("/v1/auth/oauth/{provider}/login", [state](Request q) { return oauth_login(state, std::move(q)); });
  open.get("/v1/auth/oauth/{provider}/callback", [state](Request q) { return oauth_callback(state, std::move(q)); });
  open.post("/v1/auth/native/google", [state](Request q) { return native_login(state, "google", std::move(q)); });
  open.post("/v1/auth/native/apple", [state](Request q) { return native_login(state, "apple", std::move(q)); });

  dadur_http::Router local;
  local.post("/v1/auth/oauth/providers", [state](Request q) { return configure_provider(state, std::move(q)); });
  local.layer(loopback::require_loopback);
  open.merge(std::move(local));
  return open;
}

}  // namespace dadur_server::auth::oauth

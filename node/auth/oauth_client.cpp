// The provider client: authorization addresses, code exchange and native ID-token checks.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <charconv>
#include <limits>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "http/src/client.hpp"
#include "http/src/pem.hpp"
#include "node/auth/oauth.hpp"

namespace dadur_server::auth::oauth {

namespace {

namespace json = dadur_base::json;
template <typename T>
using Task = boost::asio::awaitable<T>;
using Outcome = std::expected<OAuthIdentity, std::string>;

constexpr std::string_view APPLE_UNVERIFIED = "Apple could not verify this ID token.";
constexpr std::string_view AUDIENCE_MISMATCH = "Token was not issued for this application (audience mismatch).";

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) return std::nullopt;
  if (auto s = m->as_string()) return std::string(*s);
  return std::nullopt;
}

// An optional sign and then digits only, within a signed 64-bit integer.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (parsed.ec != std::errc()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Form = std::vector<std::pair<std::string, std::string>>;

// The token request's form: code, client id and secret, redirect address, and the grant type
// when asked for.
Form token_form(const std::string& code, const std::string& client_id, const std::string& client_secret,
                const std::string& redirect_uri, bool with_grant_type) {
  Form form{{"code", code}, {"client_id", client_id}, {"client_secret", client_secret}, {"redirect_uri", redirect_uri}};
  if (with_grant_type) form.emplace_back("grant_type", "authorization_code");
  return form;
}

// One provider request's outcome as JSON: the transport or status failure text, or the parse
// failure text, each to be put behind the step's prefixes.
struct Fetched {
  enum class Failure { None, Transport, Status, Decode };
  Failure failure = Failure::None;
  int status = 0;
  std::string error;
  json::Value value;
};

}  // namespace

struct HttpProviderClient::Impl {
  ProviderEndpoints endpoints;
  dadur_http::Client client;

  Task<Fetched> fetch(dadur_http::ClientRequest request) const {
    Fetched out;
    const std::string url = request.url;
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      out.failure = Fetched::Failure::Transport;
      out.error = sent.error().message();
      co_return out;
    }
    out.status = sent->status;
    if (!sent->body_complete) {
      out.failure = Fetched::Failure::Transport;
      out.error = "response body from " + url + " could not be read to its end";
      co_return out;
    }
    if (sent->status >= 400) {
      out.failure = Fetched::Failure::Status;
      out.error = fmt::format("HTTP status client error ({}) for url ({})", sent->status, url);
      co_return out;
    }
    auto parsed = json::parse(sent->body);
    if (!parsed) {
      out.failure = Fetched::Failure::Decode;
      out.error = parsed.error().to_string();
      co_return out;
    }
    out.value = std::move(*parsed);
    co_return out;
  }

  static dadur_http::ClientRequest form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
    dadur_http::ClientRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    r.body = form_encode(fields);
    return r;
  }

  static dadur_http::ClientRequest get(std::string url) {
    dadur_http::ClientRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
  }

  // The token step shared by the three providers; the access token or the failure text.
  Task<std::expected<std::string, std::string>> access_token(std::string_view who, dadur_http::ClientRequest request) const {
    auto got = co_await fetch(std::move(request));
    switch (got.failure) {
      case Fetched::Failure::Transport:
      case Fetched::Failure::Status: co_return std::unexpected(fmt::format("{} token endpoint: {}", who, got.error));
      case Fetched::Failure::Decode: co_return std::unexpected(fmt::format("{} token decode: {}", who, got.error));
      case Fetched::Failure::None: break;
    }
    auto token = string_member(got.value, "access_token");
    if (!token) co_return std::unexpected(fmt::format("{} token response missing access_token", who));
    co_return std::move(*token);
  }

  Task<Outcome> exchange_google(std::string client_id, std::string client_secret, std::string code,
                                std::string redirect_uri) const {
    auto request = form_post(endpoints.google_oauth2 + "/token",
                             token_form(code, client_id, client_secret, redirect_uri, true));
    auto token = co_await access_token("google", std::move(request));
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto info_request = get(endpoints.google_apis + "/oauth2/v2/userinfo");
    info_request.headers.add("Authorization", "Bearer " + *token);
    auto info = co_await fetch(std::move(info_request));
    if (info.failure == Fetched::Failure::Transport || info.failure == Fetched::Failure::Status) {
      co_return std::unexpected("google userinfo: " + info.error);
    }
    if (info.failure == Fetched::Failure::Decode) co_return std::unexpected("google userinfo decode: " + info.error);
    auto id = string_member(info.value, "id");
    if (!id) co_return std::unexpected(std::string("google userinfo missing id"));
    OAuthIdentity out{"google", std::move(*id), string_member(info.value, "email"), string_member(info.value, "name")};
    if (!out.name) out.name = out.email;
    co_return out;
  }

  Task<Outcome> exchange_github(std::string client_id, std::string client_secret, std::string code,
                                std::string redirect_uri) const {
    auto request = form_post(endpoints.github + "/login/oauth/access_token",
                             token_form(code, client_id, client_secret, redirect_uri, false));
    request.headers.add("Accept", "application/json");
    auto token = co_await access_token("github", std::move(request));
    if (!token) co_return std::unexpected(std::move(token.error()));
    const std::string authorization = "token " + *token;
    auto user_request = get(endpoints.github_api + "/user");
    user_request.headers.add("User-Agent", "dadur-server");
    user_request.headers.add("Authorization", authorization);
    auto user = co_await fetch(std::move(user_request));
    if (user.failure == Fetched::Failure::Transport || user.failure == Fetched::Failure::Status) {
      co_return std::unexpected("github user: " + user.error);
    }
    if (user.failure == Fetched::Failure::Decode) co_return std::unexpected("github user decode: " + user.error);
    const json::Value* id = user.value.find("id");
    if (id == nullptr) co_return std::unexpected(std::string("github user missing id"));
    OAuthIdentity out{"github", json::to_text(*id), string_member(user.value, "email"), string_member(user.value, "name")};
    if (!out.name) out.name = string_member(user.value, "login");
    if (!out.email) {
      // The e-mail list is optional: any failure leaves the identity without e-mail.
      auto list_request = get(endpoints.github_api + "/user/emails");
      list_request.headers.add("User-Agent", "dadur-server");
      list_request.headers.add("Authorization", authorization);
      auto sent = co_await client.send(std::move(list_request));
      if (sent && sent->body_complete) {
        auto parsed = json::parse(sent->body);
        if (parsed && parsed->as_array() != nullptr) {
          for (const auto& entry : *parsed->as_array()) {
            const json::Value* primary = entry.find("primary");
            if (primary != nullptr && primary->as_bool() == std::optional<bool>(true)) {
              out.email = string_member(entry, "email");
              break;
            }
          }
        }
      }
    }
    co_return out;
  }

  Task<Outcome> exchange_discord(std::string client_id, std::string client_secret, std::string code,
                                 std::string redirect_uri) const {
    auto request = form_post(endpoints.discord + "/api/oauth2/token",
                             token_form(code, client_id, client_secret, redirect_uri, true));
    auto token = co_await access_token("discord", std::move(request));
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto user_request = get(endpoints.discord + "/api/users/@me");
    user_request.headers.add("Authorization", "Bearer " + *token);
    auto user = co_await fetch(std::move(user_request));
    if (user.failure == Fetched::Failure::Transport || user.failure == Fetched::Failure::Status) {
      co_return std::unexpected("discord user: " + user.error);
    }
    if (user.failure == Fetched::Failure::Decode) co_return std::unexpected("discord user decode: " + user.error);
    auto id = string_member(user.value, "id");
    if (!id) co_return std::unexpected(std::string("discord user missing id"));
    OAuthIdentity out{"discord", std::move(*id), string_member(user.value, "email"), string_member(user.value, "username")};
    if (!out.name) out.name = out.email;
    co_return out;
  }

  Task<Outcome> verify_google(std::string id_token, std::vector<std::string> audiences) const {
    Form query;
    query.emplace_back(std::string("id_token"), id_token);
    auto got = co_await fetch(get(endpoints.google_oauth2 + "/tokeninfo?" + form_encode(query)));
    if (got.failure == Fetched::Failure::Transport) co_return std::unexpected("google tokeninfo: " + got.error);
    if (got.failure == Fetched::Failure::Status) co_return std::unexpected(std::string("Google could not verify this ID token."));
    if (got.failure == Fetched::Failure::Decode) co_return std::unexpected("google tokeninfo decode: " + got.error);
    const std::string aud = string_member(got.value, "aud").value_or("");
    if (std::find(audiences.begin(), audiences.end(), aud) == audiences.end()) {
      co_return std::unexpected(std::string(AUDIENCE_MISMATCH));
    }
    const auto iss = string_member(got.value, "iss");
    if (!iss || (*iss != endpoints.google_issuer && *iss != endpoints.google_issuer_bare)) {
      co_return std::unexpected(std::string("Token was not issued by Google (issuer mismatch)."));
    }
    if (auto exp = string_member(got.value, "exp")) {
      if (auto value = signed_decimal(*exp); value && *value < now_seconds()) {
        co_return std::unexpected(std::string("Google ID token has expired."));
      }
    }
    auto sub = string_member(got.value, "sub");
    if (!sub) co_return std::unexpected(std::string("Google ID token missing user ID (sub claim)."));
    OAuthIdentity out{"google", std::move(*sub), string_member(got.value, "email"), string_member(got.value, "name")};
    co_return out;
  }

  Task<Outcome> verify_apple(std::string id_token, std::vector<std::string> audiences) const;
};

namespace {

std::optional<dadur_base::Bytes> b64url(std::string_view text) {
  auto d = dadur_base::base64::decode(text, dadur_base::base64::Variant::UrlSafeNoPad);
  if (!d) return std::nullopt;
  return std::move(*d);
}

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// The RSA public key of a JSON Web Key's "n" and "e" (base64url, big-endian).
std::optional<EvpKey> rsa_key(std::string_view n_text, std::string_view e_text) {
  auto n = b64url(n_text);
  auto e = b64url(e_text);
  if (!n || !e || n->empty() || e->empty()) return std::nullopt;
  BIGNUM* bn_n = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bn_n != nullptr && bn_e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  if (key == nullptr) return std::nullopt;
  return EvpKey(key);
}

bool rs256_verifies(EVP_PKEY* key, std::string_view signed_part, const dadur_base::Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

struct JwtParts {
  std::string_view header_b64, payload_b64, signature_b64;
};
std::optional<JwtParts> split_jwt(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return JwtParts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

std::optional<json::Value> json_part(std::string_view b64) {
  auto bytes = b64url(b64);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Task<Outcome> HttpProviderClient::Impl::verify_apple(std::string id_token, std::vector<std::string> audiences) const {
  const auto unverified = [] { return std::unexpected(std::string(APPLE_UNVERIFIED)); };
  if (audiences.empty()) co_return std::unexpected(std::string("Apple native auth is not configured for this application."));
  auto parts = split_jwt(id_token);
  std::optional<json::Value> header;
  if (parts) header = json_part(parts->header_b64);
  if (!header || string_member(*header, "alg") != std::optional<std::string>("RS256")) co_return unverified();
  auto kid = string_member(*header, "kid");
  if (!kid) co_return unverified();

  auto got = co_await fetch(get(endpoints.apple + "/auth/keys"));
  if (got.failure == Fetched::Failure::Transport) co_return std::unexpected("apple jwks: " + got.error);
  if (got.failure == Fetched::Failure::Status) {
    co_return std::unexpected(std::string("Apple verification service unavailable. Please try again."));
  }
  if (got.failure == Fetched::Failure::Decode) co_return std::unexpected("apple jwks decode: " + got.error);
  const json::Value* keys = got.value.find("keys");
  const json::Value* jwk = nullptr;
  if (keys != nullptr && keys->as_array() != nullptr) {
    for (const auto& k : *keys->as_array()) {
      if (string_member(k, "kid") == kid && string_member(k, "kty") == std::optional<std::string>("RSA")) {
        jwk = &k;
        break;
      }
    }
  }
  if (jwk == nullptr) co_return unverified();
  auto n = string_member(*jwk, "n");
  if (!n) co_return std::unexpected(std::string("apple jwk missing n"));
  auto e = string_member(*jwk, "e");
  if (!e) co_return std::unexpected(std::string("apple jwk missing e"));
  auto key = rsa_key(*n, *e);
  if (!key) co_return std::unexpected(std::string("apple jwk invalid"));

  // The token itself: RS256 signature, then the required claims, expiry (60 s leeway), issuer
  // and audience.
  auto signature = b64url(parts->signature_b64);
  const std::string_view signed_part(id_token.data(), parts->header_b64.size() + 1 + parts->payload_b64.size());
  if (!signature || !rs256_verifies(key->get(), signed_part, *signature)) co_return unverified();
  auto claims = json_part(parts->payload_b64);
  if (!claims) co_return unverified();
  for (std::string_view required : {"sub", "aud", "iss", "exp"}) {
    if (claims->find(required) == nullptr) co_return unverified();
  }
  const auto exp = claims->find("exp")->as_i64();
  if (!exp) co_return unverified();
  if (*exp + 60 < now_seconds()) co_return std::unexpected(std::string("Apple ID token has expired."));
  if (string_member(*claims, "iss") != std::optional<std::string>(endpoints.apple_issuer)) {
    co_return std::unexpected(std::string("Token was not issued by Apple (issuer mismatch)."));
  }
  bool audience_ok = false;
  const json::Value* aud = claims->find("aud");
  const auto accepted = [&](std::string_view a) {
    return std::find(audiences.begin(), audiences.end(), a) != audiences.end();
  };
  if (auto one = aud->as_string()) {
    audience_ok = accepted(*one);
  } else if (const auto* many = aud->as_array()) {
    for (const auto& a : *many) {
      auto text = a.as_string();
      if (!text) co_return unverified();
      audience_ok = audience_ok || accepted(*text);
    }
  } else {
    co_return unverified();
  }
  if (!audience_ok) co_return std::unexpected(std::string(AUDIENCE_MISMATCH));
  auto sub = string_member(*claims, "sub");
  if (!sub) co_return std::unexpected(std::string("Apple ID token missing user ID (sub claim)."));
  OAuthIdentity out{"apple", std::move(*sub), string_member(*claims, "email"), string_member(*claims, "name")};
  co_return out;
}

std::string percent_encode(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((std::isalnum(c) != 0 && c < 0x80) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0x0F]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

std::expected<std::shared_ptr<HttpProviderClient>, std::string> HttpProviderClient::create(
    ProviderEndpoints endpoints, const std::filesystem::path& ca_file, std::chrono::milliseconds timeout) {
  dadur_http::ClientOptions options;
  options.timeout = timeout;
  if (!ca_file.empty()) {
    std::ifstream in(ca_file, std::ios::binary);
    if (!in) return std::unexpected("read OAuth CA file " + ca_file.string());
    std::stringstream text;
    text << in.rdbuf();
    auto roots = dadur_http::pem::certificates(text.str());
    if (!roots) return std::unexpected("OAuth CA file " + ca_file.string() + ": " + roots.error());
    options.extra_roots_der = std::move(*roots);
  }
  auto client = dadur_http::Client::create(std::move(options));
  if (!client) return std::unexpected("OAuth HTTP client: " + client.error());
  auto impl = std::make_shared<Impl>(Impl{std::move(endpoints), std::move(*client)});
  return std::make_shared<HttpProviderClient>(std::move(impl));
}

std::string HttpProviderClient::authorize_url(std::string_view provider, std::string_view client_id,
                                              std::string_view state, std::string_view redirect_uri) const {
  const auto& ep = impl_->endpoints;
  const std::string cid = percent_encode(client_id);
  const std::string redirect = percent_encode(redirect_uri);
  const std::string st = percent_encode(state);
  if (provider == "google") {
    return ep.google_accounts + "/o/oauth2/v2/auth?client_id=" + cid + "&redirect_uri=" + redirect +
           "&response_type=code&scope=" + percent_encode("openid email profile") + "&state=" + st +
           "&access_type=offline&prompt=consent";
  }
  if (provider == "github") {
    return ep.github + "/login/oauth/authorize?client_id=" + cid + "&redirect_uri=" + redirect +
           "&scope=" + percent_encode("read:user user:email") + "&state=" + st;
  }
  if (provider == "discord") {
    return ep.discord + "/api/oauth2/authorize?client_id=" + cid + "&redirect_uri=" + redirect +
           "&response_type=code&scope=" + percent_encode("identify email") + "&state=" + st;
  }
  return ep.placeholder + "/authorize?state=" + st;
}

Task<Outcome> HttpProviderClient::exchange_code(std::string provider, std::string client_id, std::string client_secret,
                                                std::string code, std::string redirect_uri) const {
  auto impl = impl_;
  if (provider == "google") {
    co_return co_await impl->exchange_google(std::move(client_id), std::move(client_secret), std::move(code),
                                             std::move(redirect_uri));
  }
  if (provider == "github") {
    co_return co_await impl->exchange_github(std::move(client_id), std::move(client_secret), std::move(code),
                                             std::move(redirect_uri));
  }
  if (provider == "discord") {
    co_return co_await impl->exchange_discord(std::move(client_id), std::move(client_secret), std::move(code),
                                              std::move(redirect_uri));
  }
  co_return std::unexpected("unsupported OAuth provider: " + provider);
}

Task<Outcome> HttpProviderClient::verify_native(std::string provider, std::string id_token,
                                                std::vector<std::string> audiences) const {
  auto impl = impl_;
  if (provider == "google") co_return co_await impl->verify_google(std::move(id_token), std::move(audiences));
  if (provider == "apple") co_return co_await impl->verify_apple(std::move(id_token), std::move(audiences));
  co_return std::unexpected("unsupported native provider: " + provider);
}

}  // namespace dadur_server::auth::oauth

// OAuth and native sign-in against a stand-in provider on loopback: an HTTPS server of the test
// (certificate made by the openssl program, trusted through the client's CA file) playing
// Google, GitHub, Discord and Apple's key set. Apple's ID tokens are RS256 tokens made by
// Python's PyJWT with a pyca/cryptography RSA key.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "http/src/pem.hpp"
#include "node/auth/oauth.hpp"
#include "node/auth/tests/route_fixture.hpp"

namespace {

using namespace auth_routes_testing;
namespace json = dadur_base::json;
namespace oauth = dadur_server::auth::oauth;
using dadur_http::Request;
using dadur_http::Response;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The stand-in provider: answers per path from a table the test fills, and counts requests.
class Provider {
 public:
  using Answer = std::function<Response(const Request&)>;

  explicit Provider(dadur_http::testing::Runtime& rt, const dadur_testing::TempDir& dir) {
    const auto key = dir / "provider.key";
    const auto cert = dir / "provider.crt";
    auto made = dadur_testing::run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                            key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1",
                                            "-addext", "subjectAltName=IP:127.0.0.1"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    ca_file_ = cert;
    dadur_http::TlsServerSettings tls;
    tls.cert_chain_der = *dadur_http::pem::certificates(read_file(cert));
    tls.private_key_der = **dadur_http::pem::first_private_key(read_file(key));
    dadur_http::Router router;
    for (const char* method : {"GET", "POST"}) {
      for (const char* path : {"/token", "/oauth2/v2/userinfo", "/tokeninfo", "/login/oauth/access_token", "/user",
                               "/user/emails", "/api/oauth2/token", "/api/users/@me", "/auth/keys"}) {
        router.route(method, path, [this](Request q) -> boost::asio::awaitable<Response> { co_return handle(q); });
      }
    }
    server_ = std::make_unique<dadur_http::testing::RunningServer>(rt, std::move(router),
                                                                   dadur_http::ServerOptions{.tls = std::move(tls)});
  }

  void on(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  void json_at(const std::string& path, std::string body, int status = 200) {
    on(path, [body, status](const Request&) { return Response::json(status, body); });
  }
  int requests() const { return requests_; }
  std::vector<Request> seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : seen_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  oauth::ProviderEndpoints endpoints() const {
    const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
    oauth::ProviderEndpoints e;
    e.google_accounts = e.google_oauth2 = e.google_apis = e.github = e.github_api = e.discord = e.apple = base;
    e.placeholder = "https://oauth.invalid";
    return e;
  }
  std::shared_ptr<oauth::HttpProviderClient> client() const {
    auto c = oauth::HttpProviderClient::create(endpoints(), ca_file_, std::chrono::seconds(15));
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

 private:
  Response handle(const Request& q) {
    ++requests_;
    std::lock_guard lock(mutex_);
    seen_.push_back(q);
    auto it = answers_.find(q.path);
    if (it == answers_.end()) return Response::json(404, "{\"error\":\"not here\"}");
    return it->second(q);
  }

  std::filesystem::path ca_file_;
  std::unique_ptr<dadur_http::testing::RunningServer> server_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> seen_;
  std::atomic<int> requests_{0};
};

class OAuth : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    provider_ = std::make_unique<Provider>(rt_, dir_);
    client_ = provider_->client();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return rt_.run(std::move(aw));
  }
  std::expected<oauth::OAuthIdentity, std::string> exchange(std::string provider, std::string code) {
    return run(client_->exchange_code(std::move(provider), "cid", "secret", std::move(code), "http://localhost:8080/cb"));
  }
  std::expected<oauth::OAuthIdentity, std::string> native(std::string provider, std::string token,
                                                          std::vector<std::string> audiences) {
    return run(client_->verify_native(std::move(provider), std::move(token), std::move(audiences)));
  }
  void serve_oauth(std::string base = "") { serve(oauth::router(engine_, std::move(base), client_)); }
  // The three provider steps of a good Google login, for user information `info`.
  void google_login_answers(const std::string& info) {
    provider_->json_at("/token", "{\"access_token\":\"g-tok\"}");
    provider_->json_at("/oauth2/v2/userinfo", info);
  }

  std::unique_ptr<Provider> provider_;
  std::shared_ptr<oauth::HttpProviderClient> client_;
};

TEST(OAuthClient, AuthorizationAddresses) {
  auto client = oauth::HttpProviderClient::create(oauth::ProviderEndpoints{}, {}, std::chrono::seconds(15));
  ASSERT_TRUE(client) << client.error();
  const std::string cb = "http://localhost:8080/v1/auth/oauth/x/callback";
  struct Case {
    std::string provider, state, want;
  } cases[] = {
      {"google", "s1",
       "https://accounts.google.com/o/oauth2/v2/auth?client_id=c%20id&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fv1%"
       "2Fauth%2Foauth%2Fx%2Fcallback&response_type=code&scope=openid%20email%20profile&state=s1&access_type=offline&"
       "prompt=consent"},
      {"github", "s2",
       "https://github.com/login/oauth/authorize?client_id=c%20id&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fv1%"
       "2Fauth%2Foauth%2Fx%2Fcallback&scope=read%3Auser%20user%3Aemail&state=s2"},
      {"discord", "s3",
       "https://discord.com/api/oauth2/authorize?client_id=c%20id&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fv1%"
       "2Fauth%2Foauth%2Fx%2Fcallback&response_type=code&scope=identify%20email&state=s3"},
      {"apple", "a+b/c=", "https://oauth.invalid/authorize?state=a%2Bb%2Fc%3D"},
      {"Google", "~-._", "https://oauth.invalid/authorize?state=~-._"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*client)->authorize_url(c.provider, "c id", c.state, cb), c.want) << c.provider;
  }
  EXPECT_EQ(oauth::percent_encode("é ü"), "%C3%A9%20%C3%BC");
  EXPECT_EQ(oauth::form_encode({{"a b", "x+y&z=é"}, {"c", "*-._~"}}), "a+b=x%2By%26z%3D%C3%A9&c=*-._%7E");
}

TEST(OAuthClient, RedirectTargetsAndCallbackAddress) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {{"/", true},
               {"/app/home", true},
               {"//evil.example", true},
               {"https://x", true},
               {"https://", false},
               {"", false},
               {"HTTPS://x", false},
               {"http://localhost:3000/cb", true},
               {"http://127.0.0.1:8080/a/b", true},
               {"http://[::1]:9/", true},
               {"http://localhost.evil.example", true},
               {"http://example.com", false},
               {"ftp://x", false},
               {"relative/path", false}};
  for (const auto& c : cases) EXPECT_EQ(oauth::redirect_target_ok(c.value), c.ok) << c.value;
  EXPECT_EQ(oauth::callback_address("https://node.example///", "github"),
            "https://node.example/v1/auth/oauth/github/callback");
}

TEST_F(OAuth, CodeExchangePerProvider) {
  // Google: user information without name takes the e-mail; a numeric id is refused.
  google_login_answers(R"({"id":"g1","email":"ann@example.com"})");
  auto google = exchange("google", "good");
  ASSERT_TRUE(google) << google.error();
  EXPECT_EQ(*google, (oauth::OAuthIdentity{"google", "g1", "ann@example.com", "ann@example.com"}));
  auto token_call = provider_->seen("/token").back();
  EXPECT_EQ(token_call.body,
            "code=good&client_id=cid&client_secret=secret&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcb&grant_type="
            "authorization_code");
  EXPECT_EQ(provider_->seen("/oauth2/v2/userinfo").back().headers.get("authorization").value_or(""), "Bearer g-tok");
  provider_->json_at("/oauth2/v2/userinfo", R"({"id":7})");
  EXPECT_EQ(exchange("google", "good").error(), "google userinfo missing id");
  provider_->json_at("/oauth2/v2/userinfo", R"({"id":"g2"})");
  EXPECT_EQ(*exchange("google", "good"), (oauth::OAuthIdentity{"google", "g2", std::nullopt, std::nullopt}));

  // GitHub: numeric id as its digits, name null -> login, e-mail from the primary entry.
  provider_->json_at("/login/oauth/access_token", R"({"access_token":"gh-tok"})");
  provider_->json_at("/user", R"({"id":583231,"name":null,"login":"octo"})");
  provider_->json_at("/user/emails", R"([{"email":"a@x","primary":false},{"email":"b@x","primary":true}])");
  auto github = exchange("github", "c");
  ASSERT_TRUE(github) << github.error();
  EXPECT_EQ(*github, (oauth::OAuthIdentity{"github", "583231", "b@x", "octo"}));
  const auto user_call = provider_->seen("/user").back();
  EXPECT_EQ(user_call.headers.get("user-agent").value_or(""), "dadur-server");
  EXPECT_EQ(user_call.headers.get("authorization").value_or(""), "token gh-tok");
  EXPECT_EQ(provider_->seen("/login/oauth/access_token").back().headers.get("accept").value_or(""), "application/json");
  // A failing e-mail list leaves the identity without e-mail.
  provider_->json_at("/user/emails", R"({"message":"Requires authentication"})", 401);
  EXPECT_EQ(*exchange("github", "c"), (oauth::OAuthIdentity{"github", "583231", std::nullopt, "octo"}));
  provider_->json_at("/user", R"({"login":"x"})");
  EXPECT_EQ(exchange("github", "c").error(), "github user missing id");

  // Discord: no e-mail, username as name.
  provider_->json_at("/api/oauth2/token", R"({"access_token":"d-tok"})");
  provider_->json_at("/api/users/@me", R"({"id":"d1","username":"dee"})");
  EXPECT_EQ(*exchange("discord", "c"), (oauth::OAuthIdentity{"discord", "d1", std::nullopt, "dee"}));
}

TEST_F(OAuth, CodeExchangeFailures) {
  provider_->json_at("/token", R"({"error":"invalid_grant"})", 400);
  auto refused = exchange("google", "bad");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("google token endpoint: ")) << refused.error();
  provider_->on("/token", [](const Request&) { return Response::text(200, "not json"); });
  EXPECT_TRUE(exchange("google", "x").error().starts_with("google token decode: "));
  provider_->json_at("/token", R"({"token":"x"})");
  EXPECT_EQ(exchange("google", "x").error(), "google token response missing access_token");
  provider_->json_at("/api/oauth2/token", R"({"access_token":"d"})");
  provider_->json_at("/api/users/@me", R"({})", 500);
  EXPECT_TRUE(exchange("discord", "x").error().starts_with("discord user: "));

  const int before = provider_->requests();
  EXPECT_EQ(exchange("Google", "x").error(), "unsupported OAuth provider: Google");
  EXPECT_EQ(exchange("apple", "x").error(), "unsupported OAuth provider: apple");
  EXPECT_EQ(native("github", "t", {"a"}).error(), "unsupported native provider: github");
  EXPECT_EQ(provider_->requests(), before);

  // A provider that never answers: the client's time limit ends the step.
  auto slow = oauth::HttpProviderClient::create(provider_->endpoints(), {}, std::chrono::milliseconds(0));
  ASSERT_TRUE(slow);
  auto timed_out = run((*slow)->exchange_code("github", "c", "s", "x", "r"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("github token endpoint: ")) << timed_out.error();
}

TEST_F(OAuth, NativeGoogle) {
  const auto answer = [&](const std::string& aud, const std::string& iss, const std::string& exp) {
    provider_->json_at("/tokeninfo", R"({"aud":")" + aud + R"(","iss":")" + iss + R"(","exp":")" + exp +
                                         R"(","sub":"u1","email":"e@x"})");
  };
  const std::string now = std::to_string(now_s() + 2);
  answer("web-id", "https://accounts.google.com", now);
  auto ok = native("google", "tok en", {"web-id"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (oauth::OAuthIdentity{"google", "u1", "e@x", std::nullopt}));
  EXPECT_EQ(provider_->seen("/tokeninfo").back().query, "id_token=tok+en");
  EXPECT_EQ(native("google", "t", {}).error(), "Token was not issued for this application (audience mismatch).");
  answer("web-id", "accounts.google.com", now);
  EXPECT_TRUE(native("google", "t", {"other", "web-id"}));
  answer("web-id", "https://evil.example", now);
  EXPECT_EQ(native("google", "t", {"web-id"}).error(), "Token was not issued by Google (issuer mismatch).");
  answer("web-id", "accounts.google.com", std::to_string(now_s() - 5));
  EXPECT_EQ(native("google", "t", {"web-id"}).error(), "Google ID token has expired.");
  answer("web-id", "accounts.google.com", "soon");
  EXPECT_TRUE(native("google", "t", {"web-id"}));
  provider_->json_at("/tokeninfo", R"({"aud":"web-id","iss":"accounts.google.com"})");
  EXPECT_EQ(native("google", "t", {"web-id"}).error(), "Google ID token missing user ID (sub claim).");
  provider_->json_at("/tokeninfo", R"({"error":"invalid_token"})", 400);
  EXPECT_EQ(native("google", "t", {"web-id"}).error(), "Google could not verify this ID token.");
}

// Apple's key set and ID tokens from Python: PyJWT signs RS256 with a pyca RSA key.
struct AppleKeys {
  std::string jwks;
  std::map<std::string, std::string> tokens;
};

AppleKeys apple_keys(std::int64_t now) {
  const std::string script = R"PY(
import json, sys, jwt
from cryptography.hazmat.primitives.asymmetric import rsa
now = int(sys.argv[1]) if len(sys.argv) > 1 else 0
now = json.loads(sys.stdin.read())["now"]
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key()))
jwk.update({"kid": "k1", "alg": "RS256", "use": "sig"})
base = {"sub": "apple-user", "aud": "com.example.app", "iss": "https://appleid.apple.com", "exp": now + 300,
        "email": "p@privaterelay.example"}
def tok(claims, k=key, alg="RS256", kid="k1"):
    return jwt.encode(claims, k, algorithm=alg, headers={"kid": kid})
tokens = {
  "good": tok(base),
  "aud_list": tok(dict(base, aud=["x", "com.example.app"])),
  "expired_30": tok(dict(base, exp=now - 30)),
  "expired_61": tok(dict(base, exp=now - 61)),
  "wrong_iss": tok(dict(base, iss="https://evil.example")),
  "wrong_aud": tok(dict(base, aud="other")),
  "no_sub": tok({k: v for k, v in base.items() if k != "sub"}),
  "other_key": tok(base, k=other),
  "unknown_kid": tok(base, kid="k9"),
  "hs256": jwt.encode(base, "secret", algorithm="HS256", headers={"kid": "k1"}),
}
print(json.dumps({"jwks": json.dumps({"keys": [{"kid": "k0", "kty": "EC"}, jwk]}), "tokens": tokens}))
)PY";
  auto out = dadur_testing::run_python(dadur_testing::system_python(), script, "{\"now\":" + std::to_string(now) + "}");
  auto v = json::parse(out);
  EXPECT_TRUE(v) << out;
  AppleKeys keys;
  if (!v) return keys;
  keys.jwks = std::string(*v->find("jwks")->as_string());
  for (const auto& [name, token] : *v->find("tokens")->as_object()) keys.tokens[name] = std::string(*token.as_string());
  return keys;
}

TEST_F(OAuth, NativeApple) {
  const auto keys = apple_keys(now_s());
  provider_->json_at("/auth/keys", keys.jwks);
  const std::vector<std::string> aud{"com.example.app"};
  auto ok = native("apple", keys.tokens.at("good"), aud);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (oauth::OAuthIdentity{"apple", "apple-user", "p@privaterelay.example", std::nullopt}));
  EXPECT_TRUE(native("apple", keys.tokens.at("aud_list"), aud));
  EXPECT_TRUE(native("apple", keys.tokens.at("expired_30"), aud));
  struct Case {
    std::string token, error;
  } cases[] = {
      {"expired_61", "Apple ID token has expired."},
      {"wrong_iss", "Token was not issued by Apple (issuer mismatch)."},
      {"wrong_aud", "Token was not issued for this application (audience mismatch)."},
      {"no_sub", "Apple could not verify this ID token."},
      {"other_key", "Apple could not verify this ID token."},
      {"unknown_kid", "Apple could not verify this ID token."},
  };
  for (const auto& c : cases) EXPECT_EQ(native("apple", keys.tokens.at(c.token), aud).error(), c.error) << c.token;

  // Refused without asking Apple: no audiences, an HS256 header, a token that is no JWT.
  const int before = provider_->requests();
  EXPECT_EQ(native("apple", keys.tokens.at("good"), {}).error(), "Apple native auth is not configured for this application.");
  EXPECT_EQ(native("apple", keys.tokens.at("hs256"), aud).error(), "Apple could not verify this ID token.");
  EXPECT_EQ(native("apple", "not.a-token", aud).error(), "Apple could not verify this ID token.");
  EXPECT_EQ(provider_->requests(), before);

  provider_->json_at("/auth/keys", R"({"keys":[{"kid":"k1","kty":"RSA","e":"AQAB"}]})");
  EXPECT_EQ(native("apple", keys.tokens.at("good"), aud).error(), "apple jwk missing n");
  provider_->json_at("/auth/keys", "{}", 503);
  EXPECT_EQ(native("apple", keys.tokens.at("good"), aud).error(), "Apple verification service unavailable. Please try again.");
}

TEST_F(OAuth, ProviderConfigurationRoutes) {
  serve_oauth();
  EXPECT_EQ(call("GET", "/v1/auth/oauth/providers").body, R"({"providers":[]})");
  auto configured = call("POST", "/v1/auth/oauth/providers", {}, R"({"provider":"google","client_id":"a","client_secret":"s1"})");
  EXPECT_EQ(configured.status, 200);
  EXPECT_EQ(configured.body, R"({"configured":"google"})");
  call("POST", "/v1/auth/oauth/providers", {}, R"({"provider":"google","client_id":"b","client_secret":"s2","metadata":{"x":1}})");
  const auto listed = call("GET", "/v1/auth/oauth/providers");
  EXPECT_EQ(listed.body, R"({"providers":[{"provider":"google","client_id":"b"}]})");
  EXPECT_EQ(listed.body.find("s2"), std::string::npos);
  auto missing = call("POST", "/v1/auth/oauth/providers", {}, R"({"provider":"github","client_id":"a"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with(R"({"error":"bad request: )")) << missing.body;
}

TEST_F(OAuth, LoginRedirectAndStates) {
  serve_oauth("https://node.example//");
  EXPECT_EQ(call("GET", "/v1/auth/oauth/github/login?redirect_uri=ftp://x").status, 404);
  call("POST", "/v1/auth/oauth/providers", {}, R"({"provider":"github","client_id":"gh-client","client_secret":"s"})");
  call("POST", "/v1/auth/oauth/providers", {}, R"({"provider":"google","client_id":"g-client","client_secret":"gs"})");
  auto unsafe = call("GET", "/v1/auth/oauth/github/login?redirect_uri=http://example.com");
  EXPECT_EQ(unsafe.status, 400);
  EXPECT_EQ(unsafe.body, R"({"error":"unsafe redirect_uri"})");
  EXPECT_EQ(call("GET", "/v1/auth/oauth/github/login?redirect_uri=").status, 400);

  std::set<std::string> states;
  std::string state;
  for (int i = 0; i < 3; ++i) {
    auto login = call("GET", "/v1/auth/oauth/github/login?redirect_uri=/home");
    ASSERT_EQ(login.status, 307);
    std::string lower = login.headers;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower.find("\r\nlocation: ");
    ASSERT_NE(at, std::string::npos) << login.headers;
    const std::string location = login.headers.substr(at + 12, login.headers.find("\r\n", at + 2) - at - 12);
    const auto st = location.find("&state=");
    state = location.substr(st + 7);
    EXPECT_EQ(state.size(), 43u);
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(location, client_->authorize_url("github", "gh-client", state,
                                               "https://node.example/v1/auth/oauth/github/callback"));
    states.insert(state);
  }
  EXPECT_EQ(states.size(), 3u);

  // A state issued by the github login serves the google callback once; the code exchange fails
  // (502) and the state is spent all the same.
  provider_->json_at("/token", R"({"error":"invalid_grant"})", 400);
  auto failed = call("GET", "/v1/auth/oauth/google/callback?code=c&state=" + state);
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.body.find("google token endpoint: ") != std::string::npos) << failed.body;
  EXPECT_EQ(provider_->seen("/token").back().body.find("redirect_uri=https%3A%2F%2Fnode.example%2Fv1%2Fauth%2Foauth%2Fgoogle%2Fcallback") !=
                std::string::npos,
            true);
  auto again = call("GET", "/v1/auth/oauth/google/callback?code=c&state=" + state);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"invalid or expired oauth state"})");
  // A valid state for an unconfigured provider: 404 after the state is spent.
  const std::string other = *states.begin() == state ? *states.rbegin() : *states.begin();
  EXPECT_EQ(call("GET", "/v1/auth/oauth/discord/callback?code=c&state=" + other).status, 404);
  EXPECT_EQ(call("GET", "/v1/auth/oauth/discord/callback?code=c").status, 400);
}

TEST_F(OAuth, FounderRuleAndUserRecords) {
  serve_oauth();
  call("POST", "/v1/auth/oauth/providers", {}, R"({"provider":"google","client_id":"g","client_secret":"s"})");
  const auto login_as = [&](const std::string& info) {
    google_login_answers(info);
    auto login = call("GET", "/v1/auth/oauth/google/login");
    const auto st = login.headers.find("&state=");
    const std::string state = login.headers.substr(st + 7, 43);
    return call("GET", "/v1/auth/oauth/google/callback?code=c&state=" + state);
  };
  // First login without an active root: the founder, stored as root with its ROOT certificate.
  auto founder = login_as(R"({"id":"f1","email":"f@example.com","name":"Fay"})");
  EXPECT_EQ(founder.status, 200);
  EXPECT_EQ(founder.body, R"({"user_id":"oauth-google-f1","role":"SYSTEM_ADMIN"})");
  EXPECT_EQ(sql("SELECT wa_id,name,role,token_type,auto_minted,active,oauth_links,scopes,jwt_kid FROM zuzadezuz_wa_cert "
                "ORDER BY wa_id"),
            "oauth-google-f1|Fay|root|oauth|1|1|{\"email\":\"f@example.com\"}|[]|oauth-kid-google-f1\n"
            "wa-root-oauth-google-f1|root:oauth-google-f1|root|standard|1|1||[\"*\"]|"
            "wa-root-oauth-google-f1-jwt\n");
  // Later logins follow the e-mail rule; the staff domain is exact and case-sensitive.
  EXPECT_EQ(login_as(R"({"id":"o1"})").body, R"({"user_id":"oauth-google-o1","role":"OBSERVER"})");
  EXPECT_EQ(login_as(R"({"id":"s1","email":"sam@staff.dadur.invalid"})").body,
            R"({"user_id":"oauth-google-s1","role":"ADMIN"})");
  EXPECT_EQ(login_as(R"({"id":"s2","email":"sam@STAFF.dadur.invalid"})").body,
            R"({"user_id":"oauth-google-s2","role":"OBSERVER"})");
  EXPECT_EQ(sql("SELECT name,role,oauth_links FROM zuzadezuz_wa_cert WHERE wa_id IN ('oauth-google-o1','oauth-google-s1') ORDER BY wa_id"),
            "o1|observer|{}\nsam@staff.dadur.invalid|observer|{\"email\":\"sam@staff.dadur.invalid\"}\n");
  // The founder again: found, not rewritten, one ROOT certificate.
  EXPECT_EQ(login_as(R"({"id":"f1","name":"Changed"})").body, R"({"user_id":"oauth-google-f1","role":"OBSERVER"})");
  EXPECT_EQ(sql("SELECT count(*) FROM zuzadezuz_wa_cert WHERE role='root'"), "2\n");
  EXPECT_EQ(sql("SELECT name FROM zuzadezuz_wa_cert WHERE wa_id='oauth-google-f1'"), "Fay\n");
}

TEST_F(OAuth, ExistingUserBecomesFounderWhileNoRootIsActive) {
  auto existing = user("oauth-google-e1", "Eve", dadur_persist::wa_cert::WaRole::Observer);
  existing.oauth_provider = "google";
  existing.oauth_external_id = "e1";
  add(existing);
  auto answer = run(oauth::finish_oauth_login(engine_, {"google", "e1", std::nullopt, std::nullopt}));
  EXPECT_EQ(answer.body, R"({"user_id":"oauth-google-e1","role":"SYSTEM_ADMIN"})");
  EXPECT_EQ(sql("SELECT role, last_login IS NOT NULL FROM zuzadezuz_wa_cert WHERE wa_id='oauth-google-e1'"), "observer|1\n");
  EXPECT_EQ(sql("SELECT role, active FROM zuzadezuz_wa_cert WHERE wa_id='wa-root-oauth-google-e1'"), "root|1\n");
  auto second = run(oauth::finish_oauth_login(engine_, {"google", "e1", std::nullopt, std::nullopt}));
  EXPECT_EQ(second.body, R"({"user_id":"oauth-google-e1","role":"OBSERVER"})");
}

TEST_F(OAuth, NativeRoutes) {
  serve_oauth();
  provider_->json_at("/tokeninfo", R"({"aud":"x","iss":"accounts.google.com","sub":"n0"})");
  auto unconfigured = call("POST", "/v1/auth/native/google", {}, R"({"id_token":"t"})");
  EXPECT_EQ(unconfigured.status, 401);
  EXPECT_EQ(unconfigured.body, R"({"error":"Token was not issued for this application (audience mismatch)."})");
  EXPECT_EQ(call("POST", "/v1/auth/native/apple", {}, R"({"id_token":"t"})").body,
            R"({"error":"Apple native auth is not configured for this application."})");
  auto empty = call("POST", "/v1/auth/native/google", {}, "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.body.starts_with(R"({"error":"bad request: )"));

  call("POST", "/v1/auth/oauth/providers", {},
       R"({"provider":"google","client_id":"","client_secret":"s","metadata":{"android_client_id":"android-app"}})");
  provider_->json_at("/tokeninfo", R"({"aud":"android-app","iss":"accounts.google.com","sub":"n1"})");
  auto ok = call("POST", "/v1/auth/native/google", {}, R"({"id_token":"t","extra":1})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"user_id":"oauth-google-n1","role":"SYSTEM_ADMIN"})");

  const auto keys = apple_keys(now_s());
  provider_->json_at("/auth/keys", keys.jwks);
  call("POST", "/v1/auth/oauth/providers", {},
       R"({"provider":"apple","client_id":"web","client_secret":"s","metadata":{"bundle_id":"com.example.app"}})");
  auto apple = call("POST", "/v1/auth/native/apple", {}, R"({"id_token":")" + keys.tokens.at("good") + R"("})");
  EXPECT_EQ(apple.body, R"({"user_id":"oauth-apple-apple-user","role":"OBSERVER"})");
}

}  // namespace

namespace {

// Login states need no credentials, so their table is capped: beyond the cap a login is refused
// until a state is spent; the states are looked up by value whatever their number. Python plays
// the browser.
TEST_F(OAuth, PendingStatesAreCapped) {
  serve(oauth::router(engine_, "", client_, 50));
  call("POST", "/v1/auth/oauth/providers", {}, R"({"provider":"github","client_id":"gh-client","client_secret":"s"})");
  provider_->json_at("/token", R"({"error":"invalid_grant"})", 400);
  const std::string script = R"(
import http.client, sys, urllib.parse
port = int(sys.argv[1])
def get(path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    r = c.getresponse()
    out = (r.status, r.getheader("Location"), r.read())
    c.close()
    return out
logins = [get("/v1/auth/oauth/github/login") for _ in range(50)]
print(sorted({s for s, _, _ in logins}), get("/v1/auth/oauth/github/login")[0::2])
state = urllib.parse.parse_qs(urllib.parse.urlparse(logins[7][1]).query)["state"][0]
print(get("/v1/auth/oauth/github/callback?code=c&state=" + state)[0], get("/v1/auth/oauth/github/login")[0],
      get("/v1/auth/oauth/github/login")[0])
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(server_->port())});
  EXPECT_EQ(py.out, "[307] (503, b'{\"error\":\"too many pending oauth logins; retry later\"}')\n502 307 503\n") << py.err;
}

}  // namespace

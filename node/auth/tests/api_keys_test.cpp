// API keys and service-token revocation over real HTTP, the loopback guard on real sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "base/src/json/parse.hpp"
#include "node/auth/tests/route_fixture.hpp"
#include "persist/service_token_revocation/sqlite.hpp"
#include "persist/wa_cert/sqlite.hpp"

namespace {

using namespace auth_routes_testing;
using dadur_persist::wa_cert::WaRole;
namespace session = dadur_server::auth::session;

std::string member(const std::string& text, const std::string& key) {
  auto v = dadur_base::json::parse(text);
  if (!v || !v->is_object() || v->as_object()->find(key) == nullptr) return "<absent>";
  const auto* m = v->as_object()->find(key);
  if (auto s = m->as_string()) return std::string(*s);
  return m->is_null() ? "null" : "<other>";
}

std::string sha256_python(const std::string& text) {
  auto out = dadur_testing::run_python(dadur_testing::system_python(),
                                       "import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())",
                                       text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ApiKeys : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    add(user("wa-owner", "Owner", WaRole::Root));
    add(user("wa-auth", "Authority", WaRole::Authority));
    add(user("wa-obs", "Observer", WaRole::Observer));
    serve_all();
    owner_ = *session::issue_session_token("wa-owner", 3600);
    authority_ = *session::issue_session_token("wa-auth", 3600);
    observer_ = *session::issue_session_token("wa-obs", 3600);
  }
  std::string owner_, authority_, observer_;
};

TEST_F(ApiKeys, CreateListRevoke) {
  auto created = call("POST", "/v1/auth/api-keys", bearer(authority_), R"({"description":"ci runner","expires_in_minutes":90})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string key = member(created.body, "api_key");
  const std::string wa_id = member(created.body, "wa_id");
  ASSERT_EQ(key.size(), 46u);
  EXPECT_TRUE(key.starts_with("ak_"));
  EXPECT_TRUE(created.body.starts_with("{\"api_key\":")) << created.body;
  // The node keeps only the SHA-256 of the key; the wa_id is derived from it.
  const std::string hash = sha256_python(key);
  EXPECT_EQ(wa_id, "ak-" + hash.substr(0, 16));
  EXPECT_EQ(sql("SELECT api_key_hash, jwt_kid, role, token_type, custom_permissions, name FROM zuzadezuz_wa_cert WHERE wa_id='" +
                wa_id + "'"),
            hash + "|ak-kid-" + hash.substr(0, 16) + "|observer|api_key|{\"expires_in_minutes\":90}|ci runner\n");
  EXPECT_EQ(sql("SELECT count(*) FROM zuzadezuz_wa_cert WHERE api_key_hash LIKE '%" + key + "%' OR pubkey LIKE '%" + key + "%'"),
            "0\n");

  auto second = call("POST", "/v1/auth/api-keys", bearer(owner_), R"({"description":"second","expires_in_minutes":null})");
  ASSERT_EQ(second.status, 201);
  EXPECT_NE(member(second.body, "api_key"), key);
  EXPECT_EQ(sql("SELECT custom_permissions IS NULL FROM zuzadezuz_wa_cert WHERE wa_id='" + member(second.body, "wa_id") + "'"),
            "1\n");

  auto listed = call("GET", "/v1/auth/api-keys", bearer(authority_));
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("{\"active\":true,\"created_at\":"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"description\":\"ci runner\",\"last_used\":null,\"wa_id\":\"" + wa_id + "\"}"), std::string::npos)
      << listed.body;
  EXPECT_EQ(listed.body.find("wa-obs"), std::string::npos);  // observers that are no keys are not listed

  EXPECT_EQ(call("DELETE", "/v1/auth/api-keys/" + wa_id, bearer(authority_)).status, 204);
  EXPECT_EQ(call("GET", "/v1/auth/api-keys", bearer(authority_)).body.find(wa_id), std::string::npos);
  EXPECT_EQ(call("DELETE", "/v1/auth/api-keys/" + wa_id, bearer(authority_)).status, 204);
  // A user that is no API key is not touched, whoever asks.
  for (const char* other : {"wa-owner", "wa-obs", "ak-0000000000000000"}) {
    auto r = call("DELETE", std::string("/v1/auth/api-keys/") + other, bearer(authority_));
    EXPECT_EQ(r.status, 404) << other;
    EXPECT_EQ(r.body, R"({"error":"no such API key"})");
  }
  EXPECT_EQ(sql("SELECT wa_id, active FROM zuzadezuz_wa_cert WHERE wa_id IN ('wa-owner','wa-obs') ORDER BY wa_id"),
            "wa-obs|1\nwa-owner|1\n");
  EXPECT_EQ(call("GET", "/v1/auth/me", bearer(owner_)).status, 200);

  auto bad = call("POST", "/v1/auth/api-keys", bearer(owner_), R"({"description":"x","expires_in_minutes":1.5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(member(bad.body, "error").starts_with("bad request: ")) << bad.body;
  auto empty = call("POST", "/v1/auth/api-keys", bearer(owner_), R"({"description":""})");
  EXPECT_EQ(empty.status, 503);
  EXPECT_EQ(member(empty.body, "error"), "store: wa_cert: invalid argument: name required");
}

TEST_F(ApiKeys, Gate) {
  struct Case {
    std::vector<std::string> header;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{}, 401, "missing bearer session token"},
      {{"-H", "Authorization: bearer " + owner_}, 401, "missing bearer session token"},
      {{"-H", "Authorization: Bearer"}, 401, "missing bearer session token"},
      {{"-H", "Authorization: Bearer sess:nobody:xyz"}, 401, "invalid or expired session"},
      {bearer(observer_), 403, "requires manage_user_permissions"},
      {{"-H", "Authorization: Bearer   " + authority_ + "  "}, 200, "<absent>"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/auth/api-keys", c.header);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(member(r.body, "error"), c.error);
  }
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/auth/api-keys"}, {"DELETE", "/v1/auth/api-keys/ak-x"}, {"POST", "/v1/auth/service-token/revoke"}}) {
    EXPECT_EQ(call(method, path, bearer(observer_), "{}").status, 403) << path;
  }
}

TEST_F(ApiKeys, ServiceTokenRevocation) {
  const std::string token = "svc-tok-ü";  // 10 bytes
  auto first = call("POST", "/v1/auth/service-token/revoke", bearer(owner_),
                    R"({"token":")" + token + R"(","reason":"leaked"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string hash = sha256_python(token);
  EXPECT_EQ(first.body, R"({"success":true,"token_hash_prefix":")" + hash.substr(0, 16) + "\"}");
  auto again = call("POST", "/v1/auth/service-token/revoke", bearer(owner_),
                    R"({"token":")" + token + R"(","reason":"second","revoked_by":"ops"})");
  EXPECT_EQ(again.body, first.body);
  const auto row = sql("SELECT token_hash, revoked_by, reason, length(revoked_at), substr(revoked_at, 27) FROM zuzadezuz_revoked_service_tokens");
  EXPECT_EQ(row, hash + "|fabric|leaked|27|Z\n");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"token":"1234567","reason":"r"})", 400, "token too short"},
      {R"({"token":"12345678","reason":"r"})", 200, "<absent>"},
      {R"({"token":"abcdefgh","reason":"r","revoked_by":""})", 503, "revocation: invalid argument: revoked_by required"},
      {R"({"token":"abcdefgh","reason":""})", 503, "revocation: invalid argument: reason required"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/auth/service-token/revoke", bearer(owner_), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(member(r.body, "error"), c.error) << c.body;
  }
  auto missing = call("POST", "/v1/auth/service-token/revoke", bearer(owner_), R"({"token":"abcdefgh"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(member(missing.body, "error").starts_with("bad request: missing field `reason`"));
}

// The engine's certificate and revocation stores and the node's auth code work on the same rows:
// a certificate written as the engine's `wa_cert_upsert` writes it (JSON through the SQLite
// store) is the user the node reads, and a token revoked through the node's route is what the
// engine's revocation check returns.
TEST_F(ApiKeys, OneStoreForTheEngineAndTheNode) {
  auto cert = dadur_persist::wa_cert::types::from_json(
      R"({"wa_id":"wa-engine","name":"Engine User","role":"authority","pubkey":"pk","jwt_kid":"kid-engine",)"
      R"("scopes":["read"],"created":"2025-03-01T12:00:00+02:00","oauth_provider":"github","oauth_external_id":"77"})");
  ASSERT_TRUE(cert) << cert.error();
  const dadur_persist::wa_cert::sqlite::SqliteWaCertBackend certs(backend_);
  ASSERT_TRUE(certs.upsert_wa_cert(*cert));
  auto read = users().get("wa-engine");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *cert);
  auto by_login = users().resolve_login("github:77");
  ASSERT_TRUE(by_login && *by_login);
  EXPECT_EQ((*by_login)->wa_id, "wa-engine");

  const std::string token = "engine-visible-token";
  ASSERT_EQ(call("POST", "/v1/auth/service-token/revoke", bearer(owner_), R"({"token":")" + token + R"(","reason":"gone"})")
                .status,
            200);
  const dadur_persist::service_token_revocation::sqlite::SqliteServiceTokenRevocationBackend revocations(backend_);
  auto found = revocations.check_revocation(sha256_python(token));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->reason, "gone");
  EXPECT_EQ((*found)->revoked_by, "fabric");
  auto listed = revocations.list_revocations();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// The guard over real sockets on one dual-stack listener ("::"), as the node's own route to
// configure OAuth providers and a counting route: the IPv4 and IPv6 loopback pass; a peer in a
// network namespace reaching the node's address on a veth link gets the plain-text 403 and the
// route never runs. A connection to the IPv4-mapped loopback address is IPv4 loopback on the
// wire, reported as 127.0.0.1, and passes; a mapped address attached to a request by any other
// way is refused by the middleware itself.
TEST_F(AuthRoutes, LoopbackGuard) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto guarded = [ran, this] {
    dadur_http::Router router;
    router.post("/guarded", [ran](dadur_http::Request) -> boost::asio::awaitable<dadur_http::Response> {
      ++*ran;
      co_return dadur_http::Response::text(200, "ran");
    });
    router.layer(dadur_server::auth::loopback::require_loopback);
    dadur_server::auth::AuthContext ctx;
    ctx.engine = engine_;
    EXPECT_TRUE(dadur_server::auth::add_routes(router, ctx));
    return router;
  };
  const std::string refusal = "setup routes are localhost-only (run the wizard on the node's own host)";
  const std::string provider = R"({"provider":"github","client_id":"c","client_secret":"s"})";
  dadur_http::testing::RunningServer node(rt_, guarded(), {}, "::");
  ASSERT_TRUE(node.ok());
  const std::string port = std::to_string(node.port());
  for (const std::string host : {"127.0.0.1", "[::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(curl("POST", "http://" + host + ":" + port + "/guarded", {}, "x").body, "ran") << host;
    auto configured = curl("POST", "http://" + host + ":" + port + "/v1/auth/oauth/providers", {}, provider);
    EXPECT_EQ(configured.status, 200) << host;
    EXPECT_EQ(configured.body, R"({"configured":"github"})");
  }
  EXPECT_EQ(ran->load(), 3);

  // An IPv4-mapped loopback address and a request without a peer address are refused.
  for (const std::string ip : {"::ffff:127.0.0.1", "", "10.0.0.1"}) {
    dadur_http::Request request;
    request.peer = {ip, 5000};
    auto answer = rt_.run(dadur_server::auth::loopback::require_loopback(
        std::move(request), [ran](dadur_http::Request) -> boost::asio::awaitable<dadur_http::Response> {
          ++*ran;
          co_return dadur_http::Response::text(200, "ran");
        }));
    EXPECT_EQ(answer.status, 403) << ip;
    EXPECT_EQ(answer.body, refusal);
    EXPECT_EQ(answer.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(ran->load(), 3);
  EXPECT_TRUE(dadur_server::auth::loopback::is_local_peer({"127.8.9.10", 1}));

  // A non-loopback peer: curl inside a network namespace over a veth pair.
  const std::string ns = "dadur-auth-" + std::to_string(::getpid());
  auto sh = [](const std::string& cmd) { return dadur_testing::run_process({"sh", "-c", cmd}).exit_code; };
  const std::string host = "h" + std::to_string(::getpid() % 100000) + "a", peer = "h" + std::to_string(::getpid() % 100000) + "b";
  if (sh("ip netns add " + ns + " && ip link add " + host + " type veth peer name " + peer + " && ip link set " + peer +
         " netns " + ns + " && ip addr add 10.231.0.1/24 dev " + host + " && ip link set " + host + " up && ip netns exec " +
         ns + " ip addr add 10.231.0.2/24 dev " + peer + " && ip netns exec " + ns + " ip link set " + peer + " up") != 0) {
    sh("ip netns del " + ns + "; ip link del " + host);
    GTEST_SKIP() << "no network namespaces here";
  }
  for (const std::string path : {"/guarded", "/v1/auth/oauth/providers"}) {
    auto r = dadur_testing::run_process({"ip", "netns", "exec", ns, "curl", "-sS", "--max-time", "10", "-D", "-",
                                         "--data-binary", provider, "http://10.231.0.1:" + port + path});
    EXPECT_NE(r.out.find("HTTP/1.1 403"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("text/plain; charset=utf-8"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(refusal)) << r.out;
  }
  EXPECT_EQ(ran->load(), 3);
  EXPECT_EQ(curl("GET", "http://127.0.0.1:" + port + "/v1/auth/oauth/providers").body,
            R"({"providers":[{"provider":"github","client_id":"c"}]})");
  sh("ip netns del " + ns + "; ip link del " + host + " 2>/dev/null");
}

}  // namespace

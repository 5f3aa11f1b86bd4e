// The session routes over real HTTP: password login, me, refresh, logout and the owner hint.
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "node/auth/tests/route_fixture.hpp"

namespace {

using namespace auth_routes_testing;
using dadur_persist::wa_cert::WaRole;
namespace session = dadur_server::auth::session;

dadur_base::json::Value parse(const std::string& text) {
  auto v = dadur_base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : dadur_base::json::Value();
}

std::string member(const std::string& text, const std::string& key) {
  auto v = parse(text);
  const auto* o = v.as_object();
  if (o == nullptr || o->find(key) == nullptr) return "<absent>";
  const auto* m = o->find(key);
  if (auto s = m->as_string()) return std::string(*s);
  if (m->is_null()) return "null";
  if (const auto* n = m->as_number()) return n->text();
  if (auto b = m->as_bool()) return *b ? "true" : "false";
  return "<other>";
}

std::string login_body(const std::string& user, const std::string& pw) {
  return R"({"username":")" + user + R"(","password":")" + pw + R"(","remember":true})";
}

TEST_F(AuthRoutes, PasswordSessionLifecycle) {
  add(user("wa-obs", "Olga Observer", WaRole::Observer, "hunter22"));
  serve_all();

  auto login = call("POST", "/v1/auth/login", {}, login_body("Olga Observer", "hunter22"));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(member(login.body, "expires_in"), "86400");
  EXPECT_EQ(member(login.body, "role"), "OBSERVER");
  EXPECT_EQ(member(login.body, "user_id"), "wa-obs");
  EXPECT_EQ(member(login.body, "token_type"), "Bearer");
  EXPECT_TRUE(login.body.starts_with("{\"access_token\":\"sess:wa-obs:")) << login.body;
  EXPECT_NE(sql("SELECT last_login IS NOT NULL FROM zuzadezuz_wa_cert WHERE wa_id='wa-obs'"), "0\n");
  const std::string token = member(login.body, "access_token");

  auto me = call("GET", "/v1/auth/me", bearer(token));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_TRUE(me.body.starts_with(R"({"user_id":"wa-obs","username":"Olga Observer","role":"OBSERVER","permissions":[)"))
      << me.body;
  EXPECT_TRUE(me.body.ends_with(R"(],"active":true})")) << me.body;

  auto refreshed = call("POST", "/v1/auth/refresh", bearer(token));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(member(refreshed.body, "expires_in"), "2592000");
  const std::string second = member(refreshed.body, "access_token");
  EXPECT_NE(second, token);
  // The refreshed token is retired: it neither resolves nor refreshes again.
  EXPECT_EQ(call("GET", "/v1/auth/me", bearer(token)).status, 401);
  EXPECT_EQ(call("POST", "/v1/auth/refresh", bearer(token)).body, R"({"error":"session not active"})");
  EXPECT_EQ(call("GET", "/v1/auth/me", bearer(second)).status, 200);
  auto extra = call("POST", "/v1/auth/login", {}, login_body("wa-obs", "hunter22"));
  ASSERT_EQ(extra.status, 200) << extra.body;
  const std::string third = member(extra.body, "access_token");

  auto out = call("POST", "/v1/auth/logout", bearer(second));
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  // Every session of the user has ended; the account itself stays active.
  for (const auto& t : {token, second, third}) {
    auto after = call("GET", "/v1/auth/me", bearer(t));
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, R"({"error":"unknown or inactive session"})");
  }
  EXPECT_EQ(sql("SELECT active FROM zuzadezuz_wa_cert WHERE wa_id='wa-obs'"), "1\n");
  EXPECT_EQ(call("POST", "/v1/auth/logout", bearer(second)).status, 204);  // unknown session: nothing changes
  EXPECT_EQ(call("POST", "/v1/auth/refresh", bearer(second)).body, R"({"error":"session not active"})");

  auto again = call("POST", "/v1/auth/login", {}, login_body("wa-obs", "hunter22"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(call("GET", "/v1/auth/me", bearer(member(again.body, "access_token"))).status, 200);
}

TEST_F(AuthRoutes, RootRefreshKeepsADay) {
  add(user("wa-root", "Rita Root", WaRole::Root, "pw-root-1"));
  serve_all();
  auto login = call("POST", "/v1/auth/login", {}, login_body("wa-root", "pw-root-1"));
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(member(login.body, "role"), "SYSTEM_ADMIN");
  auto refreshed = call("POST", "/v1/auth/refresh", bearer(member(login.body, "access_token")));
  EXPECT_EQ(member(refreshed.body, "expires_in"), "86400");
}

TEST_F(AuthRoutes, LoginRefusals) {
  add(user("wa-a", "Anna", WaRole::Authority, "right-pw"));
  auto inactive = user("wa-off", "Otto", WaRole::Observer, "right-pw");
  inactive.active = false;
  add(inactive);
  add(user("wa-oauth", "Gina", WaRole::Observer));
  // Stored hashes that decode to 63 and 65 bytes, and one that is not base64 at all.
  auto short_hash = user("wa-63", "Short", WaRole::Observer);
  short_hash.password_hash = dadur_base::base64::encode(std::string(63, 'x'));
  add(short_hash);
  auto long_hash = user("wa-65", "Long", WaRole::Observer);
  long_hash.password_hash = dadur_base::base64::encode(std::string(65, 'x'));
  add(long_hash);
  auto garbage = user("wa-bad", "Bad", WaRole::Observer);
  garbage.password_hash = "not base64!";
  add(garbage);
  serve_all();

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {login_body("Anna", "wrong-pw"), 401, "invalid credentials"},
      {login_body("nobody", "right-pw"), 401, "invalid credentials"},
      {login_body("wa-off", "right-pw"), 403, "account is inactive"},
      {login_body("Otto", "right-pw"), 401, "invalid credentials"},  // names are searched among active users
      {login_body("wa-oauth", "anything"), 401, "no password set for this account"},
      {login_body("wa-63", "x"), 401, "invalid credentials"},
      {login_body("wa-65", "x"), 401, "invalid credentials"},
      {login_body("wa-bad", "x"), 401, "invalid credentials"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/auth/login", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(member(r.body, "error"), c.error) << c.body;
  }
  auto missing = call("POST", "/v1/auth/login", {}, R"({"username":"Anna"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(member(missing.body, "error").starts_with("bad request: missing field `password`")) << missing.body;
  auto not_json = call("POST", "/v1/auth/login", {"-H", "Content-Type: text/plain"}, "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(member(not_json.body, "error").starts_with("bad request: ")) << not_json.body;
  EXPECT_EQ(sql("SELECT count(*) FROM zuzadezuz_wa_cert WHERE last_login IS NOT NULL"), "0\n");
}

// A name that matches no account is refused exactly like a wrong password, after the same key
// derivation against a stand-in hash that Python's hashlib confirms is a real one of that cost.
TEST_F(AuthRoutes, UnknownNameCostsTheSameDerivation) {
  add(user("wa-a", "Anna", WaRole::Authority, "right-pw"));
  serve_all();
  const auto before = session::password_derivations();
  auto wrong = call("POST", "/v1/auth/login", {}, login_body("Anna", "wrong-pw"));
  EXPECT_EQ(session::password_derivations(), before + 1);
  auto unknown = call("POST", "/v1/auth/login", {}, login_body("nobody", "wrong-pw"));
  EXPECT_EQ(session::password_derivations(), before + 2);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, wrong.status);
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_EQ(unknown.body, R"({"error":"invalid credentials"})");

  const std::string py = R"(
import base64, hashlib, sys
raw = base64.b64decode(sys.stdin.read().strip(), validate=True)
print(len(raw), hashlib.pbkdf2_hmac("sha256", b"unknown user", raw[:32], 100000) == raw[32:])
)";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::system_python(), py,
                                      std::string(session::UNKNOWN_USER_PASSWORD_HASH)),
            "64 True\n");
}

// A hash made by Python's hashlib logs in here, and one made here checks out in Python.
TEST_F(AuthRoutes, PasswordHashAgreesWithHashlibOverHttp) {
  const std::string py = R"(
import base64, hashlib, sys
salt = bytes(range(32))
key = hashlib.pbkdf2_hmac("sha256", "pässwörd".encode(), salt, 100000)
print(base64.b64encode(salt + key).decode())
)";
  auto from_python = dadur_testing::run_python(dadur_testing::system_python(), py);
  while (!from_python.empty() && from_python.back() == '\n') from_python.pop_back();
  auto u = user("wa-py", "Pia", WaRole::Observer);
  u.password_hash = from_python;
  add(u);
  serve_all();
  EXPECT_EQ(call("POST", "/v1/auth/login", {}, login_body("Pia", "pässwörd")).status, 200);
  EXPECT_EQ(call("POST", "/v1/auth/login", {}, login_body("Pia", "passwörd")).status, 401);
}

TEST_F(AuthRoutes, BearerHeaderForms) {
  add(user("wa-b", "Bea", WaRole::Observer, "pw-bea-1"));
  serve_all();
  const std::string token = member(call("POST", "/v1/auth/login", {}, login_body("Bea", "pw-bea-1")).body, "access_token");
  const std::string malformed = R"({"error":"missing or malformed bearer token"})";
  EXPECT_EQ(call("GET", "/v1/auth/me", {"-H", "Authorization: bearer " + token}).body, malformed);
  EXPECT_EQ(call("GET", "/v1/auth/me", {"-H", "Authorization: Bearer " + token + "\xc3\xa9"}).body, malformed);
  EXPECT_EQ(call("GET", "/v1/auth/me").body, malformed);
  // The session routes do not trim: a token with a trailing tab is another token.
  EXPECT_EQ(call("GET", "/v1/auth/me", {"-H", "Authorization: Bearer " + token + "\tx"}).body,
            R"({"error":"unknown or inactive session"})");
  // A delegated-grant token is no session: it cannot be refreshed or logged out.
  EXPECT_EQ(call("POST", "/v1/auth/refresh", bearer("dgrant:abc")).body, malformed);
  EXPECT_EQ(call("POST", "/v1/auth/logout", bearer("dgrant:abc")).body, malformed);
  EXPECT_EQ(call("POST", "/v1/auth/refresh", bearer("sess:nocolon")).body, malformed);
}

TEST_F(AuthRoutes, ExpiredSessionIsRefused) {
  add(user("wa-e", "Eve", WaRole::Observer));
  serve_all();
  const std::string token = *session::issue_session_token("wa-e", 0);
  EXPECT_EQ(call("GET", "/v1/auth/me", bearer(token)).status, 401);
  EXPECT_EQ(call("POST", "/v1/auth/refresh", bearer(token)).body, R"({"error":"session not active"})");
}

TEST_F(AuthRoutes, OwnerHint) {
  serve_all();
  EXPECT_EQ(call("GET", "/v1/auth/owner-hint").body, R"({"owner_hint":null})");

  struct Case {
    std::optional<std::string> email;
    std::string name;
    std::string masked;
    std::string first;
  };
  const Case cases[] = {
      {"alice@example.org", "Alice Liddell", "a***@e***", "Alice"},
      {"nobody", "  Bob  Builder", "***", "Bob"},
      {"@host", "\xe2\x80\x83Ünal Öz", "***@h***", "Ünal"},
      {"élodie@ünïcode.example", "Élodie", "é***@ü***", "Élodie"},
      {std::nullopt, "   ", "null", "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    dadur_testing::TempDir fresh;
    auto opened = dadur_persist::store::SqliteBackend::open((fresh / "n.db").string());
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->run_migrations());
    auto u = user("wa-r" + std::to_string(n++), c.name, WaRole::Root);
    u.oauth_provider = "google";
    if (c.email) u.oauth_links = dadur_base::json::Value(dadur_base::json::Object{{"email", *c.email}});
    u.token_type = dadur_persist::wa_cert::TokenType::OAuth;
    ASSERT_TRUE(dadur_server::auth::store::UserStore(opened->get()).upsert(u));
    using dadur_persist::engine::BackendDispatch;
    auto engine = std::make_shared<const dadur_persist::engine::Engine>(
        dadur_persist::engine::Engine::from_shared(BackendDispatch{BackendDispatch::Sqlite{*opened}}, nullptr));
    dadur_http::testing::RunningServer s(rt_, dadur_server::auth::session::router(engine));
    auto r = curl("GET", s.url("/v1/auth/owner-hint"));
    ASSERT_EQ(r.status, 200);
    auto v = parse(r.body);
    const auto* hint = v.as_object()->find("owner_hint");
    ASSERT_TRUE(hint && hint->is_object()) << r.body;
    auto text = [&](const char* key) {
      const auto* m = hint->as_object()->find(key);
      return m->is_null() ? std::string("null") : std::string(*m->as_string());
    };
    EXPECT_EQ(text("masked_email"), c.masked) << r.body;
    EXPECT_EQ(text("first_name"), c.first) << r.body;
    EXPECT_EQ(text("auth_type"), "oauth");
    EXPECT_EQ(text("oauth_provider"), "google");
  }

  // Two roots created at the same instant: the greater wa_id is the owner.
  auto a = user("wa-aaa", "Aaron First", WaRole::Root);
  auto b = user("wa-bbb", "Bert Second", WaRole::Root);
  b.created = a.created;
  add(a);
  add(b);
  auto r = call("GET", "/v1/auth/owner-hint");
  EXPECT_EQ(r.body, R"({"owner_hint":{"masked_email":null,"first_name":"Bert","auth_type":"standard","oauth_provider":null}})");
}

}  // namespace

namespace {

// Many refreshes of one token leave one live session: each refresh retires the token it replaces,
// and a token refreshed once cannot be refreshed again (Python as the client).
TEST_F(AuthRoutes, RefreshRetiresTheTokenItReplaces) {
  add(user("wa-r", "Rolf", WaRole::Observer, "pw-r"));
  serve_all();
  auto login = call("POST", "/v1/auth/login", {}, login_body("wa-r", "pw-r"));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string script = R"(
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
def call(method, path, token):
    c.request(method, path, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    return r.status, r.read()
first = token = sys.argv[2]
seen = [token]
for _ in range(200):
    status, body = call("POST", "/v1/auth/refresh", token)
    assert status == 200, (status, body)
    token = json.loads(body)["access_token"]
    seen.append(token)
live = [t for t in seen if call("GET", "/v1/auth/me", t)[0] == 200]
print(len(live), live == [token], call("POST", "/v1/auth/refresh", first))
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(server_->port()),
                                        member(login.body, "access_token")});
  EXPECT_EQ(py.out, "1 True (401, b'{\"error\":\"session not active\"}')\n") << py.err;
}

// Wrong passwords back off per login name and per client address: 429 with Retry-After while
// backing off (even for the right password), and the right password works once the wait is over.
TEST_F(AuthRoutes, FailedLoginsBackOff) {
  add(user("wa-b", "Bert", WaRole::Observer, "pw-b"));
  add(user("wa-c", "Carl", WaRole::Observer, "pw-c"));
  dadur_http::Router router;
  dadur_server::auth::AuthContext ctx;
  ctx.engine = engine_;
  ctx.key_label = "node";
  ctx.login_backoff.account_threshold = 3;
  ctx.login_backoff.address_threshold = 6;
  ctx.login_backoff.base_delay = std::chrono::seconds(4);
  ASSERT_TRUE(dadur_server::auth::add_routes(router, ctx));
  serve(std::move(router));
  const std::string script = R"(
import http.client, json, sys, time
port = int(sys.argv[1])
def login(name, pw):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", "/v1/auth/login", body=json.dumps({"username": name, "password": pw}))
    r = c.getresponse()
    after = r.getheader("Retry-After")
    out = (r.status, after is not None and 1 <= int(after) <= 4, json.loads(r.read()).get("error"))
    c.close()
    return out
def wait_out(name, pw):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        status, _, error = login(name, pw)
        if status != 429:
            return status
        time.sleep(0.5)
    return None
print([login("wa-b", "wrong")[0] for _ in range(3)])
print(login("wa-b", "wrong"))
print(login("wa-b", "pw-b"))
print(wait_out("wa-b", "pw-b"))
# The address: six failures over two names; then a third name from the same address waits too.
print([login("wa-c", "wrong")[0] for _ in range(2)] + [login("nobody-%d" % i, "x")[0] for i in range(4)])
print(login("wa-b", "pw-b")[0])
print(wait_out("wa-b", "pw-b"))
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(server_->port())});
  EXPECT_EQ(py.out,
            "[401, 401, 401]\n"
            "(429, True, 'too many failed login attempts; retry later')\n"
            "(429, True, 'too many failed login attempts; retry later')\n"
            "200\n"
            "[401, 401, 401, 401, 401, 401]\n"
            "429\n"
            "200\n")
      << py.err;
}

}  // namespace

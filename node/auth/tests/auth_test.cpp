// Roles and permissions, password hashes checked against Python's hashlib, the user store over a
// migrated SQLite file, and bearer resolution of session and delegated-grant tokens.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
#include "node/auth/roles.hpp"
#include "node/auth/session.hpp"
#include "node/auth/store.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_server::auth;
using dadur_persist::wa_cert::WaCert;
using dadur_persist::wa_cert::WaRole;
using roles::ApiRole;
using roles::Permission;

TEST(Roles, PermissionListsAndRoleMapping) {
  struct Case {
    ApiRole role;
    std::size_t count;
    std::string text;
  };
  const Case cases[] = {{ApiRole::OBSERVER, 9, "OBSERVER"},
                        {ApiRole::ADMIN, 15, "ADMIN"},
                        {ApiRole::AUTHORITY, 19, "AUTHORITY"},
                        {ApiRole::SYSTEM_ADMIN, 22, "SYSTEM_ADMIN"},
                        {ApiRole::SERVICE_ACCOUNT, 6, "SERVICE_ACCOUNT"}};
  for (const auto& c : cases) {
    EXPECT_EQ(roles::permissions_for(c.role).size(), c.count) << c.text;
    EXPECT_EQ(roles::to_string(c.role), c.text);
  }
  EXPECT_EQ(roles::permissions_json(roles::permissions_for(ApiRole::SERVICE_ACCOUNT)),
            R"(["view_telemetry","view_config","runtime_control","view_tools","view_logs","send_messages"])");
  EXPECT_EQ(roles::permissions_json(roles::permissions_for(ApiRole::AUTHORITY)),
            R"(["view_messages","view_telemetry","view_reasoning","view_config","view_memory","view_audit",)"
            R"("view_tools","view_logs","send_messages","manage_config","runtime_control","manage_incidents",)"
            R"("manage_tasks","manage_filters","trigger_analysis","resolve_deferrals","provide_guidance",)"
            R"("grant_permissions","manage_user_permissions"])");
  const auto admin = roles::permissions_for(ApiRole::SYSTEM_ADMIN);
  EXPECT_EQ(roles::to_string(admin.back()), "manage_sensitive_config");
  for (std::size_t i = 0; i < admin.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(admin[i]), i);
  for (ApiRole r : {ApiRole::OBSERVER, ApiRole::ADMIN, ApiRole::AUTHORITY, ApiRole::SERVICE_ACCOUNT}) {
    EXPECT_FALSE(roles::has_permission(roles::permissions_for(r), Permission::full_access));
  }
  EXPECT_EQ(roles::permissions_json({}), "[]");
  EXPECT_EQ(roles::api_role_for(WaRole::Root), ApiRole::SYSTEM_ADMIN);
  EXPECT_EQ(roles::api_role_for(WaRole::Authority), ApiRole::AUTHORITY);
  EXPECT_EQ(roles::api_role_for(WaRole::Observer), ApiRole::OBSERVER);
}

TEST(Passwords, AgreeWithHashlibBothWays) {
  auto a = session::hash_password("correct horse");
  auto b = session::hash_password("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& h : {*a, *b}) {
    EXPECT_EQ(h.size(), 88u);
    EXPECT_TRUE(h.ends_with("=="));
  }
  EXPECT_TRUE(session::verify_password(*a, "correct horse"));
  EXPECT_FALSE(session::verify_password(*a, "correct horsE"));

  // Python checks ours, and makes one for us to check.
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), fmt::format(R"(
import base64, hashlib, os
raw = base64.b64decode("{}")
assert hashlib.pbkdf2_hmac("sha256", "correct horse".encode(), raw[:32], 100000) == raw[32:]
salt = os.urandom(32)
print(base64.b64encode(salt + hashlib.pbkdf2_hmac("sha256", "pässwörd".encode(), salt, 100000)).decode())
)",
                                                                                               *a));
  const std::string theirs = out.substr(0, out.find('\n'));
  EXPECT_TRUE(session::verify_password(theirs, "pässwörd"));
  EXPECT_FALSE(session::verify_password(theirs, "passwort"));

  // Stored forms that are not 64 bytes, or not base64, never verify.
  auto raw = *dadur_base::base64::decode(theirs);
  for (std::size_t size : {63u, 65u}) {
    auto changed = raw;
    changed.resize(size, 0);
    EXPECT_FALSE(session::verify_password(dadur_base::base64::encode(changed), "pässwörd")) << size;
  }
  EXPECT_FALSE(session::verify_password("not base64!", "pässwörd"));
}

WaCert user(const std::string& wa_id, const std::string& name, WaRole role, std::int64_t created) {
  WaCert c;
  c.wa_id = wa_id;
  c.name = name;
  c.role = role;
  c.pubkey = "pk-" + wa_id;
  c.jwt_kid = "kid-" + wa_id;
  c.scopes = *dadur_base::json::parse("[]");
  c.created = {created, 0};
  return c;
}

class UsersOnSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = dadur_persist::store::SqliteBackend::open((dir_ / "node.db").string());
    ASSERT_TRUE(opened);
    backend_ = *opened;
    ASSERT_TRUE(backend_->run_migrations());
  }

  dadur_testing::TempDir dir_;
  std::shared_ptr<dadur_persist::store::SqliteBackend> backend_;
};

TEST_F(UsersOnSqlite, AnotherBackEndIsRefusedBeforeTheArguments) {
  const store::UserStore none(nullptr);
  EXPECT_EQ(none.get("").error().to_string(), "engine is not SQLite-backed");
  EXPECT_EQ(none.upsert(WaCert{}).error().to_string(), "engine is not SQLite-backed");
  const store::UserStore users(backend_.get());
  EXPECT_EQ(users.get("").error().to_string(), "wa_cert: invalid argument: wa_id required");
}

TEST_F(UsersOnSqlite, ResolveLoginReadsIdThenProviderThenName) {
  const store::UserStore users(backend_.get());
  WaCert oauth = user("u-oauth", "Carol", WaRole::Observer, 10);
  oauth.oauth_provider = "google";
  oauth.oauth_external_id = "123";
  WaCert colon_id = user("a", "Dora", WaRole::Observer, 11);
  colon_id.oauth_provider = "a";
  colon_id.oauth_external_id = "b:c";
  WaCert inactive = user("u-off", "Eve", WaRole::Root, 12);
  inactive.active = false;
  for (const auto& c : {user("u-root", "Alice", WaRole::Root, 1), user("u-obs", "Alice", WaRole::Observer, 2),
                        user("u-auth", "Bob", WaRole::Authority, 3), oauth, colon_id, inactive}) {
    ASSERT_TRUE(users.upsert(c));
  }
  struct Case {
    std::string login;
    std::optional<std::string> wa_id;
  };
  const Case cases[] = {
      {"u-obs", "u-obs"},      // an id, whatever the name
      {"u-off", "u-off"},      // an inactive user by id
      {"google:123", "u-oauth"},
      {"a:b:c", "a"},          // provider a, external id b:c
      {":123", std::nullopt},  // colon first: straight to the names
      {"google:", std::nullopt},
      {"Alice", "u-root"},     // root before observer
      {"alice", std::nullopt},
      {"Bob", "u-auth"},
      {"Eve", std::nullopt},   // inactive users are not found by name
  };
  for (const auto& c : cases) {
    auto found = users.resolve_login(c.login);
    ASSERT_TRUE(found) << c.login << ": " << found.error().to_string();
    EXPECT_EQ(*found ? std::optional<std::string>((*found)->wa_id) : std::nullopt, c.wa_id) << c.login;
  }
}

// The user store of a migrated file, and a directory whose answer the test sets.
class Source final : public session::BearerSource {
 public:
  explicit Source(const dadur_persist::store::sqlite::SqliteBackend* sqlite) : users(sqlite) {}
  store::Result<std::optional<WaCert>> get_user(std::string_view wa_id) const override {
    if (store_down) return std::unexpected(store::StoreError{store::StoreError::NotSqliteBacked{}});
    return users.get(wa_id);
  }
  std::expected<bool, std::string> reachable_under_scope(std::string_view issuer, std::string_view target,
                                                         std::string_view scope, std::uint32_t depth) const override {
    asked.push_back(fmt::format("{}>{}@{}/{}", issuer, target, scope, depth));
    return reachable;
  }
  store::UserStore users;
  std::expected<bool, std::string> reachable = true;
  bool store_down = false;
  mutable std::vector<std::string> asked;
};

TEST_F(UsersOnSqlite, SessionTokensResolveToActiveUsersOnly) {
  Source source(backend_.get());
  ASSERT_TRUE(source.users.upsert(user("org:alice", "Alice", WaRole::Authority, 1)));
  auto token = session::issue_session_token("org:alice", 60);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), std::string("sess:org:alice:").size() + 32);

  auto caller = session::resolve_bearer(*token, source);
  ASSERT_TRUE(caller && *caller);
  EXPECT_EQ((*caller)->wa_id, "org:alice");  // the id may hold ':'; the secret never does
  EXPECT_EQ((*caller)->role, ApiRole::AUTHORITY);
  EXPECT_EQ((*caller)->permissions.size(), 19u);
  EXPECT_FALSE((*caller)->delegated_actor);

  const std::string secret = token->substr(token->rfind(':') + 1);
  for (const std::string& bad : {std::string("sess:"), std::string("sess:nocolon"), std::string("SESS:org:alice:") + secret,
                                 std::string("sess:org:bob:") + secret, std::string("dgrant:") + secret,
                                 std::string("sess"), std::string()}) {
    auto r = session::resolve_bearer(bad, source);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << bad;
  }

  source.store_down = true;
  EXPECT_EQ(session::resolve_bearer(*token, source).error().to_string(), "engine is not SQLite-backed");
  source.store_down = false;

  ASSERT_TRUE(source.users.set_active("org:alice", false));
  EXPECT_FALSE(*session::resolve_bearer(*token, source));
  ASSERT_TRUE(source.users.set_active("org:alice", true));
  EXPECT_TRUE(*session::resolve_bearer(*token, source));

  auto second = session::issue_session_token("org:alice", 60);
  EXPECT_EQ(session::end_sessions_for("org:alice"), 2u);
  EXPECT_FALSE(*session::resolve_bearer(*token, source));
  EXPECT_FALSE(*session::resolve_bearer(*second, source));
  EXPECT_EQ(session::end_sessions_for("org:alice"), 0u);

  // A session whose expiry is now is gone.
  auto expired = session::issue_session_token("org:alice", 0);
  EXPECT_FALSE(*session::resolve_bearer(*expired, source));
}

TEST_F(UsersOnSqlite, DelegatedGrantsAreRecheckedOnEveryUse) {
  Source source(backend_.get());
  std::vector<dadur_base::log::Record> seen;
  const int token_id = dadur_base::log::add_observer([&](const auto& r) {
    if (r.target == session::LOG_TARGET) seen.push_back(r);
  });
  const session::DelegatedGrant grant{"owner-wa", "owner-key", "agent-key", "device", session::now_unix() + 3600,
                                      ApiRole::SYSTEM_ADMIN};
  auto token = session::register_delegated_grant(grant);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 39u);

  auto caller = session::resolve_bearer(*token, source);
  ASSERT_TRUE(caller && *caller);
  EXPECT_EQ((*caller)->wa_id, "owner-wa");
  EXPECT_EQ((*caller)->name, "agent-key");
  EXPECT_EQ((*caller)->delegated_actor, "agent-key");
  EXPECT_EQ((*caller)->permissions.size(), 22u);
  EXPECT_EQ(source.asked, (std::vector<std::string>{"owner-key>agent-key@device/4"}));

  source.reachable = false;
  EXPECT_FALSE(*session::resolve_bearer(*token, source));
  EXPECT_TRUE(session::lookup_delegated_grant(*token));  // refused, yet kept until it expires
  source.reachable = std::unexpected(std::string("directory down"));
  EXPECT_FALSE(*session::resolve_bearer(*token, source));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "delegated device-grant caller");
  EXPECT_EQ(seen[1].message, "delegated device-grant edge no longer reachable (revoked/expired) — rejecting bearer");
  EXPECT_EQ(seen[2].level, dadur_base::log::Level::Warn);
  EXPECT_EQ(seen[2].fields, "error=\"directory down\"");

  source.reachable = true;
  auto other = session::register_delegated_grant(grant);
  EXPECT_EQ(session::revoke_delegated_grants_for("agent-key"), 2u);
  EXPECT_FALSE(*session::resolve_bearer(*token, source));
  EXPECT_FALSE(*session::resolve_bearer(*other, source));

  session::DelegatedGrant old = grant;
  old.expires_at = session::now_unix();
  auto stale = session::register_delegated_grant(old);
  EXPECT_FALSE(session::lookup_delegated_grant(*stale));
  EXPECT_EQ(session::revoke_delegated_grants_for("agent-key"), 0u);  // the expired one was removed
  dadur_base::log::remove_observer(token_id);
}

}  // namespace

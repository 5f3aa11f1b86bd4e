// The user-certificate statements on a migrated SQLite file: what lands in the table (read back
// with the sqlite3 program), the upsert's keep-`created` rule and its conflicts, listing order and
// limits, the login-independent reads, and rows that do not decode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/wa_cert/wa_cert.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;
using wa_cert::Error;
using wa_cert::TokenType;
using wa_cert::WaCert;
using wa_cert::WaRole;
namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;

rfc3339::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

WaCert user(const std::string& wa_id, WaRole role = WaRole::Observer) {
  WaCert c;
  c.wa_id = wa_id;
  c.name = "name of " + wa_id;
  c.role = role;
  c.pubkey = "pk-" + wa_id;
  c.jwt_kid = "kid-" + wa_id;
  c.scopes = *json::parse(R"(["read"])");
  c.created = at(1'700'000'000);
  return c;
}

class WaCertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SqliteBackend::open((dir_ / "users.db").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    backend_ = *opened;
    auto migrated = backend_->run_migrations();
    ASSERT_TRUE(migrated) << migrated.error().to_string();
  }

  template <typename F>
  decltype(auto) with(F&& f) {
    return backend_->with_connection([&](store::sqlite::Connection& c) -> decltype(auto) { return f(c); });
  }

  // Runs SQL through the sqlite3 program and gives its output.
  std::string sqlite3(const std::string& sql) {
    auto r = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", (dir_ / "users.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  dadur_testing::TempDir dir_;
  std::shared_ptr<store::SqliteBackend> backend_;
};

TEST_F(WaCertStore, StoresEveryColumnInItsOneFormAndReadsItBack) {
  WaCert c = user("alice", WaRole::Root);
  c.password_hash = "hash";
  c.api_key_hash = "akh";
  c.oauth_provider = "google";
  c.oauth_external_id = "123";
  c.oauth_links = *json::parse(R"({"email": "a@example.com", "n": [1, 2]})");
  c.overlay_id = "ov";
  c.auto_minted = true;
  c.parent_signature = "sig";
  c.custom_permissions = *json::parse(R"({"x": true})");
  c.adapter_id = "ad";
  c.adapter_name = "adapter";
  c.adapter_metadata = *json::parse("{}");
  c.token_type = TokenType::OAuth;
  c.created = at(1'700'000'000, 123'456'789);
  c.last_login = at(1'700'000'100);
  ASSERT_TRUE(with([&](auto& conn) { return wa_cert::upsert(conn, c); }));

  EXPECT_EQ(sqlite3("SELECT role, auto_minted, oauth_links, scopes, token_type, created, last_login, active, "
                    "typeof(parent_wa_id) FROM zuzadezuz_wa_cert"),
            "root|1|{\"email\":\"a@example.com\",\"n\":[1,2]}|[\"read\"]|oauth|2023-11-14T22:13:20.123456Z|"
            "2023-11-14T22:15:00.000000Z|1|null\n");

  auto got = with([&](auto& conn) { return wa_cert::get(conn, "alice"); });
  ASSERT_TRUE(got && *got);
  WaCert expected = c;
  expected.created = at(1'700'000'000, 123'456'000);  // microseconds are what is kept
  EXPECT_EQ(**got, expected);
  auto by_oauth = with([&](auto& conn) { return wa_cert::get_by_oauth(conn, "google", "123"); });
  ASSERT_TRUE(by_oauth && *by_oauth);
  EXPECT_EQ((*by_oauth)->wa_id, "alice");
}

TEST_F(WaCertStore, UpsertKeepsCreatedAndReplacesTheRest) {
  WaCert first = user("bob");
  first.password_hash = "old-hash";
  ASSERT_TRUE(with([&](auto& conn) { return wa_cert::upsert(conn, first); }));
  WaCert second = user("bob");
  second.name = "Robert";
  second.created = at(1'800'000'000);
  ASSERT_TRUE(with([&](auto& conn) { return wa_cert::upsert(conn, second); }));
  EXPECT_EQ(sqlite3("SELECT name, created, password_hash IS NULL FROM zuzadezuz_wa_cert WHERE wa_id = 'bob'"),
            "Robert|2023-11-14T22:13:20.000000Z|1\n");
}

TEST_F(WaCertStore, ConflictsRollBackAndLeaveRowsAsTheyWere) {
  ASSERT_TRUE(with([&](auto& conn) { return wa_cert::upsert(conn, user("a")); }));
  WaCert clash = user("b");
  clash.jwt_kid = "kid-a";
  auto unique = with([&](auto& conn) { return wa_cert::upsert(conn, clash); });
  ASSERT_FALSE(unique);
  EXPECT_EQ(unique.error().to_string(),
            "conflict: upsert_wa_cert insert UNIQUE: UNIQUE constraint failed: zuzadezuz_wa_cert.jwt_kid");

  WaCert orphan = user("c");
  orphan.parent_wa_id = "nobody";
  auto fk = with([&](auto& conn) { return wa_cert::upsert(conn, orphan); });
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind, Error::Kind::Conflict);
  EXPECT_TRUE(fk.error().detail.starts_with("upsert_wa_cert insert FK: ")) << fk.error().detail;

  EXPECT_EQ(sqlite3("SELECT wa_id, jwt_kid FROM zuzadezuz_wa_cert ORDER BY wa_id"), "a|kid-a\n");
  EXPECT_FALSE(with([](auto& conn) { return conn.in_transaction(); }));

  // With its parent present, the child is stored.
  orphan.parent_wa_id = "a";
  EXPECT_TRUE(with([&](auto& conn) { return wa_cert::upsert(conn, orphan); }));
}

TEST_F(WaCertStore, ArgumentChecksComeBeforeTheDatabase) {
  struct Case {
    WaCert cert;
    std::string text;
  };
  std::vector<Case> cases;
  const auto with_field = [](auto change) {
    WaCert c = user("x");
    change(c);
    return c;
  };
  cases.push_back({with_field([](WaCert& c) { c.wa_id.clear(), c.name.clear(); }), "invalid argument: wa_id required"});
  cases.push_back({with_field([](WaCert& c) { c.name.clear(), c.pubkey.clear(); }), "invalid argument: name required"});
  cases.push_back({with_field([](WaCert& c) { c.pubkey.clear(), c.jwt_kid.clear(); }), "invalid argument: pubkey required"});
  cases.push_back({with_field([](WaCert& c) { c.jwt_kid.clear(); }), "invalid argument: jwt_kid required"});
  for (const auto& c : cases) {
    auto r = with([&](auto& conn) { return wa_cert::upsert(conn, c.cert); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  with([](auto& conn) {
    EXPECT_EQ(wa_cert::get(conn, "").error().to_string(), "invalid argument: wa_id required");
    EXPECT_EQ(wa_cert::get_by_oauth(conn, "", "").error().to_string(), "invalid argument: oauth_provider required");
    EXPECT_EQ(wa_cert::get_by_oauth(conn, "g", "").error().to_string(), "invalid argument: oauth_external_id required");
    EXPECT_EQ(wa_cert::update_last_login(conn, "", at(0)).error().to_string(), "invalid argument: wa_id required");
    EXPECT_EQ(wa_cert::set_active(conn, "", true).error().to_string(), "invalid argument: wa_id required");
    for (std::int64_t bad : {0LL, -1LL, 10001LL}) {
      EXPECT_EQ(wa_cert::list_by_role(conn, WaRole::Root, bad).error().to_string(),
                "invalid argument: limit must be in [1, 10000], got " + std::to_string(bad));
    }
    EXPECT_TRUE(wa_cert::list_by_role(conn, WaRole::Root, 1));
    EXPECT_TRUE(wa_cert::list_by_role(conn, WaRole::Root, 10000));
    // Unknown ids are no failure.
    EXPECT_EQ(wa_cert::get(conn, "nobody").value(), std::nullopt);
    EXPECT_EQ(wa_cert::update_last_login(conn, "nobody", at(0)).value(), false);
    EXPECT_EQ(wa_cert::set_active(conn, "nobody", false).value(), false);
    return 0;
  });
}

TEST_F(WaCertStore, ListsActiveUsersOfARoleNewestFirst) {
  WaCert older = user("u1", WaRole::Authority);
  WaCert same_a = user("u2", WaRole::Authority);
  WaCert same_b = user("u3", WaRole::Authority);
  WaCert inactive = user("u4", WaRole::Authority);
  WaCert other_role = user("u5", WaRole::Observer);
  older.created = at(1'000);
  same_a.created = same_b.created = at(2'000);
  inactive.created = at(3'000);
  inactive.active = false;
  for (const auto* c : {&older, &same_a, &same_b, &inactive, &other_role}) {
    ASSERT_TRUE(with([&](auto& conn) { return wa_cert::upsert(conn, *c); }));
  }
  const auto ids = [&](std::int64_t limit) {
    auto listed = with([&](auto& conn) { return wa_cert::list_by_role(conn, WaRole::Authority, limit); });
    std::vector<std::string> out;
    for (const auto& c : listed.value()) out.push_back(c.wa_id);
    return out;
  };
  EXPECT_EQ(ids(10), (std::vector<std::string>{"u3", "u2", "u1"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"u3", "u2"}));

  EXPECT_TRUE(with([&](auto& conn) { return wa_cert::set_active(conn, "u4", true); }).value());
  EXPECT_EQ(ids(1), (std::vector<std::string>{"u4"}));
  EXPECT_TRUE(with([&](auto& conn) { return wa_cert::update_last_login(conn, "u1", at(5'000, 7'000)); }).value());
  EXPECT_EQ(sqlite3("SELECT last_login FROM zuzadezuz_wa_cert WHERE wa_id = 'u1'"), "1970-01-01T01:23:20.000007Z\n");
}

TEST_F(WaCertStore, ReadsSqliteOwnTimeFormAsUtcAndRefusesRowsThatDoNotDecode) {
  sqlite3("INSERT INTO zuzadezuz_wa_cert (wa_id, name, role, pubkey, jwt_kid, scopes, created) "
          "VALUES ('s', 'n', 'observer', 'p', 'k', '[]', '2025-01-02 03:04:05')");
  auto got = with([&](auto& conn) { return wa_cert::get(conn, "s"); });
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().to_string());
  EXPECT_EQ(rfc3339::format((*got)->created), "2025-01-02T03:04:05Z");

  struct Case {
    std::string set;
    std::string text;
  };
  const std::vector<Case> cases{
      {"oauth_links = '{bad'", "backend: json decode: key must be a string at line 1 column 2 (raw={bad)"},
      {"created = 'yesterday'", "backend: datetime parse: premature end of input (raw=yesterday)"},
      {"last_login = '2025-13-01T00:00:00Z'", "backend: datetime parse: input is out of range (raw=2025-13-01T00:00:00Z)"},
      {"role = 'boss'", "backend: decode role: unknown vocabulary `boss`"},
      {"token_type = 'magic'", "backend: decode token_type: unknown vocabulary `magic`"},
  };
  for (const auto& c : cases) {
    // The table's CHECKs would refuse the vocabulary cases; switch them off for the fixture.
    sqlite3("PRAGMA ignore_check_constraints = ON; UPDATE zuzadezuz_wa_cert SET " + c.set + " WHERE wa_id = 's'");
    auto bad = with([&](auto& conn) { return wa_cert::get(conn, "s"); });
    ASSERT_FALSE(bad) << c.set;
    EXPECT_EQ(bad.error().to_string(), c.text);
    sqlite3("PRAGMA ignore_check_constraints = ON; UPDATE zuzadezuz_wa_cert SET oauth_links = NULL, "
            "created = '2025-01-02 03:04:05', last_login = NULL, role = 'observer', token_type = 'standard' "
            "WHERE wa_id = 's'");
  }
}

}  // namespace

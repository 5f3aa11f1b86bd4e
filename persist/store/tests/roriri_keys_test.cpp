// Roriri public key registration on both back ends: inserted once, never overwritten, a
// different key under a known id reported with the stored key's fingerprint.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;
using types::AlreadyRegistered;
using types::Registered;
using types::RotationCollision;

class RoririKeys : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
  }
  KeyRegistrationOutcome reg(std::string_view key_id, std::string_view key, std::string_view algorithm = "Ed25519",
                             std::optional<std::string_view> description = {},
                             std::optional<rfc3339::Instant> expires_at = {},
                             std::optional<std::string_view> added_by = {}) const {
    auto r = d_->is_sqlite()
                 ? d_->sqlite()->register_roriri_public_key(key_id, key, algorithm, description, expires_at, added_by)
                 : d_->postgres()->register_roriri_public_key(key_id, key, algorithm, description, expires_at, added_by);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : KeyRegistrationOutcome{};
  }
  TextRow row(std::string_view key_id) const {
    const std::string expires = d_->is_sqlite() ? "expires_at"
                                                : "to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS')";
    auto rows = d_->query(fmt::format(
        "SELECT public_key_base64, algorithm, description, {}, added_by, created_at IS NOT NULL, revoked_at, revoked_reason "
        "FROM {} WHERE key_id = '{}'",
        expires, d_->t("zuzadezuz.roriri_public_keys"), key_id));
    return rows.empty() ? TextRow{} : rows[0];
  }

  std::unique_ptr<Dialect> d_;
};

TEST_P(RoririKeys, RegisteredOnceAndNeverOverwritten) {
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const auto expires = rfc3339::Instant{1769850902, 250'000'000};  // 2026-01-31T09:15:02.250Z
  EXPECT_TRUE(std::holds_alternative<Registered>(reg("k1", key, "Ed25519", "first", expires, "admin")));
  const std::string t = d_->is_sqlite() ? "1" : "t";
  EXPECT_EQ(row("k1"), (TextRow{key, "Ed25519", "first",
                                d_->is_sqlite() ? "2026-01-31T09:15:02.250+00:00" : "2026-01-31T09:15:02.250", "admin", t,
                                std::nullopt, std::nullopt}));

  // The same text again, whatever else differs: already registered, the row as it was.
  EXPECT_TRUE(std::holds_alternative<AlreadyRegistered>(reg("k1", key, "other", "second", std::nullopt, "someone")));
  EXPECT_EQ(row("k1")[2], "first");

  // Another text, also the same key spelt otherwise: a collision naming the stored key.
  const std::string fingerprint = dadur_testing::run_python(
      dadur_testing::system_python(), "import hashlib, sys\nprint(hashlib.sha256(sys.stdin.read().encode()).hexdigest(), end='')\n",
      key);
  for (const std::string& other : {std::string("AAAA"), key.substr(0, key.size() - 1), key + "\n"}) {
    const auto outcome = reg("k1", other);
    ASSERT_TRUE(std::holds_alternative<RotationCollision>(outcome)) << other;
    EXPECT_EQ(std::get<RotationCollision>(outcome).existing_key_fingerprint, fingerprint);
  }
  EXPECT_EQ(row("k1")[0], key);

  // Without the optional values those columns are NULL; nothing is validated.
  EXPECT_TRUE(std::holds_alternative<Registered>(reg("", "")));
  EXPECT_EQ(row(""), (TextRow{"", "Ed25519", std::nullopt, std::nullopt, std::nullopt, t, std::nullopt, std::nullopt}));

  // A revoked or expired row still holds its key id.
  must(d_->exec(fmt::format("UPDATE {} SET revoked_at = '2020-01-01T00:00:00Z', expires_at = '2020-01-01T00:00:00Z'",
                            d_->t("zuzadezuz.roriri_public_keys"))));
  EXPECT_TRUE(std::holds_alternative<AlreadyRegistered>(reg("k1", key)));
}

// Ingest's key lookup falls back to a roriri key only when federation_keys has no row of the id;
// the shared current-key read never sees roriri rows.
TEST_P(RoririKeys, IngestLookupFallsBackToAnUsableRoririKey) {
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";    // RFC 8032 test 1
  const std::string other = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";  // RFC 8032 test 2
  const std::string table = d_->t("zuzadezuz.roriri_public_keys");
  const std::string past = now_plus(-60), future = now_plus(3600);
  struct Case {
    std::string key_id;
    std::string set;                   // columns set on the roriri row after registration
    std::string federation_row;        // "", "current" (the other key) or "expired"
    std::optional<std::string> found;  // the key the lookup gives
  };
  std::vector<Case> cases = {
      {"plain", "", "", key},
      {"revoked", "revoked_at = '" + past + "'", "", std::nullopt},
      {"revoked-later", "revoked_at = '" + future + "'", "", key},
      {"expired", "expires_at = '" + past + "'", "", std::nullopt},
      {"expires-later", "expires_at = '" + future + "'", "", key},
      {"other-algorithm", "algorithm = 'ed25519'", "", std::nullopt},
      {"no-algorithm", "algorithm = NULL", "", std::nullopt},
      {"federation-wins", "", "current", other},
      {"expired-federation-row-wins", "", "expired", std::nullopt},
  };
  if (d_->is_sqlite()) {
    // Times are compared as instants: a text that reads as none keeps the key out.
    cases.push_back({"unreadable-revocation", "revoked_at = 'not a date'", "", std::nullopt});
    cases.push_back({"unreadable-expiry", "expires_at = 'soon'", "", std::nullopt});
    cases.push_back({"expiry-later-today-in-another-form", "expires_at = '" + past.substr(0, 10) + " 23:59:59'", "",
                     past.substr(11, 8) < "23:59:59" ? std::optional(key) : std::nullopt});
  }
  for (const auto& c : cases) {
    reg(c.key_id, key);
    if (!c.set.empty()) must(d_->exec(fmt::format("UPDATE {} SET {} WHERE key_id = '{}'", table, c.set, c.key_id)));
    if (c.federation_row == "current") add_key(*d_, c.key_id, "ref", "agent", other);
    if (c.federation_row == "expired") add_key(*d_, c.key_id, "ref", "agent", other, "NULL", "'" + past + "'");
    auto found = d_->backend()->lookup_public_key(c.key_id);
    ASSERT_TRUE(found.has_value()) << c.key_id << ": " << found.error().to_string();
    ASSERT_EQ(found->has_value(), c.found.has_value()) << c.key_id;
    if (c.found) {
      EXPECT_EQ(dadur_base::base64::encode((*found)->ed25519.bytes), *c.found) << c.key_id;
      EXPECT_FALSE((*found)->ml_dsa_65.has_value()) << c.key_id << ": a roriri row has no ML-DSA-65 key";
    }
  }
  // The directory's own current-key read does not see roriri rows.
  auto current = d_->backend()->lookup_current_federation_key("plain");
  ASSERT_TRUE(current.has_value()) << current.error().to_string();
  EXPECT_FALSE(current->has_value());

  // Unusable stored keys are store failures, as in the directory.
  const std::pair<std::string, std::string> bad[] = {
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "public_key parse: Ed25519 public key has small order"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "public_key_base64 wrong length: got 31, expected 32"},
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const std::string id = fmt::format("bad-{}", i);
    reg(id, bad[i].first);
    auto r = d_->backend()->lookup_public_key(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().to_string(), "backend: " + bad[i].second);
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, RoririKeys, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

}  // namespace

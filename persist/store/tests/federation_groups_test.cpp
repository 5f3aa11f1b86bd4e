// The families and communities an identity belongs to, read by the federation directory of both
// back ends, and the directory's write-path cohort-scope check over them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"

namespace dadur_persist::store::store_testing {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace fed = dadur_persist::federation;

rfc3339::Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }

fed::KeyRecord key(std::string id) {
  fed::KeyRecord k;
  k.key_id = id;
  k.pubkey_ed25519_base64 = dadur_base::base64::encode(dadur_base::Bytes(32, 7));
  k.algorithm = "hybrid";
  k.identity_type = "user";
  k.identity_ref = "ref-" + id;
  k.valid_from = at("2025-01-01T00:00:00Z");
  k.registration_envelope = json::Object{};
  k.original_content_hash = "00ab";
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = id;
  k.scrub_timestamp = at("2025-01-01T00:00:00Z");
  return k;
}

const char* const MEMBER_I = R"({"key_id":"I","joined_at":"2026-01-02T03:04:05Z","role":"elder"})";
const char* const MEMBER_J = R"({"key_id":"J","joined_at":"2026-01-02T03:04:05Z"})";

class FederationGroupsTest : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
    if (d_->is_sqlite()) {
      dir_ = std::make_shared<sqlite::SqliteFederationDirectory>(d_->sqlite());
    } else {
      dir_ = std::make_shared<postgres::PostgresFederationDirectory>(d_->postgres());
    }
    for (const char* id : {"I", "J", "k-occ", "f-a", "f-b", "f-c", "f-c2", "f-x", "solo"}) {
      auto put = dir_->put_public_key(key(id));
      ASSERT_TRUE(put) << put.error().to_string();
    }
    fed::IdentityOccurrence o;
    o.identity_key_id = "I";
    o.occurrence_key_id = "k-occ";
    o.device_class = "phone";
    o.asserted_at = at("2026-01-01T00:00:00Z");
    auto occ = dir_->put_identity_occurrence(o);
    ASSERT_TRUE(occ) << occ.error().to_string();
    // f-b is written before f-a; f-a lists I twice; f-x holds "i" (another key); f-c holds J.
    family("f-b", std::string("[") + MEMBER_J + "," + MEMBER_I + "]", true);
    family("f-a", std::string("[") + MEMBER_I + "," + MEMBER_I + "]", false);
    family("f-c", std::string("[") + MEMBER_J + "]", false);
    family("f-x", R"([{"key_id":"i","joined_at":"2026-01-02T03:04:05Z"}])", false);
    community("q", std::string("[") + MEMBER_I + "]", R"('{"cohort_subkind":"geographic"}')");
    community("p", std::string("[") + MEMBER_J + "," + MEMBER_I + "]", "NULL");
    community("r", R"([{"key_id":"solo","joined_at":"2026-01-02T03:04:05Z"}])", "NULL");
    // I is removed from f-b: the stored roster still holds it.
    ASSERT_EQ(d_->exec("INSERT INTO " + d_->t("zuzadezuz.federation_family_membership_revocations") +
                       " (family_key_id, removed_identity_key_id, removed_at, effective_at, witness_set, "
                       "persist_row_hash) VALUES ('f-b', 'I', '2026-01-03T00:00:00+00:00', "
                       "'2026-01-03T00:00:00+00:00', '[]', 'h')"),
              std::nullopt);
  }
  void family(const std::string& id, const std::string& members, bool entrenched) {
    ASSERT_EQ(d_->exec("INSERT INTO " + d_->t("zuzadezuz.federation_families") +
                       " (family_key_id, family_name, members, founded_at, consensus_protocol, "
                       "consensus_protocol_entrenched, persist_row_hash) VALUES ('" +
                       id + "', 'name " + id + "', '" + members + "', '2026-01-01T00:00:00.25+00:00', 'majority', " +
                       (d_->is_sqlite() ? (entrenched ? "1" : "0") : (entrenched ? "TRUE" : "FALSE")) + ", 'hash-" +
                       id + "')"),
              std::nullopt);
  }
  void community(const std::string& id, const std::string& members, const std::string& policy) {
    ASSERT_EQ(d_->exec("INSERT INTO " + d_->t("zuzadezuz.federation_communities") +
                       " (community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
                       "persist_row_hash) VALUES ('" +
                       id + "', 'name " + id + "', '" + members + "', '2026-01-01T00:00:00+00:00', 'unanimous', " +
                       policy + ", 'hash-" + id + "')"),
              std::nullopt);
  }
  std::vector<std::string> family_ids(std::string_view member) {
    auto r = dir_->list_families_for_member(member);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> ids;
    if (r) {
      for (const auto& f : *r) ids.push_back(f.family_key_id);
    }
    return ids;
  }
  std::vector<std::string> community_ids(std::string_view member) {
    auto r = dir_->list_communities_for_member(member);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> ids;
    if (r) {
      for (const auto& c : *r) ids.push_back(c.community_key_id);
    }
    return ids;
  }

  std::unique_ptr<Dialect> d_;
  std::shared_ptr<fed::FederationDirectory> dir_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, FederationGroupsTest,
                         ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres), dialect_name);

TEST_P(FederationGroupsTest, ListsTheGroupsWhoseStoredRosterHoldsTheIdentity) {
  // Ascending key order, each group once, revocations not applied, key ids compared exactly.
  EXPECT_EQ(family_ids("I"), (std::vector<std::string>{"f-a", "f-b"}));
  EXPECT_EQ(family_ids("J"), (std::vector<std::string>{"f-b", "f-c"}));
  EXPECT_EQ(family_ids("i"), (std::vector<std::string>{"f-x"}));
  EXPECT_TRUE(family_ids("nobody").empty());
  EXPECT_TRUE(family_ids("k-occ").empty());  // an occurrence is not on a roster
  EXPECT_EQ(community_ids("I"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(community_ids("solo"), (std::vector<std::string>{"r"}));
  EXPECT_TRUE(community_ids("I'; --").empty());

  // Whole records come back.
  auto families = dir_->list_families_for_member("J");
  ASSERT_TRUE(families);
  const fed::Family& b = families->front();
  EXPECT_EQ(b.family_name, "name f-b");
  EXPECT_EQ(b.consensus_protocol, "majority");
  EXPECT_TRUE(b.consensus_protocol_entrenched);
  EXPECT_FALSE(families->back().consensus_protocol_entrenched);
  EXPECT_EQ(b.founded_at, at("2026-01-01T00:00:00.25Z"));
  EXPECT_EQ(b.persist_row_hash, "hash-f-b");
  ASSERT_EQ(b.members.size(), 2u);
  EXPECT_EQ(b.members[1].key_id, "I");
  EXPECT_EQ(b.members[1].joined_at, at("2026-01-02T03:04:05Z"));
  EXPECT_EQ(b.members[1].role, std::optional<std::string>("elder"));
  EXPECT_EQ(b.members[0].role, std::nullopt);

  auto communities = dir_->list_communities_for_member("I");
  ASSERT_TRUE(communities);
  EXPECT_EQ((*communities)[0].policy_blob, std::nullopt);
  EXPECT_EQ((*communities)[1].policy_blob, *json::parse(R"({"cohort_subkind":"geographic"})"));
  EXPECT_EQ((*communities)[1].consensus_protocol, "unanimous");
  EXPECT_EQ((*communities)[1].members.size(), 1u);
}

TEST_P(FederationGroupsTest, ARosterThatDoesNotReadFailsTheListing) {
  family("f-c2", R"([{"key_id":"bad"}])", false);  // no joined_at
  auto families = dir_->list_families_for_member("bad");
  ASSERT_FALSE(families);
  EXPECT_EQ(families.error().kind(), "federation_backend");
  // Both back ends share the row decoder, which reports the roster itself.
  const std::string prefix = "backend: members deserialize: ";
  EXPECT_TRUE(families.error().to_string().starts_with(prefix)) << families.error().to_string();
  community("bad-c", R"([{"key_id":"bad","joined_at":"yesterday"}])", "NULL");
  auto communities = dir_->list_communities_for_member("bad");
  ASSERT_FALSE(communities);
  EXPECT_TRUE(communities.error().to_string().starts_with(prefix)) << communities.error().to_string();
}

TEST_P(FederationGroupsTest, WriteScopeCheckReadsTheWritersIdentityAndGroups) {
  struct Case {
    std::string writer;
    std::string scope;
    std::optional<std::string> target;
    std::string refusal;  // the reason's label, empty when admitted
  };
  const std::vector<Case> cases{
      {"k-occ", "family", "f-a", ""},    // through the occurrence's identity I
      {"k-occ", "family", "f-b", ""},    // removed from f-b, but the stored roster still holds I
      {"I", "family", "f-a", ""},        // the identity itself
      {"k-occ", "family", "f-c", "scope_no_family_membership"},
      {"k-occ", "family", std::nullopt, "scope_no_family_membership"},
      {"k-occ", "community", "q", ""},
      {"k-occ", "community", "f-a", "scope_no_community_membership"},
      {"solo", "community", "r", ""},    // no occurrence row: its own identity
      {"nobody", "family", "f-a", "scope_no_family_membership"},
      {"nobody", "self", std::nullopt, ""},
      {"k-occ", "Community", "q", "scope_invalid_cohort_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer + " " + c.scope + " " + c.target.value_or("(none)"));
    std::optional<std::string_view> target;
    if (c.target) target = *c.target;
    auto r = dir_->check_write_cohort_scope_for(c.writer, "test_write", c.scope, target);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    const auto* refused = r.error().get_if<fed::Error::WriteScopeRefused>();
    ASSERT_NE(refused, nullptr) << r.error().to_string();
    EXPECT_EQ(refused->reason.code(), c.refusal);
  }
}

}  // namespace
}  // namespace dadur_persist::store::store_testing

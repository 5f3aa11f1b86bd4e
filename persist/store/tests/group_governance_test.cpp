// Group governance over the directory of both back ends: uniform lookup, active rosters under the
// rule of force with an injected clock, active memberships, occurrence encryption keys, roster
// changes, supersession and quorum-gated membership change. Each scenario runs on an SQLite file
// and on a fresh PostgreSQL database.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/threshold.hpp"
#include "persist/federation/cohort.hpp"
#include "persist/federation/tests/unused_directory.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"
#include "persist/store/tests/key_record_fixture.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::store::store_testing {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace fed = dadur_persist::federation;
namespace cohort = fed::cohort;
using dadur_base::Bytes;
using Instant = rfc3339::Instant;
using cohort::Cohort;

Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }
Instant plus(Instant t, std::int64_t secs) { return Instant{t.unix_seconds + secs, t.nanos}; }

fed::KeyRecord key(const std::string& id) { return user_key_record(id); }

fed::FamilyMember member(const std::string& id, std::optional<std::string> role = std::nullopt) {
  return {id, at("2026-01-02T03:04:05.12Z"), std::move(role)};
}

fed::Family family(const std::string& id, std::vector<fed::FamilyMember> members, std::string protocol = "quorum:2/3") {
  fed::Family f;
  f.family_key_id = id;
  f.family_name = "name " + id;
  f.members = std::move(members);
  f.founded_at = at("2026-01-01T00:00:00Z");
  f.consensus_protocol = std::move(protocol);
  return f;
}

fed::Community community(const std::string& id, std::vector<fed::FamilyMember> members) {
  fed::Community c;
  c.community_key_id = id;
  c.community_name = "name " + id;
  for (auto& m : members) c.members.push_back({m.key_id, m.joined_at, m.role});
  c.founded_at = at("2026-01-01T00:00:00Z");
  c.consensus_protocol = "majority";
  return c;
}

fed::IdentityOccurrence occurrence(const std::string& identity, const std::string& occ, const std::string& device) {
  fed::IdentityOccurrence o;
  o.identity_key_id = identity;
  o.occurrence_key_id = occ;
  o.device_class = device;
  o.asserted_at = at("2025-06-01T00:00:00.5Z");
  return o;
}

std::vector<std::string> keys_of(const std::vector<cohort::RosterMember>& roster) {
  std::vector<std::string> out;
  for (const auto& m : roster) out.push_back(m.key_id);
  return out;
}
template <class G>
std::vector<std::string> group_keys(const std::vector<G>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    if constexpr (std::is_same_v<G, fed::Family>) out.push_back(g.family_key_id);
    else out.push_back(g.community_key_id);
  }
  return out;
}

using Keys = std::vector<std::string>;

template <class T>
void expect_error(const fed::Result<T>& r, std::string_view kind, std::string_view text) {
  ASSERT_FALSE(r.has_value()) << "expected " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_EQ(r.error().to_string(), text);
}

class GroupGovernanceTest : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam(), true);
    if (d_->is_sqlite()) {
      dir_ = std::make_shared<sqlite::SqliteFederationDirectory>(d_->sqlite());
    } else {
      dir_ = std::make_shared<postgres::PostgresFederationDirectory>(d_->postgres());
    }
    // The clock the operations read: whole seconds near the real time, so that the community
    // store's 60 s bound on future removals still admits T + 1 s.
    T_ = Instant{Instant::now().unix_seconds, 0};
    dir_->set_clock([this] {
      ++clock_reads_;
      return T_;
    });
    for (const char* id : {"f", "f2", "c", "c2", "k1", "k2", "k3", "id", "o1", "o2", "o3"}) put_key(id);
  }
  void put_key(const std::string& id) {
    auto put = dir_->put_public_key(key(id));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  std::string t(const std::string& table) const { return d_->t("zuzadezuz." + table); }
  std::string one(const std::string& sql) const {
    auto rows = d_->query(sql);
    return rows.empty() || rows[0].empty() ? "(none)" : rows[0][0].value_or("NULL");
  }
  fed::FamilyMembershipRevocation family_removal(const std::string& group, const std::string& key, Instant effective) {
    return {group, key, T_, effective, std::nullopt, {}, ""};
  }
  fed::CommunityMembershipRevocation community_removal(const std::string& group, const std::string& key,
                                                       Instant effective) {
    return {group, key, T_, effective, std::nullopt, {}, ""};
  }

  std::unique_ptr<Dialect> d_;
  std::shared_ptr<fed::FederationDirectory> dir_;
  Instant T_;
  int clock_reads_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Dialects, GroupGovernanceTest, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

// ---- cohort types (no store) ---------------------------------------------------------------------

TEST(CohortTypes, TokensAndJsonForms) {
  for (std::string_view good : {"self", "family", "community"}) {
    auto c = cohort::cohort_from_token(good);
    ASSERT_TRUE(c);
    EXPECT_EQ(cohort::cohort_token(*c), good);
    EXPECT_EQ(json::to_text(*c), "\"" + std::string(good) + "\"");
  }
  for (std::string_view bad : {"Family", "SELF", " self", "self ", ""}) {
    auto c = cohort::cohort_from_token(bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), bad);
  }
  EXPECT_EQ(json::to_text(cohort::self_group_ref("k")), R"({"cohort":"self","group_key_id":"k"})");
  auto f = family("F", {member("a")});
  f.family_name = "";
  EXPECT_EQ(json::to_text(cohort::group_ref(f)),
            R"({"cohort":"family","group_key_id":"F","name":"","consensus_protocol":"quorum:2/3","founded_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(json::to_text(cohort::group_ref(community("C", {}))),
            R"({"cohort":"community","group_key_id":"C","name":"name C","consensus_protocol":"majority","founded_at":"2026-01-01T00:00:00Z"})");

  struct TimeCase {
    std::string in, out;
  };
  for (const auto& c : std::vector<TimeCase>{{"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
                                             {"2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05.120Z"},
                                             {"2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"}}) {
    EXPECT_EQ(json::to_text(cohort::RosterMember{"k", at(c.in), std::nullopt}),
              R"({"key_id":"k","joined_at":")" + c.out + R"("})");
  }
  EXPECT_EQ(json::to_text(cohort::roster_member(occurrence("id", "o1", "phone"))),
            R"({"key_id":"o1","joined_at":"2025-06-01T00:00:00.500Z","role":"phone"})");

  // Reading a roster member: object or array, role optional.
  struct ReadCase {
    std::string text;
    std::optional<cohort::RosterMember> want;
  };
  const cohort::RosterMember plain{"k", at("2026-01-02T03:04:05Z"), std::nullopt};
  const std::vector<ReadCase> reads{
      {R"({"key_id":"k","joined_at":"2026-01-02T03:04:05Z"})", plain},
      {R"({"key_id":"k","joined_at":"2026-01-02T03:04:05Z","role":null,"other":1})", plain},
      {R"({"key_id":"k","joined_at":"2026-01-02T05:04:05+02:00","role":"r"})",
       cohort::RosterMember{"k", at("2026-01-02T03:04:05Z"), "r"}},
      {R"(["k","2026-01-02T03:04:05Z"])", plain},
      {R"({"key_id":"k"})", std::nullopt},
      {R"({"key_id":"k","key_id":"k","joined_at":"2026-01-02T03:04:05Z"})", std::nullopt},
      {R"(["k"])", std::nullopt},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<cohort::RosterMember>(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }

  // GroupVersion: the current one without superseded_at, one without authorization without it.
  cohort::GroupVersion v{Cohort::Family, "F", 2, json::Object{}, std::nullopt, std::nullopt, true};
  EXPECT_EQ(json::to_text(v), R"({"cohort":"family","group_key_id":"F","version":2,"snapshot":{},"is_current":true})");
}

TEST(CohortTypes, RevokeSpecReads) {
  struct Case {
    std::string text;
    std::optional<cohort::RevokeSpec> want;
  };
  const auto e = at("2026-01-02T03:04:05Z");
  const std::vector<Case> cases{
      {R"({"effective_at":"2026-01-02T03:04:05Z"})", cohort::RevokeSpec{e, std::nullopt, {}}},
      {R"({"effective_at":"2026-01-02T03:04:05Z","reason":null})", cohort::RevokeSpec{e, std::nullopt, {}}},
      {R"({"effective_at":"2026-01-02T03:04:05Z","reason":"r","witness_set":["a","b"],"x":0})",
       cohort::RevokeSpec{e, "r", {"a", "b"}}},
      {R"(["2026-01-02T03:04:05Z"])", cohort::RevokeSpec{e, std::nullopt, {}}},
      {R"(["2026-01-02T03:04:05Z","r",["w"]])", cohort::RevokeSpec{e, "r", {"w"}}},
      {R"({"reason":"r"})", std::nullopt},
      {R"({"effective_at":"yesterday"})", std::nullopt},
      {R"({"effective_at":"2026-01-02T03:04:05Z","witness_set":null})", std::nullopt},
      {R"({"effective_at":"2026-01-02T03:04:05Z","witness_set":[1]})", std::nullopt},
      {R"({"effective_at":"2026-01-02T03:04:05Z","effective_at":"2026-01-02T03:04:05Z"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["2026-01-02T03:04:05Z","r",[],1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<cohort::RevokeSpec>(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

// ---- lookup and active rosters ------------------------------------------------------------------

TEST_P(GroupGovernanceTest, LookupGroupOfEveryCohort) {
  ASSERT_TRUE(dir_->put_family(family("f", {member("k1")})));
  ASSERT_TRUE(dir_->put_community(community("c", {member("k1")})));
  EXPECT_EQ(dir_->lookup_group(Cohort::Family, "f").value(), cohort::group_ref(*dir_->lookup_family("f").value()));
  EXPECT_EQ(dir_->lookup_group(Cohort::Community, "c").value(),
            cohort::group_ref(*dir_->lookup_community("c").value()));
  EXPECT_EQ(dir_->lookup_group(Cohort::Family, "c").value(), std::nullopt);
  EXPECT_EQ(dir_->lookup_group(Cohort::Community, "nope").value(), std::nullopt);
  // self: any key row, whatever its state.
  auto expired = key("old");
  expired.valid_until = at("2025-02-01T00:00:00Z");
  ASSERT_TRUE(dir_->put_public_key(expired));
  EXPECT_EQ(dir_->lookup_group(Cohort::Self, "old").value(), cohort::self_group_ref("old"));
  EXPECT_EQ(dir_->lookup_group(Cohort::Self, "nobody").value(), std::nullopt);
}

// Revocations at T exactly, one second before and one after, for families and communities.
TEST_P(GroupGovernanceTest, ActiveRostersUnderTheRuleOfForce) {
  struct Case {
    std::string name;
    std::int64_t offset;  // of the removal of k2, from T
    Keys want;
  };
  const std::vector<Case> cases{{"one second before T", -1, {"k1", "k3"}},
                                {"at T exactly", 0, {"k1", "k3"}},
                                {"one second after T", 1, {"k1", "k2", "k3"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = "f" + std::to_string(n), cm = "c" + std::to_string(n);
    ++n;
    put_key(f);
    put_key(cm);
    ASSERT_TRUE(dir_->put_family(family(f, {member("k1", "elder"), member("k2"), member("k3")})));
    ASSERT_TRUE(dir_->put_community(community(cm, {member("k1"), member("k2"), member("k3")})));
    ASSERT_TRUE(dir_->put_family_membership_revocation(family_removal(f, "k2", plus(T_, c.offset))));
    ASSERT_TRUE(dir_->put_community_membership_revocation(community_removal(cm, "k2", plus(T_, c.offset))));
    auto fam = dir_->active_family_members(f);
    ASSERT_TRUE(fam) << fam.error().to_string();
    EXPECT_EQ(keys_of(*fam), c.want);
    EXPECT_EQ((*fam)[0], (cohort::RosterMember{"k1", at("2026-01-02T03:04:05.12Z"), "elder"}));
    EXPECT_EQ(keys_of(dir_->active_community_members(cm).value()), c.want);
    EXPECT_EQ(keys_of(dir_->active_members(Cohort::Family, f).value()), c.want);
    EXPECT_EQ(keys_of(dir_->active_members(Cohort::Community, cm).value()), c.want);
    // The memberships of k2 follow the same rule.
    const bool active = c.offset > 0;
    auto families = dir_->list_families_for_member_active("k2").value();
    EXPECT_EQ(std::ranges::count(group_keys(families), f), active ? 1 : 0);
    auto communities = dir_->list_communities_for_member_active("k2").value();
    EXPECT_EQ(std::ranges::count(group_keys(communities), cm), active ? 1 : 0);
  }
}

TEST_P(GroupGovernanceTest, ActiveRosterEdgeCases) {
  // k2 twice on the roster; a revocation of a key not on it; k3 revoked then added again.
  ASSERT_TRUE(dir_->put_family(family("f", {member("k1"), member("k2"), member("k3"), member("k2")})));
  EXPECT_EQ(keys_of(dir_->active_family_members("f").value()), (Keys{"k1", "k2", "k3", "k2"}));
  ASSERT_TRUE(dir_->put_family_membership_revocation(family_removal("f", "o1", plus(T_, -5))));
  EXPECT_EQ(keys_of(dir_->active_family_members("f").value()), (Keys{"k1", "k2", "k3", "k2"}));
  ASSERT_TRUE(dir_->put_family_membership_revocation(family_removal("f", "k2", plus(T_, -5))));
  EXPECT_EQ(keys_of(dir_->active_family_members("f").value()), (Keys{"k1", "k3"}));

  ASSERT_TRUE(dir_->put_family(family("f2", {member("k1")})));
  ASSERT_TRUE(dir_->put_family_membership_revocation(family_removal("f2", "k3", plus(T_, -5))));
  ASSERT_TRUE(dir_->add_family_member("f2", member("k3")).value());
  EXPECT_EQ(keys_of(dir_->active_family_members("f2").value()), (Keys{"k1"}));
  EXPECT_EQ(group_keys(dir_->list_families_for_member_active("k3").value()), (Keys{"f"}));
  EXPECT_EQ(group_keys(dir_->list_families_for_member_active("k1").value()), (Keys{"f", "f2"}));
  EXPECT_EQ(group_keys(dir_->list_families_for_member_active("nobody").value()), Keys{});

  // Unknown groups.
  expect_error(dir_->active_family_members("no\"pe"), "federation_invalid_argument",
               "invalid argument: active_family_members names unknown family_key_id \"no\\\"pe\"");
  expect_error(dir_->active_community_members("c"), "federation_invalid_argument",
               "invalid argument: active_community_members names unknown community_key_id \"c\"");
  expect_error(dir_->active_member_keys(Cohort::Family, "x"), "federation_invalid_argument",
               "invalid argument: active_family_members names unknown family_key_id \"x\"");

  // The clock is read once per call.
  clock_reads_ = 0;
  ASSERT_TRUE(dir_->active_family_members("f"));
  EXPECT_EQ(clock_reads_, 1);
  clock_reads_ = 0;
  ASSERT_TRUE(dir_->list_families_for_member_active("k1"));
  EXPECT_EQ(clock_reads_, 1);
}

TEST_P(GroupGovernanceTest, ActiveMemberKeysRefusesARosterMemberWithoutAKeyRow) {
  // A roster entry whose key row is missing: written past the store's checks, as a broken
  // replica would leave it.
  ASSERT_TRUE(dir_->put_family(family("f", {member("k1"), member("k2"), member("k3")})));
  ASSERT_TRUE(dir_->put_family_membership_revocation(family_removal("f", "k2", plus(T_, -1))));
  auto keys = dir_->active_member_keys(Cohort::Family, "f");
  ASSERT_TRUE(keys) << keys.error().to_string();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].key_id, "k1");
  EXPECT_EQ((*keys)[1].key_id, "k3");
  EXPECT_EQ((*keys)[1].pubkey_ml_dsa_65_base64, std::nullopt);  // pending post-quantum half, returned as is

  const std::string roster = d_->is_sqlite()
                                 ? R"('[{"joined_at":"2026-01-02T03:04:05Z","key_id":"k1"},{"joined_at":"2026-01-02T03:04:05Z","key_id":"ghost"}]')"
                                 : R"('[{"joined_at":"2026-01-02T03:04:05Z","key_id":"k1"},{"joined_at":"2026-01-02T03:04:05Z","key_id":"ghost"}]'::jsonb)";
  d_->exec("UPDATE " + t("federation_families") + " SET members = " + roster + " WHERE family_key_id = 'f'");
  expect_error(dir_->active_member_keys(Cohort::Family, "f"), "federation_invalid_argument",
               "invalid argument: active_member_keys: roster member \"ghost\" of family \"f\" has no federation_keys row "
               "(broken roster — refusing to undercount a quorum)");
  // An empty active roster needs no key lookup.
  ASSERT_TRUE(dir_->put_family(family("f2", {})));
  EXPECT_EQ(dir_->active_member_keys(Cohort::Family, "f2").value().size(), 0u);
  EXPECT_EQ(dir_->active_member_keys(Cohort::Self, "nobody").value().size(), 0u);
}

// The self cohort: occurrences, their revocations at T -1, 0, +1, and the encryption keys.
TEST_P(GroupGovernanceTest, SelfCohortOccurrencesAndEncryptionKeys) {
  const fed::EncryptionPubkeys pair{dadur_base::base64::encode(Bytes(32, 1)), dadur_base::base64::encode(Bytes(1184, 2))};
  struct Case {
    std::string name;
    std::optional<std::int64_t> revoked;      // offset of the occurrence revocation from T
    std::optional<std::int64_t> valid_until;  // offset of the occurrence's valid_until from T
    bool listed, resolves;
  };
  const std::vector<Case> cases{
      {"neither", std::nullopt, std::nullopt, true, true},
      {"revoked one second before T", -1, std::nullopt, false, false},
      {"revoked at T", 0, std::nullopt, false, false},
      {"revoked one second after T", 1, std::nullopt, true, true},
      {"lapsed one second before T", std::nullopt, -1, true, false},
      {"lapses at T", std::nullopt, 0, true, false},
      {"lapses one second after T", std::nullopt, 1, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ident = "ident" + std::to_string(n), occ = "occ" + std::to_string(n);
    ++n;
    put_key(ident);
    put_key(occ);
    auto o = occurrence(ident, occ, "phone");
    o.encryption_pubkeys = pair;
    if (c.valid_until) o.valid_until = plus(T_, *c.valid_until);
    ASSERT_TRUE(dir_->put_identity_occurrence(o));
    if (c.revoked) {
      auto put = dir_->put_identity_occurrence_revocation(
          {ident, occ, T_, plus(T_, *c.revoked), std::nullopt, {}, ""});
      ASSERT_TRUE(put) << put.error().to_string();
    }
    EXPECT_EQ(dir_->list_identity_occurrences_active(ident).value().size(), c.listed ? 1u : 0u);
    EXPECT_EQ(keys_of(dir_->active_members(Cohort::Self, ident).value()), c.listed ? Keys{occ} : Keys{});
    auto keys = dir_->resolve_encryption_keys(occ);
    ASSERT_TRUE(keys) << keys.error().to_string();
    EXPECT_EQ(*keys, c.resolves ? std::optional(pair) : std::nullopt);
  }
  // Two active occurrences become two roster entries with their device classes.
  ASSERT_TRUE(dir_->put_identity_occurrence(occurrence("id", "o2", "service")));
  ASSERT_TRUE(dir_->put_identity_occurrence(occurrence("id", "o1", "phone")));
  auto roster = dir_->active_members(Cohort::Self, "id").value();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0], (cohort::RosterMember{"o1", at("2025-06-01T00:00:00.5Z"), "phone"}));
  EXPECT_EQ(roster[1].role, std::optional<std::string>("service"));
  EXPECT_EQ(dir_->resolve_encryption_keys("o1").value(), std::nullopt);  // no keys carried
  EXPECT_EQ(dir_->resolve_encryption_keys("unknown").value(), std::nullopt);
  EXPECT_EQ(dir_->active_members(Cohort::Self, "never-seen").value().size(), 0u);
}

// ---- roster changes --------------------------------------------------------------------------------

TEST_P(GroupGovernanceTest, RosterChangesAndTheirEvents) {
  ASSERT_TRUE(dir_->put_family(family("f", {member("k1")})));
  ASSERT_TRUE(dir_->put_community(community("c", {member("k1")})));
  const auto events = [&](std::string_view kind) {
    return dir_->list_hard_case_events({std::string(kind), at("2000-01-01T00:00:00Z")}).value();
  };

  // self is refused for add and swap, and nothing is written.
  const cohort::RosterMember m2{"k2", at("2026-01-02T03:04:05Z"), "scribe"};
  expect_error(dir_->add_member(Cohort::Self, "id", m2), "federation_invalid_argument",
               "invalid argument: add_member: the `self` cohort admits members via put_identity_occurrence (an "
               "occurrence carries device_class / hardware_attestation / encryption_pubkeys a RosterMember cannot)");
  expect_error(dir_->swap_member(Cohort::Self, "id", "o1", m2, {T_, std::nullopt, {}}), "federation_invalid_argument",
               "invalid argument: swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
               "put_identity_occurrence_revocation");

  // A family admission: appended, one "added" event at the clock's instant.
  EXPECT_EQ(dir_->add_member(Cohort::Family, "f", m2).value(), true);
  EXPECT_EQ(dir_->lookup_family("f").value()->members.back(), (fed::FamilyMember{"k2", m2.joined_at, "scribe"}));
  auto added = events("family_membership_change");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].event_id, "family_membership_change:f:k2:" + std::to_string(T_.unix_seconds));
  EXPECT_EQ(added[0].target_key_id, std::optional<std::string>("f"));
  EXPECT_EQ(added[0].subject_key_id, std::optional<std::string>("k2"));
  EXPECT_EQ(json::to_text(added[0].detail), R"({"change_kind":"added","cohort_key_id":"f","subject_key_id":"k2"})");
  EXPECT_EQ(added[0].emitted_at, T_);
  // Already on the roster (other role): false, no event.
  EXPECT_EQ(dir_->add_member(Cohort::Family, "f", {"k2", T_, "other"}).value(), false);
  EXPECT_EQ(events("family_membership_change").size(), 1u);
  // Another member in the same second: its own id.
  EXPECT_EQ(dir_->add_member(Cohort::Family, "f", {"k3", T_, std::nullopt}).value(), true);
  EXPECT_EQ(events("family_membership_change").size(), 2u);
  // A community admission keeps the id prefix "family_membership_change".
  EXPECT_EQ(dir_->add_member(Cohort::Community, "c", m2).value(), true);
  auto community_events = events("community_membership_change");
  ASSERT_EQ(community_events.size(), 1u);
  EXPECT_EQ(community_events[0].event_id, "family_membership_change:c:k2:" + std::to_string(T_.unix_seconds));
  expect_error(dir_->add_member(Cohort::Family, "nope", m2), "federation_invalid_argument",
               "invalid argument: add_family_member names unknown family_key_id \"nope\"");

  // A removal an hour back: removed_at is the clock's, one "removed" event at effective_at.
  const auto hour_ago = plus(T_, -3600);
  ASSERT_TRUE(dir_->revoke_member(Cohort::Family, "f", "k3", {hour_ago, "left", {"k1"}}));
  auto revs = dir_->list_family_membership_revocations_for("f").value();
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].removed_at, T_);
  EXPECT_EQ(revs[0].effective_at, hour_ago);
  EXPECT_EQ(revs[0].reason, std::optional<std::string>("left"));
  EXPECT_EQ(revs[0].witness_set, Keys{"k1"});
  const std::string removed_id = "family_membership_change:removed:f:k3:" + std::to_string(hour_ago.unix_seconds);
  EXPECT_EQ(one("SELECT count(*) FROM " + t("hard_case_events") + " WHERE event_id = '" + removed_id + "'"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM " + t("hard_case_events")), "4");
  // The second removal of the same key fails in the store and adds no event.
  auto again = dir_->revoke_member(Cohort::Family, "f", "k3", {hour_ago, std::nullopt, {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(one("SELECT count(*) FROM " + t("hard_case_events")), "4");
  // A key not on the roster: stored, the roster unchanged.
  ASSERT_TRUE(dir_->revoke_member(Cohort::Family, "f", "o1", {hour_ago, std::nullopt, {}}));
  EXPECT_EQ(keys_of(dir_->active_family_members("f").value()), (Keys{"k1", "k2"}));
  // Community removals: five minutes ahead refused (nothing written), 30 s ahead stays active.
  auto ahead = dir_->revoke_member(Cohort::Community, "c", "k1", {plus(T_, 300), std::nullopt, {}});
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().kind(), "federation_invalid_argument");
  EXPECT_EQ(dir_->list_community_membership_revocations_for("c").value().size(), 0u);
  ASSERT_TRUE(dir_->revoke_member(Cohort::Community, "c", "k1", {plus(T_, 30), std::nullopt, {}}));
  EXPECT_EQ(keys_of(dir_->active_community_members("c").value()), (Keys{"k1", "k2"}));

  // Swaps: out k2, in o2 (new): one removed and one added event; in already there: false.
  ASSERT_TRUE(dir_->add_member(Cohort::Family, "f", {"k3", T_, std::nullopt}).has_value());
  EXPECT_EQ(dir_->swap_member(Cohort::Family, "f", "k2", {"o2", T_, std::nullopt}, {plus(T_, -1), std::nullopt, {}}).value(),
            true);
  EXPECT_EQ(keys_of(dir_->active_family_members("f").value()), (Keys{"k1", "o2"}));
  EXPECT_EQ(dir_->swap_member(Cohort::Family, "f", "k1", {"o2", T_, std::nullopt}, {plus(T_, 10), std::nullopt, {}}).value(),
            false);
  EXPECT_EQ(dir_->list_family_membership_revocations_for("f").value().size(), 4u);
  // A failing revocation admits nobody.
  auto failed = dir_->swap_member(Cohort::Family, "f", "k1", {"o3", T_, std::nullopt}, {plus(T_, 10), std::nullopt, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::ranges::count(keys_of(dir_->active_family_members("f").value()), "o3"), 0);
  // Out and in one key: revoked, then false; the entry stays, excluded once in force.
  ASSERT_TRUE(dir_->put_family(family("f2", {member("k1"), member("k2")})));
  EXPECT_EQ(dir_->swap_member(Cohort::Family, "f2", "k2", {"k2", T_, std::nullopt}, {plus(T_, -1), std::nullopt, {}}).value(),
            false);
  EXPECT_EQ(dir_->lookup_family("f2").value()->members.size(), 2u);
  EXPECT_EQ(keys_of(dir_->active_family_members("f2").value()), (Keys{"k1"}));

  // self: an occurrence revocation recorded now, no event.
  ASSERT_TRUE(dir_->put_identity_occurrence(occurrence("id", "o1", "phone")));
  const auto before = one("SELECT count(*) FROM " + t("hard_case_events"));
  ASSERT_TRUE(dir_->revoke_member(Cohort::Self, "id", "o1", {plus(T_, -1), std::nullopt, {}}));
  auto occ_revs = dir_->list_identity_occurrence_revocations_for("id").value();
  ASSERT_EQ(occ_revs.size(), 1u);
  EXPECT_EQ(occ_revs[0].revoked_at, T_);
  EXPECT_EQ(one("SELECT count(*) FROM " + t("hard_case_events")), before);
  EXPECT_EQ(dir_->active_members(Cohort::Self, "id").value().size(), 0u);
}

// ---- supersession, prior envelopes and history ----------------------------------------------------

TEST_P(GroupGovernanceTest, SupersessionPriorEnvelopeAndHistory) {
  auto f = family("f", {member("k1", "founder"), member("k2")}, "quorum:2/2");
  f.consensus_protocol_entrenched = true;
  ASSERT_TRUE(dir_->put_family(f));
  EXPECT_EQ(json::to_text(dir_->group_prior_envelope(Cohort::Family, "f").value()),
            R"({"consensus_protocol":"quorum:2/2","consensus_protocol_entrenched":true,"family_key_id":"f",)"
            R"("family_name":"name f","members":[{"key_id":"k1","role":"founder"},{"key_id":"k2","role":"member"}]})");
  ASSERT_TRUE(dir_->put_community(community("c", {member("k1"), member("k1")})));
  ASSERT_TRUE(dir_->put_community_membership_revocation(community_removal("c", "k1", plus(T_, -1))));
  EXPECT_EQ(json::to_text(dir_->group_prior_envelope(Cohort::Community, "c").value()),
            R"({"consensus_protocol":"majority","consensus_protocol_entrenched":false,"family_key_id":"c",)"
            R"("family_name":"name c","members":[{"key_id":"k1","role":"member"},{"key_id":"k1","role":"member"}]})");
  expect_error(dir_->group_prior_envelope(Cohort::Self, "k1"), "federation_invalid_argument",
               "invalid argument: the `self` cohort has no quorum / membership-change envelope");
  expect_error(dir_->group_prior_envelope(Cohort::Family, "nope"), "federation_invalid_argument",
               "invalid argument: unknown family group \"nope\"");
  expect_error(dir_->group_prior_envelope(Cohort::Community, "nope"), "federation_invalid_argument",
               "invalid argument: unknown community group \"nope\"");

  // Malformed protocols never reach the store.
  for (std::string bad : {"Majority", "quorum:2of3", ""}) {
    SCOPED_TRACE(bad);
    auto next = f;
    next.consensus_protocol = bad;
    auto r = dir_->supersede_family(next, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "federation_consensus_protocol_malformed");
  }
  auto next = f;
  next.consensus_protocol = "majority";
  EXPECT_EQ(dir_->supersede_family(next, std::nullopt).value(), 2u);
  auto auth = *json::parse(R"({"why":"test"})");
  EXPECT_EQ(dir_->supersede_family(next, auth).value(), 3u);
  auto nobody = family("f2", {});
  auto unknown = dir_->supersede_family(nobody, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), "federation_invalid_argument");

  auto history = dir_->group_history(Cohort::Family, "f").value();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].version, 1u);
  EXPECT_FALSE(history[0].is_current);
  EXPECT_TRUE(history[0].superseded_at.has_value());
  EXPECT_EQ(history[0].authorization, std::nullopt);
  EXPECT_EQ(history[1].authorization, std::optional(auth));
  EXPECT_TRUE(history[2].is_current);
  EXPECT_EQ(history[2].superseded_at, std::nullopt);
  EXPECT_EQ(dir_->group_at(Cohort::Family, "f", 2).value(), std::optional(history[1]));
  EXPECT_EQ(dir_->group_at(Cohort::Family, "f", 0).value(), std::nullopt);
  EXPECT_EQ(dir_->group_at(Cohort::Family, "f", 99).value(), std::nullopt);
  EXPECT_EQ(dir_->group_history(Cohort::Family, "nope").value().size(), 0u);
  EXPECT_EQ(dir_->group_at(Cohort::Family, "nope", 1).value(), std::nullopt);
  auto self_history = dir_->group_history(Cohort::Self, "k1");
  ASSERT_FALSE(self_history);
  EXPECT_EQ(self_history.error().kind(), "federation_invalid_argument");
  ASSERT_FALSE(dir_->group_at(Cohort::Self, "k1", 1));

  // Community supersession passes its authorization through.
  auto c = community("c", {member("k1"), member("k2")});
  EXPECT_EQ(dir_->supersede_community(c, std::nullopt).value(), 2u);
  EXPECT_EQ(dir_->group_at(Cohort::Community, "c", 1).value()->authorization, std::nullopt);
}

TEST_P(GroupGovernanceTest, GroupsOfAMember) {
  ASSERT_TRUE(dir_->put_family(family("f", {member("k1")})));
  ASSERT_TRUE(dir_->put_family(family("f2", {member("k1"), member("k2")})));
  ASSERT_TRUE(dir_->put_family_membership_revocation(family_removal("f2", "k2", plus(T_, -1))));
  auto groups = dir_->groups_of(Cohort::Family, "k1").value();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], cohort::group_ref(*dir_->lookup_family("f").value()));
  EXPECT_EQ(groups[1].group_key_id, "f2");
  EXPECT_EQ(dir_->groups_of(Cohort::Family, "k2").value().size(), 0u);
  EXPECT_EQ(dir_->groups_of(Cohort::Community, "k1").value().size(), 0u);
  // self: the occurrence's identity, whatever the occurrence's state.
  auto o = occurrence("id", "o1", "phone");
  o.valid_until = plus(T_, -10);
  ASSERT_TRUE(dir_->put_identity_occurrence(o));
  ASSERT_TRUE(dir_->put_identity_occurrence_revocation({"id", "o1", T_, plus(T_, -5), std::nullopt, {}, ""}));
  auto self = dir_->groups_of(Cohort::Self, "o1").value();
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(json::to_text(self[0]), R"({"cohort":"self","group_key_id":"id"})");
  EXPECT_EQ(dir_->groups_of(Cohort::Self, "id").value().size(), 0u);
}

// ---- quorum-gated membership change, signed from outside ---------------------------------------

// Member keys from seeds and hybrid signatures by pyca/cryptography over the RFC 8785 bytes that
// the npm package `canonicalize` writes.
constexpr const char* SIGNER = R"PY(
import sys, json, base64, subprocess
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
req = json.loads(sys.stdin.read())
b = lambda x: base64.b64encode(x).decode()
def keys(seed):
    return (Ed25519PrivateKey.from_private_bytes(bytes([seed] * 32)),
            MLDSA65PrivateKey.from_seed_bytes(bytes([seed + 100] * 32)))
if req["op"] == "keys":
    out = {}
    for name, seed in req["seeds"].items():
        ed, ml = keys(seed)
        out[name] = [b(ed.public_key().public_bytes_raw()), b(ml.public_key().public_bytes_raw())]
    print(json.dumps(out))
else:
    script = ("const c=require(process.argv[1]);let d='';process.stdin.on('data',x=>d+=x)"
              ".on('end',()=>process.stdout.write(c(JSON.parse(d))));")
    msg = subprocess.run(["node", "-e", script, req["pkg"]], input=json.dumps(req["envelope"]).encode(),
                         capture_output=True, check=True).stdout
    sigs = []
    for s in req["sign"]:
        ed, ml = keys(s["seed"])
        sig = ed.sign(msg)
        if s["mode"] == "bad":
            sig = ed.sign(msg + b"x")
        entry = {"member_id": s["member"], "ed25519_signature_base64": b(sig)}
        if s["mode"] in ("hybrid", "bad"):
            entry["mldsa65_signature_base64"] = b(ml.sign(msg + sig))
        elif s["mode"] == "ml_over_message":
            entry["mldsa65_signature_base64"] = b(ml.sign(msg))
        sigs.append(entry)
    print(json.dumps(sigs))
)PY";

// The npm package's folder, installed on first use (like the Python suites do). Tests run side by
// side, so the install is made under a lock and only by the first to take it.
std::string npm_canonicalize() {
  const auto pkg = dadur_testing::source_dir() / ".cache" / "npm-canonicalize";
  if (!std::filesystem::exists(pkg / "node_modules" / "canonicalize")) {
    std::filesystem::create_directories(pkg);
    auto r = dadur_testing::run_process(
        {"flock", (pkg / ".install-lock").string(), "sh", "-c",
         "test -d \"$1/node_modules/canonicalize\" || npm install --prefix \"$1\" --silent canonicalize@2", "sh",
         pkg.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return (pkg / "node_modules" / "canonicalize").string();
}

struct Signing {
  std::string member;
  std::string mode = "hybrid";  // "hybrid", "ed_only", "ml_over_message", "bad"
  std::string as;               // the seed's owner when another than member
};

const std::map<std::string, int> SEEDS{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}};

class QuorumTest : public GroupGovernanceTest {
 protected:
  void SetUp() override {
    GroupGovernanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    DADUR_REQUIRE_PYCA();
    pkg_ = npm_canonicalize();
    json::Object seeds;
    for (const auto& [name, seed] : SEEDS) seeds.set(name, json::Value(seed));
    const auto out = dadur_testing::run_python(dadur_testing::pyca_python(), SIGNER,
                                               json::to_text(json::Object{{"op", json::Value("keys")}, {"seeds", seeds}}));
    pubs_ = *json::from_text<std::map<std::string, std::vector<std::string>>>(out);
    for (const auto& [name, seed] : SEEDS) put_hybrid(name, name);
    for (const char* group : {"F", "G", "H", "I", "J"}) put_key(group);
  }
  void put_hybrid(const std::string& id, const std::string& keys_of, std::optional<Instant> valid_until = std::nullopt) {
    auto k = key(id);
    k.pubkey_ed25519_base64 = pubs_.at(keys_of)[0];
    k.pubkey_ml_dsa_65_base64 = pubs_.at(keys_of)[1];
    k.pqc_completed_at = at("2025-01-01T00:00:00Z");
    k.valid_until = valid_until;
    auto put = dir_->put_public_key(k);
    ASSERT_TRUE(put) << put.error().to_string();
  }
  // A revocation of the key, in force since 2026-01-01, written as a replica would leave it.
  void revoke_key(const std::string& id) {
    const std::string sql =
        d_->is_sqlite()
            ? "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
              "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
              "scrub_timestamp, persist_row_hash) VALUES ('rev-" + id + "', '" + id + "', '" + id +
                  "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{}', X'00', 's', '" + id +
                  "', '2026-01-01T00:00:00+00:00', 'h')"
            : "INSERT INTO zuzadezuz.federation_revocations (revoked_key_id, revoking_key_id, revoked_at, effective_at, "
              "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
              "persist_row_hash) VALUES ('" + id + "', '" + id + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
              "'{}', '\\x00'::bytea, 's', '" + id + "', '2026-01-01T00:00:00Z', 'h')";
    ASSERT_EQ(d_->exec(sql), std::nullopt);
  }
  std::vector<fed::ThresholdSignature> sign(const json::Value& envelope, const std::vector<Signing>& by) {
    json::Array list;
    for (const auto& s : by) {
      list.push_back(json::Object{{"member", json::Value(s.member)},
                                  {"seed", json::Value(SEEDS.at(s.as.empty() ? s.member : s.as))},
                                  {"mode", json::Value(s.mode)}});
    }
    const auto out = dadur_testing::run_python(
        dadur_testing::pyca_python(), SIGNER,
        json::to_text(json::Object{{"op", json::Value("sign")}, {"pkg", json::Value(pkg_)}, {"envelope", envelope},
                                   {"sign", json::Value(std::move(list))}}));
    auto sigs = dadur_verify_core::threshold::signatures_from_text(out);
    EXPECT_TRUE(sigs) << out;
    return sigs ? *sigs : std::vector<fed::ThresholdSignature>{};
  }
  fed::Result<void> verify(const std::string& group, const json::Value& envelope, const std::vector<Signing>& by) {
    return dir_->verify_membership_quorum(Cohort::Family, group, envelope, sign(envelope, by));
  }
  json::Value envelope(const std::string& group, Keys ids, bool entrenched = false,
                       std::optional<std::string_view> protocol = std::nullopt) {
    auto e = dir_->build_membership_change_envelope(Cohort::Family, group, ids, entrenched, protocol);
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? *e : json::Value();
  }

  std::string pkg_;
  std::map<std::string, std::vector<std::string>> pubs_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, QuorumTest, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

constexpr std::string_view NOT_AUTHORIZED = "invalid argument: verify_membership_quorum: membership change not authorized: ";

TEST_P(QuorumTest, EnvelopesAreTheDocumentPythonReads) {
  ASSERT_TRUE(dir_->put_family(family("F", {member("A", "founder"), member("B"), member("C")})));
  ASSERT_TRUE(dir_->put_community(community("c", {member("A")})));
  struct Case {
    Keys ids;
    std::string protocol;
  };
  for (const auto& c : std::vector<Case>{{{}, "quorum:1/0"}, {{"A"}, "quorum:1/1"}, {{"A", "B", "D"}, "quorum:2/3"},
                                         {{"A", "B", "D", "E"}, "quorum:3/4"}}) {
    SCOPED_TRACE(c.protocol);
    const auto text = json::to_text(envelope("F", c.ids));
    std::string members = "[";
    for (const auto& id : c.ids) members += "{'key_id': '" + id + "', 'role': 'founder'}, ";
    members += "]";
    const auto out = dadur_testing::run_python(
        dadur_testing::system_python(),
        "import sys, json\n"
        "text = sys.stdin.read()\n"
        "want = {'consensus_protocol': '" + c.protocol + "', 'consensus_protocol_entrenched': False,\n"
        "        'family_key_id': 'F', 'family_name': 'name F', 'members': " + members + ",\n"
        "        'supersedes': {'prior_consensus_protocol': 'quorum:2/3', 'prior_member_key_ids': ['A', 'B', 'C']}}\n"
        "assert json.loads(text) == want, text\n"
        "assert text == json.dumps(want, sort_keys=True, separators=(',', ':')), text\n"
        "print('ok')\n",
        text);
    EXPECT_EQ(out, "ok\n");
  }
  // The prior envelope as Python's json reads it.
  const auto prior = json::to_text(dir_->group_prior_envelope(Cohort::Family, "F").value());
  EXPECT_EQ(dadur_testing::run_python(
                dadur_testing::system_python(),
                "import sys, json\n"
                "text = sys.stdin.read()\n"
                "want = {'consensus_protocol': 'quorum:2/3', 'consensus_protocol_entrenched': False,\n"
                "        'family_key_id': 'F', 'family_name': 'name F',\n"
                "        'members': [{'key_id': 'A', 'role': 'founder'}, {'key_id': 'B', 'role': 'member'},\n"
                "                    {'key_id': 'C', 'role': 'member'}]}\n"
                "assert json.loads(text) == want, text\n"
                "assert text == json.dumps(want, sort_keys=True, separators=(',', ':')), text\n"
                "print('ok')\n",
                prior),
            "ok\n");
  const auto community_envelope = dir_->build_membership_change_envelope(Cohort::Community, "c", Keys{"A"}, true, "majority");
  EXPECT_EQ(json::to_text(community_envelope.value()),
            R"({"consensus_protocol":"majority","consensus_protocol_entrenched":true,"family_key_id":"c",)"
            R"("family_name":"name c","members":[{"key_id":"A","role":"member"}],)"
            R"("supersedes":{"prior_consensus_protocol":"majority","prior_member_key_ids":["A"]}})");
  for (auto c : {Cohort::Self}) {
    expect_error(dir_->build_membership_change_envelope(c, "A", Keys{"A"}, false, std::nullopt),
                 "federation_invalid_argument", "invalid argument: the `self` cohort has no quorum / membership-change envelope");
    expect_error(dir_->verify_membership_quorum(c, "A", json::Object{}, {}), "federation_invalid_argument",
                 "invalid argument: the `self` cohort has no quorum / membership-change envelope");
  }
}

TEST_P(QuorumTest, QuorumCasesSignedOutside) {
  ASSERT_TRUE(dir_->put_family(family("F", {member("A", "founder"), member("B"), member("C")})));
  ASSERT_TRUE(dir_->put_family(family("G", {member("A"), member("B"), member("C")}, "majority")));
  ASSERT_TRUE(dir_->put_family(family("H", {member("A"), member("B"), member("C")}, "quorum:2/4")));
  ASSERT_TRUE(dir_->put_family(family("I", {member("A"), member("B")}, "quorum:1/2")));
  auto entrenched = family("J", {member("A"), member("B"), member("C")});
  entrenched.consensus_protocol_entrenched = true;
  ASSERT_TRUE(dir_->put_family(entrenched));

  const auto abd = envelope("F", {"A", "B", "D"});
  auto reordered = abd;
  reordered.as_object()->find("supersedes")->as_object()->set(
      "prior_member_key_ids", json::Array{json::Value("B"), json::Value("A"), json::Value("C")});
  const auto not_met = [](int n, int need) {
    return std::string(NOT_AUTHORIZED) + "founder quorum not met: " + std::to_string(n) +
           " valid distinct signatures, need " + std::to_string(need);
  };
  struct Case {
    std::string name, group;
    json::Value envelope;
    std::vector<Signing> by;
    std::string error;  // empty: authorized
  };
  const std::vector<Case> cases{
      {"A and B", "F", abd, {{"A"}, {"B"}}, ""},
      {"A and D (D not in the prior roster)", "F", abd, {{"A"}, {"D"}}, not_met(1, 2)},
      {"A twice", "F", abd, {{"A"}, {"A"}}, not_met(1, 2)},
      {"B with Ed25519 only", "F", abd, {{"A"}, {"B", "ed_only"}}, not_met(1, 2)},
      {"B's ML-DSA-65 over the message alone", "F", abd, {{"A"}, {"B", "ml_over_message"}}, not_met(1, 2)},
      {"an invalid then a valid A, and B", "F", abd, {{"A", "bad"}, {"A"}, {"B"}}, ""},
      {"an invalid then a valid A alone", "F", abd, {{"A", "bad"}, {"A"}}, not_met(1, 2)},
      {"B signing with C's key", "F", abd, {{"A"}, {"B", "hybrid", "C"}}, not_met(1, 2)},
      {"majority", "G", envelope("G", {"A", "B"}), {{"A"}, {"B"}},
       std::string(NOT_AUTHORIZED) + "malformed roriri family envelope: consensus_protocol \"majority\" is not quorum:M/N"},
      {"quorum:2/4 with three members", "H", envelope("H", {"A", "B"}), {{"A"}, {"B"}},
       std::string(NOT_AUTHORIZED) + "malformed roriri family envelope: consensus_protocol N=4 != member count 3"},
      {"quorum:1/2", "I", envelope("I", {"A", "B", "C"}), {{"A"}, {"B"}},
       std::string(NOT_AUTHORIZED) + "consensus_protocol quorum:1/2 is not a strict majority (need 2·M > N)"},
      {"lifting entrenchment", "J", envelope("J", {"A", "B", "C"}, false), {{"A"}, {"B"}},
       std::string(NOT_AUTHORIZED) + "malformed roriri family envelope: membership change must not lift consensus_protocol_entrenched"},
      {"keeping entrenchment", "J", envelope("J", {"A", "B", "C"}, true), {{"A"}, {"B"}}, ""},
      {"becoming entrenched", "F", envelope("F", {"A", "B"}, true), {{"A"}, {"B"}}, ""},
      {"supersedes in another order", "F", reordered, {{"A"}, {"B"}},
       std::string(NOT_AUTHORIZED) + "malformed roriri family envelope: supersedes.prior_member_key_ids does not match the prior group"},
      {"a proposed member without a key row", "F", envelope("F", {"A", "B", "nobody"}), {{"A"}, {"B"}},
       std::string(NOT_AUTHORIZED) + "family member \"nobody\" has no pinned entry in the supplied directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.group, c.envelope, c.by);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // Shared keys: E registered under A's keys as "E2" and proposed beside A.
  put_hybrid("E2", "A");
  auto shared = verify("F", envelope("F", {"A", "E2"}), {{"A"}, {"B"}});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().to_string(), std::string(NOT_AUTHORIZED) +
                                            "founder \"E2\" reuses another founder's public key (one key, multiple seats)");
}

// Mended: a member counts only while active and while its key is current; a revoked newcomer
// does not resolve.
TEST_P(QuorumTest, OnlyActiveMembersWithCurrentKeysCount) {
  const auto not_met = std::string(NOT_AUTHORIZED) + "founder quorum not met: 1 valid distinct signatures, need 2";
  // B's key revoked.
  ASSERT_TRUE(dir_->put_family(family("F", {member("A"), member("B"), member("C")})));
  revoke_key("B");
  const auto f_env = envelope("F", {"A", "B", "C"});
  EXPECT_EQ(verify("F", f_env, {{"A"}, {"B"}}).error().to_string(), not_met);
  EXPECT_TRUE(verify("F", f_env, {{"A"}, {"C"}}));
  // X's key expired (keys of D).
  put_hybrid("X", "D", at("2025-06-01T00:00:00Z"));
  ASSERT_TRUE(dir_->put_family(family("G", {member("A"), member("X"), member("C")})));
  const auto g_env = envelope("G", {"A", "X", "C"});
  EXPECT_EQ(verify("G", g_env, {{"A"}, {"X", "hybrid", "D"}}).error().to_string(), not_met);
  // C removed, named again by the change: it resolves but does not count.
  ASSERT_TRUE(dir_->put_family(family("H", {member("A"), member("D"), member("C")})));
  ASSERT_TRUE(dir_->revoke_member(Cohort::Family, "H", "C", {plus(T_, -1), std::nullopt, {}}));
  const auto h_env = envelope("H", {"A", "D", "C"});
  EXPECT_EQ(verify("H", h_env, {{"A"}, {"C"}}).error().to_string(), not_met);
  EXPECT_TRUE(verify("H", h_env, {{"A"}, {"D"}}));
  // A revoked proposed key is refused.
  revoke_key("E");
  EXPECT_EQ(verify("H", envelope("H", {"A", "D", "E"}), {{"A"}, {"D"}}).error().to_string(),
            std::string(NOT_AUTHORIZED) + "family member \"E\" has no pinned entry in the supplied directory");
}

TEST_P(QuorumTest, QuorumGatedSupersessionAfterARemoval) {
  ASSERT_TRUE(dir_->put_family(family("F", {member("A", "founder"), member("B"), member("C")})));
  ASSERT_TRUE(dir_->revoke_member(Cohort::Family, "F", "C", {plus(T_, -1), std::nullopt, {}}));
  // Leaving the removed C out fails until the roster is re-baselined.
  auto without_c = envelope("F", {"A", "B"});
  auto next = family("F", {member("B", "x"), member("A")}, "quorum:2/2");
  auto sigs = sign(without_c, {{"A"}, {"B"}});
  expect_error(dir_->supersede_family_with_quorum(next, without_c, sigs), "federation_invalid_argument",
               std::string(NOT_AUTHORIZED) + "family member \"C\" has no pinned entry in the supplied directory");
  // Envelope checks run first.
  auto extra = family("F", {member("A"), member("B"), member("D")}, "quorum:2/2");
  expect_error(dir_->supersede_family_with_quorum(extra, without_c, sigs), "federation_invalid_argument",
               "invalid argument: supersede: change_envelope roster does not match the superseding roster");
  auto other_protocol = next;
  other_protocol.consensus_protocol = "quorum:2/3";
  expect_error(dir_->supersede_family_with_quorum(other_protocol, without_c, sigs), "federation_invalid_argument",
               "invalid argument: supersede: change_envelope consensus_protocol \"quorum:2/2\" != superseding row \"quorum:2/3\"");
  auto other_key = next;
  other_key.family_key_id = "G";
  expect_error(dir_->supersede_family_with_quorum(other_key, without_c, sigs), "federation_invalid_argument",
               "invalid argument: supersede: change_envelope family_key_id \"F\" != group \"G\"");
  EXPECT_EQ(dir_->group_history(Cohort::Family, "F").value().size(), 1u);

  // The host re-baselines by a plain supersession; then A and B pass.
  ASSERT_EQ(dir_->supersede_family(family("F", {member("A"), member("B")}, "quorum:2/2"), std::nullopt).value(), 2u);
  auto change = envelope("F", {"A", "B", "D"});
  auto signed_change = sign(change, {{"B"}, {"A"}, {"D"}});
  auto record = family("F", {member("D"), member("A"), member("B", "elder")}, "quorum:2/3");
  record.family_name = "renamed";
  ASSERT_EQ(dir_->supersede_family_with_quorum(record, change, signed_change).value(), 3u);
  // The retired version keeps the envelope and every signature, as Python reads them.
  auto retired = dir_->group_at(Cohort::Family, "F", 2).value();
  ASSERT_TRUE(retired && retired->authorization);
  const auto out = dadur_testing::run_python(
      dadur_testing::system_python(),
      "import sys, json\n"
      "stored, envelope, sigs = json.loads(sys.stdin.read())\n"
      "assert sorted(stored) == ['change_envelope', 'quorum_signatures'], stored\n"
      "assert stored['change_envelope'] == envelope\n"
      "assert stored['quorum_signatures'] == sigs\n"
      "assert [s['member_id'] for s in stored['quorum_signatures']] == ['B', 'A', 'D']\n"
      "print('ok')\n",
      json::to_text(json::Array{*retired->authorization, change,
                                dadur_verify_core::threshold::to_value(std::span<const fed::ThresholdSignature>(signed_change))}));
  EXPECT_EQ(out, "ok\n");
  // The same envelope again no longer matches the new roster.
  expect_error(dir_->verify_membership_quorum(Cohort::Family, "F", change, signed_change), "federation_invalid_argument",
               std::string(NOT_AUTHORIZED) + "malformed roriri family envelope: supersedes.prior_member_key_ids does not "
                                             "match the prior group");
  // A protocol that passes the quorum check but not the form check writes nothing.
  auto bad_env = envelope("F", {"D", "A", "B"}, false, "quorum:4/3");
  auto bad = dir_->supersede_family_with_quorum(family("F", {member("D"), member("A"), member("B")}, "quorum:4/3"),
                                                bad_env, sign(bad_env, {{"A"}, {"B"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), "federation_consensus_protocol_malformed");
  EXPECT_EQ(dir_->group_history(Cohort::Family, "F").value().size(), 3u);
}

// A directory over another connection whose supersessions wait until both callers have made
// their quorum checks.
class HeldAtTheWrite : public fed::testing_support::UnusedDirectory {
 public:
  HeldAtTheWrite(std::shared_ptr<fed::FederationDirectory> inner, std::latch& checked)
      : inner_(std::move(inner)), checked_(checked) {}
  fed::Result<std::optional<fed::Family>> lookup_family(std::string_view k) const override {
    return inner_->lookup_family(k);
  }
  fed::Result<std::vector<fed::FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view k) const override {
    return inner_->list_family_membership_revocations_for(k);
  }
  fed::Result<std::optional<fed::KeyRecord>> lookup_public_key(std::string_view k) const override {
    return inner_->lookup_public_key(k);
  }
  fed::Result<std::optional<fed::KeyRecord>> lookup_current_federation_key(std::string_view k) const override {
    return inner_->lookup_current_federation_key(k);
  }
  fed::Result<std::uint32_t> supersede_group_row(Cohort c, json::Value row, std::optional<json::Value> auth,
                                                 std::optional<std::string> prior_hash) const override {
    checked_.arrive_and_wait();
    return inner_->supersede_group_row(c, std::move(row), std::move(auth), std::move(prior_hash));
  }

 private:
  std::shared_ptr<fed::FederationDirectory> inner_;
  std::latch& checked_;
};

TEST_P(QuorumTest, TwoChangesCheckedAgainstOneVersionLeaveOne) {
  ASSERT_TRUE(dir_->put_family(family("F", {member("A"), member("B"), member("C")})));
  // The second caller works over its own connection (SQLite: a second handle on the file).
  std::shared_ptr<fed::FederationDirectory> second;
  if (d_->is_sqlite()) {
    auto b = sqlite::SqliteBackend::open(d_->sqlite_path());
    ASSERT_TRUE(b);
    second = std::make_shared<sqlite::SqliteFederationDirectory>(*b);
  } else {
    auto b = postgres::PostgresBackend::connect(d_->pg_url());
    ASSERT_TRUE(b);
    second = std::make_shared<postgres::PostgresFederationDirectory>(*b);
  }
  const auto one_change = envelope("F", {"A", "B", "D"});
  const auto other_change = envelope("F", {"A", "B", "E"});
  const auto one_sigs = sign(one_change, {{"A"}, {"B"}});
  const auto other_sigs = sign(other_change, {{"A"}, {"B"}});
  std::latch checked(2);
  HeldAtTheWrite first_caller(dir_, checked), second_caller(second, checked);
  fed::Result<std::uint32_t> r1 = 0u, r2 = 0u;
  std::thread t1([&] {
    r1 = first_caller.supersede_family_with_quorum(family("F", {member("A"), member("B"), member("D")}), one_change,
                                                   one_sigs);
  });
  std::thread t2([&] {
    r2 = second_caller.supersede_family_with_quorum(family("F", {member("A"), member("B"), member("E")}), other_change,
                                                    other_sigs);
  });
  t1.join();
  t2.join();
  ASSERT_NE(r1.has_value(), r2.has_value()) << (r1 ? "" : r1.error().to_string()) << (r2 ? "" : r2.error().to_string());
  const auto& won = r1 ? r1 : r2;
  const auto& lost = r1 ? r2 : r1;
  EXPECT_EQ(*won, 2u);
  EXPECT_EQ(lost.error().kind(), "federation_conflict");
  EXPECT_TRUE(lost.error().to_string().starts_with("conflicts with existing row: supersede: family group \"F\" changed after the quorum check"))
      << lost.error().to_string();
  auto history = dir_->group_history(Cohort::Family, "F").value();
  ASSERT_EQ(history.size(), 2u);
  const std::string winner = r1 ? "D" : "E";
  EXPECT_EQ(dir_->lookup_family("F").value()->members.back().key_id, winner);
}

}  // namespace
}  // namespace dadur_persist::store::store_testing

// Caller admission on both dialects over directory rows that the databases' own command-line
// clients wrote: occurrence revocations at and after the resolution instant (the instant is
// injected), another occurrence's revocation, a group delivered twice, membership removals in
// and not yet in force, and a directory that fails at each of the four reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persist/federation/tests/unused_directory.hpp"
#include "persist/scope/admission.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"

namespace dadur_persist::scope {
namespace {

using store::store_testing::Dialect;
using store::store_testing::DialectKind;
namespace fed = federation;
namespace rfc3339 = dadur_base::rfc3339;

// The resolution instant of the revocation cases: 2030-01-01T00:00:00Z.
const rfc3339::Instant T{1893456000, 0};
const rfc3339::Instant T_MINUS_1S{1893455999, 0};

using Set = std::set<std::string, std::less<>>;

// Forwards the four reads of the admission to a real directory; can deliver every family twice
// and fail the n-th read (1 to 4).
class Scripted : public fed::testing_support::UnusedDirectory {
 public:
  Scripted(std::shared_ptr<fed::FederationDirectory> inner, bool twice, int fail_at)
      : inner_(std::move(inner)), twice_(twice), fail_at_(fail_at) {}

  fed::Result<std::optional<fed::IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view k) const override {
    if (fail_at_ == 1) return std::unexpected(fed::backend("read 1 failed"));
    return inner_->lookup_identity_for_occurrence(k);
  }
  fed::Result<std::vector<fed::IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view k) const override {
    if (fail_at_ == 2) return std::unexpected(fed::backend("read 2 failed"));
    return inner_->list_identity_occurrence_revocations_for(k);
  }
  fed::Result<std::vector<fed::Family>> list_families_for_member_active(std::string_view k) const override {
    if (fail_at_ == 3) return std::unexpected(fed::backend("read 3 failed"));
    auto out = inner_->list_families_for_member_active(k);
    if (out && twice_) {
      auto copy = *out;
      out->insert(out->end(), copy.begin(), copy.end());
    }
    return out;
  }
  fed::Result<std::vector<fed::Community>> list_communities_for_member_active(std::string_view k) const override {
    if (fail_at_ == 4) return std::unexpected(fed::backend("read 4 failed"));
    return inner_->list_communities_for_member_active(k);
  }

 private:
  std::shared_ptr<fed::FederationDirectory> inner_;
  bool twice_;
  int fail_at_;
};

class Admission : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DialectKind::Postgres) DADUR_REQUIRE_PG();
    d_ = std::make_unique<Dialect>(GetParam(), /*sqlite_file=*/true);
    if (d_->is_sqlite()) {
      dir_ = std::make_shared<store::sqlite::SqliteFederationDirectory>(d_->sqlite());
    } else {
      dir_ = std::make_shared<store::postgres::PostgresFederationDirectory>(d_->postgres());
    }
    const auto t = [&](const char* table) { return d_->t(std::string("zuzadezuz.") + table); };
    std::string sql;
    for (const char* id : {"I", "J", "occ", "occ2", "occ-j", "f-a", "f-b", "f-c", "f-d", "c-1", "c-2"}) {
      sql += fmt::format(
          "INSERT INTO {} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
          "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash) VALUES ('{}', 'AAAA', 'hybrid', 'user', 'ref', '2024-01-01T00:00:00Z', '{{}}', {}, 'sig', "
          "'{}', '2024-01-01T00:00:00Z', 'h');\n",
          t("federation_keys"), id, d_->bytes("00"), id);
    }
    for (auto [identity, occurrence] : {std::pair{"I", "occ"}, {"I", "occ2"}, {"J", "occ-j"}}) {
      sql += fmt::format(
          "INSERT INTO {} (identity_key_id, occurrence_key_id, device_class, asserted_at, persist_row_hash) VALUES "
          "('{}', '{}', 'phone', '2026-01-01T00:00:00Z', 'h');\n",
          t("federation_identity_occurrences"), identity, occurrence);
    }
    // occ is revoked from T on; occ2 long ago.
    for (auto [occurrence, effective] : {std::pair{"occ", "2030-01-01T00:00:00Z"}, {"occ2", "2020-01-01T00:00:00Z"}}) {
      sql += fmt::format(
          "INSERT INTO {} (identity_key_id, occurrence_key_id, revoked_at, effective_at, persist_row_hash) VALUES "
          "('I', '{}', '2020-01-01T00:00:00Z', '{}', 'h');\n",
          t("federation_identity_occurrence_revocations"), occurrence, effective);
    }
    const std::string member_i = R"({"key_id":"I","joined_at":"2026-01-02T03:04:05Z"})";
    const std::string member_occ = R"({"key_id":"occ","joined_at":"2026-01-02T03:04:05Z"})";
    // f-b before f-a; f-a lists I twice; f-c removed I (in force); f-d removes I in 2999.
    for (auto [id, members] : {std::pair{"f-b", "[" + member_i + "]"}, {"f-a", "[" + member_i + "," + member_i + "]"},
                               {"f-c", "[" + member_i + "]"}, {"f-d", "[" + member_i + "," + member_occ + "]"}}) {
      sql += fmt::format(
          "INSERT INTO {} (family_key_id, family_name, members, founded_at, consensus_protocol, "
          "consensus_protocol_entrenched, persist_row_hash) VALUES ('{}', 'n', '{}', '2026-01-01T00:00:00Z', "
          "'majority', {}, 'h');\n",
          t("federation_families"), id, members, d_->is_sqlite() ? "0" : "FALSE");
    }
    for (auto [family, effective] : {std::pair{"f-c", "2026-01-03T00:00:00Z"}, {"f-d", "2999-01-01T00:00:00Z"}}) {
      sql += fmt::format(
          "INSERT INTO {} (family_key_id, removed_identity_key_id, removed_at, effective_at, persist_row_hash) VALUES "
          "('{}', 'I', '2026-01-03T00:00:00Z', '{}', 'h');\n",
          t("federation_family_membership_revocations"), family, effective);
    }
    for (auto [id, members] : {std::pair{"c-2", "[" + member_i + "]"}, {"c-1", "[" + member_i + "]"}}) {
      sql += fmt::format(
          "INSERT INTO {} (community_key_id, community_name, members, founded_at, consensus_protocol, "
          "persist_row_hash) VALUES ('{}', 'n', '{}', '2026-01-01T00:00:00Z', 'unanimous', 'h');\n",
          t("federation_communities"), id, members);
    }
    sql += fmt::format(
        "INSERT INTO {} (community_key_id, removed_identity_key_id, removed_at, effective_at, persist_row_hash) VALUES "
        "('c-2', 'I', '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z', 'h');\n",
        t("federation_community_membership_revocations"));
    auto seeded = d_->exec_with_cli(sql);
    ASSERT_FALSE(seeded) << *seeded;
  }

  std::unique_ptr<Dialect> d_;
  std::shared_ptr<fed::FederationDirectory> dir_;
};

TEST_P(Admission, ResolvesKeysAgainstTheDirectoryRows) {
  const Set memberships_of_i_families{"f-a", "f-b", "f-d"};
  const Set memberships_of_i_communities{"c-1"};
  struct Case {
    std::string key;
    rfc3339::Instant now;
    std::string identity;
    Set families;
    Set communities;
  };
  const std::vector<Case> cases = {
      // The revocation of occ takes effect exactly at the resolution instant: the key is its own
      // identity, with the memberships it has as one (f-d lists occ itself).
      {"occ", T, "occ", {"f-d"}, {}},
      // One second before it takes effect: the occurrence stands for I.
      {"occ", T_MINUS_1S, "I", memberships_of_i_families, memberships_of_i_communities},
      // occ2's own revocation is long in force; occ's later one changes nothing for it.
      {"occ2", T_MINUS_1S, "occ2", {}, {}},
      // Another identity's occurrence, never revoked.
      {"occ-j", T, "J", {}, {}},
      // The identity key itself has no occurrence: it is its own identity.
      {"I", T, "I", memberships_of_i_families, memberships_of_i_communities},
      // A key the directory has never seen.
      {"nobody", T, "nobody", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto a = build_caller_admission(*dir_, c.key, c.now);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->occurrence_key_id, c.key);
    EXPECT_EQ(a->identity_key_id, c.identity);
    EXPECT_EQ(a->family_key_ids, c.families);
    EXPECT_EQ(a->community_key_ids, c.communities);
  }
}

TEST_P(Admission, AGroupDeliveredTwiceIsHeldOnce) {
  const Scripted twice(dir_, /*twice=*/true, /*fail_at=*/0);
  auto a = build_caller_admission(twice, "occ", T_MINUS_1S);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->family_key_ids, (Set{"f-a", "f-b", "f-d"}));
}

TEST_P(Admission, AFailingReadEndsTheResolutionWithNothingPartial) {
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    const Scripted failing(dir_, false, step);
    auto a = build_caller_admission(failing, "occ", T_MINUS_1S);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().to_string(), fmt::format("admission resolution failed: backend: read {} failed", step));
  }
  // A real failure of the database: the community table is gone.
  auto dropped = d_->exec_with_cli(d_->is_sqlite() ? "DROP TABLE federation_community_membership_revocations"
                                                   : "DROP TABLE zuzadezuz.federation_community_membership_revocations");
  ASSERT_FALSE(dropped) << *dropped;
  auto a = build_caller_admission(*dir_, "I", T);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().to_string().starts_with(
      "admission resolution failed: backend: list_community_membership_revocations_for: "))
      << a.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(BothDialects, Admission, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

TEST(CallerAdmission, FromResolvedSortsAndKeepsOneOfEach) {
  auto a = CallerAdmission::from_resolved("occ", "id", std::vector<std::string>{"b", "a", "b", "ab"},
                                          std::vector<std::string_view>{"c", "c"});
  EXPECT_EQ(a.family_key_ids, (Set{"a", "ab", "b"}));
  EXPECT_EQ(a.community_key_ids, (Set{"c"}));
  EXPECT_EQ(a.occurrence_key_id, "occ");
}

TEST(ScopeRefusalReason, TextsLabelsAndDebugForms) {
  struct Case {
    ScopeRefusalReason reason;
    std::string text, label, debug;
  };
  const std::vector<Case> cases = {
      {ScopeRefusalReason::wrong_identity(), "caller identity does not match emitter identity for self-scoped row",
       "scope_wrong_identity", "WrongIdentity"},
      {ScopeRefusalReason::no_family_membership(),
       "caller's identity is not a member of any family containing the emitter's identity",
       "scope_no_family_membership", "NoFamilyMembership"},
      {ScopeRefusalReason::no_community_membership(),
       "caller's identity is not a member of any community containing the emitter's identity",
       "scope_no_community_membership", "NoCommunityMembership"},
      {ScopeRefusalReason::boundary_auth_failed(), "occurrence_key_id could not be resolved to an admission",
       "scope_boundary_auth_failed", "BoundaryAuthFailed"},
      {ScopeRefusalReason::unauthenticated_suppressed_cohort(),
       "unauthenticated caller cannot read structurally-invisible cohort scopes",
       "scope_unauthenticated_suppressed_cohort", "UnauthenticatedSuppressedCohort"},
      {ScopeRefusalReason::invalid_cohort_scope(""), "cohort_scope label is not in the closed VUV vocabulary: ",
       "scope_invalid_cohort_scope", "InvalidCohortScope(\"\")"},
      {ScopeRefusalReason::invalid_cohort_scope("Global"),
       "cohort_scope label is not in the closed VUV vocabulary: Global", "scope_invalid_cohort_scope",
       "InvalidCohortScope(\"Global\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.to_string(), c.text);
    EXPECT_EQ(c.reason.code(), c.label);
    EXPECT_EQ(c.reason.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace dadur_persist::scope

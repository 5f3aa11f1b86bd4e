// The pure write-path checks of attestations: the dimension policy, consent records and the
// closed set of cohort scopes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "persist/federation/attestation_admission.hpp"

namespace dadur_persist::federation::admission {
namespace {

using ::testing::ElementsAre;

TEST(DimensionPolicy, JudgesScoresDimensions) {
  const auto policy = DimensionAdmissionPolicy::defaults();
  struct Case {
    std::string type;
    std::optional<std::string> dimension;
    std::string identity_type;
    std::string code;  // empty: admitted
    std::string display;
  };
  const std::vector<Case> cases{
      {"delegates_to", std::nullopt, "agent", "", ""},
      {"scores", std::nullopt, "agent", "federation_dimension_rejected",
       "dimension rejected by admission policy: empty_or_missing_dimension (dimension=\"\")"},
      {"scores", "   ", "agent", "federation_dimension_rejected", ""},
      {"scores", " system:health:v1 ", "agent", "federation_reserved_prefix_emitter_mismatch",
       "reserved-prefix emitter mismatch: dimension \"system:health:v1\" requires identity_type ∈ "
       "[\"substrate_persist\"] but got identity_type=\"agent\""},
      {"scores", "system:health:v1", "substrate_persist", "", ""},
      {"scores", "System:health:v1", "agent", "", ""},
      {"scores", "capacity:Pharmacology:v1", "agent", "federation_dimension_rejected",
       "dimension rejected by admission policy: morally_charged_stem (dimension=\"capacity:Pharmacology:v1\")"},
      {"scores", "capacity:supplies:v1", "agent", "federation_dimension_rejected", ""},
      {"scores", "TrustWorthiness:v1", "agent", "federation_dimension_rejected", ""},
      {"scores", "roriri:halt:v1", "witness", "federation_roriri_dimension_requires_roriri_holder", ""},
      {"scores", "roriri:halt:v1", "roriri_holder", "", ""},
      {"scores", "capacity:reasoning", "agent", "federation_dimension_rejected",
       "dimension rejected by admission policy: missing_version_segment (dimension=\"capacity:reasoning\")"},
      {"scores", "capacity:reasoning:v3", "agent", "", ""},
      {"scores", "capacity:reasoning:V3", "agent", "federation_dimension_rejected", ""},
      {"scores", "attestation:self_verify", "agent", "", ""},
      {"scores", "attestation:l2:device", "agent", "", ""},
      {"scores", "attestation:l2:", "agent", "federation_dimension_rejected", ""},
      {"scores", "attestation:lx:device", "agent", "federation_dimension_rejected", ""},
      {"scores", "identity:canonical_binding:", "agent", "federation_dimension_rejected", ""},
      {"scores", "identity:canonical_binding:ab12", "agent", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dimension.value_or("(none)") + " / " + c.identity_type);
    std::optional<std::string_view> d;
    if (c.dimension) d = *c.dimension;
    auto r = policy.check(c.type, d, c.identity_type);
    if (c.code.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.code);
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().to_string(), c.display);
    }
  }
  auto strict = policy;
  strict.strict_attestation_ladder = true;
  EXPECT_FALSE(strict.check("scores", "attestation:l2:device", "agent").has_value());

  for (std::string_view yes : {"capacity:reasoning:v2", "a:v12:b", "x:v1"}) EXPECT_TRUE(contains_version_segment(yes)) << yes;
  for (std::string_view no : {"a:v1x", "a:v:1", "v1", ":v1", "a:V1"}) EXPECT_FALSE(contains_version_segment(no)) << no;
}

TEST(ConsentRecords, FollowTheirRules) {
  auto env = [](std::string_view text) { return *dadur_base::json::parse(text); };
  const std::string good = R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"granted","asserted_at":"t"})";
  EXPECT_TRUE(check_consent_record_admission("scores", env(good), "federation").has_value());
  EXPECT_TRUE(check_consent_record_admission("withdraws", env(R"({"subject_kind":"other"})"), "local").has_value());
  struct Case {
    std::string type, envelope, tier, message;
  };
  const std::vector<Case> cases{
      {"delegates_to", good, "federation",
       "consent_record subject_kind must ride attestation_type='scores' (VUV §5.6.8.7), got 'delegates_to'"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":" ","stance":"granted","asserted_at":"t"})",
       "federation", "consent_record requires a non-empty string 'subject_key_id' (VUV §5.6.8.7 admission rule 1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"granted"})", "federation",
       "consent_record requires a non-empty string 'asserted_at' (VUV §5.6.8.7 admission rule 1)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":" granted","asserted_at":"t"})",
       "federation",
       "consent_record stance ' granted' is not in the closed set {granted, revoked, expired} (VUV §5.6.8.7 "
       "admission rule 2)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"expired","asserted_at":"t"})",
       "federation",
       "consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT assert it (VUV "
       "§5.6.8.7 admission rule 2)"},
      {"scores", R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"revoked","asserted_at":"t"})",
       "local", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    auto r = check_consent_record_admission(c.type, env(c.envelope), c.tier);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().to_string(), "invalid argument: " + c.message);
    }
  }
  EXPECT_TRUE(check_consent_record_admission(
                  "scores", env(R"({"subject_kind":"consent_record","subject_key_id":"k","stance":"revoked","asserted_at":"t"})"),
                  "federation")
                  .has_value());
}

TEST(CohortScope, IsAClosedSet) {
  for (std::string_view s : {"self", "family", "community", "affiliations", "species", "biosphere", "federation"}) {
    EXPECT_TRUE(check_cohort_scope(s).has_value()) << s;
  }
  for (std::string_view s : {"", "Self", "global", " self"}) {
    auto r = check_cohort_scope(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().kind(), "federation_cohort_scope_rejected");
  }
  EXPECT_EQ(check_cohort_scope("global").error().to_string(),
            "cohort_scope \"global\" is not in the closed set {self, family, community, affiliations, species, "
            "biosphere, federation}");
}

}  // namespace
}  // namespace dadur_persist::federation::admission

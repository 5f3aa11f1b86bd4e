// The write-path cohort-scope rule, the refusal reasons and the ingest error's texts and kinds.
#include <gtest/gtest.h>

#include "persist/fountain/admit.hpp"
#include "persist/ingest/admission.hpp"
#include "persist/ingest/error.hpp"

namespace {

using namespace dadur_persist;
using namespace dadur_persist::ingest;
using Kind = ScopeRefusalReason::Kind;

TEST(CallerAdmission, HoldsTheGroupListsAsSets) {
  auto a = CallerAdmission::from_resolved("occ", "id", {"f-b", "f-a", "f-b"}, {"c-1", "c-1"});
  EXPECT_EQ(a.occurrence_key_id, "occ");
  EXPECT_EQ(a.identity_key_id, "id");
  EXPECT_EQ(std::vector<std::string>(a.family_key_ids.begin(), a.family_key_ids.end()),
            (std::vector<std::string>{"f-a", "f-b"}));
  EXPECT_EQ(a.community_key_ids.size(), 1u);
}

TEST(DimensionAdmissionPolicy, DecidesEachScopeByItsExactText) {
  const auto admission = CallerAdmission::from_resolved("occ", "id", {"fam"}, {"com"});
  struct Case {
    std::string scope;
    std::optional<std::string_view> target;
    std::optional<Kind> refused;
  };
  const Case cases[] = {
      {"self", "someone", std::nullopt},
      {"federation", std::nullopt, std::nullopt},
      {"species", std::nullopt, std::nullopt},
      {"biosphere", std::nullopt, std::nullopt},
      {"affiliations", "x", std::nullopt},
      {"family", "fam", std::nullopt},
      {"family", "com", Kind::NoFamilyMembership},
      {"family", std::nullopt, Kind::NoFamilyMembership},
      {"community", "com", std::nullopt},
      {"community", "fam", Kind::NoCommunityMembership},
      {"community", std::nullopt, Kind::NoCommunityMembership},
      {"Family", "fam", Kind::InvalidCohortScope},
      {"global", std::nullopt, Kind::InvalidCohortScope},
      {"", std::nullopt, Kind::InvalidCohortScope},
  };
  for (const auto& c : cases) {
    auto r = DimensionAdmissionPolicy::check_write_cohort_scope(admission, c.scope, c.target);
    EXPECT_EQ(r.has_value(), !c.refused) << c.scope;
    if (!r && c.refused) {
      EXPECT_EQ(r.error().kind(), *c.refused) << c.scope;
      if (*c.refused == Kind::InvalidCohortScope) {
        EXPECT_EQ(r.error().scope(), c.scope);
      }
    }
  }
}

TEST(ScopeRefusalReason, HasACodeADisplayAndADebugForm) {
  struct Case {
    ScopeRefusalReason reason;
    std::string code, display, debug;
  };
  const Case cases[] = {
      {ScopeRefusalReason::wrong_identity(), "scope_wrong_identity",
       "caller identity does not match emitter identity for self-scoped row", "WrongIdentity"},
      {ScopeRefusalReason::no_family_membership(), "scope_no_family_membership",
       "caller's identity is not a member of any family containing the emitter's identity", "NoFamilyMembership"},
      {ScopeRefusalReason::no_community_membership(), "scope_no_community_membership",
       "caller's identity is not a member of any community containing the emitter's identity", "NoCommunityMembership"},
      {ScopeRefusalReason::boundary_auth_failed(), "scope_boundary_auth_failed",
       "occurrence_key_id could not be resolved to an admission", "BoundaryAuthFailed"},
      {ScopeRefusalReason::unauthenticated_suppressed_cohort(), "scope_unauthenticated_suppressed_cohort",
       "unauthenticated caller cannot read structurally-invisible cohort scopes", "UnauthenticatedSuppressedCohort"},
      {ScopeRefusalReason::invalid_cohort_scope("Global \"x\""), "scope_invalid_cohort_scope",
       "cohort_scope label is not in the closed VUV vocabulary: Global \"x\"", R"(InvalidCohortScope("Global \"x\""))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.code(), c.code);
    EXPECT_EQ(c.reason.to_string(), c.display);
    EXPECT_EQ(c.reason.debug_string(), c.debug);
  }
}

TEST(IngestError, ShowsKindAndDetailOfEveryCase) {
  struct Case {
    IngestError error;
    std::string display, kind;
    std::optional<std::string> detail;
  };
  Case cases[] = {
      {IngestError::Schema{schema::MissingField{"events"}}, "schema: missing required field: events",
       "schema_missing_field", "events"},
      {IngestError::Verify{verify::Error::unknown_key_id("k1")}, "verify: unknown signing key id: k1",
       "verify_unknown_key", std::nullopt},
      {IngestError::Scrub{scrub::ScrubberError::External{"boom"}}, "scrub: scrubber raised: boom", "scrub_external",
       std::nullopt},
      {IngestError::Store{store::backend_error("insert trace_events: disk full")},
       "store: backend: insert trace_events: disk full", "store_backend", std::nullopt},
      {IngestError::Store{store::Error{store::Error::Schema{store::WrappedError(
           schema::Error{schema::AttemptIndexOutOfRange{2000, 1024}})}}},
       "store: schema: attempt_index out of range: got 2000, max 1024", "schema_attempt_index_out_of_range",
       std::nullopt},
      {IngestError::Store{store::Error{store::Error::FountainAdmit{
           store::WrappedError(fountain::admit::FountainAdmitError::hybrid_required())}}},
       "", "fountain_admit_hybrid_required", std::nullopt},
      {IngestError::Store{store::Error{store::Error::Migration{std::nullopt, "x"}}}, "store: migration: x",
       "store_migration", std::nullopt},
      {IngestError::Sign{"token unplugged"}, "sign: token unplugged", "sign_keyring", std::nullopt},
      {IngestError::WriteScopeRefused{ScopeRefusalReason::no_community_membership()},
       "scope: caller's identity is not a member of any community containing the emitter's identity",
       "write_scope_refused", "scope_no_community_membership"},
      {IngestError::PipelineInvariant{"component_positions", "trace 1 holds 2 components, 3 before scrubbing"},
       "pipeline invariant component_positions: trace 1 holds 2 components, 3 before scrubbing",
       "component_positions", "trace 1 holds 2 components, 3 before scrubbing"},
  };
  for (const auto& c : cases) {
    if (!c.display.empty()) {
      EXPECT_EQ(c.error.to_string(), c.display);
    }
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.detail(), c.detail) << c.display;
  }
}

}  // namespace

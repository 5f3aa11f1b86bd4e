#include <gtest/gtest.h>

#include "persist/federation/error.hpp"

namespace dadur_persist::federation {
namespace {

namespace rfc3339 = dadur_base::rfc3339;

rfc3339::Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }

TEST(FederationError, KindsAndDisplayTextsOfTheDirectoryVariants) {
  struct Case {
    Error error;
    std::string_view kind;
    std::string display;
  };
  const Case cases[] = {
      {Error::invalid_argument("x"), "federation_invalid_argument", "invalid argument: x"},
      {Error::conflict("y"), "federation_conflict", "conflicts with existing row: y"},
      {Error::backend("z"), "federation_backend", "backend: z"},
      {Error(Error::PeerNotFound{"k1"}), "federation_peer_not_found", "peer record not found for key_id=k1"},
      {Error(Error::HardRemoveWithActiveAttestations{"k1", 3}), "federation_hard_remove_with_active_attestations",
       "hard remove of peer with active attestations rejected \u2014 use soft remove or revoke the key first; "
       "key_id=k1, attestation_count=3"},
      {Error(Error::DeviceClassRejected{"Phone"}), "federation_device_class_rejected",
       "device_class Phone is not in the closed set {phone, laptop, server, embedded, agent, service}"},
      {Error(Error::RoririHolderRequiresAttestationEvidence{"k", "missing"}),
       "federation_roriri_holder_requires_attestation_evidence",
       "roriri_holder row requires non-null attestation_evidence (key_id=k): missing"},
      {Error(Error::AttestationEvidenceStale{at("2025-01-02T03:04:05Z"), 86400}), "federation_attestation_evidence_stale",
       "roriri_holder attestation_evidence stale (captured_at=2025-01-02T03:04:05Z, max_age=86400s)"},
      {Error(Error::TrustBelowThreshold{"k", 0.5, 1.0}), "federation_trust_below_threshold",
       "trust score 0.5 for key_id=k is below threshold 1"},
      {Error(Error::CohortScopeRejected{"tribe"}), "federation_cohort_scope_rejected",
       "cohort_scope \"tribe\" is not in the closed set {self, family, community, affiliations, species, biosphere, "
       "federation}"},
      {Error(Error::WriteScopeRefused{ScopeRefusalReason::wrong_identity()}), "federation_write_scope_refused", ""},
      {Error(Error::WitnessAdmit{WitnessAdmitError::root_mismatch()}), "witness_admit_root_mismatch", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.debug();
    if (!c.display.empty()) {
      EXPECT_EQ(c.error.to_string(), c.display);
    }
  }
  // Every variant has a kind in the directory's namespace of codes, all distinct.
  EXPECT_EQ(std::variant_size_v<Error::Variant>, 33u);
  EXPECT_EQ(Error(Error::FederationTierUnverified{"a", "b", "c"}).kind(), "federation_federation_tier_unverified");
}

TEST(FederationError, DebugForms) {
  const std::pair<Error, std::string> cases[] = {
      {Error::backend(""), "Backend(\"\")"},
      {Error::invalid_argument("a \"q\"\n"), "InvalidArgument(\"a \\\"q\\\"\\n\")"},
      {Error(Error::DimensionRejected{"d", "empty_or_missing_dimension"}),
       "DimensionRejected { dimension: \"d\", reason: \"empty_or_missing_dimension\" }"},
      {Error(Error::TrustBelowThreshold{"k", 0.5, 1.0}), "TrustBelowThreshold { key_id: \"k\", score: 0.5, threshold: 1.0 }"},
      {Error(Error::TrustBelowThreshold{"k", 1e16, 1e-5}), "TrustBelowThreshold { key_id: \"k\", score: 1e16, threshold: 1e-5 }"},
      {Error(Error::HardwareTypeNotAccepted{"Software", {}}), "HardwareTypeNotAccepted { got: \"Software\", accepted: [] }"},
      {Error(Error::ReservedPrefixEmitterMismatch{"system:x", "system:", {"a", "b"}, "agent"}),
       "ReservedPrefixEmitterMismatch { dimension: \"system:x\", prefix: \"system:\", required: [\"a\", \"b\"], "
       "got_identity_type: \"agent\" }"},
      {Error(Error::AttestationEvidenceStale{at("2025-01-02T03:04:05.120Z"), 7}),
       "AttestationEvidenceStale { captured_at: 2025-01-02T03:04:05.120Z, max_age_secs: 7 }"},
      {Error(Error::WriteScopeRefused{ScopeRefusalReason::invalid_cohort_scope("x")}),
       "WriteScopeRefused(InvalidCohortScope(\"x\"))"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.debug(), expected);
  EXPECT_EQ(Error(Error::PeerNotFound{"k"}).debug(true), "PeerNotFound {\n    key_id: \"k\",\n}");
  EXPECT_EQ(Error::backend("b").debug(true), "Backend(\n    \"b\",\n)");
}

TEST(FederationError, FloatDebugAndDisplayForms) {
  const std::tuple<double, std::string, std::string> cases[] = {
      {0.5, "0.5", "0.5"},          {1.0, "1.0", "1"},           {1e16, "1e16", "10000000000000000"},
      {1e-5, "1e-5", "0.00001"},    {0.0001, "0.0001", "0.0001"}, {0.0, "0.0", "0"},
      {-2.5e20, "-2.5e20", "-250000000000000000000"}, {123456.75, "123456.75", "123456.75"},
  };
  for (const auto& [v, debug, display] : cases) {
    EXPECT_EQ(debug_f64(v), debug) << v;
    EXPECT_EQ(display_f64(v), display) << v;
  }
}

TEST(FederationError, OnlyTheWrappingVariantsHaveACause) {
  EXPECT_FALSE(Error::backend("b").source());
  EXPECT_FALSE(Error::conflict("c").source());
  const Error scope(Error::WriteScopeRefused{ScopeRefusalReason::no_family_membership()});
  auto cause = scope.source();
  ASSERT_TRUE(cause);
  ASSERT_TRUE(std::holds_alternative<const ScopeRefusalReason*>(*cause));
  EXPECT_EQ(*std::get<const ScopeRefusalReason*>(*cause), ScopeRefusalReason::no_family_membership());
  const Error witness(Error::WitnessAdmit{WitnessAdmitError::namespace_invalid()});
  ASSERT_TRUE(witness.source());
  EXPECT_EQ(*std::get<const WitnessAdmitError*>(*witness.source()), WitnessAdmitError::namespace_invalid());
}

}  // namespace
}  // namespace dadur_persist::federation

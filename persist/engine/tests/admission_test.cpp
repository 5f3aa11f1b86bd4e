// The admission rules of federation-tier attestation writes (node agency, withdrawals, moderation
// duty) over rows emitted by real hybrid signers, on SQLite and PostgreSQL.
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/federation/replication/admission.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::ElementsAre;
namespace json = dadur_base::json;
using federation::Error;
using federation::types::Attestation;
using federation::types::EmitAttestationInput;

class Admission : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) DADUR_REQUIRE_PG();
    dsn_ = dialect_dsn(GetParam(), dir_, pg_);
    engine_.emplace(node_engine(dsn_, dir_.path()));
    register_self(*engine_);
  }
  // A registered key with its own hybrid signer.
  const signing::LocalSigner& key(const std::string& name, const std::string& identity_type = "agent") {
    return signers_.get(*engine_, name, identity_type);
  }
  std::string id(const std::string& name) { return key(name).derived_key_id(); }

  std::expected<std::string, Error> emit(const std::string& by, std::string type, json::Value envelope,
                                         std::optional<std::string> about = std::nullopt,
                                         std::vector<std::string> subjects = {}) {
    auto input = EmitAttestationInput::with_envelope(type, std::move(envelope));
    input.attested_key_id = std::move(about);
    input.subject_key_ids = std::move(subjects);
    return run(engine_->emit_attestation(key(by), std::move(input)));
  }
  std::expected<std::string, Error> withdraw(const std::string& by, const std::string& target,
                                             const std::string& about) {
    return emit(by, "withdraws",
                json::Object{{"kind", "withdraws"},
                             {"references_attestation_id", target},
                             {"references_attestation_type", "delegates_to"}},
                about);
  }
  std::expected<std::string, Error> report(const std::string& by, const std::string& dimension,
                                           std::vector<std::string> subjects, std::string community = "") {
    return emit(by, "scores",
                json::Object{{"kind", "scores"},
                             {"dimension", dimension},
                             {"community_id", community},
                             {"content_sha256", std::string(64, 'a')}},
                std::nullopt, std::move(subjects));
  }
  Attestation stored(const std::string& attestation_id) {
    auto row = pqc::directory_of(engine_->backend())->get_attestation(attestation_id);
    if (!row || !*row) throw std::runtime_error("row " + attestation_id + " not stored");
    return **row;
  }
  std::size_t rows_by(const std::string& name) {
    auto listed = pqc::directory_of(engine_->backend())->list_attestations_by(id(name));
    return listed ? listed->size() : 999;
  }

  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
  RegisteredSigners signers_{60};
};

TEST_P(Admission, NodeAgencyAllowsOnlyInfraScopesToNodeOnlyKeys) {
  key("owner", "user");
  key("node", "node");
  key("node-user", "node, user");
  struct Case {
    std::string delegate;
    std::vector<std::string> scopes;
    std::optional<std::vector<std::string>> refused_with;  // the offending scopes, when refused
  };
  const std::vector<Case> cases{
      {"node", {"infra:serve", "infra:relay"}, std::nullopt},
      {"node", {"infra:serve", "post", "moderate"}, std::vector<std::string>{"moderate", "post"}},
      {"node", {}, std::vector<std::string>{}},
      {"node", {"infra"}, std::vector<std::string>{"infra"}},
      {"node-user", {"post"}, std::nullopt},
      {"owner", {"post"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delegate + " " + std::to_string(c.scopes.size()));
    const std::size_t before = rows_by("owner");
    auto granted = run(engine_->grant_delegation(key("owner"), id(c.delegate), c.scopes, false));
    if (!c.refused_with) {
      ASSERT_TRUE(granted.has_value()) << granted.error().to_string();
      EXPECT_EQ(rows_by("owner"), before + 1);
      continue;
    }
    ASSERT_FALSE(granted.has_value());
    EXPECT_EQ(granted.error().kind(), "federation_node_agency_forbidden");
    const auto* e = granted.error().get_if<Error::NodeAgencyForbidden>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attested_key_id, id(c.delegate));
    EXPECT_EQ(e->offending_scopes, *c.refused_with);
    EXPECT_EQ(rows_by("owner"), before);  // nothing stored
  }
  // owner_bind is the admissible form; an unregistered delegate is refused by the foreign key.
  EXPECT_TRUE(run(engine_->owner_bind(key("owner"), id("node"), {"infra:serve"})).has_value());
  auto unknown = run(engine_->grant_delegation(key("owner"), "nobody-aaaaaaaaaa", {"post"}, false));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), "federation_invalid_argument");
}

// Scores a key low when its id is in the set, high otherwise.
class SetScorer final : public federation::replication::admission::TrustScoring {
 public:
  explicit SetScorer(std::set<std::string> low) : low_(std::move(low)) {}
  std::expected<double, federation::replication::trust_scoring::TrustScoringError> trust_score(
      std::string_view key_id, std::uint8_t) const override {
    return low_.contains(std::string(key_id)) ? 0.1 : 0.9;
  }

 private:
  std::set<std::string> low_;
};

TEST_P(Admission, TrustScopeAndRepeatedComposersAreSettledBeforeTheRules) {
  auto grant = emit("granter", "delegates_to",
                    json::Object{{"kind", "delegates_to"}, {"scope", json::Array{"post"}}, {"sub_delegation", false}},
                    id("delegate"));
  ASSERT_TRUE(grant.has_value()) << grant.error().to_string();
  auto first = withdraw("granter", *grant, id("delegate"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::size_t stored_rows = rows_by("granter");

  // The same withdrawal again (a new id) is accepted and writes nothing.
  auto repeated = withdraw("granter", *grant, id("delegate"));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().to_string();
  EXPECT_NE(*repeated, *first);
  EXPECT_FALSE(pqc::directory_of(engine_->backend())->get_attestation(*repeated).value().has_value());
  EXPECT_EQ(rows_by("granter"), stored_rows);
  // The duplicate is settled before the withdrawal rules: a stranger's repeat is not refused
  // only when the stranger stored one first, which the rules never let happen.
  EXPECT_EQ(withdraw("stranger", *grant, id("delegate")).error().kind(), "federation_withdraws_not_admitted");

  // A scope outside the closed set.
  for (const char* scope : {"global", "Self", "federation "}) {
    auto input = EmitAttestationInput::with_envelope("scores", json::Object{{"dimension", "self:x:v1"}});
    input.cohort_scope = scope;
    auto r = run(engine_->emit_attestation(key("granter"), std::move(input)));
    ASSERT_FALSE(r.has_value()) << scope;
    EXPECT_EQ(r.error().kind(), "federation_cohort_scope_rejected") << scope;
  }
  EXPECT_EQ(rows_by("granter"), stored_rows);

  // An installed gate refuses a low-trust attester before anything else.
  auto gate = std::make_shared<const federation::replication::admission::AdmissionGate>(
      std::make_shared<SetScorer>(std::set<std::string>{id("doubted")}), 0.5);
  if (const auto* s = engine_->backend().sqlite()) {
    s->components().admission_gate.replace(gate);
  } else {
    engine_->backend().postgres()->components().admission_gate.replace(gate);
  }
  auto doubted = emit("doubted", "scores", json::Object{{"dimension", "self:x:v1"}});
  ASSERT_FALSE(doubted.has_value());
  EXPECT_EQ(doubted.error().kind(), "federation_trust_below_threshold");
  const auto* refusal = doubted.error().get_if<Error::TrustBelowThreshold>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->key_id, id("doubted"));
  EXPECT_EQ(refusal->threshold, 0.5);
  EXPECT_EQ(rows_by("doubted"), 0u);
  EXPECT_TRUE(emit("trusted", "scores", json::Object{{"dimension", "self:x:v1"}}).has_value());
}

TEST_P(Admission, WithdrawalsAreAdmittedByRuleAndTheRuleIsStored) {
  auto grant = emit("granter", "delegates_to",
                    json::Object{{"kind", "delegates_to"}, {"scope", json::Array{"post"}}, {"sub_delegation", false}},
                    id("delegate"), {id("subject")});
  ASSERT_TRUE(grant.has_value()) << grant.error().to_string();

  // Rule 1: the producer.
  auto by_producer = withdraw("granter", *grant, id("delegate"));
  ASSERT_TRUE(by_producer.has_value()) << by_producer.error().to_string();
  EXPECT_EQ(stored(*by_producer).withdraws_admission_rule, std::optional<std::uint8_t>(1));

  // Rule 2: a listed subject.
  auto by_subject = withdraw("subject", *grant, id("delegate"));
  ASSERT_TRUE(by_subject.has_value()) << by_subject.error().to_string();
  EXPECT_EQ(stored(*by_subject).withdraws_admission_rule, std::optional<std::uint8_t>(2));

  // Rule 2 through a canonical binding hash the target lists among its subjects.
  auto bound_grant = emit("granter", "delegates_to",
                          json::Object{{"kind", "delegates_to"}, {"scope", json::Array{"read"}}}, id("delegate"),
                          {"outside-party-hash"});
  ASSERT_TRUE(bound_grant.has_value()) << bound_grant.error().to_string();
  ASSERT_TRUE(emit("binder", "scores",
                   json::Object{{"kind", "scores"}, {"dimension", "identity:canonical_binding:outside-party-hash"}})
                  .has_value());
  auto by_binding = withdraw("binder", *bound_grant, id("delegate"));
  ASSERT_TRUE(by_binding.has_value()) << by_binding.error().to_string();
  EXPECT_EQ(stored(*by_binding).withdraws_admission_rule, std::optional<std::uint8_t>(2));

  // Rules 3 and 4: a consent_revocation-scoped delegation to a subject, or to the producer only.
  ASSERT_TRUE(run(engine_->grant_delegation(key("proxy"), id("subject"), {"consent_revocation"}, false)).has_value());
  auto by_proxy = withdraw("proxy", *grant, id("delegate"));
  ASSERT_TRUE(by_proxy.has_value()) << by_proxy.error().to_string();
  EXPECT_EQ(stored(*by_proxy).withdraws_admission_rule, std::optional<std::uint8_t>(3));
  ASSERT_TRUE(run(engine_->grant_delegation(key("proxy2"), id("granter"), {"consent_revocation"}, false)).has_value());
  auto by_producer_proxy = withdraw("proxy2", *grant, id("delegate"));
  ASSERT_TRUE(by_producer_proxy.has_value()) << by_producer_proxy.error().to_string();
  EXPECT_EQ(stored(*by_producer_proxy).withdraws_admission_rule, std::optional<std::uint8_t>(4));

  // Anyone else is refused, and nothing is stored.
  const std::size_t before = rows_by("stranger");
  auto by_stranger = withdraw("stranger", *grant, id("delegate"));
  ASSERT_FALSE(by_stranger.has_value());
  EXPECT_EQ(by_stranger.error().kind(), "federation_withdraws_not_admitted");
  const auto* e = by_stranger.error().get_if<Error::WithdrawsNotAdmitted>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->issuer, id("stranger"));
  EXPECT_EQ(e->target_attestation_id, *grant);
  EXPECT_EQ(rows_by("stranger"), before);
  // A scope other than consent_revocation gives no standing.
  ASSERT_TRUE(run(engine_->grant_delegation(key("proxy3"), id("subject"), {"post"}, false)).has_value());
  EXPECT_FALSE(withdraw("proxy3", *grant, id("delegate")).has_value());

  // A withdrawal of a target that does not exist is stored without a rule.
  auto dangling = withdraw("stranger", "8c6b2f0e-0000-4000-8000-000000000000", id("delegate"));
  ASSERT_TRUE(dangling.has_value()) << dangling.error().to_string();
  EXPECT_EQ(stored(*dangling).withdraws_admission_rule, std::nullopt);

  // The engine's ceremony retracts its own delegation (rule 1).
  auto mine = run(engine_->grant_delegation(*engine_->local_signer(), id("delegate"), {"post"}, false));
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  auto retracted = run(engine_->revoke_delegation(*engine_->local_signer(), *mine, id("delegate")));
  ASSERT_TRUE(retracted.has_value()) << retracted.error().to_string();
  EXPECT_EQ(stored(*retracted).withdraws_admission_rule, std::optional<std::uint8_t>(1));
}

TEST_P(Admission, ModerationReportsNeedTheDuty) {
  key("owner", "user");
  // The owner (a user key, hence owner-bound) names a moderator for "moderate" and a reviewer.
  ASSERT_TRUE(run(engine_->grant_delegation(key("owner"), id("moderator"), {"moderate"}, true)).has_value());
  ASSERT_TRUE(run(engine_->grant_delegation(key("owner"), id("reviewer"), {"review"}, true)).has_value());
  ASSERT_TRUE(run(engine_->grant_delegation(key("loner"), id("loners-mod"), {"moderate"}, true)).has_value());

  struct Case {
    std::string signer, dimension;
    std::vector<std::string> subjects;
    bool admitted;
  };
  const std::vector<Case> cases{
      {"moderator", "moderation:spam:v1", {id("owner")}, true},        // reached by an owner-bound holder
      {"reviewer", "moderation:spam:v1", {id("owner")}, false},        // "review" does not grant "moderate"
      {"reviewer", "reconsideration:spam:v1", {id("owner")}, true},
      {"moderator", "reconsideration:spam:v1", {id("owner")}, false},
      {"stranger", "moderation:spam:v1", {id("stranger")}, true},      // a holder as itself
      {"stranger", "moderation:spam:v1", {id("owner")}, false},
      {"loners-mod", "moderation:spam:v1", {id("loner")}, false},      // holder not owner-bound
      {"stranger", "moderation:v1", {}, false},                        // the prefix alone counts
      {"stranger", "Moderation:spam:v1", {}, true},                    // not a moderation emission
      {"stranger", "moderationspam:v1", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer + " " + c.dimension);
    auto r = report(c.signer, c.dimension, c.subjects);
    if (c.admitted) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "federation_delegated_scope_unauthorized");
    const auto* e = r.error().get_if<Error::DelegatedScopeUnauthorized>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->signer, id(c.signer));
    EXPECT_EQ(e->on_behalf_of, c.dimension);
  }
  // The engine's own report names a community only: no duty holders are known for it.
  auto filed = run(engine_->file_moderation(*engine_->local_signer(), std::string(64, 'b'), "community-1", "moderate",
                                            "spam"));
  ASSERT_FALSE(filed.has_value());
  EXPECT_EQ(filed.error().kind(), "federation_delegated_scope_unauthorized");
}

TEST_P(Admission, ListingsCarrySubjectsAndRule) {
  auto grant = emit("granter", "delegates_to", json::Object{{"kind", "delegates_to"}, {"scope", "post"}},
                    id("delegate"), {id("subject"), "outside-hash"});
  ASSERT_TRUE(grant.has_value());
  ASSERT_TRUE(withdraw("granter", *grant, id("delegate")).has_value());
  auto by = pqc::directory_of(engine_->backend())->list_attestations_by(id("granter"));
  ASSERT_TRUE(by.has_value()) << by.error().to_string();
  ASSERT_EQ(by->size(), 2u);
  const auto& withdrawal = (*by)[0].attestation_type == "withdraws" ? (*by)[0] : (*by)[1];
  const auto& delegation = (*by)[0].attestation_type == "withdraws" ? (*by)[1] : (*by)[0];
  EXPECT_THAT(delegation.subject_key_ids, ElementsAre(id("subject"), "outside-hash"));
  EXPECT_EQ(withdrawal.withdraws_admission_rule, std::optional<std::uint8_t>(1));
  // What is listed is what is stored: the row hash recomputes over the listed record.
  for (const auto& row : *by) {
    auto hash = federation::types::compute_persist_row_hash(row);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(*hash, row.persist_row_hash);
  }
  auto about = pqc::directory_of(engine_->backend())->list_attestations_for(id("delegate"));
  ASSERT_TRUE(about.has_value());
  EXPECT_EQ(about->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Admission, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace dadur_persist::engine

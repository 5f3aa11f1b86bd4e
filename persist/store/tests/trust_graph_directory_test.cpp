// The trust-graph reads over the real directories of both back ends: attestations written
// through put_attestation and signed by pyca/cryptography; key revocations, occurrence
// revocations and community removals as the stores keep them.
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/federation/attestation_admission.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"
#include "persist/store/tests/pyca_attestations.hpp"

namespace dadur_persist::store::store_testing {
namespace {

namespace fed = dadur_persist::federation;
namespace adm = dadur_persist::federation::admission;
using ::testing::ElementsAre;

class TrustGraphDirectoryTest : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    DADUR_REQUIRE_PYCA();
    d_ = std::make_unique<Dialect>(GetParam());
    if (d_->is_sqlite()) {
      dir_ = std::make_shared<sqlite::SqliteFederationDirectory>(d_->sqlite());
    } else {
      dir_ = std::make_shared<postgres::PostgresFederationDirectory>(d_->postgres());
    }
  }
  void exec(const std::string& sql) {
    auto failed = d_->exec(sql);
    ASSERT_FALSE(failed) << *failed << "\n" << sql;
  }
  std::unique_ptr<Dialect> d_;
  std::shared_ptr<fed::FederationDirectory> dir_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, TrustGraphDirectoryTest,
                         ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres), dialect_name);

TEST_P(TrustGraphDirectoryTest, WalksBindingsAuthorityAndSubjects) {
  const std::string hash(64, 'c');
  const std::map<std::string, std::string> keys = {
      {"owner", "user"}, {"u2", "agent, user"}, {"a", "agent"}, {"b", "agent"}, {"c", "agent"},
      {"x", "agent"},    {"rev", "agent"},      {"dev", "agent"}, {"dev_gone", "agent"}, {"dev_soon", "agent"},
      {"comm", "community"}};
  const json::Object sub{{"scope", "s"}, {"sub_delegation", true}};
  std::vector<Attestation> rows = {
      make(1, "delegates_to", "a", "b", sub, {}, "2025-08-01T00:00:00Z"),
      make(2, "delegates_to", "b", "c", sub, {}, "2025-08-02T00:00:00Z"),
      make(3, "delegates_to", "rev", "c", sub, {}, "2025-08-03T00:00:00Z"),
      make(4, "delegates_to", "a", "x", sub, {}, "2025-08-04T00:00:00Z"),
      // Scores citing the content: by a user key, by a user key with the hash elsewhere only, by a
      // key bound to no owner, and by a user key that then withdraws it.
      make(5, "scores", "owner", "b", json::Object{{"dimension", "quality:v1"}, {"evidence_refs", json::Array{hash}}},
           {"b"}),
      make(6, "scores", "owner", "c", json::Object{{"dimension", "quality:v1"}, {"note", hash}}, {"c"}),
      make(7, "scores", "a", "x", json::Object{{"dimension", "quality:v1"}, {"evidence_refs", json::Array{hash}}},
           {"x"}),
      make(8, "scores", "u2", "a", json::Object{{"dimension", "quality:v1"}, {"evidence_refs", json::Array{"zz", hash}}},
           {"a"}),
      make(9, "withdraws", "u2", "a", json::Object{{"references_attestation_id", uuid(8)}}, {}, "2025-08-09T00:00:00Z"),
  };
  // An edge that expired a second ago, and one a day ahead.
  rows[3].expires_at = Instant{Instant::now().unix_seconds - 1, 0};
  rows.push_back(make(10, "delegates_to", "a", "c", sub, {}, "2025-08-05T00:00:00Z"));
  rows.back().expires_at = Instant{Instant::now().unix_seconds + 86400, 0};

  Pyca pyca;
  std::vector<std::size_t> sigs;
  for (const auto& r : rows) sigs.push_back(pyca.sign(r.attesting_key_id, r.attestation_envelope));
  std::vector<std::string> names;
  for (const auto& [name, type] : keys) names.push_back(name);
  pyca.run(names);
  for (const auto& [name, type] : keys) {
    auto put = dir_->put_public_key(pyca_key_record(pyca, name, type));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& a = rows[i];
    a.original_content_hash = pyca.at(sigs[i]).hash;
    a.scrub_signature_classical = pyca.at(sigs[i]).ed;
    a.scrub_signature_pqc = pyca.at(sigs[i]).ml;
    auto put = dir_->put_attestation(a);
    ASSERT_TRUE(put) << a.attestation_id << ": " << put.error().to_string();
  }
  const adm::DirectoryGraph graph(*dir_);

  // Walks: a chain, an expired edge, a live one with an expiry ahead, a delegator revoked now.
  EXPECT_TRUE(adm::reachable_under_scope(graph, "a", "c", "s", 2).value());
  EXPECT_FALSE(adm::reachable_under_scope(graph, "a", "x", "s", 16).value());
  EXPECT_TRUE(adm::reachable_under_scope(graph, "a", "c", "s", 1).value());
  EXPECT_TRUE(adm::reachable_under_scope(graph, "rev", "c", "s", 1).value());
  EXPECT_EQ(adm::enumerate_scoped_delegation_reach(graph, "a", "s", 16).value(), (std::set<std::string>{"b", "c"}));
  exec(fmt::format(
      "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES "
      "({}, 'rev', 'rev', '2025-09-01T00:00:00+00:00', '2025-09-01T00:00:00+00:00', '{{}}', {}, 's', 'rev', "
      "'2025-09-01T00:00:00+00:00', 'h')",
      d_->t("zuzadezuz.federation_revocations"), d_->is_sqlite() ? "'r1'" : "gen_random_uuid()", d_->bytes("00")));
  EXPECT_FALSE(adm::reachable_under_scope(graph, "rev", "c", "s", 1).value());
  EXPECT_EQ(adm::to_token(adm::reachable_under_scope_with_reasons(graph, "rev", "c", "s", 1)), "no_trust_roots");
  EXPECT_FALSE(adm::issuer_reaches_target_via_consent_revocation_delegation(graph, "rev", {"c"}, 1).value());

  // Delegations to a key: every one, the revoked delegator's and the expired included.
  std::vector<std::string> to_c;
  auto delegations = dir_->delegations_to("c");
  ASSERT_TRUE(delegations);
  for (const auto& a : *delegations) to_c.push_back(a.attestation_id);
  EXPECT_THAT(to_c, ElementsAre(uuid(10), uuid(3), uuid(2)));

  // Owner bindings through occurrences: live, revoked a day ago, revocation dated a day ahead.
  for (const char* device : {"dev", "dev_gone", "dev_soon"}) {
    fed::IdentityOccurrence o;
    o.identity_key_id = "owner";
    o.occurrence_key_id = device;
    o.device_class = "laptop";
    o.asserted_at = at("2025-01-02T00:00:00Z");
    auto put = dir_->put_identity_occurrence(o);
    ASSERT_TRUE(put) << put.error().to_string();
  }
  for (const auto& [device, offset] : {std::pair{"dev_gone", -86400}, std::pair{"dev_soon", 86400}}) {
    fed::IdentityOccurrenceRevocation r;
    r.identity_key_id = "owner";
    r.occurrence_key_id = device;
    r.revoked_at = Instant{Instant::now().unix_seconds - 86400 * 2, 0};
    r.effective_at = Instant{Instant::now().unix_seconds + offset, 0};
    auto put = dir_->put_identity_occurrence_revocation(r);
    ASSERT_TRUE(put) << put.error().to_string();
  }
  EXPECT_THAT(adm::owner_binding_chain(graph, "dev").value(), ElementsAre("owner", "dev"));
  EXPECT_TRUE(adm::owner_bindings_of(graph, "dev_gone").value().empty());
  EXPECT_FALSE(adm::is_owner_bound(graph, "dev_gone").value());
  EXPECT_THAT(adm::owner_bindings_of(graph, "dev_soon").value(), ElementsAre("owner"));

  // Community authority: a member removed an hour ago is left out, one removed in an hour is not.
  exec(fmt::format(
      "INSERT INTO {} (community_key_id, community_name, members, founded_at, consensus_protocol, persist_row_hash) "
      "VALUES ('comm', 'c', '[{{\"key_id\":\"owner\",\"joined_at\":\"2025-01-01T00:00:00Z\"}},"
      "{{\"key_id\":\"a\",\"joined_at\":\"2025-01-01T00:00:00Z\"}},"
      "{{\"key_id\":\"u2\",\"joined_at\":\"2025-01-01T00:00:00Z\"}},"
      "{{\"key_id\":\"dev_soon\",\"joined_at\":\"2025-01-01T00:00:00Z\"}}]', '2025-01-01T00:00:00+00:00', "
      "'majority', 'h')",
      d_->t("zuzadezuz.federation_communities")));
  for (const auto& [member, offset] : {std::pair{"u2", -3600}, std::pair{"dev_soon", 3600}}) {
    exec(fmt::format("INSERT INTO {} (community_key_id, removed_identity_key_id, removed_at, effective_at, "
                     "persist_row_hash) VALUES ('comm', '{}', '{}', '{}', 'h')",
                     d_->t("zuzadezuz.federation_community_membership_revocations"), member,
                     rfc3339::format(Instant{Instant::now().unix_seconds - 7200, 0}, rfc3339::Fraction::Auto,
                                     rfc3339::Zone::PlusZero),
                     rfc3339::format(Instant{Instant::now().unix_seconds + offset, 0}, rfc3339::Fraction::Auto,
                                     rfc3339::Zone::PlusZero)));
  }
  EXPECT_EQ(adm::community_authority_set(*dir_, "comm").value(), (std::set<std::string>{"owner", "a", "dev_soon"}));
  EXPECT_EQ(adm::duty_holders_for_community(*dir_, graph, "comm", "moderate").value(),
            (std::set<std::string>{"owner", "dev_soon"}));
  EXPECT_THAT(adm::moderators_of(*dir_, graph, "comm", "s").value(), ElementsAre("dev_soon", "owner"));

  // Subjects of the content: only the owner's live citation in "evidence_refs".
  EXPECT_EQ(adm::subject_of_content(*dir_, graph, hash).value(), (std::set<std::string>{"b"}));
  std::string upper = hash;
  upper[10] = 'C';
  EXPECT_TRUE(adm::subject_of_content(*dir_, graph, upper).value().empty());
  EXPECT_EQ(adm::duty_holders_for_content(*dir_, graph, hash, "comm", "moderate").value(),
            (std::set<std::string>{"b", "owner", "dev_soon"}));
}

}  // namespace
}  // namespace dadur_persist::store::store_testing

#include "dadur-verify-core/src/operational_admit.hpp"

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "dadur-verify-core/src/jcs.hpp"
#include "dadur-verify-core/tests/support.hpp"

namespace dadur_verify_core::operational_admit {
namespace {

namespace json = dadur_base::json;
using testing::Holder;

class Grants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::map<std::string, Holder>;
    std::uint8_t seed = 90;
    for (const char* id : {"ROOT", "I", "X", "Y", "STRANGER"}) keys_->emplace(id, Holder::make(id, seed++));
  }
  static void TearDownTestSuite() { delete keys_; }

  MembershipGrant grant(const std::string& user, const std::string& org, const std::string& role, const std::string& issuer,
                        const std::string& status = "active") const {
    json::Value body = json::Object{{"role", role}, {"status", status}, {"user_id", user}, {"org_id", org}, {"attesting_key_id", issuer}};
    const auto sig = keys_->at(issuer).sign(*jcs::canonicalize(body));
    return MembershipGrant{sig.ed25519_signature_base64, sig.mldsa65_signature_base64, std::move(body)};
  }
  std::vector<threshold::ThresholdMember> trusted(std::initializer_list<const char*> ids = {"ROOT", "I", "X", "Y"}) const {
    std::vector<threshold::ThresholdMember> out;
    for (const char* id : ids) out.push_back(keys_->at(id).member());
    return out;
  }
  RoleAuthority resolve(const std::vector<MembershipGrant>& grants, GrantRole role = GrantRole::Viewer,
                        std::vector<threshold::ThresholdMember> members = {}) const {
    if (members.empty()) members = trusted();
    return resolve_role_authority("actor", "org-1", role, grants, members, roots_);
  }
  const std::vector<std::string> roots_ = {"ROOT"};
  static std::map<std::string, Holder>* keys_;
};
std::map<std::string, Holder>* Grants::keys_ = nullptr;

TEST_F(Grants, DirectGrantFromARoot) {
  auto r = resolve({grant("actor", "org-1", "viewer", "ROOT")});
  EXPECT_TRUE(r.authorized);
  EXPECT_EQ(r.reason, AuthorizationReason::Authorized);
  EXPECT_EQ(r.granted_by, "ROOT");
  EXPECT_TRUE(resolve({grant("actor", "org-1", "org_admin", "ROOT")}, GrantRole::KeyManager).authorized);
  EXPECT_EQ(resolve({grant("actor", "org-1", "viewer", "ROOT", "Active")}).reason, AuthorizationReason::NoQualifyingGrant);
  EXPECT_EQ(resolve({grant("actor", "org-1", "operator", "ROOT")}).reason, AuthorizationReason::NoQualifyingGrant);
  EXPECT_EQ(resolve({}).reason, AuthorizationReason::NoQualifyingGrant);
  MembershipGrant unparsable = grant("actor", "org-1", "viewer", "ROOT");
  unparsable.body.as_object()->set("role", "owner");
  EXPECT_EQ(resolve({unparsable}).reason, AuthorizationReason::NoQualifyingGrant);
  // An issuer outside the trusted members never anchors, even a root.
  EXPECT_EQ(resolve({grant("actor", "org-1", "viewer", "ROOT")}, GrantRole::Viewer, trusted({"I"})).reason,
            AuthorizationReason::ChainNotAnchored);
  MembershipGrant forged = grant("actor", "org-1", "viewer", "ROOT");
  forged.body.as_object()->set("org_id", "org-1 ");
  forged.body.as_object()->set("org_id", "org-1");
  forged.signature_ml_dsa_65_base64.reset();  // classical-only signatures are not accepted
  EXPECT_EQ(resolve({forged}).reason, AuthorizationReason::ChainNotAnchored);
  EXPECT_EQ(to_string(AuthorizationReason::ChainNotAnchored), "ChainNotAnchored");
}

TEST_F(Grants, ChainsThroughOrgAdmins) {
  const auto actor_grant = grant("actor", "org-1", "viewer", "I");
  auto r = resolve({actor_grant, grant("I", "org-1", "org_admin", "ROOT")});
  EXPECT_TRUE(r.authorized);
  EXPECT_EQ(r.granted_by, "I");
  struct Case {
    const char* name;
    MembershipGrant upstream;
  } cases[] = {
      {"key_manager upstream", grant("I", "org-1", "key_manager", "ROOT")},
      {"other organisation", grant("I", "org-2", "org_admin", "ROOT")},
      {"inactive", grant("I", "org-1", "org_admin", "ROOT", "revoked")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve({actor_grant, c.upstream}).reason, AuthorizationReason::ChainNotAnchored) << c.name;
  // Two issuers that grant each other and reach no root: the search ends.
  EXPECT_EQ(resolve({grant("actor", "org-1", "viewer", "X"), grant("X", "org-1", "org_admin", "Y"),
                     grant("Y", "org-1", "org_admin", "X")})
                .reason,
            AuthorizationReason::ChainNotAnchored);
}

TEST(SetSemantics, SortedArrays) {
  const auto check = [](std::string_view text) {
    return check_set_semantics_sorted(*json::parse(text), PARTNER_SET_MEMBERS);
  };
  EXPECT_TRUE(check(R"({"capabilities_granted":["a","a","b"],"geographic_restrictions":[]})"));
  EXPECT_TRUE(check(R"({"capabilities_denied":[1,"b","a"]})"));
  EXPECT_TRUE(check(R"({"other":["b","a"]})"));
  EXPECT_TRUE(check(R"(["b","a"])"));
  EXPECT_TRUE(check(R"({"capabilities_granted":["a","ab","b"]})"));
  auto r = check(R"({"allowed_identity_templates":["a"],"capabilities_denied":["b","a"]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Integrity check error: set-semantics array `capabilities_denied` is not lexicographically sorted (§0.9.2.1 rule 1) — "
            "multi-signer JCS bytes would diverge");
}

TEST(PartnerRecord, StewardQuorum) {
  const Holder a = Holder::make("sa", 110), b = Holder::make("sb", 111), c = Holder::make("sc", 112);
  const json::Value record = *json::parse(R"({"partner_id":"p","capabilities_granted":["x"]})");
  const auto bytes = *jcs::canonicalize(record);
  const std::vector stewards = {a.member(), b.member(), c.member()};
  EXPECT_EQ(verify_partner_record_quorum(record, stewards, std::vector{a.sign(bytes), c.sign(bytes)}, 2), 2u);
  EXPECT_EQ(verify_partner_record_quorum(record, stewards, std::vector{a.sign(bytes)}, 2).error().to_string(),
            "Integrity check error: partner_record steward quorum not met: insufficient distinct valid signatures: 1 < threshold 2");
  EXPECT_EQ(verify_partner_record_quorum(*json::parse(R"({"n":1e400})"), stewards, {}, 1).error().to_string(),
            "Integrity check error: JCS canonicalization failed: invalid float value");
}

}  // namespace
}  // namespace dadur_verify_core::operational_admit

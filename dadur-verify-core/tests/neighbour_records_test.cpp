#include <gtest/gtest.h>

#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/federation_jwt_claims.hpp"
#include "dadur-verify-core/src/organization_record.hpp"

namespace dadur_verify_core {
namespace {

namespace json = dadur_base::json;
using organization_record::organization_from_text;
using organization_record::signed_organization_from_text;

const std::string ORG = R"({"attestation_id":"att","org_id":"o","name":"Org","org_type":"anything","status":"whatever",)"
                        R"("asserted_at":"2025-01-02T05:04:05+02:00","attesting_key_id":"k","signed_envelope":null,)"
                        R"("ed25519_signature_base64":"not checked"})";

TEST(OrganizationRecord, Reads) {
  auto org = organization_from_text(ORG);
  ASSERT_TRUE(org) << org.error().to_string();
  EXPECT_EQ(org->asserted_at, (dadur_base::rfc3339::Instant{1735787045, 0}));
  EXPECT_TRUE(org->signed_envelope.is_null());
  EXPECT_EQ(org->persist_row_hash, "");
  EXPECT_FALSE(org->valid_until);
  auto positional = organization_from_text(
      R"(["att","o","Org","t",null,null,"active","2025-01-02T03:04:05Z",null,"k",[1,{"a":2}],"sig"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(json::to_text(positional->signed_envelope), R"([1,{"a":2}])");
  auto wrapped = signed_organization_from_text(R"( {"organization":)" + ORG + R"(,"other":1} )");
  ASSERT_TRUE(wrapped) << wrapped.error().to_string();
  EXPECT_EQ(wrapped->organization, *org);
  EXPECT_TRUE(signed_organization_from_text("[" + ORG + "]"));
}

TEST(OrganizationRecord, Refusals) {
  const auto with = [](const std::string& member, const std::string& value) {
    return ORG.substr(0, ORG.size() - 1) + ",\"" + member + "\":" + value + "}";
  };
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {with("org_id", "\"again\""), "duplicate field `org_id`"},
      {with("persist_row_hash", "null"), "invalid type: null, expected a string"},
      {with("valid_until", "5"), "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {with("withdrawn_at", "\"2025-01-02\""), "premature end of input"},
      {R"({"org_id":"o"})", "missing field `attestation_id`"},
      {R"({"attestation_id":"a","org_id":"o","name":"n","org_type":"t","status":"s","asserted_at":"2025-01-02T03:04:05Z","attesting_key_id":"k","ed25519_signature_base64":"x"})",
       "missing field `signed_envelope`"},
      {R"({"attestation_id":null})", "invalid type: null, expected a string"},
      {R"(["a","o","n","t"])", "invalid length 6, expected struct Organization with 15 elements"},
      {R"("org")", "invalid type: string \"org\", expected struct Organization"},
  };
  for (const auto& c : cases) {
    auto r = organization_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  EXPECT_EQ(signed_organization_from_text("[]").error().message(), "invalid length 0, expected struct SignedOrganization with 1 element");
  EXPECT_EQ(signed_organization_from_text("{}").error().message(), "missing field `organization`");
  EXPECT_EQ(signed_organization_from_text(R"({"organization":)" + ORG + R"(,"organization":)" + ORG + "}").error().message(),
            "duplicate field `organization`");
  EXPECT_EQ(signed_organization_from_text("[" + ORG + "," + ORG + "]").error().message(), "trailing characters");
  EXPECT_EQ(signed_organization_from_text("7").error().message(), "invalid type: integer `7`, expected struct SignedOrganization");
  EXPECT_EQ(signed_organization_from_text("{\"organization\":" + ORG + "} x").error().message(), "trailing characters");
}

TEST(FederationJwtClaims, Reads) {
  using federation_jwt_claims::federation_jwt_claims_from_text;
  auto claims = federation_jwt_claims_from_text(R"({"iss":"k","sub":"s","iat":-5,"exp":9223372036854775807,"nbf":1,"aud":null})");
  ASSERT_TRUE(claims) << claims.error().to_string();
  EXPECT_EQ(claims->iat, -5);
  EXPECT_FALSE(claims->aud);
  auto positional = federation_jwt_claims_from_text(R"(["k","s",1,2,"peer"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->aud, "peer");
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"iss":"k","sub":"s","iat":1.0,"exp":2})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"iss":"k","sub":"s","iat":1,"exp":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"iss":"k","sub":"s","iat":"1","exp":2})", "invalid type: string \"1\", expected i64"},
      {R"({"iss":"k","sub":"s","iat":1,"exp":2,"aud":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"iss":null,"sub":"s","iat":1,"exp":2})", "invalid type: null, expected a string"},
      {R"({"iss":"k","iss":"k"})", "duplicate field `iss`"},
      {R"({"sub":"s","exp":2})", "missing field `iss`"},
      {R"({"iss":"k","sub":"s","exp":2})", "missing field `iat`"},
      {R"(["k","s",1])", "invalid length 3, expected struct FederationJwtClaims with 5 elements"},
      {R"(["k","s",1,2,"a","b"])", "trailing characters"},
      {R"(true)", "invalid type: boolean `true`, expected struct FederationJwtClaims"},
  };
  for (const auto& c : cases) {
    auto r = federation_jwt_claims_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace dadur_verify_core

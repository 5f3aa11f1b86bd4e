#include <gtest/gtest.h>

#include <string>

#include "base/src/json/record.hpp"
#include "edge/messages.hpp"
#include "persist/federation/types.hpp"
#include "dadur-verify-core/src/organization_record.hpp"

namespace dadur_edge {
namespace {

namespace json = dadur_base::json;
namespace fed = dadur_persist::federation::types;

std::string nest(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

template <class T>
std::string read_error(const std::string& text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// The directory records that replication hands to the edge, read by the record model's readers.
TEST(DirectoryRecordReadTest, MalformedCasesPerFamily) {
  const std::string membership =
      R"("attestation_id":"a","user_id":"u","org_id":"o","role":"r","status":"s","asserted_at":"2024-05-01T12:00:00+02:00",)"
      R"("attesting_key_id":"k","signed_envelope":null,"ed25519_signature_base64":"e")";
  EXPECT_EQ(read_error<fed::OrgMembership>("{" + membership + "}"), "ok");
  EXPECT_EQ(read_error<fed::OrgMembership>("{" + membership + R"(,"org_id":"o"})"), "duplicate field `org_id`");
  EXPECT_EQ(read_error<fed::OrgMembership>(R"({"attestation_id":"a","org_id":"o","role":"r"})"), "missing field `user_id`");
  EXPECT_EQ(read_error<fed::OrgMembership>(R"(["a","u","o","r","s","2024-05-01T10:00:00Z"])"),
            "invalid length 7, expected struct OrgMembership with 13 elements");
  EXPECT_EQ(read_error<fed::OrgMembership>("{" + membership + R"(,"note":)" + nest(126) + "}"), "ok");
  EXPECT_EQ(read_error<fed::OrgMembership>("{" + membership + R"(,"signed_envelope":)" + nest(127) + "}"),
            "duplicate field `signed_envelope`");
  auto deep = json::from_text<fed::OrgMembership>(
      "{" + std::string(membership).replace(membership.find("null"), 4, nest(127)) + "}", json::ReadOptions::whole_document());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");

  const std::string partner_values =
      R"("a","l","p","o","t","m",true,4294967295,1,"s",18446744073709551615,"2024-01-01T00:00:00Z","2025-01-01T00:00:00Z","2024-01-01T00:00:00Z",{})";
  EXPECT_EQ(read_error<fed::PartnerRecord>("[" + partner_values + "]"), "ok");
  auto fourteen = partner_values.substr(0, partner_values.rfind(",{}"));
  EXPECT_EQ(read_error<fed::PartnerRecord>("[" + fourteen + "]"),
            "invalid length 14, expected struct PartnerRecord with 17 elements");
  EXPECT_EQ(read_error<fed::PartnerRecord>("[" + partner_values + ",null,\"h\",1]"), "trailing characters");
  auto over = partner_values;
  over.replace(over.find("4294967295"), 10, "4294967296");
  EXPECT_EQ(read_error<fed::PartnerRecord>("[" + over + "]"), "invalid value: integer `4294967296`, expected u32");

  using dadur_verify_core::organization_record::organization_from_text;
  auto org = organization_from_text(R"({"attestation_id":"a","org_id":"o","name":"n","org_type":"t","status":"s","asserted_at":"2024-05-01T10:00:00Z","attesting_key_id":"k","signed_envelope":{},"ed25519_signature_base64":"e","persist_row_hash":null})");
  ASSERT_FALSE(org);
  EXPECT_TRUE(org.error().message().starts_with("invalid type: null, expected a string")) << org.error().message();
}

// The edge's own content and witness records.
TEST(ContentRecordReadTest, MalformedCases) {
  using messages::content_body_from_text;
  const std::string zeros = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{\"sha256\":[" + zeros + "],\"bytes\":[]}", "invalid length 31, expected an array of length 32"},
      {"{\"sha256\":[" + zeros + ",0,0],\"bytes\":[]}", "trailing characters"},
      {"{\"sha256\":[" + zeros + ",256],\"bytes\":[]}", "invalid value: integer `256`, expected u8"},
      {"{\"sha256\":\"" + std::string(64, 'a') + "\",\"bytes\":[]}", "invalid type: string"},
      {"{\"sha256\":[" + zeros + ",0],\"bytes\":\"AQ==\"}", "invalid type: string \"AQ==\", expected a sequence"},
      {"{\"sha256\":[" + zeros + ",0],\"bytes\":[],\"attestation_ref\":{}}", "missing field `attestation_id`"},
      {"{\"bytes\":[]}", "missing field `sha256`"},
      {"{}", "missing field `sha256`"},
      {"[[" + zeros + ",0]]", "invalid length 1, expected struct ContentBody with 3 elements"},
      {"{\"sha256\":[" + zeros + ",0],\"bytes\":[],\"kind\":\"bytes\",\"attestation_ref\":null}", ""},
      {"[[" + zeros + ",0],[]]", ""},
  };
  for (const auto& c : cases) {
    auto r = content_body_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.text << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos);
  }
}

}  // namespace
}  // namespace dadur_edge

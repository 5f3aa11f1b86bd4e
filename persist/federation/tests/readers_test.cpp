// The JSON readers of the federation records: one table per record of texts and the exact
// message each gives (empty: the text reads), and Python's own json and uuid modules
// confirming the texts the readers accept.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persist/federation/cohort.hpp"
#include "persist/federation/goal.hpp"
#include "persist/federation/types.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::federation {
namespace {

namespace json = dadur_base::json;
using namespace types;
using cohort::RosterMember;

struct Case {
  std::string text;
  std::string message;  // the reader's message without its position; empty when the text reads
};

template <class T>
std::string read_message(const std::string& text) {
  auto r = json::from_text<T>(text);
  return r ? std::string() : r.error().message();
}

template <class T>
void check_table(std::string_view record, const std::vector<Case>& cases, std::vector<std::string>* accepted = nullptr) {
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<T>(c.text), c.message) << record << ": " << c.text;
    if (c.message.empty() && accepted) accepted->push_back(c.text);
  }
}

// Python's json must read every accepted text as one JSON value.
void confirm_with_python(const std::vector<std::string>& texts) {
  std::string input;
  for (const auto& t : texts) input += json::to_text(json::Value(t)) + "\n";
  const auto out = dadur_testing::run_python(dadur_testing::system_python(),
                                             "import json, sys\n"
                                             "n = 0\n"
                                             "for line in sys.stdin:\n"
                                             "    json.loads(json.loads(line)); n += 1\n"
                                             "print(n)\n",
                                             input);
  EXPECT_EQ(out, std::to_string(texts.size()) + "\n");
}

const std::string ENV = R"("signed_envelope":{"a":[1,{"b":null}]})";

TEST(FederationReaders, AttestationInputs) {
  std::vector<std::string> accepted;
  check_table<LocalAttestationInput>(
      "LocalAttestationInput",
      {
          {R"({"attesting_key_id":"a","attestation_type":"t","attestation_envelope":{}})", ""},
          {R"(["a",null,"t",null,null,{},[]])", ""},
          {R"(["a",null])", "invalid length 2, expected struct LocalAttestationInput with 8 elements"},
          {R"(["a",null,"t",null,null,{},[],"self","x"])", "trailing characters"},
          {R"({"attesting_key_id":"a","attestation_type":"t","attestation_envelope":null,"weight":0.25})", ""},
          {R"({"attesting_key_id":"a","attestation_type":"t","attestation_envelope":{},"weight":"1"})",
           "invalid type: string \"1\", expected f64"},
          {R"({"attesting_key_id":"a","attestation_type":"t","attestation_envelope":{},"subject_key_ids":null})",
           "invalid type: null, expected a sequence"},
          {R"({"attesting_key_id":"a","attestation_type":"t","attestation_envelope":{},"cohort_scope":null})",
           "invalid type: null, expected a string"},
          {R"({"attesting_key_id":"a","attestation_type":"t"})", "missing field `attestation_envelope`"},
      },
      &accepted);
  auto local = json::from_text<LocalAttestationInput>(R"(["a",null,"t",null,null,{},[]])");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->cohort_scope, "self");
  check_table<EmitAttestationInput>(
      "EmitAttestationInput",
      {
          {R"({"attestation_type":"t","attestation_envelope":{},"weight":1})", ""},
          {R"(["t"])", "invalid length 2, expected struct EmitAttestationInput with 7 elements"},
          {R"({"attestation_type":"t","attestation_envelope":{},"x":{"y":[1,2,{}]}})", ""},
          {R"("t")", "invalid type: string \"t\", expected struct EmitAttestationInput"},
      },
      &accepted);
  auto emit = json::from_text<EmitAttestationInput>(R"({"attestation_type":"t","attestation_envelope":{}})");
  ASSERT_TRUE(emit);
  EXPECT_EQ(emit->cohort_scope, "federation");
  EXPECT_TRUE(emit->subject_key_ids.empty());
  confirm_with_python(accepted);
}

TEST(FederationReaders, OrganisationsPartnersAndRevocations) {
  const std::string org = std::string(R"("attestation_id":"i","user_id":"u","org_id":"o","role":"r","status":"s",)") +
                          R"("asserted_at":"2025-01-01T00:00:00Z","attesting_key_id":"k",)" + ENV +
                          R"(,"ed25519_signature_base64":"e")";
  std::vector<std::string> accepted;
  check_table<OrgMembership>(
      "OrgMembership",
      {
          {"{}", "missing field `attestation_id`"},
          {R"({"attestation_id":"i"})", "missing field `user_id`"},
          {"{" + org + "}", ""},
          {"{" + org + R"(,"persist_row_hash":null})", "invalid type: null, expected a string"},
          {"{" + org + R"(,"valid_until":null,"withdrawn_at":null,"mldsa65_signature_base64":null})", ""},
          {"{" + org + R"(,"Role":"x"})", ""},
          {"{" + org + R"(,"\u0072ole":"x"})", "duplicate field `role`"},
      },
      &accepted);
  auto read = json::from_text<OrgMembership>("{" + org + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->persist_row_hash, "");
  const std::string partner = std::string(R"("attestation_id":"i","license_id":"l","partner_id":"p","org_id":"o",)") +
                              R"("license_type":"t","max_autonomy_tier":"m","requires_supervisor":true,)" +
                              R"("deployment_limit":4294967295,"offline_grace_hours":1,"status":"s",)" +
                              R"("issued_at":"2025-01-01T00:00:00Z","expires_at":"2026-01-01T00:00:00Z",)" +
                              R"("asserted_at":"2025-01-01T00:00:00Z",)" + ENV;
  check_table<PartnerRecord>(
      "PartnerRecord",
      {
          {"{" + partner + R"(,"revision":7})", ""},
          {"{" + partner + R"(,"revision":-1})", "invalid value: integer `-1`, expected u64"},
          {"{" + partner + R"(,"revision":2.0})", "invalid type: floating point `2.0`, expected u64"},
          {"{" + partner + R"(,"revision":1,"deployment_limit":4294967296})", "duplicate field `deployment_limit`"},
      },
      &accepted);
  EXPECT_EQ(read_message<PartnerRecord>(R"({"attestation_id":"i","requires_supervisor":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  check_table<EncryptionPubkeys>(
      "EncryptionPubkeys",
      {
          {R"(["x","m"])", ""},
          {R"(["x"])", "invalid length 1, expected struct EncryptionPubkeys with 2 elements"},
          {R"(["x","m","z"])", "trailing characters"},
      },
      &accepted);
  const std::string revocation =
      R"({"revocation_id":"r","revoked_key_id":"k","revoking_key_id":"k","revoked_at":"2025-01-01T00:00:00Z",)"
      R"("effective_at":"2025-01-01T00:00:00Z","revocation_envelope":null,"original_content_hash":"00",)"
      R"("scrub_signature_classical":"s","scrub_key_id":"k","scrub_timestamp":"2025-01-01T00:00:00Z",)"
      R"("persist_row_hash":""})";
  check_table<SignedRevocation>("SignedRevocation",
                                {{R"({"revocation":)" + revocation + "}", ""},
                                 {"[" + revocation + "]", ""},
                                 {R"({"revocation":)" + revocation + R"(,"revocation":{}})", "duplicate field `revocation`"},
                                 {R"({})", "missing field `revocation`"}},
                                &accepted);
  auto signed_revocation = json::from_text<SignedRevocation>(R"({"revocation":)" + revocation + "}");
  ASSERT_TRUE(signed_revocation);
  EXPECT_EQ(signed_revocation->revocation.observed_region, "us");
  confirm_with_python(accepted);
}

TEST(FederationReaders, GroupsOccurrencesAndTrustGrants) {
  std::vector<std::string> accepted;
  const std::vector<Case> member_cases = {
      {R"({"key_id":"k","joined_at":"2025-01-01T10:00:00Z"})", ""},
      {R"({"key_id":"k","joined_at":"2025-01-01T10:00:00Z","role":null})", ""},
      {R"({"key_id":"k","joined_at":"2025-01-01T10:00:00Z","role":null,"role":null})", "duplicate field `role`"},
      {R"(["k","2025-01-01T10:00:00Z"])", ""},
      {R"(["k"])", "invalid length 1, expected struct {} with 3 elements"},
      {R"(["k","2025-01-01T10:00:00Z",null,1])", "trailing characters"},
      {R"({"key_id":"k","joined_at":1})", "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {R"(7)", "invalid type: integer `7`, expected struct {}"},
  };
  auto named = [&](std::string_view name) {
    std::vector<Case> out;
    for (auto c : member_cases) {
      c.message = fmt::format(fmt::runtime(c.message), name);
      out.push_back(c);
    }
    return out;
  };
  check_table<CommunityMember>("CommunityMember", named("CommunityMember"), &accepted);
  check_table<RosterMember>("RosterMember", named("RosterMember"));
  check_table<FamilyMember>("FamilyMember", named("FamilyMember"));
  auto shifted = json::from_text<CommunityMember>(R"({"key_id":"k","joined_at":"2025-01-01 10:00:00+02:00"})");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(dadur_base::rfc3339::format(shifted->joined_at), "2025-01-01T08:00:00Z");

  const std::string family = R"("family_key_id":"f","members":[],"founded_at":"2025-01-01T00:00:00Z",)"
                             R"("consensus_protocol":"majority")";
  check_table<Family>("Family",
                      {
                          {R"({"family_key_id":"f"})", "missing field `family_name`"},
                          {"{" + family + R"(,"family_name":"n","persist_row_hash":"h"})", ""},
                          {"{" + family + R"(,"family_name":"n"})", "missing field `persist_row_hash`"},
                          {R"(["f","n",[],"2025-01-01T00:00:00Z","majority"])",
                           "invalid length 6, expected struct Family with 7 elements"},
                          {"{" + family + R"(,"family_name":"n","persist_row_hash":"h","x":{"y":[[1]]},"x":2})", ""},
                      },
                      &accepted);
  auto fam = json::from_text<Family>("{" + family + R"(,"family_name":"n","persist_row_hash":"h"})");
  ASSERT_TRUE(fam);
  EXPECT_FALSE(fam->consensus_protocol_entrenched);

  std::string deep = "1";
  for (int i = 0; i < 130; ++i) deep = "[" + deep + "]";
  std::string shallow = "1";
  for (int i = 0; i < 100; ++i) shallow = "[" + shallow + "]";
  const std::string community = R"("community_key_id":"c","community_name":"n","members":[],)"
                                R"("founded_at":"2025-01-01T00:00:00Z","consensus_protocol":"m","persist_row_hash":"h")";
  check_table<Community>("Community", {{"{" + community + R"(,"policy_blob":)" + deep + "}", "recursion limit exceeded"},
                                       {"{" + community + R"(,"policy_blob":)" + shallow + "}", ""}});

  const std::string occurrence = R"("identity_key_id":"i","occurrence_key_id":"o","device_class":"phone",)"
                                 R"("asserted_at":"2025-01-01T00:00:00Z")";
  check_table<IdentityOccurrence>(
      "IdentityOccurrence",
      {
          {"{" + occurrence + R"(,"persist_row_hash":"h"})", ""},
          {"{" + occurrence + "}", "missing field `persist_row_hash`"},
          {"{" + occurrence + R"(,"persist_row_hash":"h","encryption_pubkeys":{"x25519_base64":"x"}})",
           "missing field `ml_kem_768_base64`"},
          {R"(["i","o","phone",null,"2025-01-01T00:00:00Z",null])",
           "invalid length 7, expected struct IdentityOccurrence with 8 elements"},
      },
      &accepted);

  check_table<TrustGrant>(
      "TrustGrant",
      {
          {R"({"key":"k","trust_type":"partnered","trust_relationship":"registry","trust_domains":[],"trusted_by":"b"})", ""},
          {R"(["k","temporary","direct",null,"b"])", ""},
          {R"({"key":"k","trust_type":"Partnered","trust_relationship":"direct","trusted_by":"b"})",
           "unknown variant `Partnered`, expected one of `temporary`, `partnered`, `anonymous`"},
          {R"({"key":"k","trust_type":{"anonymous":null},"trust_relationship":"direct","trusted_by":"b"})", ""},
      },
      &accepted);
  auto empty = json::from_text<TrustGrant>(
      R"({"key":"k","trust_type":"partnered","trust_relationship":"registry","trust_domains":[],"trusted_by":"b"})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->trust_domains);
  EXPECT_TRUE(empty->trust_domains->empty());
  auto none = json::from_text<TrustGrant>(R"(["k","temporary","direct",null,"b"])");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->trust_domains);
  EXPECT_FALSE(none->expires_at);
  confirm_with_python(accepted);
}

TEST(FederationReaders, Goals) {
  const std::string head = R"("goal_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","declared_by_key_id":"k",)"
                           R"("declared_at":"2025-01-01T00:00:00Z","goal_text":"g",)";
  const std::string align = R"("meta_goal_alignment":{"dimension":"wonder","rationale":"r"})";
  std::vector<std::string> accepted;
  check_table<goal::Goal>(
      "Goal",
      {
          {"{" + head + R"("scope":{"kind":"federation"},)" + align + "}", ""},
          {"{" + head + R"("scope":{"kind":"cohort"},)" + align + "}", "missing field `cohort_id`"},
          {"{" + head + R"("scope":{"cohort_id":"c","kind":"cohort","x":1},)" + align + "}", ""},
          {"{" + head + R"("scope":["cohort","c"],)" + align + "}", ""},
          {"{" + head + R"("scope":["cohort"],)" + align + "}",
           "invalid length 0, expected struct variant GoalScope::Cohort with 1 element"},
          {"{" + head + R"("scope":["cohort","c","d"],)" + align + "}",
           "invalid length 2, expected 1 element in sequence"},
          {"{" + head + R"("scope":{"kind":"federation","cohort_id":"c"},)" + align + "}", ""},
          {"{" + head + R"("scope":{"kind":"galaxy"},)" + align + "}",
           "unknown variant `galaxy`, expected one of `single_declarer`, `cohort`, `federation`"},
          {"{" + head + R"("scope":{},)" + align + "}", "missing field `kind`"},
          {"{" + head + R"("scope":{"kind":"federation"},"meta_goal_alignment":null})",
           "invalid type: null, expected struct MetaGoalAlignment"},
          {"{" + head + R"("scope":{"kind":"federation"},"meta_goal_alignment":{"dimension":"Wonder","rationale":"r"}})",
           "unknown variant `Wonder`, expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, "
           "`flourishing`, `justice`, `wonder`"},
      },
      &accepted);
  auto cohort = json::from_text<goal::Goal>("{" + head + R"("scope":["cohort","c"],)" + align + "}");
  ASSERT_TRUE(cohort);
  ASSERT_TRUE(std::holds_alternative<goal::Cohort>(cohort->scope));
  EXPECT_EQ(std::get<goal::Cohort>(cohort->scope).cohort_id, "c");
  confirm_with_python(accepted);

  // The four UUID forms read as the same UUID, as Python's uuid.UUID reads them.
  const std::vector<std::string> forms = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
                                          "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  std::string input;
  for (const auto& f : forms) {
    auto id = goal::parse_uuid(f);
    ASSERT_TRUE(id) << f << ": " << id.error();
    input += f + "\n";
    EXPECT_EQ(goal::UuidCodec::to_value(*id), json::Value("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  }
  const auto out = dadur_testing::run_python(dadur_testing::system_python(),
                                             "import sys, uuid\n"
                                             "print(len({str(uuid.UUID(l.strip())) for l in sys.stdin}))\n",
                                             input);
  EXPECT_EQ(out, "1\n");
  EXPECT_FALSE(goal::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c"));
  EXPECT_EQ(read_message<goal::Goal>("{" + head.substr(0, 10) + "5}"),
            "invalid type: integer `5`, expected a formatted UUID string");
}

}  // namespace
}  // namespace dadur_persist::federation

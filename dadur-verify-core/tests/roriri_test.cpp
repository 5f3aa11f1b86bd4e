#include "dadur-verify-core/src/roriri_genesis.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/jcs.hpp"
#include "dadur-verify-core/tests/support.hpp"

namespace dadur_verify_core::roriri_genesis {
namespace {

using testing::Holder;
namespace json = dadur_base::json;
using testing::parsed;

std::vector<ThresholdMember> builtin_directory() {
  std::ifstream in("tests/fixtures/builtin_genesis_directory.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto roster = threshold::roster_from_text(text);
  EXPECT_TRUE(roster) << "fixture missing (tests run from the component folder)";
  return roster ? *roster : std::vector<ThresholdMember>{};
}

class Roriri : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    holders_ = new std::vector<Holder>{Holder::make("A", 11), Holder::make("B", 12), Holder::make("C", 13), Holder::make("D", 14)};
  }
  static void TearDownTestSuite() { delete holders_; }
  const Holder& h(std::size_t i) const { return (*holders_)[i]; }
  std::vector<ThresholdMember> directory(Role role = Role::Founder) const {
    std::vector<ThresholdMember> out;
    for (const auto& holder : *holders_) out.push_back(holder.member(role));
    return out;
  }
  std::vector<ThresholdSignature> sign(const json::Value& envelope, std::initializer_list<std::size_t> who) const {
    auto bytes = jcs::canonicalize(envelope);
    std::vector<ThresholdSignature> out;
    for (std::size_t i : who) out.push_back(h(i).sign(*bytes));
    return out;
  }
  static std::vector<Holder>* holders_;
};
std::vector<Holder>* Roriri::holders_ = nullptr;

TEST(BuiltinGenesis, ParsesOnceAndVerifiesAgainstItsPinnedFounders) {
  const SignedVuvObject* genesis = varudoza_dizoza_genesis();
  ASSERT_NE(genesis, nullptr);
  EXPECT_EQ(genesis, varudoza_dizoza_genesis());
  EXPECT_EQ(varudoza_dizoza_genesis_text().size(), 14528u);
  EXPECT_EQ(genesis->kind, "roriri_family_genesis");
  EXPECT_EQ(genesis->key_id, "varudoza-dizoza");
  EXPECT_EQ(genesis->created_at, "2026-06-23T03:49:12.759189721+00:00");
  EXPECT_FALSE(genesis->signatures);
  // The indented writer reproduces the document byte for byte.
  EXPECT_EQ(genesis->to_indented_text() + "\n", varudoza_dizoza_genesis_text());

  auto envelope = family_envelope(*genesis);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(*envelope_member_key_ids(**envelope), (std::vector<std::string>{"A1", "B1", "C1"}));
  EXPECT_EQ(quorum_threshold_from_envelope(**envelope), 2u);
  // The founders' signatures (made with pyca/cryptography) verify against the pinned keys.
  const auto directory = builtin_directory();
  auto roster = roriri_roster_from_family(*genesis, directory);
  ASSERT_TRUE(roster);
  auto signatures = threshold::signatures_from_value(genesis->body["founder_signatures"]);
  ASSERT_TRUE(signatures);
  EXPECT_EQ(threshold::verify_founder_quorum(*roriri_family_signing_bytes(**envelope), *roster, *signatures, 2), 3u);
}

TEST_F(Roriri, EnvelopeReadingFailures) {
  auto invocation_object = SignedVuvObject::create("roriri_invocation", "f", "t", json::Object{});
  auto unexpected = family_envelope(invocation_object);
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().to_string(), "unexpected object kind \"roriri_invocation\"");
  EXPECT_EQ(family_envelope(SignedVuvObject::create("roriri_family_genesis", "f", "t", json::Object{})).error().to_string(),
            "malformed roriri family envelope: missing `family`");
  EXPECT_EQ(envelope_member_key_ids(parsed(R"({"members":{"key_id":"A"}})")).error().to_string(),
            "malformed roriri family envelope: missing or non-array `members`");
  EXPECT_EQ(envelope_member_key_ids(parsed(R"({"members":[{"key_id":"A"},{"key_id":2}]})")).error().to_string(),
            "malformed roriri family envelope: a member has no string `key_id`");
  EXPECT_EQ(*envelope_member_key_ids(parsed(R"({"members":[{"key_id":""},{"key_id":""}]})")),
            (std::vector<std::string>{"", ""}));
}

TEST_F(Roriri, RostersResolveAgainstPinnedEntries) {
  const auto dir = directory(Role::Member);
  auto roster = roster_from_envelope(parsed(R"({"members":[{"key_id":"B","role":"founder"},{"key_id":"A","role":"founder"}]})"), dir);
  ASSERT_TRUE(roster);
  ASSERT_EQ(roster->size(), 2u);
  EXPECT_EQ((*roster)[0], h(1).member(Role::Member));  // the pinned entry's role, not the envelope's
  EXPECT_EQ(roster_from_envelope(parsed(R"({"members":[]})"), dir).error().to_string(),
            "malformed roriri family envelope: group has no members");
  EXPECT_EQ(roster_from_envelope(parsed(R"({"members":[{"key_id":"Q"},{"key_id":"B"},{"key_id":"Q"}]})"), dir).error().to_string(),
            "roster lists key_id \"Q\" more than once");
  EXPECT_EQ(roster_from_envelope(parsed(R"({"members":[{"key_id":"A"},{"key_id":"Z"}]})"), dir).error().to_string(),
            "family member \"Z\" has no pinned entry in the supplied directory");
  auto shared = dir;
  shared[1].ed25519_public_key_base64 = shared[0].ed25519_public_key_base64;
  EXPECT_EQ(roster_from_envelope(parsed(R"({"members":[{"key_id":"A"},{"key_id":"B"}]})"), shared).error().to_string(),
            "founder \"B\" reuses another founder's public key (one key, multiple seats)");
  auto shared_pq = dir;
  shared_pq[2].mldsa65_public_key_base64 = shared_pq[0].mldsa65_public_key_base64;
  EXPECT_EQ(require_distinct_keys(shared_pq).error().kind(), RoririGenesisError::Kind::FounderKeyReuse);
  EXPECT_TRUE(require_distinct_keys({}));
}

TEST_F(Roriri, QuorumRules) {
  struct Case {
    const char* rule;
    std::expected<std::uint64_t, std::string> result;
  } cases[] = {
      {"quorum:2/3", 2},
      {"quorum:3/3", 3},
      {"quorum:4/3", 4},
      {"quorum:+2/3", 2},
      {"quorum:1/3", std::unexpected("consensus_protocol quorum:1/3 is not a strict majority (need 2·M > N)")},
      {"quorum:0/3", std::unexpected("consensus_protocol quorum:0/3 is not a strict majority (need 2·M > N)")},
      {"quorum:2/4", std::unexpected("malformed roriri family envelope: consensus_protocol N=4 != member count 3")},
      {"quorum: 2/3", std::unexpected("malformed roriri family envelope: consensus_protocol \"quorum: 2/3\" is not quorum:M/N")},
      {"2/3", std::unexpected("malformed roriri family envelope: consensus_protocol \"2/3\" is not quorum:M/N")},
      {"quorum:2", std::unexpected("malformed roriri family envelope: consensus_protocol \"quorum:2\" is not quorum:M/N")},
      {"quorum:9223372036854775808/3",
       std::unexpected("consensus_protocol quorum:9223372036854775808/3 is not a strict majority (need 2·M > N)")},
  };
  for (const auto& c : cases) {
    json::Value envelope = parsed(R"({"members":[{"key_id":"A"},{"key_id":"B"},{"key_id":"C"}]})");
    envelope.as_object()->set("consensus_protocol", c.rule);
    auto r = quorum_threshold_from_envelope(envelope);
    if (c.result) {
      EXPECT_EQ(r, *c.result) << c.rule;
    } else {
      ASSERT_FALSE(r) << c.rule;
      EXPECT_EQ(r.error().to_string(), c.result.error()) << c.rule;
    }
  }
  EXPECT_EQ(quorum_threshold_from_envelope(parsed(R"({"members":[]})")).error().to_string(),
            "malformed roriri family envelope: missing `consensus_protocol`");
  const std::vector<std::string> ids[] = {{"A", "B", "C"}, {"A", "B", "C", "D"}, {"A", "B", "C", "D", "E"}, {}};
  const char* rules[] = {"quorum:2/3", "quorum:3/4", "quorum:3/5", "quorum:1/0"};
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value envelope = build_roriri_family_envelope("fam", "Family", ids[i]);
    EXPECT_EQ(envelope["consensus_protocol"], json::Value(rules[i]));
    EXPECT_EQ(envelope["consensus_protocol_entrenched"], json::Value(true));
  }
  EXPECT_EQ(json::to_text(build_roriri_family_envelope("f", "F", std::vector<std::string>{"A"})),
            R"({"consensus_protocol":"quorum:1/1","consensus_protocol_entrenched":true,"family_key_id":"f","family_name":"F","members":[{"key_id":"A","role":"founder"}]})");
}

TEST_F(Roriri, AssemblesAGenesisAfterTheFounderQuorum) {
  const std::vector<std::string> ids = {"A", "B", "C"};
  const json::Value envelope = build_roriri_family_envelope("fam-1", "Family One", ids);
  const std::vector<ThresholdMember> founders = {h(2).member(Role::Founder), h(0).member(Role::Founder), h(1).member(Role::Founder)};
  auto genesis = assemble_roriri_family_genesis(envelope, founders, sign(envelope, {0, 2}), "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(genesis) << genesis.error().to_string();
  EXPECT_EQ(genesis->kind, "roriri_family_genesis");
  EXPECT_EQ(genesis->key_id, "fam-1");
  EXPECT_EQ(genesis->body["family"], envelope);
  EXPECT_EQ(genesis->body["founder_signatures"].as_array()->size(), 2u);
  EXPECT_FALSE(genesis->signatures);
  EXPECT_EQ(*family_envelope(*genesis).value(), envelope);

  auto one = assemble_roriri_family_genesis(envelope, founders, sign(envelope, {1}), "t");
  EXPECT_EQ(one.error().to_string(), "founder quorum not met: 1 valid distinct signatures, need 2");
  auto mismatch = assemble_roriri_family_genesis(build_roriri_family_envelope("f", "F", std::vector<std::string>{"A", "B", "D"}),
                                                 std::vector{founders[1], founders[2]}, {}, "t");
  EXPECT_EQ(mismatch.error().to_string(), R"(envelope members ["A", "B", "D"] do not match supplied founders ["A", "B"])");
  auto not_founder = founders;
  not_founder[1].role.reset();
  EXPECT_EQ(assemble_roriri_family_genesis(envelope, not_founder, {}, "t").error().to_string(), "member \"A\" is not role:founder");
  json::Value four_of_three = envelope;
  four_of_three.as_object()->set("consensus_protocol", "quorum:4/3");
  EXPECT_EQ(assemble_roriri_family_genesis(four_of_three, founders, sign(four_of_three, {0, 1, 2}), "t").error().to_string(),
            "founder quorum rejected: ThresholdExceedsMembers { threshold: 4, members: 3 }");
  json::Value no_id = envelope;
  no_id.as_object()->erase("family_key_id");
  EXPECT_EQ(assemble_roriri_family_genesis(no_id, founders, sign(no_id, {0, 1}), "t")->key_id, "varudoza-dizoza");
  json::Value repeated = parsed(R"({"members":[{"key_id":"A"},{"key_id":"A"}]})");
  EXPECT_EQ(assemble_roriri_family_genesis(repeated, founders, {}, "t").error().kind(), RoririGenesisError::Kind::DuplicateKeyId);
}

TEST_F(Roriri, BuildsMembershipChanges) {
  const json::Value& prior = **family_envelope(*varudoza_dizoza_genesis());
  const std::vector<std::string> next = {"A1", "B1", "C1", "D1"};
  const json::Value change = build_membership_change(prior, next, Role::Member, true, std::nullopt);
  EXPECT_EQ(change["consensus_protocol"], json::Value("quorum:3/4"));
  EXPECT_EQ(change["family_key_id"], json::Value("varudoza-dizoza"));
  EXPECT_EQ(change["members"][3], json::Value(json::Object{{"key_id", "D1"}, {"role", "member"}}));
  EXPECT_EQ(json::to_text(change["supersedes"]),
            R"({"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":["A1","B1","C1"]})");
  const json::Value bare = build_membership_change(json::Object{}, next, Role::Founder, false, "quorum:4/4");
  EXPECT_EQ(json::to_text(bare["supersedes"]), R"({"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":[]})");
  EXPECT_EQ(bare["family_key_id"], json::Value("varudoza-dizoza"));
  EXPECT_EQ(bare["family_name"], json::Value(""));
  EXPECT_EQ(bare["consensus_protocol"], json::Value("quorum:4/4"));
}

TEST_F(Roriri, VerifiesMembershipChanges) {
  const json::Value prior = build_roriri_family_envelope("fam", "Fam", std::vector<std::string>{"A", "B", "C"});
  const auto dir = directory();
  const std::vector<std::string> next = {"A", "B", "C", "D"};
  const json::Value change = build_membership_change(prior, next, Role::Member, true, std::nullopt);
  EXPECT_TRUE(verify_membership_change(prior, change, sign(change, {0, 2}), dir));
  EXPECT_EQ(verify_membership_change(prior, change, sign(change, {1, 3}), dir).error().to_string(),
            "founder quorum not met: 1 valid distinct signatures, need 2");

  const auto with = [&](std::string_view member, json::Value value) {
    json::Value c = change;
    if (value.is_null()) c.as_object()->erase(member);
    else c.as_object()->set(std::string(member), std::move(value));
    return c;
  };
  struct Case {
    const char* name;
    json::Value prior;
    json::Value change;
    const char* message;
  } cases[] = {
      {"rule not a strict majority", prior, with("consensus_protocol", "quorum:2/4"),
       "consensus_protocol quorum:2/4 is not a strict majority (need 2·M > N)"},
      {"unpinned new member", prior, build_membership_change(prior, std::vector<std::string>{"A", "B", "Z"}, Role::Member, true, std::nullopt),
       "family member \"Z\" has no pinned entry in the supplied directory"},
      {"entrenchment lifted", prior, with("consensus_protocol_entrenched", false),
       "malformed roriri family envelope: membership change must not lift consensus_protocol_entrenched"},
      {"entrenchment left out", prior, with("consensus_protocol_entrenched", nullptr),
       "malformed roriri family envelope: membership change must not lift consensus_protocol_entrenched"},
      {"family dropped", prior, with("family_key_id", nullptr),
       "malformed roriri family envelope: membership change must keep the same family_key_id"},
      {"no supersedes", prior, with("supersedes", nullptr), "malformed roriri family envelope: membership change missing `supersedes`"},
      {"prior members reordered", prior,
       with("supersedes", json::Object{{"prior_member_key_ids", json::Array{"B", "A", "C"}}, {"prior_consensus_protocol", "x"}}),
       "malformed roriri family envelope: supersedes.prior_member_key_ids does not match the prior group"},
  };
  for (const auto& c : cases) {
    auto r = verify_membership_change(c.prior, c.change, sign(c.change, {0, 1}), dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  // A prior that is not entrenched lets the change carry anything.
  json::Value loose = prior;
  loose.as_object()->set("consensus_protocol_entrenched", false);
  const json::Value loose_change = build_membership_change(loose, next, Role::Member, false, std::nullopt);
  EXPECT_TRUE(verify_membership_change(loose, loose_change, sign(loose_change, {1, 2}), dir));
}

}  // namespace
}  // namespace dadur_verify_core::roriri_genesis

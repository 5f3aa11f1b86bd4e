#include "dadur-verify-core/src/threshold.hpp"

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/tests/support.hpp"

namespace dadur_verify_core::threshold {
namespace {

using testing::Holder;
namespace json = dadur_base::json;
using testing::parsed;

TEST(ThresholdRecords, ReadAndWriteSignatures) {
  struct Case {
    const char* in;
    const char* written;  // compact text, field order
  } cases[] = {
      {R"({"member_id":"a","ed25519_signature_base64":"e"})", R"({"member_id":"a","ed25519_signature_base64":"e"})"},
      {R"({"ed25519_signature_base64":"e","mldsa65_signature_base64":null,"member_id":"a"})",
       R"({"member_id":"a","ed25519_signature_base64":"e"})"},
      {R"({"member_id":"a","extra":{"x":[1,2]},"ed25519_signature_base64":"e","mldsa65_signature_base64":"p"})",
       R"({"member_id":"a","ed25519_signature_base64":"e","mldsa65_signature_base64":"p"})"},
      {R"(["a","e"])", R"({"member_id":"a","ed25519_signature_base64":"e"})"},
      {R"(["a","e","p"])", R"({"member_id":"a","ed25519_signature_base64":"e","mldsa65_signature_base64":"p"})"},
      {R"({"member_id":"a","ed25519_signature_base64":"not base64!"})",
       R"({"member_id":"a","ed25519_signature_base64":"not base64!"})"},
  };
  for (const auto& c : cases) {
    auto from_text = threshold_signature_from_text(c.in);
    ASSERT_TRUE(from_text) << c.in << ": " << from_text.error().to_string();
    EXPECT_EQ(to_text(*from_text), c.written) << c.in;
    auto from_value = threshold_signature_from_value(parsed(c.in));
    ASSERT_TRUE(from_value) << c.in;
    EXPECT_EQ(*from_value, *from_text);
  }
  // Into a value, members are sorted by name.
  const ThresholdSignature sig{"m", "e", "p"};
  EXPECT_EQ(json::to_text(to_value(sig)), R"({"ed25519_signature_base64":"e","member_id":"m","mldsa65_signature_base64":"p"})");
  EXPECT_EQ(to_text(sig), R"({"member_id":"m","ed25519_signature_base64":"e","mldsa65_signature_base64":"p"})");
}

TEST(ThresholdRecords, ReadAndWriteMembers) {
  auto with_role = threshold_member_from_text(R"({"member_id":"a","ed25519_public_key_base64":"k","role":"member"})");
  ASSERT_TRUE(with_role);
  EXPECT_EQ(with_role->role, Role::Member);
  EXPECT_EQ(json::to_text(to_value(*with_role)), R"({"ed25519_public_key_base64":"k","member_id":"a","role":"member"})");
  for (const char* text : {R"({"member_id":"a","ed25519_public_key_base64":"k"})",
                           R"({"member_id":"a","ed25519_public_key_base64":"k","role":null})"}) {
    auto m = threshold_member_from_text(text);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->role);
    EXPECT_EQ(json::to_text(to_value(*m)), R"({"ed25519_public_key_base64":"k","member_id":"a"})");
  }
  auto positional = threshold_member_from_text(R"(["a","k","q","founder"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (ThresholdMember{"a", "k", "q", Role::Founder}));
  auto object_role = threshold_member_from_text(R"({"member_id":"a","ed25519_public_key_base64":"k","role":{"founder":null}})");
  ASSERT_TRUE(object_role);
  EXPECT_EQ(object_role->role, Role::Founder);
  EXPECT_EQ(role_from_value(parsed(R"({"member":null})")), Role::Member);
}

TEST(ThresholdRecords, ReaderFailures) {
  struct Case {
    bool member;
    const char* in;
    const char* message;
  } cases[] = {
      {false, R"({"member_id":"a","member_id":"a","ed25519_signature_base64":"e"})", "duplicate field `member_id`"},
      {false, R"({"member_id":"a"})", "missing field `ed25519_signature_base64`"},
      {true, R"({"role":"member"})", "missing field `member_id`"},
      {false, R"(["a"])", "invalid length 1, expected struct ThresholdSignature with 3 elements"},
      {false, R"(["a","e","p","x"])", "trailing characters"},
      {true, R"({"member_id":"a","ed25519_public_key_base64":"k","role":"Founder"})",
       "unknown variant `Founder`, expected `founder` or `member`"},
      {true, R"({"member_id":"a","ed25519_public_key_base64":"k","role":" founder"})",
       "unknown variant ` founder`, expected `founder` or `member`"},
      {true, R"({"member_id":"a","ed25519_public_key_base64":"k","role":{"founder":1}})",
       "invalid type: integer `1`, expected unit"},
      {true, R"({"member_id":7,"ed25519_public_key_base64":"k"})", "invalid type: integer `7`, expected a string"},
      {true, R"("member")", "invalid type: string \"member\", expected struct ThresholdMember"},
  };
  for (const auto& c : cases) {
    auto e = c.member ? threshold_member_from_text(c.in).error() : threshold_signature_from_text(c.in).error();
    EXPECT_EQ(e.message(), c.message) << c.in;
    EXPECT_TRUE(e.has_position()) << c.in;
  }
  // From a parsed value: a repeated member keeps its later value; surplus elements and other
  // kinds are refused without a position.
  auto later = threshold_signature_from_value(parsed(R"({"member_id":"a","member_id":"b","ed25519_signature_base64":"e"})"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->member_id, "b");
  EXPECT_EQ(threshold_signature_from_value(parsed(R"(["a","e","p","x"])")).error().to_string(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(threshold_member_from_value(parsed("5")).error().to_string(),
            "invalid type: integer `5`, expected struct ThresholdMember");
  EXPECT_EQ(signatures_from_value(parsed(R"([{"member_id":"a","ed25519_signature_base64":"e"},{"member_id":"b"}])"))
                .error()
                .to_string(),
            "missing field `ed25519_signature_base64`");
}

class ThresholdCount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    holders_ = new std::vector<Holder>{Holder::make("A", 1), Holder::make("B", 2), Holder::make("C", 3), Holder::make("X", 9)};
  }
  static void TearDownTestSuite() { delete holders_; }
  const Holder& h(std::size_t i) const { return (*holders_)[i]; }
  std::vector<ThresholdMember> roster() const { return {h(0).member(), h(1).member(), h(2).member()}; }
  const dadur_base::ByteView message = dadur_base::as_bytes("decided bytes");
  static std::vector<Holder>* holders_;
};
std::vector<Holder>* ThresholdCount::holders_ = nullptr;

TEST_F(ThresholdCount, ThresholdChecksComeFirst) {
  const std::vector<ThresholdSignature> sigs = {h(0).sign(message), h(1).sign(message)};
  auto zero = verify_threshold_signatures(message, roster(), sigs, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), ThresholdError::zero_threshold());
  EXPECT_EQ(zero.error().to_string(), "threshold of 0 is never accepted");
  auto exceeds = verify_threshold_signatures(message, roster(), sigs, 4);
  ASSERT_FALSE(exceeds);
  EXPECT_EQ(exceeds.error().to_string(), "threshold 4 exceeds the trusted-member-set size 3");
  EXPECT_EQ(exceeds.error().debug_string(), "ThresholdExceedsMembers { threshold: 4, members: 3 }");
}

TEST_F(ThresholdCount, CountsDistinctValidMembers) {
  ThresholdSignature corrupted = h(0).sign(message);
  corrupted.ed25519_signature_base64[3] = corrupted.ed25519_signature_base64[3] == 'A' ? 'B' : 'A';
  ThresholdSignature unpadded = h(1).sign(message);
  unpadded.ed25519_signature_base64.pop_back();
  ThresholdSignature classical_only = h(2).sign(message);
  classical_only.mldsa65_signature_base64.reset();
  struct Case {
    const char* name;
    std::vector<ThresholdSignature> sigs;
    std::size_t threshold;
    std::expected<std::size_t, ThresholdError> result;
  } cases[] = {
      {"two members and a stranger", {h(0).sign(message), h(3).sign(message), h(1).sign(message)}, 2, 2},
      {"one member twice", {h(0).sign(message), h(0).sign(message)}, 2, std::unexpected(ThresholdError::insufficient(1, 2))},
      {"corrupted then valid", {corrupted, h(0).sign(message), h(1).sign(message)}, 2, 2},
      {"unpadded base64", {unpadded, h(0).sign(message)}, 2, std::unexpected(ThresholdError::insufficient(1, 2))},
      {"classical only", {classical_only, h(0).sign(message)}, 2, std::unexpected(ThresholdError::insufficient(1, 2))},
      {"ML-DSA-65 half not bound", {h(0).sign_unbound(message), h(1).sign(message)}, 2,
       std::unexpected(ThresholdError::insufficient(1, 2))},
      {"more than the threshold", {h(0).sign(message), h(1).sign(message), h(2).sign(message)}, 1, 3},
      {"another message", {h(0).sign(dadur_base::as_bytes("other"))}, 1, std::unexpected(ThresholdError::insufficient(0, 1))},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_threshold_signatures(message, roster(), c.sigs, c.threshold), c.result) << c.name;
  EXPECT_EQ(ThresholdError::insufficient(1, 2).to_string(), "insufficient distinct valid signatures: 1 < threshold 2");

  // With classical-only signatures allowed, the Ed25519 half alone counts; a member without an
  // ML-DSA-65 key still cannot count a signature that carries one.
  EXPECT_EQ(verify_threshold_signatures_with_policy(message, roster(), std::vector{classical_only, h(0).sign(message)}, 2, true), 2);
  auto roster_without_pq = roster();
  roster_without_pq[0].mldsa65_public_key_base64.reset();
  EXPECT_EQ(verify_threshold_signatures_with_policy(message, roster_without_pq, std::vector{h(0).sign(message)}, 1, true),
            std::unexpected(ThresholdError::insufficient(0, 1)));
  // The first roster entry with the identifier holds the keys.
  std::vector<ThresholdMember> doubled = {h(1).member(), h(0).member(), h(2).member()};
  doubled[0].member_id = "A";
  EXPECT_EQ(verify_threshold_signatures(message, doubled, std::vector{h(0).sign(message)}, 1),
            std::unexpected(ThresholdError::insufficient(0, 1)));
  EXPECT_EQ(verify_founder_quorum(message, roster(), std::vector{h(2).sign(message), h(1).sign(message)}, 2), 2);
}

TEST(QuorumPolicy, Parse) {
  struct Case {
    const char* text;
    std::optional<QuorumPolicy> policy;
  } cases[] = {
      {"quorum:2/3", QuorumPolicy{2, 3}}, {"2/3", QuorumPolicy{2, 3}},
      {"quorum: 2 / 3", QuorumPolicy{2, 3}}, {"quorum:+2/3", QuorumPolicy{2, 3}},
      {"quorum:\xE3\x80\x80" "2/3\xC2\xA0", QuorumPolicy{2, 3}},  // ideographic and no-break spaces
      {"quorum:2/3/4", std::nullopt},     {"quorum:/3", std::nullopt},
      {"quorum:2-3", std::nullopt},       {"quorum:-1/3", std::nullopt},
      {"Quorum:2/3", std::nullopt},       {"quorum:+/3", std::nullopt},
      {"quorum:2/99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QuorumPolicy::parse(c.text), c.policy) << c.text;
}

TEST(ThresholdError, DisplayAndDebugForms) {
  EXPECT_EQ(ThresholdError::deadlock_policy(1, 2).to_string(),
            "deadlock quorum policy 1/2: not a strict majority (2·1 ≤ 2); rejected, no action");
  EXPECT_EQ(ThresholdError::roster_mismatch(3, 2).to_string(), "quorum policy declares N=3 but the founder roster has 2 members");
  EXPECT_EQ(ThresholdError::zero_threshold().debug_string(), "ZeroThreshold");
  EXPECT_EQ(ThresholdError::insufficient(1, 2).debug_string(), "Insufficient { valid: 1, threshold: 2 }");
  EXPECT_EQ(ThresholdError::deadlock_policy(1, 2).debug_string(), "DeadlockPolicy { m: 1, n: 2 }");
  EXPECT_EQ(ThresholdError::roster_mismatch(3, 2).debug_string(), "RosterMismatch { declared: 3, actual: 2 }");
}

}  // namespace
}  // namespace dadur_verify_core::threshold

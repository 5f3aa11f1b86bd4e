#include "dadur-verify-core/src/varudoza_dizoza.hpp"

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/roriri_genesis.hpp"
#include "dadur-verify-core/tests/support.hpp"

namespace dadur_verify_core::varudoza_dizoza {
namespace {

namespace json = dadur_base::json;
using testing::Holder;

Invocation drill() { return Invocation{InvocationKind::Drill, "I", "N", "A", "V", "D"}; }

std::string text_of(const dadur_base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Invocation, CanonicalText) {
  EXPECT_EQ(text_of(drill().canonical_bytes()),
            "dadur.roriri_invoke.v1\ninvocation_kind=drill\ninvocation_id=I\nnonce=N\nasserted_at=A\nvalid_until=V\npayload_sha256=D");
  Invocation lifecycle = drill();
  lifecycle.invocation_kind = InvocationKind::LifecycleActive;
  EXPECT_TRUE(text_of(lifecycle.canonical_bytes()).starts_with("dadur.roriri_lifecycle.v1\ninvocation_kind=lifecycle:active\n"));
  Invocation constitutional = drill();
  constitutional.invocation_kind = InvocationKind::Constitutional;
  EXPECT_TRUE(text_of(constitutional.canonical_bytes()).starts_with("dadur.roriri_invoke.v1\ninvocation_kind=CONSTITUTIONAL\n"));
}

TEST(Invocation, Readers) {
  const std::string rest = R"("invocation_id":"I","nonce":"N","asserted_at":"A","valid_until":"V","payload_sha256":"D")";
  struct Good {
    std::string text;
    InvocationKind kind;
  } good[] = {
      {R"({"invocation_kind":"lifecycle:active",)" + rest + "}", InvocationKind::LifecycleActive},
      {R"({"invocation_kind":{"notify":null},)" + rest + "}", InvocationKind::Notify},
      {R"({"payload":"ignored","invocation_kind":"drill",)" + rest + "}", InvocationKind::Drill},
      {R"(["drill","I","N","A","V","D"])", InvocationKind::Drill},
  };
  for (const auto& g : good) {
    auto from_text = invocation_from_text(g.text);
    ASSERT_TRUE(from_text) << g.text << ": " << from_text.error().to_string();
    EXPECT_EQ(from_text->invocation_kind, g.kind);
    EXPECT_EQ(from_text->payload_sha256, "D");
    auto from_value = invocation_from_value(*json::parse(g.text));
    ASSERT_TRUE(from_value) << g.text;
    EXPECT_EQ(*from_value, *from_text);
  }
  const char* names = "expected one of `CONSTITUTIONAL`, `notify`, `drill`, `lifecycle:active`";
  struct Bad {
    std::string text;
    std::string message;
  } bad[] = {
      {R"({"invocation_kind":"Drill",)" + rest + "}", std::string("unknown variant `Drill`, ") + names},
      {R"({"invocation_kind":"NOTIFY",)" + rest + "}", std::string("unknown variant `NOTIFY`, ") + names},
      {R"({"invocation_kind":"constitutional",)" + rest + "}", std::string("unknown variant `constitutional`, ") + names},
      {R"({"invocation_kind":"lifecycle_active",)" + rest + "}", std::string("unknown variant `lifecycle_active`, ") + names},
      {R"({"invocation_kind":"drill ",)" + rest + "}", std::string("unknown variant `drill `, ") + names},
      {R"({"invocation_kind":{"notify":1},)" + rest + "}", "invalid type: integer `1`, expected unit"},
      {R"({"invocation_kind":"drill","invocation_id":"I","asserted_at":"A","valid_until":"V"})", "missing field `nonce`"},
      {R"({"invocation_kind":"drill","invocation_id":"I","invocation_id":"J"})", "duplicate field `invocation_id`"},
      {R"({"invocation_kind":"drill","invocation_id":"I","nonce":7})", "invalid type: integer `7`, expected a string"},
      {R"(["drill","I","N","A","V"])", "invalid length 5, expected struct Invocation with 6 elements"},
      {R"(["drill","I","N","A","V","D","x"])", "trailing characters"},
  };
  for (const auto& b : bad) {
    auto r = invocation_from_text(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.message) << b.text;
  }
  EXPECT_FALSE(invocation_from_text(R"({"invocation_kind":{"notify":null,"drill":null},)" + rest + "}"));
  EXPECT_EQ(invocation_from_value(*json::parse(R"(["drill","I","N","A","V","D","x"])")).error().to_string(),
            "invalid length 7, expected fewer elements in array");
  auto empty = invocation_from_text(R"(["notify","","","","",""])");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nonce, "");
  // Written into a value (members by name) and read back.
  EXPECT_EQ(json::to_text(to_value(drill())),
            R"({"asserted_at":"A","invocation_id":"I","invocation_kind":"drill","nonce":"N","payload_sha256":"D","valid_until":"V"})");
  EXPECT_EQ(invocation_from_value(to_value(drill())), drill());
}

TEST(InvocationDedup, RefusesRepeatsWhileValid) {
  InvocationDedup dedup;
  Invocation inv = drill();
  inv.invocation_id = "id \"1\"";
  inv.valid_until = "2026-01-01T10:00:00Z";
  EXPECT_TRUE(dedup.record_or_reject(inv, "2026-01-01T09:00:00Z"));
  auto again = dedup.record_or_reject(inv, "2026-01-01T09:59:59Z");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), InvocationError::Kind::Duplicate);
  EXPECT_EQ(again.error().to_string(), "§9.2.1: duplicate invocation_id \"id \\\"1\\\"\" within valid_until window (kind \"drill\")");
  Invocation other_kind = inv;
  other_kind.invocation_kind = InvocationKind::Notify;
  EXPECT_TRUE(dedup.record_or_reject(other_kind, "2026-01-01T09:59:59Z"));
  EXPECT_TRUE(dedup.record_or_reject(inv, "2026-01-01T10:00:00Z"));  // expired at valid_until
  EXPECT_EQ(InvocationError::quorum_not_met(1, 2).to_string(), "§9.2.1: holder quorum not met (1 valid of 2 required)");
  EXPECT_EQ(InvocationError::threshold("x").to_string(), "§9.2.1 threshold verify: x");
}

// Times are compared as instants, so another offset or precision does not move the window;
// texts that are not date-times still compare byte by byte.
TEST(InvocationDedup, ComparesInstantsNotTexts) {
  struct Case {
    const char* name;
    const char* valid_until;
    const char* now;
    bool expired;
  } cases[] = {
      {"offset: 08:00Z is before 08:30Z", "2026-01-01T10:00:00+02:00", "2026-01-01T08:30:00Z", true},
      {"offset: 12:00Z is after 11:00Z", "2026-01-01T10:00:00-02:00", "2026-01-01T11:00:00Z", false},
      {"precision: half a second later", "2026-01-01T08:00:00.5Z", "2026-01-01T08:00:00Z", false},
      {"precision: equal instants", "2026-01-01T08:00:00.000Z", "2026-01-01T08:00:00Z", true},
      {"not date-times: bytes", "b", "a", false},
      {"not date-times: bytes, expired", "a", "b", true},
  };
  for (const auto& c : cases) {
    InvocationDedup dedup;
    Invocation inv = drill();
    inv.valid_until = c.valid_until;
    ASSERT_TRUE(dedup.record_or_reject(inv, "0000"));  // before everything, bytewise too
    EXPECT_EQ(dedup.record_or_reject(inv, c.now).has_value(), c.expired) << c.name;
  }
}

}  // namespace
}  // namespace dadur_verify_core::varudoza_dizoza

namespace dadur_verify_core::roriri_genesis {
namespace {

namespace json = dadur_base::json;
using testing::Holder;

class InvocationObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    holders_ = new std::vector<Holder>;
    for (std::uint8_t i = 0; i < 5; ++i) holders_->push_back(Holder::make(std::string(1, static_cast<char>('P' + i)), 40 + i));
  }
  static void TearDownTestSuite() { delete holders_; }
  std::vector<ThresholdMember> roster(std::size_t n) const {
    std::vector<ThresholdMember> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back((*holders_)[i].member());
    return out;
  }
  ThresholdSignature sign(std::size_t i) const { return (*holders_)[i].sign(invocation.canonical_bytes()); }
  ParsedInvocation parsed_with(std::size_t roster_size, std::vector<ThresholdSignature> sigs) const {
    const auto object = build_roriri_invocation_object("varudoza-dizoza", roster(roster_size), invocation, sigs, "t");
    auto p = parse_roriri_invocation(*SignedVuvObject::from_text(object.to_compact_text()));
    EXPECT_TRUE(p);
    return p ? *p : ParsedInvocation{};
  }
  const Invocation invocation{varudoza_dizoza::InvocationKind::Constitutional, "halt-1", "n", "a", "v", "d"};
  static std::vector<Holder>* holders_;
};
std::vector<Holder>* InvocationObject::holders_ = nullptr;

TEST_F(InvocationObject, BuildsAndParses) {
  const auto object = build_roriri_invocation_object("fam", roster(2), invocation, std::vector{sign(0)}, "2026-01-01T00:00:00Z");
  EXPECT_EQ(object.kind, "roriri_invocation");
  EXPECT_EQ(object.key_id, "fam");
  EXPECT_FALSE(object.signatures);
  auto parsed = parse_roriri_invocation(object);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->family_key_id, "fam");
  EXPECT_EQ(parsed->roster, roster(2));
  EXPECT_EQ(parsed->invocation, invocation);
  EXPECT_EQ(parsed->signatures, std::vector{sign(0)});

  const auto with_body = [](std::string_view body) {
    return SignedVuvObject::create("roriri_invocation", "f", "t", *json::parse(body));
  };
  struct Case {
    SignedVuvObject object;
    const char* message;
  } cases[] = {
      {SignedVuvObject::create("roriri_family_genesis", "f", "t", json::Object{}), "unexpected object kind \"roriri_family_genesis\""},
      {with_body("{}"), "malformed roriri family envelope: missing `family_key_id`"},
      {with_body(R"({"family_key_id":1})"), "malformed roriri family envelope: `family_key_id` not a string"},
      {with_body(R"({"family_key_id":"f"})"), "malformed roriri family envelope: missing `roster`"},
      {with_body(R"({"family_key_id":"f","roster":{}})"),
       "malformed roriri family envelope: `roster`: invalid type: map, expected a sequence"},
      {with_body(R"({"family_key_id":"f","roster":[]})"), "malformed roriri family envelope: missing `invocation`"},
      {with_body(R"({"family_key_id":"f","roster":[],"invocation":{"invocation_kind":"halt"}})"),
       "malformed roriri family envelope: `invocation`: unknown variant `halt`, expected one of `CONSTITUTIONAL`, `notify`, "
       "`drill`, `lifecycle:active`"},
      {with_body(R"({"family_key_id":"f","roster":[],"invocation":["drill","","","","",""]})"),
       "malformed roriri family envelope: missing `signatures`"},
      {with_body(R"({"family_key_id":"f","roster":[],"invocation":["drill","","","","",""],"signatures":[{}]})"),
       "malformed roriri family envelope: `signatures`: missing field `member_id`"},
  };
  for (const auto& c : cases) {
    auto r = parse_roriri_invocation(c.object);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST_F(InvocationObject, StatusCountsTheCarriedRoster) {
  auto three = roriri_invocation_status(parsed_with(3, {sign(0), sign(2), (*holders_)[4].sign(invocation.canonical_bytes())}));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->invocation_kind, "CONSTITUTIONAL");
  EXPECT_EQ(three->invocation_id, "halt-1");
  EXPECT_EQ(three->roster_member_ids, (std::vector<std::string>{"P", "Q", "R"}));
  EXPECT_EQ(three->valid_signers, (std::vector<std::string>{"P", "R"}));
  EXPECT_EQ(three->quorum_threshold, 2u);
  EXPECT_TRUE(three->honored);
  auto five = roriri_invocation_status(parsed_with(5, {sign(3), sign(1)}));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->valid_signers, (std::vector<std::string>{"Q", "S"}));
  EXPECT_TRUE(five->honored);  // the threshold stays at two
  // Only a holder's first signature is tried.
  ThresholdSignature broken = sign(0);
  broken.mldsa65_signature_base64 = sign(1).mldsa65_signature_base64;
  auto first_only = roriri_invocation_status(parsed_with(3, {broken, sign(0), sign(1)}));
  ASSERT_TRUE(first_only);
  EXPECT_EQ(first_only->valid_signers, std::vector<std::string>{"Q"});
  EXPECT_FALSE(first_only->honored);
  ParsedInvocation shared = parsed_with(3, {sign(0), sign(1)});
  shared.roster[2].ed25519_public_key_base64 = shared.roster[0].ed25519_public_key_base64;
  EXPECT_EQ(roriri_invocation_status(shared).error().to_string(),
            "founder \"R\" reuses another founder's public key (one key, multiple seats)");
}

}  // namespace
}  // namespace dadur_verify_core::roriri_genesis

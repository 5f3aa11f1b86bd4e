// The roriri-carrier gate over a real directory of either dialect: two holder keys whose holders
// sign in Python, one ordinary key, and the refusals each set of signatures earns.
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "edge/inbound_replies.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/queue_fixture.hpp"

namespace dadur_edge {
namespace {

using namespace messages;
using test::Dialect;
using test::QueueDb;
namespace json = dadur_base::json;

class RoririGateDialectTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

const char* ANNOUNCEMENT =
    R"({"priority":"roriri_carrier","kind":"roriri_carrier","title":"halt","body":"b","authority_class":"varudoza_dizoza",
        "roriri_payload":{"payload_bytes":[7,8],"rationale":"r"},"expires_at":"2026-06-01T00:00:00Z"})";

TEST_P(RoririGateDialectTest, RefusalTable) {
  DADUR_REQUIRE_PYCA();
  QueueDb db(GetParam());
  const auto& directory = *db.directory();
  replies::RoririHolderLister lister = [&] { return replies::list_roriri_holders(directory); };
  auto ann = federation_announcement_from_text(ANNOUNCEMENT).value();
  EXPECT_TRUE(std::holds_alternative<refusal::NoRoririHoldersConfigured>(*replies::verify_roriri_carrier(ann, lister)));

  auto script = test::python_prelude() + R"(
ann = json.loads(sys.stdin.read())
msg = R.announcement_canonical(ann)
tampered = dict(ann, roriri_payload={"payload_bytes": [7, 9], "rationale": "r"})
out = {}
for name, seed in (("h1", 0x71), ("h2", 0x72), ("other", 0x73)):
    k = R.ed25519_key([seed]*32)
    out[name] = {"pub": R.b64(R.raw_public(k)), "sig": R.b64(k.sign(msg)), "bad": R.b64(k.sign(R.announcement_canonical(tampered)))}
out["h1"]["urlsafe"] = base64.urlsafe_b64encode(base64.b64decode(out["h1"]["sig"])).decode().replace("=", "")
print(json.dumps(out))
)";
  auto py = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script, ANNOUNCEMENT)).value();
  auto s = [&](const char* who, const char* what) { return std::string(*py[who][what].as_string()); };
  db.add_key("h1", s("h1", "pub"), "roriri_holder");
  db.add_key("h2", s("h2", "pub"), "roriri_holder");
  db.add_key("other", s("other", "pub"), "node");

  using Sigs = std::vector<RoririSignature>;
  struct Case {
    const char* name;
    Sigs sigs;
    std::optional<RefusalReason> expected;
  };
  const Case cases[] = {
      {"two holders", {{"h1", s("h1", "sig")}, {"h2", s("h2", "sig")}}, std::nullopt},
      {"same holder twice", {{"h1", s("h1", "sig")}, {"h1", s("h1", "sig")}}, refusal::InsufficientRoririSignatures{1, 2}},
      {"two plus broken", {{"h1", s("h1", "sig")}, {"h2", s("h2", "sig")}, {"h2", "AAAA"}}, std::nullopt},
      {"none", {}, refusal::InsufficientRoririSignatures{0, 2}},
      {"only non-holders", {{"other", s("other", "sig")}}, refusal::InvalidRoririSignature{}},
      {"one plus non-holder", {{"h1", s("h1", "sig")}, {"other", s("other", "sig")}}, refusal::InsufficientRoririSignatures{1, 2}},
      {"url-safe unpadded", {{"h1", s("h1", "urlsafe")}, {"h2", s("h2", "sig")}}, refusal::InsufficientRoririSignatures{1, 2}},
      {"payload changed after signing", {{"h1", s("h1", "bad")}, {"h2", s("h2", "bad")}}, refusal::InvalidRoririSignature{}},
  };
  for (const auto& c : cases) {
    auto a = ann;
    a.roriri_signatures = c.sigs;
    EXPECT_EQ(replies::verify_roriri_carrier(a, lister), c.expected) << c.name << " / " << test::dialect_name(GetParam());
  }
  // A holder key that does not decode fails the listing, and then nothing passes.
  db.add_key("h3", "not base64!", "roriri_holder");
  auto listing = replies::list_roriri_holders(directory);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().starts_with("roriri-holder pubkey base64 decode for key_id=h3: ")) << listing.error();
  ann.roriri_signatures = cases[0].sigs;
  EXPECT_TRUE(std::holds_alternative<refusal::NoRoririHoldersConfigured>(*replies::verify_roriri_carrier(ann, lister)));
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoririGateDialectTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return std::string(test::dialect_name(info.param)); });

}  // namespace
}  // namespace dadur_edge

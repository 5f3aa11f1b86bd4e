// The roriri-carrier gate's table, shared by the tests that run it over a directory and through
// dispatch: one roriri-carrier announcement, signatures over its canonical bytes made in Python
// (pyca) by two holder keys "h1", "h2" and a non-holder "other", and the sets of signatures with
// the refusal each earns.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "edge/inbound_replies.hpp"
#include "edge/tests/edge_test_support.hpp"

namespace dadur_edge::roriri_testing {

inline constexpr const char* ANNOUNCEMENT =
    R"({"priority":"roriri_carrier","kind":"roriri_carrier","title":"halt","body":"b","authority_class":"varudoza_dizoza",
        "roriri_payload":{"payload_bytes":[7,8],"rationale":"r"},"expires_at":"2026-06-01T00:00:00Z"})";

// For each of "h1", "h2", "other": "pub" (base64 Ed25519 key), "sig" (over the canonical bytes),
// "bad" (over the bytes of a changed payload); "h1" also has "urlsafe" (its signature in
// unpadded URL-safe base64).
struct Signatures {
  dadur_base::json::Value py;
  std::string operator()(const char* who, const char* what) const { return std::string(*py[who][what].as_string()); }
};

inline Signatures sign_in_python(const char* announcement = ANNOUNCEMENT) {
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
  return Signatures{
      dadur_base::json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script, announcement)).value()};
}

// Registers h1 and h2 as roriri holders and "other" as an ordinary node key.
using AddKey = std::function<void(const std::string& key_id, const std::string& pub_b64, const std::string& identity_type)>;
inline void register_signers(const Signatures& s, const AddKey& add_key) {
  add_key("h1", s("h1", "pub"), "roriri_holder");
  add_key("h2", s("h2", "pub"), "roriri_holder");
  add_key("other", s("other", "pub"), "node");
}

struct Case {
  const char* name;
  std::vector<messages::RoririSignature> sigs;
  std::optional<messages::RefusalReason> expected;
};

inline std::vector<Case> refusal_cases(const Signatures& s) {
  using namespace messages;
  return {
      {"two holders", {{"h1", s("h1", "sig")}, {"h2", s("h2", "sig")}}, std::nullopt},
      {"same holder twice", {{"h1", s("h1", "sig")}, {"h1", s("h1", "sig")}}, refusal::InsufficientRoririSignatures{1, 2}},
      {"two plus broken", {{"h1", s("h1", "sig")}, {"h2", s("h2", "sig")}, {"h2", "AAAA"}}, std::nullopt},
      {"none", {}, refusal::InsufficientRoririSignatures{0, 2}},
      {"only non-holders", {{"other", s("other", "sig")}}, refusal::InvalidRoririSignature{}},
      {"one plus non-holder", {{"h1", s("h1", "sig")}, {"other", s("other", "sig")}}, refusal::InsufficientRoririSignatures{1, 2}},
      {"url-safe unpadded", {{"h1", s("h1", "urlsafe")}, {"h2", s("h2", "sig")}}, refusal::InsufficientRoririSignatures{1, 2}},
      {"payload changed after signing", {{"h1", s("h1", "bad")}, {"h2", s("h2", "bad")}}, refusal::InvalidRoririSignature{}},
  };
}

// The whole table through `verify_roriri_carrier` over `lister`: with no holders every
// announcement is refused, then each case earns its refusal, then a holder key that does not
// decode ("h3", added through `add_key`) fails the listing and nothing passes.
inline void check_refusal_table(const replies::RoririHolderLister& lister, const AddKey& add_key,
                                const std::string& label) {
  using namespace messages;
  auto ann = federation_announcement_from_text(ANNOUNCEMENT).value();
  EXPECT_TRUE(std::holds_alternative<refusal::NoRoririHoldersConfigured>(*replies::verify_roriri_carrier(ann, lister)))
      << label;
  const auto s = sign_in_python();
  register_signers(s, add_key);
  const auto cases = refusal_cases(s);
  for (const auto& c : cases) {
    auto a = ann;
    a.roriri_signatures = c.sigs;
    EXPECT_EQ(replies::verify_roriri_carrier(a, lister), c.expected) << c.name << " / " << label;
  }
  add_key("h3", "not base64!", "roriri_holder");
  auto listing = lister();
  ASSERT_FALSE(listing) << label;
  EXPECT_TRUE(listing.error().starts_with("roriri-holder pubkey base64 decode for key_id=h3: ")) << listing.error();
  ann.roriri_signatures = cases[0].sigs;
  EXPECT_TRUE(std::holds_alternative<refusal::NoRoririHoldersConfigured>(*replies::verify_roriri_carrier(ann, lister)))
      << label;
}

}  // namespace dadur_edge::roriri_testing

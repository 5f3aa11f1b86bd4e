// The compact JSON form of the hybrid signature record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/json/record.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-crypto/src/types.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto {
namespace {

HybridSignature small_record() {
  HybridSignature s;
  s.classical = {ClassicalAlgorithm::Ed25519, {1, 2}, {3}};
  s.pqc = {PqcAlgorithm::MlDsa65, {255}, {0, 10}};
  return s;
}

constexpr const char* kSmall =
    R"({"crypto_kind":[75,65,86,49],"classical":{"algorithm":"Ed25519","signature":[1,2],"public_key":[3]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[255],"public_key":[0,10]},"mode":"HybridRequired"})";

TEST(HybridSignatureJson, WritesTheCompactForm) {
  EXPECT_EQ(to_json(small_record()), kSmall);
  HybridSignature empty;
  const std::string text = to_json(empty);
  EXPECT_NE(text.find(R"("signature":[],"public_key":[])"), std::string::npos) << text;
  auto back = hybrid_signature_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, empty);
}

// A real record round-trips byte for byte, and Python's json module, re-serialising in the
// same member order without whitespace, reproduces the bytes.
TEST(HybridSignatureJson, RealRecordRoundTripsAndMatchesPython) {
  auto ed = Ed25519Signer::from_seed(Bytes(32, 1));
  auto ml = MlDsa65Signer::from_seed(Bytes(32, 2));
  ASSERT_TRUE(ed && ml);
  const auto message = dadur_base::as_bytes("tree head");
  HybridSignature s;
  s.classical = {ClassicalAlgorithm::Ed25519, *ed->sign(message), *ed->public_key()};
  s.pqc = {PqcAlgorithm::MlDsa65, *ml->sign(message), *ml->public_key()};
  const std::string text = to_json(s);
  EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
  auto back = hybrid_signature_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(to_json(*back), text);
  const auto python = dadur_crypto::testing::system_py(R"(
import sys, json
text = sys.stdin.read()
print("same" if json.dumps(json.loads(text), separators=(",", ":")) == text else "differs")
)",
                                                       text);
  EXPECT_EQ(python, std::vector<std::string>{"same"});
}

TEST(HybridSignatureJson, ReaderRules) {
  const std::string cls = R"({"algorithm":"Ed25519","signature":[1],"public_key":[2]})";
  const std::string pqc = R"({"algorithm":"MlDsa65","signature":[3],"public_key":[4]})";
  auto with = [&](const std::string& kind, const std::string& c, const std::string& m) {
    return R"({"crypto_kind":)" + kind + R"(,"classical":)" + c + R"(,"pqc":)" + pqc + R"(,"mode":)" + m + "}";
  };
  struct Case {
    std::string what, text;
    std::string error;  // the message without its position; empty when the read succeeds
  };
  const std::vector<Case> cases = {
      {"complete", with("[75,65,86,49]", cls, R"("HybridRequired")"), ""},
      {"no mode", R"({"crypto_kind":[75,65,86,49],"classical":)" + cls + R"(,"pqc":)" + pqc + "}",
       "missing field `mode`"},
      {"no crypto_kind", R"({"classical":)" + cls + R"(,"pqc":)" + pqc + R"(,"mode":"HybridRequired"})",
       "missing field `crypto_kind`"},
      {"no public_key in a component",
       with("[75,65,86,49]", R"({"algorithm":"Ed25519","signature":[1]})", R"("HybridRequired")"),
       "missing field `public_key`"},
      {"repeated member", R"({"mode":"PqcOnly","crypto_kind":[75,65,86,49],"mode":"PqcOnly"})",
       "duplicate field `mode`"},
      {"extra member", with("[75,65,86,49]", cls, R"("HybridRequired","note":{"x":[1,2]})"), ""},
      {"kind of three", with("[75,65,86]", cls, R"("HybridRequired")"),
       "invalid length 3, expected an array of length 4"},
      {"kind of five", with("[75,65,86,49,0]", cls, R"("HybridRequired")"), "trailing characters"},
      {"kind byte 256", with("[75,65,86,256]", cls, R"("HybridRequired")"),
       "invalid value: integer `256`, expected u8"},
      {"lower-case algorithm",
       with("[75,65,86,49]", R"({"algorithm":"ed25519","signature":[1],"public_key":[2]})", R"("HybridRequired")"),
       "unknown variant `ed25519`, expected one of `EcdsaP256`, `Ed25519`, `EcdsaP384`"},
      {"signature as a string",
       with("[75,65,86,49]", R"({"algorithm":"Ed25519","signature":"AQ==","public_key":[2]})", R"("HybridRequired")"),
       "invalid type: string \"AQ==\", expected a sequence"},
      {"positional form", R"([[75,65,86,49],["Ed25519",[1],[2]],["MlDsa65",[3],[4]],"ClassicalOnly"])", ""},
      {"short positional form", R"([[75,65,86,49],["Ed25519",[1],[2]],["MlDsa65",[3],[4]]])",
       "invalid length 3, expected struct HybridSignature with 4 elements"},
      {"string for the record", R"("signature")",
       "invalid type: string \"signature\", expected struct HybridSignature"},
      {"string for a component", with("[75,65,86,49]", R"("x")", R"("HybridRequired")"),
       "invalid type: string \"x\", expected struct TaggedClassicalSignature"},
  };
  for (const auto& c : cases) {
    auto read = hybrid_signature_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().message(), c.error) << c.what;
    }
  }
  auto extra = hybrid_signature_from_json(with("[75,65,86,49]", cls, R"("HybridRequired","note":1)"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(to_json(*extra).find("note"), std::string::npos);
  auto positional = hybrid_signature_from_json(cases[11].text);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->mode, SignatureMode::ClassicalOnly);
  std::string slh_text = with("[75,65,86,49]", cls, R"("HybridRequired")");
  slh_text.replace(slh_text.find("MlDsa65"), 7, "SlhDsaSha2_128s");
  auto slh_read = hybrid_signature_from_json(slh_text);
  ASSERT_TRUE(slh_read);
  EXPECT_EQ(slh_read->pqc.algorithm, PqcAlgorithm::SlhDsaSha2_128s);
}

// A record of another component that embeds a hybrid signature reads and writes it through the
// record layer.
struct SignedHead {
  std::uint64_t size = 0;
  HybridSignature signature;
  bool operator==(const SignedHead&) const = default;
};

auto json_record(dadur_base::json::Tag<SignedHead>) {
  using dadur_base::json::field;
  return dadur_base::json::record<SignedHead>("SignedHead", field("size", &SignedHead::size),
                                              field("signature", &SignedHead::signature));
}

TEST(HybridSignatureJson, EmbedsInOtherRecords) {
  const SignedHead head{7, small_record()};
  const std::string text = dadur_base::json::to_text(head);
  EXPECT_EQ(text, std::string(R"({"size":7,"signature":)") + kSmall + "}");
  auto back = dadur_base::json::from_text<SignedHead>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, head);
  auto value = dadur_base::json::to_value(head);
  auto from_value = dadur_base::json::from_value<SignedHead>(value);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, head);
}

}  // namespace
}  // namespace dadur_crypto

// NodeCode: the published vector, the relaxed spellings a person types, and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "node/nodecode.hpp"

namespace {

using namespace dadur_server::nodecode;

const std::string ZERO_KEY = std::string(43, 'A') + "=";
const std::string VECTOR_CODE =
    "DADUR-V1-AFTF-OD7Q-LIQH-IBBQ-QTKK-ZKKC-SPXQ-M5JQ-3XUU-75HJ-FOGY-IWJF-H23X-SAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-"
    "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AZXG-6ZDF-FVQQ-AACG-BA";

std::string body_of(const std::string& code) {
  std::string out;
  for (char c : code.substr(PREFIX.size())) {
    if (c != '-') out += c;
  }
  return out;
}

TEST(NodeCodeFormat, PublishedVectorBothWays) {
  EXPECT_EQ(crc16(dadur_base::as_bytes("123456789")), 0x29B1);
  const NodeCode code{"node-a", ZERO_KEY, std::nullopt, std::nullopt};
  EXPECT_EQ(encode(code).value(), VECTOR_CODE);
  EXPECT_EQ(encode_qr(code).value(), std::string(PREFIX) + body_of(VECTOR_CODE));
  EXPECT_EQ(decode(VECTOR_CODE).value(), code);

  NodeCode with_alias = code;
  with_alias.alias_hint = "lab";
  EXPECT_TRUE(encode(with_alias).value().ends_with("AZXG-6ZDF-FVQQ-AA3M-MFRC-PDI"));
  EXPECT_EQ(decode(encode(with_alias).value()).value(), with_alias);

  // Empty hints travel as absent.
  NodeCode empty_hints = code;
  empty_hints.transport_hint = "";
  EXPECT_EQ(decode(encode(empty_hints).value()).value(), code);
}

TEST(NodeCodeFormat, RelaxedSpellingsDecodeAlike) {
  std::string lower;
  for (char c : VECTOR_CODE) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> spellings{
      lower,
      VECTOR_CODE.substr(0, 20) + "\n  " + VECTOR_CODE.substr(20, 30) + "\t\r\n" + VECTOR_CODE.substr(50),
      VECTOR_CODE.substr(0, 30) + "\u00a0\u3000" + VECTOR_CODE.substr(30),
      "KAVRIV1" + body_of(VECTOR_CODE),
      "kavriv1" + VECTOR_CODE.substr(PREFIX.size()),
      "DADUR-V01-" + body_of(VECTOR_CODE),
      "DADUR-V+1-" + body_of(VECTOR_CODE),
  };
  for (const auto& s : spellings) {
    auto decoded = decode(s);
    ASSERT_TRUE(decoded) << s << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->key_id, "node-a");
  }
}

TEST(NodeCodeFormat, Refusals) {
  const std::string body = body_of(VECTOR_CODE);
  struct Case {
    std::string input;
    std::string text;
  };
  const std::vector<Case> cases{
      {"DADUR-V2-" + body, "unsupported NodeCode version: textual prefix V2; this build supports V1"},
      {"KAVRIV7" + body, "unsupported NodeCode version: textual prefix V7; this build supports V1"},
      {"DADUR-V-" + body, "malformed NodeCode: malformed DADUR-V<version>- prefix"},
      {"DADUR-V99999999999-" + body, "malformed NodeCode: malformed DADUR-V<version>- prefix"},
      {"KAVRIV99999999999" + body, "malformed NodeCode: malformed KAVRIV<version> prefix"},
      {"DADUR", "malformed NodeCode: NodeCode does not start with \"DADUR-V1-\" (or its undashed equivalent)"},
      {"DADUR-V1" + body, "malformed NodeCode: NodeCode does not start with \"DADUR-V1-\" (or its undashed equivalent)"},
      {"KAVRIVX" + body, "malformed NodeCode: NodeCode does not start with \"DADUR-V1-\" (or its undashed equivalent)"},
      {"DADUR-V1-", "malformed NodeCode: NodeCode has no payload after prefix"},
      {"DADUR-V1----", "malformed NodeCode: NodeCode has no payload after prefix"},
      {"DADUR-V1-AB0C", "malformed NodeCode: invalid base32 character: '0'"},
      {"DADUR-V1-AB=C", "malformed NodeCode: invalid base32 character: '='"},
      {"DADUR-V1-AAAA", "malformed NodeCode: NodeCode payload too short (2 bytes; need at least 70)"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().to_string(), c.text) << c.input;
  }

  // One changed character: the CRC carried in the last two bytes no longer matches.
  std::string changed = VECTOR_CODE;
  changed[12] = changed[12] == 'B' ? 'C' : 'B';
  auto crc = decode(changed);
  ASSERT_FALSE(crc);
  EXPECT_TRUE(crc.error().to_string().starts_with("NodeCode CRC mismatch (declared 0x4608, computed 0x"))
      << crc.error().to_string();
}

TEST(NodeCodeFormat, FieldLimits) {
  const NodeCode longest{std::string(255, 'k'), ZERO_KEY, std::string(255, 't'), std::string(255, 'a')};
  EXPECT_EQ(decode(encode(longest).value()).value(), longest);
  EXPECT_EQ(encode({std::string(256, 'k'), ZERO_KEY, {}, {}}).error().to_string(),
            "malformed NodeCode: key_id exceeds 255-byte limit (256 bytes)");
  EXPECT_EQ(encode({"k", ZERO_KEY, std::string(256, 't'), {}}).error().to_string(),
            "malformed NodeCode: hint field exceeds 255-byte limit (256 bytes)");
  EXPECT_EQ(encode({"k", ZERO_KEY, {}, std::string(300, 'a')}).error().to_string(),
            "malformed NodeCode: hint field exceeds 255-byte limit (300 bytes)");
  EXPECT_TRUE(encode({"k", std::string(43, 'A'), {}, {}}).error().to_string().starts_with(
      "malformed NodeCode: pubkey_ed25519_base64 is not valid base64: "));
  EXPECT_EQ(encode({"k", dadur_base::base64::encode(dadur_base::Bytes(24, 1)), {}, {}}).error().to_string(),
            "malformed NodeCode: pubkey_ed25519 must be 32 raw bytes, got 24");

  // An empty key id encodes, but the code does not decode.
  auto empty = encode({"", ZERO_KEY, {}, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(decode(*empty).error().to_string(), "malformed NodeCode: decoded key_id is empty — NodeCode is malformed");
}

}  // namespace

#include "dadur-verify-core/src/fedcode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::fedcode {
namespace {

using testing::hex;
using testing::unhex;

std::vector<std::string> python_lines(const std::string& script, const std::string& input) {
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), script, input);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Python's own hashlib, base64.b32encode and str.lower() (full Unicode case mapping) give the
// expected identifiers.
TEST(DeriveKeyId, MatchesPythonReference) {
  const std::vector<std::string> names = {"Alice Smith", "", "!!!", "trailing!!", "  lead", "a--b__c", "node 7",
                                          "\xC4\xB0stanbul" /* İstanbul */, "KELVIN\xE2\x84\xAA" /* Kelvin sign */,
                                          "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9" /* Ünïcödé */, "\xE6\x97\xA5\xE6\x9C\xAC",
                                          "id"};
  std::string input;
  for (std::size_t i = 0; i < names.size(); ++i) input += hex(dadur_base::as_bytes(names[i])) + " " + hex(testing::seed(static_cast<std::uint8_t>(i))) + "\n";
  const auto expected = python_lines(R"PY(
import sys, hashlib, base64
for line in sys.stdin.read().split("\n"):
    if not line: continue
    name_hex, key_hex = (line.split(" ") + [""])[:2]
    name = bytes.fromhex(name_hex).decode()
    fp = base64.b32encode(hashlib.sha256(bytes.fromhex(key_hex)).digest()).decode().rstrip("=")[:10].lower()
    slug = ""
    for ch in name.lower():
        if ch.isascii() and ch.isalnum():
            slug += ch
        elif slug and not slug.endswith("-"):
            slug += "-"
    slug = slug.strip("-")
    print((slug + "-" if slug else "id-") + fp)
)PY",
                                     input);
  ASSERT_EQ(expected.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string id = derive_key_id(names[i], testing::seed(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(id, expected[i]) << names[i];
  }
  EXPECT_EQ(expected[0].substr(0, 12), "alice-smith-");
  EXPECT_EQ(expected[1].substr(0, 3), "id-");
  EXPECT_EQ(expected[2].substr(0, 3), "id-");
  EXPECT_EQ(expected[3].substr(0, 9), "trailing-");
  EXPECT_EQ(expected[8].substr(0, 8), "kelvink-");
}

// The CRC against binascii.crc_hqx(data, 0xFFFF), and the text form against base64.b32encode.
TEST(FedCode, EncodingMatchesPythonCrcAndBase32) {
  FedCode code{"node-abc", dadur_base::base64::encode(testing::seed(9)), std::nullopt, "a name", std::nullopt, 2};
  auto text = encode(code);
  ASSERT_TRUE(text) << text.error().to_string();
  // The payload as the layout describes it, built here; Python adds the CRC and the base32.
  dadur_base::Bytes payload = {2, 3};
  const Hash32 digest = sha256(std::string_view("node-abc"));
  payload.insert(payload.end(), digest.begin(), digest.end());
  const auto key = testing::seed(9);
  payload.insert(payload.end(), key.begin(), key.end());
  payload.push_back(8);
  for (char c : std::string("node-abc")) payload.push_back(static_cast<std::uint8_t>(c));
  payload.push_back(0);
  payload.push_back(6);
  for (char c : std::string("a name")) payload.push_back(static_cast<std::uint8_t>(c));
  payload.push_back(0);
  const auto py = python_lines(R"PY(
import sys, binascii, base64
p = bytes.fromhex(sys.stdin.read().strip())
crc = binascii.crc_hqx(p, 0xFFFF)
body = base64.b32encode(p + crc.to_bytes(2, "big")).decode().rstrip("=")
print("%04x" % crc)
print("DADUR-V2-" + "-".join(body[i:i+4] for i in range(0, len(body), 4)))
)PY",
                               hex(payload));
  ASSERT_EQ(py.size(), 2u);
  EXPECT_EQ(fmt::format("{:04x}", crc16_ccitt_false(payload)), py[0]);
  EXPECT_EQ(*text, py[1]);
  // The check value of CRC-16/CCITT-FALSE.
  EXPECT_EQ(crc16_ccitt_false(dadur_base::as_bytes("123456789")), 0x29B1);
  EXPECT_EQ(b32_no_pad_encode({}), "");
}

dadur_base::Bytes with_crc(dadur_base::Bytes payload) {
  const std::uint16_t crc = crc16_ccitt_false(payload);
  payload.push_back(static_cast<std::uint8_t>(crc >> 8));
  payload.push_back(static_cast<std::uint8_t>(crc));
  return payload;
}

std::string text_of(const dadur_base::Bytes& payload_with_crc, std::string_view prefix = "DADUR-V2-") {
  return std::string(prefix) + b32_no_pad_encode(payload_with_crc);
}

// A version 1 payload: version, key_id digest, key, key_id, hint1, hint2.
dadur_base::Bytes v1_payload(std::string_view key_id) {
  dadur_base::Bytes p = {1};
  const Hash32 digest = sha256(key_id);
  p.insert(p.end(), digest.begin(), digest.end());
  const auto key = testing::seed(1);
  p.insert(p.end(), key.begin(), key.end());
  p.push_back(static_cast<std::uint8_t>(key_id.size()));
  p.insert(p.end(), key_id.begin(), key_id.end());
  p.push_back(0);
  p.push_back(0);
  return p;
}

TEST(FedCode, RoundTripsAndLenientReading) {
  const FedCode code{"user-xyz", dadur_base::base64::encode(testing::seed(3)), "h1", "h2", "h3", 0};
  auto text = encode(code);
  ASSERT_TRUE(text);
  std::string lower = *text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced;
  for (std::size_t i = 0; i < text->size(); ++i) spaced += std::string(1, (*text)[i]) + (i % 7 == 0 ? " \n\t" : "");
  std::string undashed = "DADURV2";
  for (char c : text->substr(9))
    if (c != '-') undashed += c;
  for (const auto& variant : {*text, lower, spaced, undashed, "DADUR-V1-" + text->substr(9)}) {
    auto decoded = decode(variant);
    ASSERT_TRUE(decoded) << variant << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, code) << variant;
  }
  // An empty hint comes back absent.
  FedCode empty_hints{"k", dadur_base::base64::encode(testing::seed(4)), "", std::nullopt, "", 4};
  auto decoded = decode(*encode(empty_hints));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->hint1);
  EXPECT_FALSE(decoded->hint3);
  EXPECT_EQ(decoded->kind, 4);
  // A version 1 payload under the V2 prefix reads as version 1, kind 2.
  auto v1 = decode(text_of(with_crc(v1_payload("old-node"))));
  ASSERT_TRUE(v1) << v1.error().to_string();
  EXPECT_EQ(v1->key_id, "old-node");
  EXPECT_EQ(v1->kind, 2);
  EXPECT_EQ(v1->pubkey_base64, dadur_base::base64::encode(testing::seed(1)));
  EXPECT_FALSE(v1->hint3);
}

TEST(FedCode, EncodingLimits) {
  const std::string key = dadur_base::base64::encode(testing::seed(5));
  EXPECT_TRUE(encode(FedCode{std::string(255, 'k'), key, {}, {}, {}, 0}));
  struct Case {
    FedCode code;
    const char* message;
  } cases[] = {
      {{std::string(256, 'k'), key, {}, {}, {}, 0}, "malformed fedcode: key_id exceeds 255 bytes (256)"},
      {{"k", key, std::string(256, 'h'), {}, {}, 0}, "malformed fedcode: hint exceeds 255 bytes (256)"},
      {{"k", dadur_base::base64::encode(dadur_base::Bytes(31, 1)), {}, {}, {}, 0},
       "malformed fedcode: pubkey must be 32 raw bytes, got 31"},
      {{"k", "not base64!", {}, {}, {}, 0}, "malformed fedcode: pubkey is not valid base64: Invalid symbol 32, offset 3."},
  };
  for (const auto& c : cases) {
    auto r = encode(c.code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(FedCode, DecodingFailures) {
  auto good = encode(FedCode{"node", dadur_base::base64::encode(testing::seed(2)), {}, {}, {}, 2});
  ASSERT_TRUE(good);
  // One body character changed to another base32 character.
  std::string flipped = *good;
  flipped[12] = flipped[12] == 'A' ? 'B' : 'A';
  dadur_base::Bytes v3 = v1_payload("x");
  v3[0] = 3;
  dadur_base::Bytes short_payload(65, 0);
  dadur_base::Bytes kind0 = v1_payload("abc");
  kind0.insert(kind0.begin(), 2);  // version 2 ...
  kind0[1] = 0;                    // ... with kind byte 0
  dadur_base::Bytes kind6 = kind0;
  kind6[1] = 6;
  dadur_base::Bytes long_field = v1_payload("abc");
  long_field[65] = 200;  // key_id length beyond the buffer
  dadur_base::Bytes bad_utf8 = v1_payload("abc");
  bad_utf8[66] = 0xC3;
  bad_utf8[67] = 0x28;
  dadur_base::Bytes no_hint2 = v1_payload("abc");
  no_hint2.pop_back();
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"DADUR-V3-AAAA", "malformed fedcode: not a DADUR fedcode (expected \"DADUR-V2-\" or \"DADUR-V1-\")"},
      {"DADUR-V2-", "malformed fedcode: no payload after prefix"},
      {"DADUR-V2---", "malformed fedcode: no payload after prefix"},
      {"DADUR-V2-AB0C", "malformed fedcode: invalid base32 char: '0'"},
      {"DADUR-V2-AB1C", "malformed fedcode: invalid base32 char: '1'"},
      {"DADUR-V2-AB8C", "malformed fedcode: invalid base32 char: '8'"},
      {"DADUR-V2-AB9C", "malformed fedcode: invalid base32 char: '9'"},
      {"DADUR-V2-ABC=", "malformed fedcode: invalid base32 char: '='"},
      {text_of(with_crc(short_payload)), "malformed fedcode: payload too short (67 bytes)"},
      {text_of(with_crc(v3)), "unsupported fedcode version: binary version 0x03; supported: 0x01 (node), 0x02"},
      {text_of(with_crc(kind0)), "malformed fedcode: unknown kind byte 0"},
      {text_of(with_crc(kind6)), "malformed fedcode: unknown kind byte 6"},
      {text_of(with_crc(long_field)), "malformed fedcode: declared field length 200 exceeds buffer"},
      {text_of(with_crc(bad_utf8)), "malformed fedcode: field not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {text_of(with_crc(no_hint2)), "malformed fedcode: truncated fedcode payload"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
  auto mismatch = decode(flipped);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), FedCodeError::Kind::ChecksumMismatch);
  EXPECT_EQ(mismatch.error().to_string(), fmt::format("fedcode checksum mismatch: declared 0x{:04x}, computed 0x{:04x}",
                                                      mismatch.error().declared(), mismatch.error().computed()));
  EXPECT_EQ(FedCodeError::checksum_mismatch(0x0A, 0xBEEF).to_string(),
            "fedcode checksum mismatch: declared 0x000a, computed 0xbeef");
}

}  // namespace
}  // namespace dadur_verify_core::fedcode

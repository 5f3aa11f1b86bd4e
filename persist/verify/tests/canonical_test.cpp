// The Python-dump form against Python's own json.dumps, the envelope signing bytes, the RFC 8785
// canonicalizer's failure text and the body digest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "base/src/utf8.hpp"
#include "persist/verify/canonical.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace canonical = dadur_persist::verify::canonical;
namespace json = dadur_base::json;
using dadur_persist::verify::Error;

std::string as_text(const dadur_base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string dump(std::string_view json_text) {
  return as_text(*canonical::PYTHON_CANON.canonicalize_value(parse(json_text)));
}

TEST(PythonDump, WritesTheFormOfTheTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"b": 1, "a": [true, null, "é"]})", R"({"a":[true,null,"\u00e9"],"b":1})"},
      {R"({"a": 1, "B": 2, "ab": 3, "é": 4})", R"({"B":2,"a":1,"ab":3,"\u00e9":4})"},
      {"[1.50, 1E+5, -0, 10, 1e400]", "[1.50,1E+5,-0,10,1e400]"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\u007f / ~ \u000b")", R"("\u007f / ~ \u000b")"},
      {R"("\" \\ \b \t \n \f \r \u0000 \u001f")", R"("\" \\ \b \t \n \f \r \u0000 \u001f")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("")", R"("")"},
      {"[{}, [[]], {\"x\": {}}]", "[{},[[]],{\"x\":{}}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.input), c.expected) << c.input;
  // An integer built by the program holds its plain decimal text.
  EXPECT_EQ(as_text(*canonical::PYTHON_CANON.canonicalize_value(json::Value(10))), "10");
}

TEST(PythonDump, MatchesPythonJsonDumps) {
  // Inputs whose numbers Python writes back unchanged.
  const std::vector<std::string> documents = {
      R"({"b": 1, "a": [true, null, "\u00e9"], "c": {"z": -0.25, "y": [1.5, 0, -7]}})",
      R"({"a": 1, "B": 2, "ab": 3, "\u00e9": 4, "\u20ac": 5, "\ufb33": 6, "\ud83d\ude00": 7, "": 8})",
      R"(["\" \\ / \b \t \n \f \r", "\u0000\u0001\u0007\u000b\u000e\u001b\u001f", "\u007f\u0080\u00ff"])",
      R"(["\u07ff\u0800\ud7ff\ue000\ufeff\uffff", "\ud800\udc00\udbff\udfff", "mixed \u00e9\ud83d\ude00 text"])",
      R"({"deep": [[[[{"k": [{"v": "\u2028\u2029"}]}]]]], "empty": [{}, [], ""]})",
      R"([12345678901234567890, -12345678901234567890, 1e-05, 1e+16, 3.14])",
  };
  std::string input;
  std::string ours;
  for (const auto& d : documents) {
    input += d + "\n";
    ours += dump(d) + "\n";
  }
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json, sys
for line in sys.stdin.read().splitlines():
    print(json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"), ensure_ascii=True))
)",
                                                       input);
  EXPECT_EQ(ours, python);
}

TEST(PythonDump, EveryUnicodeScalarValueMatchesPython) {
  std::string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    dadur_base::utf8::append(all, c);
  }
  const auto bytes = *canonical::PYTHON_CANON.canonicalize_value(json::Object{{"s", all}});
  const auto digest = canonical::body_sha256(bytes);
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import hashlib, json
s = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
out = json.dumps({"s": s}, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
print(hashlib.sha256(out.encode("ascii")).hexdigest())
)");
  EXPECT_EQ(dadur_base::hex::encode(dadur_base::ByteView(digest)) + "\n", python);
}

TEST(PythonDump, WriteStringAppendsOneLiteral) {
  std::string buffer = "x=";
  canonical::write_string(buffer, "a\"\xc3\xa9");
  EXPECT_EQ(buffer, R"(x="a\"\u00e9")");
}

TEST(EnvelopeSigning, DropsOnlyTopLevelSignatureMembers) {
  auto bytes = canonical::canonicalize_envelope_for_signing(
      parse(R"({"signature": "x", "signature_pqc": "y", "body": {"signature": "z"}})"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes), R"({"body":{"signature":"z"}})");
  EXPECT_EQ(as_text(*canonical::canonicalize_envelope_for_signing(json::Value("b\u00e9"))), R"("b\u00e9")");
  EXPECT_EQ(as_text(*canonical::canonicalize_envelope_for_signing(parse(R"({"a":1})"))), R"({"a":1})");
}

TEST(Jcs, WritesRfc8785AndReportsOverflowWithItsPrefixes) {
  auto bytes = canonical::JCS_CANON.canonicalize_value(parse(R"({"b":[1.0,-0,1E+2],"a":"\u00e9"})"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes), "{\"a\":\"\xc3\xa9\",\"b\":[1,0,100]}");

  const json::Value huge = parse(R"({"n": 1e400})");
  EXPECT_EQ(dump(R"({"n": 1e400})"), R"({"n":1e400})");
  auto jcs = canonical::JCS_CANON.canonicalize_value(huge);
  ASSERT_FALSE(jcs);
  EXPECT_EQ(jcs.error().kind(), Error::Kind::Canonicalization);
  EXPECT_EQ(jcs.error().to_string(),
            "canonicalization byte-equivalence violated: jcs (rfc 8785): Integrity check error: "
            "JCS canonicalization failed: invalid float value");
  EXPECT_EQ(jcs.error().kind_code(), "verify_canonicalization_internal");
  EXPECT_EQ(canonical::vuv_produce_canonicalize(huge), jcs);
}

// A number is signed as its canonical form but stored as its text: only a text whose decimal
// value is exactly that of the canonical form may pass.
TEST(Jcs, RefusesANumberWhoseTextIsAnotherValueThanItsCanonicalForm) {
  for (const char* text : {"0.1", "1.0", "-0", "-0.0", "1e3", "1E+3", "100e-2", "0.5e1", "9007199254740992",
                           "12345678901234567000", "1e21", "5e-324", "-1.5", "0.000001", "123456789012345680000"}) {
    const auto value = parse(fmt::format(R"({{"n":[{}]}})", text));
    auto bytes = canonical::JCS_CANON.canonicalize_value(value);
    EXPECT_TRUE(bytes) << text << ": " << bytes.error().to_string();
  }
  struct Case {
    const char* text;
    const char* canonical;
  };
  for (const Case c : {Case{"9007199254740993", "9007199254740992"}, Case{"12345678901234567890", "12345678901234567000"},
                       Case{"0.30000000000000001", "0.3"}, Case{"1e-400", "0"}, Case{"-2.4e-324", "0"}}) {
    const auto value = parse(fmt::format(R"({{"a":{{"n":[true,{}]}}}})", c.text));
    auto refused = canonical::JCS_CANON.canonicalize_value(value);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind(), Error::Kind::Canonicalization) << c.text;
    EXPECT_EQ(refused.error().text(),
              fmt::format("jcs (rfc 8785): number {} is not exactly representable: its canonical form {} is another value",
                          c.text, c.canonical));
    // The node's own records are written as they are; the Python-dump form keeps every text.
    EXPECT_TRUE(canonical::vuv_produce_canonicalize(value)) << c.text;
    EXPECT_NE(dump(fmt::format(R"({{"n":{}}})", c.text)).find(c.text), std::string::npos);
  }
}

TEST(BodyDigest, IsRawSha256) {
  // FIPS 180-4 example "abc".
  const auto digest = canonical::body_sha256(dadur_base::as_bytes("abc"));
  EXPECT_EQ(dadur_base::hex::encode(dadur_base::ByteView(digest)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VerifyError, TextsAndKindCodes) {
  struct Case {
    Error error;
    const char* text;
    const char* code;
  };
  const std::vector<Case> cases = {
      {Error::signature_mismatch(), "signature mismatch", "verify_signature_mismatch"},
      {Error::unknown_key_id("k-1"), "unknown signing key id: k-1", "verify_unknown_key"},
      {Error::invalid_signature_encoding("x"), "invalid signature encoding: x", "verify_invalid_signature"},
      {Error::internal("EOF while parsing a value"), "internal: EOF while parsing a value", "verify_internal"},
      {Error::unsupported_schema_version("2.8.0"), "unsupported schema version for verify dispatch: 2.8.0",
       "verify_unsupported_schema_version"},
      {Error::hybrid_required(),
       "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)", "verify_hybrid_required"},
      {Error::hybrid_verify_failed("x"), "hybrid verify failed: x", "verify_hybrid_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.kind_code(), c.code);
  }
}

}  // namespace

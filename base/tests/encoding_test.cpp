#include <gtest/gtest.h>

#include <random>

#include "base/src/base32.hpp"
#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "testing/src/testing.hpp"

namespace b64 = dadur_base::base64;
namespace b32 = dadur_base::base32;
namespace hex = dadur_base::hex;
using dadur_base::Bytes;

namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

}  // namespace

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(b64::encode(std::string_view(plain)), encoded);
    auto d = b64::decode(encoded);
    ASSERT_TRUE(d) << encoded;
    EXPECT_EQ(str(*d), plain);
  }
  EXPECT_EQ(b64::encode(std::string_view("fo"), b64::Variant::StandardNoPad), "Zm8");
  EXPECT_EQ(str(*b64::decode("Zm8", b64::Variant::StandardNoPad)), "fo");
}

TEST(Base64, StrictDecodingErrors) {
  struct Case {
    const char* input;
    b64::Variant variant;
    const char* error;
  };
  const Case cases[] = {
      {"Zg", b64::Variant::Standard, "Invalid padding"},
      {"Zg=", b64::Variant::Standard, "Invalid padding"},
      {"Zg==", b64::Variant::StandardNoPad, "Invalid padding"},
      {"Zh==", b64::Variant::Standard, "Invalid last symbol 104, offset 1."},
      {"Zm9=", b64::Variant::Standard, "Invalid last symbol 57, offset 2."},
      {"Z", b64::Variant::Standard, "Invalid input length: 1"},
      {"Zm9vY", b64::Variant::Standard, "Invalid input length: 5"},
      {"Zm9v\n", b64::Variant::Standard, "Invalid symbol 10, offset 4."},
      {"Zm 9v", b64::Variant::Standard, "Invalid symbol 32, offset 2."},
      {"Zm9v Zm9v", b64::Variant::Standard, "Invalid symbol 32, offset 4."},
      {"=Zm9", b64::Variant::Standard, "Invalid symbol 61, offset 0."},
      {"Zg==Zm9v", b64::Variant::Standard, "Invalid symbol 61, offset 2."},
      {"Zm=v", b64::Variant::Standard, "Invalid symbol 61, offset 2."},
      {"Z===", b64::Variant::Standard, "Invalid symbol 61, offset 1."},
      {"Zm8-", b64::Variant::Standard, "Invalid symbol 45, offset 3."},
      {"Zm8/", b64::Variant::UrlSafe, "Invalid symbol 47, offset 3."},
  };
  for (const auto& c : cases) {
    auto d = b64::decode(c.input, c.variant);
    ASSERT_FALSE(d) << c.input;
    EXPECT_EQ(d.error().to_string(), c.error) << c.input;
  }
}

// Python's base64 module is the reference for every variant's output.
TEST(Base64, MatchesPythonOnRandomData) {
  std::mt19937 rng(7);
  std::string input;
  std::vector<Bytes> samples;
  for (std::size_t n = 1; n < 40; ++n) {
    samples.push_back(random_bytes(rng, n));
    input += hex::encode(samples.back()) + "\n";
  }
  auto out = dadur_testing::run_python(dadur_testing::system_python(), R"(
import base64, sys
for line in sys.stdin.read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode(),
          base64.b64encode(b).decode().rstrip("="), base64.urlsafe_b64encode(b).decode().rstrip("=") or "-")
)",
                                       input);
  std::istringstream lines(out);
  for (const auto& sample : samples) {
    std::string std_pad, url_pad, std_nopad, url_nopad;
    lines >> std_pad >> url_pad >> std_nopad >> url_nopad;
    EXPECT_EQ(b64::encode(sample, b64::Variant::Standard), std_pad);
    EXPECT_EQ(b64::encode(sample, b64::Variant::UrlSafe), url_pad);
    EXPECT_EQ(b64::encode(sample, b64::Variant::StandardNoPad), std_nopad);
    EXPECT_EQ(b64::encode(sample, b64::Variant::UrlSafeNoPad), url_nopad);
    for (auto v : {b64::Variant::Standard, b64::Variant::UrlSafe, b64::Variant::StandardNoPad,
                   b64::Variant::UrlSafeNoPad}) {
      auto d = b64::decode(b64::encode(sample, v), v);
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, sample);
    }
  }
}

// RFC 4648 section 10, and Python's b32encode on random data.
TEST(Base32, Rfc4648VectorsAndPython) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(b32::encode(dadur_base::as_bytes(plain)), encoded);
    auto d = b32::decode(encoded);
    ASSERT_TRUE(d) << encoded;
    EXPECT_EQ(str(*d), plain);
    std::string nopad(encoded);
    while (!nopad.empty() && nopad.back() == '=') nopad.pop_back();
    EXPECT_EQ(b32::encode(dadur_base::as_bytes(plain), b32::Padding::Without), nopad);
    EXPECT_EQ(str(*b32::decode(nopad, b32::Padding::Without)), plain);
  }

  std::mt19937 rng(11);
  std::string input;
  std::vector<Bytes> samples;
  for (std::size_t n = 1; n < 30; ++n) {
    samples.push_back(random_bytes(rng, n));
    input += hex::encode(samples.back()) + "\n";
  }
  auto out = dadur_testing::run_python(dadur_testing::system_python(), R"(
import base64, sys
for line in sys.stdin.read().split()[:]:
    print(base64.b32encode(bytes.fromhex(line)).decode())
)",
                                       input);
  std::istringstream lines(out);
  for (const auto& sample : samples) {
    std::string expected;
    lines >> expected;
    EXPECT_EQ(b32::encode(sample), expected);
  }

  for (const char* bad : {"MY=====", "my======", "M1======", "MZ======", "MY==MY==", "MZXW6YQ"}) {
    EXPECT_FALSE(b32::decode(bad)) << bad;
  }
}

TEST(Hex, EncodesLowerAndDecodesStrictly) {
  const Bytes data{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex::encode(data), "0001abff");
  EXPECT_EQ(*hex::decode("0001ABff"), data);
  EXPECT_FALSE(hex::decode("0001ABff", hex::Case::LowerOnly));

  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"zz00", "Invalid character 'z' at position 0"},
      {" 00", "Odd number of digits"},
      {"00\n0", "Invalid character '\\n' at position 2"},
  };
  for (const auto& c : cases) {
    auto d = hex::decode(c.input);
    ASSERT_FALSE(d) << c.input;
    EXPECT_EQ(d.error().to_string(), c.error);
  }
  std::array<std::uint8_t, 2> two{};
  EXPECT_EQ(hex::decode_into("001122", two).error().to_string(), "Invalid string length");
  EXPECT_TRUE(hex::is_lower_hex("09af"));
  EXPECT_FALSE(hex::is_lower_hex("09aF"));
}

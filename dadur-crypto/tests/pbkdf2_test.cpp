// PBKDF2-HMAC-SHA256 against the published vectors (RFC 7914 section 11) and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/kdf.hpp"

namespace {

using dadur_crypto::kdf::pbkdf2_hmac_sha256_into;

dadur_base::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Pbkdf2HmacSha256, PublishedVectors) {
  struct Case {
    std::string_view password, salt;
    std::uint32_t iterations;
    std::string_view hex;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    dadur_base::Bytes out(64);
    ASSERT_TRUE(pbkdf2_hmac_sha256_into(view(c.password), view(c.salt), c.iterations, out));
    EXPECT_EQ(dadur_base::hex::encode(out), c.hex);
  }
}

TEST(Pbkdf2HmacSha256, RefusesZeroRoundsAndEmptyOutput) {
  dadur_base::Bytes out(32, 0xAA);
  auto zero = pbkdf2_hmac_sha256_into(view("pw"), view("salt"), 0, out);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "KDF parameter error: pbkdf2_hmac_sha256: derivation failed");
  EXPECT_EQ(out, dadur_base::Bytes(32, 0));
  dadur_base::Bytes none;
  EXPECT_FALSE(pbkdf2_hmac_sha256_into(view("pw"), view("salt"), 1, none));
}

}  // namespace

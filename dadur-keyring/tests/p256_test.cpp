#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/src/hex.hpp"
#include "dadur-keyring/src/p256.hpp"
#include "dadur-keyring/tests/support.hpp"

using keyring_test::from_hex;
namespace p256 = dadur_keyring::p256;

namespace {

// RFC 6979, appendix A.2.5: the P-256 key and its SHA-256 signatures.
const char* kRfcKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char* kRfcPublic =
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// Every value the variable-time Euclidean inversion is asked to invert in this binary, while a
// test watches: the library's own calls come here first, then go on to OpenSSL's.
std::atomic<bool> watching{false};
std::vector<std::string> inverted;

}  // namespace

extern "C" BIGNUM* BN_mod_inverse(BIGNUM* ret, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx) {
  using Fn = BIGNUM* (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "BN_mod_inverse"));
  if (watching) {
    char* hex = BN_bn2hex(a);
    inverted.emplace_back(hex != nullptr ? hex : "");
    OPENSSL_free(hex);
  }
  return real(ret, a, n, ctx);
}

// The nonce is inverted in constant time: it never reaches the Euclidean inversion, whose steps
// depend on the value. (RFC 6979, A.2.5: the nonce k of the message "sample".)
TEST(P256, TheSecretNonceIsNeverInvertedInVariableTime) {
  const std::string k = "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60";
  inverted.clear();
  watching = true;
  auto sig = p256::sign(from_hex(kRfcKey), dadur_base::as_bytes("sample"));
  auto ok = p256::verify(from_hex(kRfcPublic), dadur_base::as_bytes("sample"), sig.value());
  watching = false;
  EXPECT_EQ(ok, true);
  EXPECT_FALSE(inverted.empty()) << "verification inverts the public s: the watch must see it";
  EXPECT_EQ(std::count(inverted.begin(), inverted.end(), k), 0);
}

TEST(P256, Rfc6979DeterministicSignatures) {
  struct Case {
    const char* message;
    const char* r;
    const char* s;
  };
  const Case cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  auto key = from_hex(kRfcKey);
  EXPECT_EQ(dadur_base::hex::encode(p256::public_key(key).value()), kRfcPublic);
  for (const auto& c : cases) {
    auto sig = p256::sign(key, dadur_base::as_bytes(c.message));
    ASSERT_TRUE(sig.has_value()) << sig.error();
    EXPECT_EQ(dadur_base::hex::encode(*sig), std::string(c.r) + c.s) << c.message;
    EXPECT_EQ(p256::verify(from_hex(kRfcPublic), dadur_base::as_bytes(c.message), *sig), true);
  }
}

TEST(P256, OpensslVerifiesOurSignatures) {
  // Keys whose signatures exercise both DER integer forms (with and without a 0x00 pad).
  for (const char* hex_key : {kRfcKey, "0000000000000000000000000000000000000000000000000000000000000001",
                              "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"}) {
    auto key = from_hex(hex_key);
    auto point = p256::public_key(key).value();
    for (const std::string& message : {std::string(), std::string("abc"), std::string(1000, 'x')}) {
      auto sig = p256::sign(key, dadur_base::as_bytes(message)).value();
      EXPECT_TRUE(keyring_test::openssl_verifies_p256(point, dadur_base::as_bytes(message), p256::to_der(sig)))
          << hex_key << " / " << message.size();
    }
  }
}

TEST(P256, ScalarAndSignatureRanges) {
  const char* order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  EXPECT_FALSE(p256::is_valid_scalar(from_hex(std::string(64, '0'))));
  EXPECT_FALSE(p256::is_valid_scalar(from_hex(order)));
  EXPECT_FALSE(p256::is_valid_scalar(from_hex(std::string(64, 'f'))));
  EXPECT_FALSE(p256::is_valid_scalar(from_hex(std::string(62, '1'))));  // 31 bytes
  EXPECT_TRUE(p256::is_valid_scalar(from_hex(kRfcKey)));
  EXPECT_FALSE(p256::sign(from_hex(order), dadur_base::as_bytes("m")).has_value());

  auto point = from_hex(kRfcPublic);
  auto sig = p256::sign(from_hex(kRfcKey), dadur_base::as_bytes("sample")).value();
  EXPECT_EQ(p256::verify(point, dadur_base::as_bytes("other"), sig), false);
  auto zero_r = sig;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_EQ(p256::verify(point, dadur_base::as_bytes("sample"), zero_r), false);
  EXPECT_EQ(p256::verify(point, dadur_base::as_bytes("sample"), dadur_base::ByteView(sig).first(63)), false);
  auto off_curve = point;
  off_curve[64] ^= 1;
  EXPECT_FALSE(p256::verify(off_curve, dadur_base::as_bytes("sample"), sig).has_value());
  EXPECT_FALSE(p256::is_valid_point(off_curve));
}

TEST(P256, DiffieHellmanAgreesBothWays) {
  auto a = from_hex(kRfcKey);
  auto b = from_hex("0000000000000000000000000000000000000000000000000000000000000007");
  auto ab = p256::diffie_hellman(a, p256::public_key(b).value()).value();
  auto ba = p256::diffie_hellman(b, p256::public_key(a).value()).value();
  ASSERT_EQ(ab.size(), 32u);
  EXPECT_TRUE(std::equal(ab.span().begin(), ab.span().end(), ba.span().begin()));
}

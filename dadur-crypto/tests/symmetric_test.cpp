// AES-256-GCM and HKDF-SHA256 against published vectors and pyca/cryptography.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/kdf.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto {
namespace {

using testing::hex;
using testing::unhex;

Bytes plain(const dadur_base::SecretBytes& opened) { return Bytes(opened.span().begin(), opened.span().end()); }

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& b) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

constexpr const char* kOpenFailed =
    "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed ciphertext)";

// The AES-256 test cases of McGrew and Viega's GCM paper without associated data,
// which NIST's GCM validation vectors include.
TEST(AesGcm, PublishedVectors) {
  struct Case {
    const char *key, *nonce, *plaintext, *sealed;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    const auto key = fixed<32>(unhex(c.key));
    const auto nonce = fixed<12>(unhex(c.nonce));
    const Bytes plaintext = unhex(c.plaintext);
    auto sealed = aes_gcm::encrypt(key, nonce, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), c.sealed);
    EXPECT_EQ(sealed->size(), plaintext.size() + aes_gcm::TAG_LEN);
    auto opened = aes_gcm::decrypt(key, nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(plain(*opened), plaintext);
  }
}

TEST(AesGcm, EveryOpenFailureIsTheSameError) {
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  const std::array<std::uint8_t, 12> nonce{9}, other_nonce{8};
  auto sealed = aes_gcm::encrypt(key, nonce, dadur_base::as_bytes("attack at dawn"));
  ASSERT_TRUE(sealed);
  Bytes flipped = *sealed;
  flipped[3] ^= 0x01;
  Bytes tag_flipped = *sealed;
  tag_flipped.back() ^= 0x80;
  const std::array<std::uint8_t, 32> other_key{1, 2, 4};
  struct Case {
    const char* what;
    Bytes input;
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 12> nonce;
  };
  const std::vector<Case> cases = {
      {"15 bytes", Bytes(15, 0), key, nonce},          {"empty", Bytes{}, key, nonce},
      {"flipped ciphertext bit", flipped, key, nonce}, {"flipped tag bit", tag_flipped, key, nonce},
      {"other nonce", *sealed, key, other_nonce},      {"other key", *sealed, other_key, nonce},
  };
  for (const auto& c : cases) {
    auto opened = aes_gcm::decrypt(c.key, c.nonce, c.input);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind(), CryptoError::Kind::AesGcm);
    EXPECT_EQ(opened.error().operation(), "decrypt");
    EXPECT_EQ(opened.error().to_string(), kOpenFailed) << c.what;
  }
  // A bare tag over nothing opens to an empty plaintext.
  auto empty = aes_gcm::encrypt(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  auto opened = aes_gcm::decrypt(key, nonce, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(AesGcm, PycaOpensOursAndWeOpenTheirs) {
  DADUR_REQUIRE_PYCA();
  const auto key = fixed<32>(*random::bytes(32));
  const auto nonce = fixed<12>(*random::bytes(12));
  const Bytes plaintext = *random::bytes(1000);
  auto sealed = aes_gcm::encrypt(key, nonce, plaintext);
  ASSERT_TRUE(sealed);
  const auto out = dadur_crypto::testing::pyca(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, nonce, sealed = (bytes.fromhex(w) for w in sys.stdin.read().split())
plain = AESGCM(key).decrypt(nonce, sealed, None)
print(plain.hex(), AESGCM(key).encrypt(nonce, plain[::-1], None).hex())
)",
                                               hex(key) + " " + hex(nonce) + " " + hex(*sealed));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], hex(plaintext));
  auto theirs = aes_gcm::decrypt(key, nonce, unhex(out[1]));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(plain(*theirs), Bytes(plaintext.rbegin(), plaintext.rend()));
}

// RFC 5869 appendix A, the SHA-256 cases.
TEST(Hkdf, Rfc5869Vectors) {
  auto range = [](int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const std::vector<Case> cases = {
      {Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = kdf::hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(*okm), c.okm);
  }
}

TEST(Hkdf, SaltAndLengthEdges) {
  const Bytes ikm(32, 7), info = dadur_base::to_bytes("info");
  auto no_salt = kdf::hkdf_sha256(ikm, {}, info, 32);
  auto zero_salt = kdf::hkdf_sha256(ikm, Bytes(32, 0), info, 32);
  ASSERT_TRUE(no_salt && zero_salt);
  EXPECT_EQ(*no_salt, *zero_salt);

  auto empty = kdf::hkdf_sha256(ikm, {}, info, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto longest = kdf::hkdf_sha256(ikm, {}, info, 8160);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 8160u);
  EXPECT_EQ(Bytes(longest->begin(), longest->begin() + 32), *no_salt);
  auto too_long = kdf::hkdf_sha256(ikm, {}, info, 8161);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), CryptoError::Kind::KdfParameter);
  EXPECT_EQ(too_long.error().to_string(),
            "KDF parameter error: hkdf_sha256: invalid output length 8161 (at most 8160 bytes)");
}

TEST(Hkdf, AgreesWithPyca) {
  DADUR_REQUIRE_PYCA();
  const Bytes ikm = *random::bytes(64), salt = *random::bytes(2336);
  const Bytes info = dadur_base::to_bytes("DADUR-FED-KEX-V1");
  const auto out = dadur_crypto::testing::pyca(R"(
import sys
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
ikm, salt, info = (bytes.fromhex(w) for w in sys.stdin.read().split())
print(HKDF(hashes.SHA256(), 100, salt, info).derive(ikm).hex())
print(HKDF(hashes.SHA256(), 32, None, info).derive(b"").hex())
)",
                                               hex(ikm) + " " + hex(salt) + " " + hex(info));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(hex(*kdf::hkdf_sha256(ikm, salt, info, 100)), out[0]);
  EXPECT_EQ(hex(*kdf::hkdf_sha256({}, {}, info, 32)), out[1]);
}

}  // namespace
}  // namespace dadur_crypto

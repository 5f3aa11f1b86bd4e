#include "dadur-crypto/src/ed25519.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto {
namespace {

using testing::hex;
using testing::unhex;

struct Rfc8032Case {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "5"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "0"
     "0d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    auto signer = Ed25519Signer::from_seed(unhex(v.secret));
    ASSERT_TRUE(signer);
    EXPECT_EQ(hex(*signer->public_key()), v.public_key);
    const auto message = unhex(v.message);
    auto signature = signer->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(hex(*signature), v.signature);
    EXPECT_EQ(Ed25519Verifier().verify(unhex(v.public_key), message, *signature), true);
  }
}

TEST(Ed25519, SeedLengthAndDeterminism) {
  for (std::size_t n : {31u, 33u}) {
    auto bad = Ed25519Signer::from_seed(Bytes(n, 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Invalid private key: Ed25519 seed must be " + std::string("32 bytes, got ") + std::to_string(n));
  }
  auto a = Ed25519Signer::from_seed(Bytes(32, 0)), b = Ed25519Signer::from_seed(Bytes(32, 0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key_bytes(), b->public_key_bytes());
  EXPECT_EQ(*a->sign(dadur_base::as_bytes("same")), *b->sign(dadur_base::as_bytes("same")));
  auto r1 = Ed25519Signer::random(), r2 = Ed25519Signer::random();
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(r1->public_key_bytes(), r2->public_key_bytes());
}

TEST(Ed25519, OneSignerServesSeveralThreads) {
  auto signer = Ed25519Signer::from_seed(unhex(kRfc8032[2].secret));
  ASSERT_TRUE(signer);
  const Bytes message = unhex(kRfc8032[2].message);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto signature = signer->sign(message);
        if (!signature || hex(*signature) != kRfc8032[2].signature) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Ed25519, VerifierTellsMalformedInputFromMismatch) {
  const auto& v = kRfc8032[1];
  const Bytes key = unhex(v.public_key), message = unhex(v.message), signature = unhex(v.signature);
  const Ed25519Verifier verifier;

  // The key is judged first, even when the signature is malformed too.
  auto long_key = verifier.verify(Bytes(33, 0), message, Bytes(63, 0));
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().to_string(), "Invalid public key: Ed25519 public key must be 32 bytes, got 33");

  auto short_sig = verifier.verify(key, message, Bytes(signature.begin(), signature.end() - 1));
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error().to_string(), "Invalid signature: Ed25519 signature must be 64 bytes, got 63");

  Bytes not_a_point(32, 0);
  not_a_point[0] = 1;
  not_a_point[31] = 0x80;  // y = 1 with the sign bit set: x = 0 has no negative form
  auto bad_point = verifier.verify(not_a_point, message, signature);
  ASSERT_FALSE(bad_point);
  EXPECT_EQ(bad_point.error().kind(), CryptoError::Kind::InvalidPublicKey);
  EXPECT_EQ(bad_point.error().to_string(),
            "Invalid public key: Ed25519 public key is not a valid curve point encoding");

  EXPECT_EQ(verifier.verify(key, dadur_base::as_bytes("other"), signature), false);
  Bytes flipped = signature;
  flipped[5] ^= 1;
  EXPECT_EQ(verifier.verify(key, message, flipped), false);
  Bytes big_scalar = signature;
  big_scalar[63] = 0xff;  // S far above the group order
  EXPECT_EQ(verifier.verify(key, message, big_scalar), false);

  // The identity point has small order; it decodes, and a random signature simply fails.
  Bytes identity(32, 0);
  identity[0] = 1;
  EXPECT_EQ(verifier.verify(identity, message, signature), false);
}

std::array<std::uint8_t, 32> to_array(const Bytes& b) {
  std::array<std::uint8_t, 32> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

TEST(Ed25519, PointDecoderEdgeCases) {
  struct Case {
    const char* encoding;
    bool decodes;
  };
  const Case cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign set
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = -1 (order 2)
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // y = -1, sign set
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = 2^255 - 1
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519::point_decodes(to_array(unhex(c.encoding))), c.decodes) << c.encoding;
}

// The decoder agrees with an independent evaluation of Euler's criterion in Python over random
// encodings, about half of which are not points.
TEST(Ed25519, PointDecoderAgreesWithEulersCriterion) {
  std::string input;
  std::vector<std::array<std::uint8_t, 32>> encodings;
  for (int i = 0; i < 200; ++i) {
    auto bytes = random::bytes(32);
    ASSERT_TRUE(bytes);
    encodings.push_back(to_array(*bytes));
    input += hex(*bytes) + "\n";
  }
  const auto verdicts = dadur_crypto::testing::system_py(R"(
import sys
p = 2**255 - 19
d = (-121665 * pow(121666, p - 2, p)) % p
for line in sys.stdin.read().split():
    b = bytes.fromhex(line)
    n = int.from_bytes(b, 'little')
    sign, y = n >> 255, n & ((1 << 255) - 1)
    if y >= p:
        print(0); continue
    u, v = (y * y - 1) % p, (d * y * y + 1) % p
    x2 = u * pow(v, p - 2, p) % p
    if x2 == 0:
        print(0 if sign else 1)
    else:
        print(1 if pow(x2, (p - 1) // 2, p) == 1 else 0)
)",
                                                         input);
  ASSERT_EQ(verdicts.size(), encodings.size());
  int points = 0;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    const bool expected = verdicts[i] == "1";
    points += expected;
    EXPECT_EQ(ed25519::point_decodes(encodings[i]), expected) << hex(encodings[i]);
  }
  EXPECT_GT(points, 50);
  EXPECT_LT(points, 150);
}

// Encodings whose y sits at the edges of the decoder's 51-bit limbs and of the field, each with
// both signs, against the same independent Euler criterion in Python.
TEST(Ed25519, PointDecoderAgreesWithEulersCriterionAtLimbEdges) {
  std::vector<std::string> ys;  // y as Python expressions
  for (int limb = 0; limb <= 5; ++limb) {
    for (const char* delta : {"-2", "-1", "", "+1", "+19"}) {
      ys.push_back(fmt::format("2**{}{}", 51 * limb, delta));
      ys.push_back(fmt::format("(2**{}-1)*(2**255-1)//(2**51-1){}", 51, delta));
    }
  }
  for (int k = 0; k < 40; ++k) ys.push_back(fmt::format("2**255-19-{}", k));
  for (int k = 0; k < 40; ++k) ys.push_back(fmt::format("{}", k));
  std::string input;
  for (const auto& y : ys) input += y + "\n";
  const auto lines = dadur_crypto::testing::system_py(R"(
import sys
p = 2**255 - 19
d = (-121665 * pow(121666, p - 2, p)) % p
for expr in sys.stdin.read().split():
    y = eval(expr) % 2**255
    for sign in (0, 1):
        enc = (y | (sign << 255)).to_bytes(32, 'little').hex()
        if y >= p:
            ok = 0
        else:
            u, v = (y * y - 1) % p, (d * y * y + 1) % p
            x2 = u * pow(v, p - 2, p) % p
            ok = (0 if sign else 1) if x2 == 0 else (1 if pow(x2, (p - 1) // 2, p) == 1 else 0)
        print(enc, ok)
)",
                                                      input);
  ASSERT_EQ(lines.size(), ys.size() * 4);  // an encoding and its verdict per sign
  int points = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    const bool expected = lines[i + 1] == "1";
    points += expected;
    EXPECT_EQ(ed25519::point_decodes(to_array(unhex(lines[i]))), expected) << lines[i];
  }
  EXPECT_GT(points, 20);
}

// Verification under many keys in turn, more than the verifier keeps ready per thread: each
// signature holds under its own key only.
TEST(Ed25519, VerifiesUnderManyKeysInTurn) {
  std::vector<Ed25519Signer> signers;
  std::vector<Bytes> signatures;
  const auto message = dadur_base::as_bytes("one message");
  for (int i = 0; i < 20; ++i) {
    auto signer = Ed25519Signer::from_seed(Bytes(32, static_cast<std::uint8_t>(i + 1)));
    ASSERT_TRUE(signer);
    signatures.push_back(*signer->sign(message));
    signers.push_back(std::move(*signer));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < signers.size(); ++k) {
      const auto key = signers[k].public_key_bytes();
      for (std::size_t s = 0; s < signatures.size(); ++s) {
        EXPECT_EQ(Ed25519Verifier().verify(key, message, signatures[s]), k == s) << k << " " << s;
      }
    }
  }
}

TEST(Ed25519, CrossCheckWithPyca) {
  DADUR_REQUIRE_PYCA();
  // pyca signs; we verify.
  const auto theirs = dadur_crypto::testing::pyca(R"(
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
k = Ed25519PrivateKey.generate()
print(k.public_key().public_bytes_raw().hex(), k.sign(b"signed by pyca").hex())
)");
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(Ed25519Verifier().verify(unhex(theirs[0]), dadur_base::as_bytes("signed by pyca"), unhex(theirs[1])), true);

  // We sign; pyca derives the same public key from the seed and verifies.
  auto seed = random::bytes(32);
  ASSERT_TRUE(seed);
  auto signer = Ed25519Signer::from_seed(*seed);
  ASSERT_TRUE(signer);
  auto signature = signer->sign(dadur_base::as_bytes("signed by us"));
  ASSERT_TRUE(signature);
  const auto verdict =
      dadur_crypto::testing::pyca(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
seed, pub, sig = sys.stdin.read().split()
k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))
assert k.public_key().public_bytes_raw().hex() == pub, "public key differs"
k.public_key().verify(bytes.fromhex(sig), b"signed by us")
print("verified")
)",
                                  hex(*seed) + " " + hex(signer->public_key_bytes()) + " " + hex(*signature));
  EXPECT_EQ(verdict, std::vector<std::string>{"verified"});
}

}  // namespace
}  // namespace dadur_crypto

#include "dadur-crypto/src/ml_dsa.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto {
namespace {

using testing::hex;
using testing::unhex;

Bytes seed_of(std::uint8_t start) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(start + i);
  return seed;
}

TEST(MlDsa65, SeedLengthIsChecked) {
  for (std::size_t n : {31u, 33u}) {
    auto signer = MlDsa65Signer::from_seed(Bytes(n, 0));
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().kind(), CryptoError::Kind::InvalidPrivateKey);
    EXPECT_EQ(signer.error().to_string(),
              "Invalid private key: ML-DSA-65 seed must be 32 bytes, got " + std::to_string(n));
  }
}

TEST(MlDsa65, SameSeedSameKeysAndSignatures) {
  auto a = MlDsa65Signer::from_seed(seed_of(7)), b = MlDsa65Signer::from_seed(seed_of(7));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key_bytes().size(), ml_dsa::PUBLIC_KEY_LEN);
  EXPECT_EQ(a->public_key_bytes(), b->public_key_bytes());
  const auto message = dadur_base::as_bytes("deterministic");
  auto s1 = a->sign(message), s2 = b->sign(message), s3 = a->sign(message);
  ASSERT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(s1->size(), ml_dsa::SIGNATURE_LEN);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(*s1, *s3);
  EXPECT_EQ(MlDsa65Verifier().verify(a->public_key_bytes(), message, *s1), true);
  auto other = MlDsa65Signer::from_seed(seed_of(8));
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key_bytes(), a->public_key_bytes());
  auto r = MlDsa65Signer::random();
  ASSERT_TRUE(r);
  EXPECT_EQ(MlDsa65Verifier().verify(r->public_key_bytes(), message, *r->sign(message)), true);
}

// Seeded key generation and deterministic signing script the randomness of their own thread
// only: threads generating random keys at the same time neither disturb them nor are disturbed.
TEST(MlDsa65, ScriptedRandomnessStaysOnItsThread) {
  auto reference = MlDsa65Signer::from_seed(seed_of(3));
  ASSERT_TRUE(reference);
  const Bytes expected = *reference->sign(dadur_base::as_bytes("threads"));
  std::atomic<int> mismatches{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          auto signer = MlDsa65Signer::from_seed(seed_of(3));
          if (!signer || signer->public_key_bytes() != reference->public_key_bytes() ||
              *signer->sign(dadur_base::as_bytes("threads")) != expected)
            ++mismatches;
        } else {
          auto a = MlDsa65Signer::random(), b = MlDsa65Signer::random();
          if (!a || !b || a->public_key_bytes() == b->public_key_bytes() ||
              a->public_key_bytes() == reference->public_key_bytes())
            ++duplicates;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);
}

TEST(MlDsa65, VerifierTellsMalformedInputFromMismatch) {
  auto signer = MlDsa65Signer::from_seed(seed_of(1));
  ASSERT_TRUE(signer);
  const auto message = dadur_base::as_bytes("message");
  const Bytes key = signer->public_key_bytes();
  const Bytes signature = *signer->sign(message);
  const MlDsa65Verifier verifier;

  auto short_key = verifier.verify(Bytes(key.begin(), key.end() - 1), message, signature);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().to_string(), "Invalid public key: ML-DSA-65: could not convert slice to array");

  auto short_sig = verifier.verify(key, message, Bytes(signature.begin(), signature.end() - 1));
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error().kind(), CryptoError::Kind::InvalidSignature);
  EXPECT_EQ(short_sig.error().to_string(), "Invalid signature: ML-DSA-65: signature must be 3309 bytes, got 3308");

  Bytes bad_hint = signature;
  bad_hint.back() = 56;  // the last row ends beyond the 55 index bytes
  auto malformed = verifier.verify(key, message, bad_hint);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().to_string(), "Invalid signature: ML-DSA-65: malformed hint encoding");

  EXPECT_EQ(verifier.verify(key, dadur_base::as_bytes("messagf"), signature), false);
  Bytes flipped = signature;
  flipped[100] ^= 0x10;
  EXPECT_EQ(verifier.verify(key, message, flipped), false);
  auto other = MlDsa65Signer::from_seed(seed_of(2));
  EXPECT_EQ(verifier.verify(other->public_key_bytes(), message, signature), false);
}

TEST(MlDsa65, HintEncodingRules) {
  // The hint part is the last 61 bytes: 55 index bytes, then the end index of each of six rows.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> indices;
    std::array<std::uint8_t, 6> ends;
    bool valid;
  };
  const Case cases[] = {
      {"no hints", {}, {0, 0, 0, 0, 0, 0}, true},
      {"two hints in row 0", {3, 5}, {2, 2, 2, 2, 2, 2}, true},
      {"hints in rows 0 and 5", {3, 5, 1}, {2, 2, 2, 2, 2, 3}, true},
      {"indices not increasing", {5, 3}, {2, 2, 2, 2, 2, 2}, false},
      {"repeated index", {3, 3}, {2, 2, 2, 2, 2, 2}, false},
      {"row ends decrease", {3, 5}, {2, 1, 2, 2, 2, 2}, false},
      {"row ends beyond 55", {}, {0, 0, 0, 0, 0, 56}, false},
      {"unused index byte not zero", {0, 0, 0, 0, 9}, {0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, ml_dsa::SIGNATURE_LEN> signature{};
    const std::size_t hint = signature.size() - 61;
    std::copy(c.indices.begin(), c.indices.end(), signature.begin() + hint);
    std::copy(c.ends.begin(), c.ends.end(), signature.begin() + hint + 55);
    EXPECT_EQ(ml_dsa::hint_encoding_valid(signature), c.valid) << c.what;
  }
}

TEST(MlDsa65, PublicKeysFromSeedsMatchPyca) {
  DADUR_REQUIRE_PYCA();
  std::vector<Bytes> seeds = {Bytes(32, 0), Bytes(32, 0xff), seed_of(42)};
  seeds.push_back(*random::bytes(32));
  std::string input;
  for (const auto& s : seeds) input += hex(s) + "\n";
  const auto keys = dadur_crypto::testing::pyca(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
for line in sys.stdin.read().split():
    print(MLDSA65PrivateKey.from_seed_bytes(bytes.fromhex(line)).public_key().public_bytes_raw().hex())
)",
                                                input);
  ASSERT_EQ(keys.size(), seeds.size());
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    auto signer = MlDsa65Signer::from_seed(seeds[i]);
    ASSERT_TRUE(signer);
    EXPECT_EQ(hex(signer->public_key_bytes()), keys[i]) << "seed " << hex(seeds[i]);
  }
}

TEST(MlDsa65, SignaturesCrossCheckWithPyca) {
  DADUR_REQUIRE_PYCA();
  auto seed = random::bytes(32);
  auto signer = MlDsa65Signer::from_seed(*seed);
  ASSERT_TRUE(signer);
  auto ours = signer->sign(dadur_base::as_bytes("signed by us"));
  ASSERT_TRUE(ours);
  // pyca verifies ours; it also signs (with and without a context) for us to check.
  const auto out = dadur_crypto::testing::pyca(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
seed, sig = sys.stdin.read().split()
k = MLDSA65PrivateKey.from_seed_bytes(bytes.fromhex(seed))
k.public_key().verify(bytes.fromhex(sig), b"signed by us")
print(k.sign(b"signed by pyca").hex(), k.sign(b"signed by pyca", b"some context").hex())
)",
                                               hex(*seed) + " " + hex(*ours));
  ASSERT_EQ(out.size(), 2u);
  const MlDsa65Verifier verifier;
  EXPECT_EQ(verifier.verify(signer->public_key_bytes(), dadur_base::as_bytes("signed by pyca"), unhex(out[0])), true);
  // A signature made under a non-empty context does not verify under the empty one.
  EXPECT_EQ(verifier.verify(signer->public_key_bytes(), dadur_base::as_bytes("signed by pyca"), unhex(out[1])), false);
}

}  // namespace
}  // namespace dadur_crypto

#include "dadur-crypto/src/ml_kem.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/rng_health.hpp"
#include "dadur-crypto/src/x25519.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto {
namespace {

using testing::hex;
using testing::unhex;

TEST(MlKem768, LengthChecksComeInOrder) {
  auto short_seed = ml_kem::decapsulate(Bytes(63, 0), Bytes(5, 0));
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().kind(), CryptoError::Kind::InvalidPrivateKey);
  EXPECT_EQ(short_seed.error().to_string(),
            "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 63)");

  auto short_ct = ml_kem::decapsulate(Bytes(64, 0), Bytes(1087, 0));
  ASSERT_FALSE(short_ct);
  EXPECT_EQ(short_ct.error().kind(), CryptoError::Kind::SerializationError);
  EXPECT_EQ(short_ct.error().to_string(),
            "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)");

  auto short_key = ml_kem::encapsulate(Bytes(1183, 0));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().to_string(),
            "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)");

  auto all_ones = ml_kem::encapsulate(Bytes(1184, 0xff));
  ASSERT_FALSE(all_ones);
  EXPECT_EQ(all_ones.error().kind(), CryptoError::Kind::InvalidPublicKey);
  EXPECT_EQ(all_ones.error().to_string(), "Invalid public key: ML-KEM-768 pubkey invalid");
}

TEST(MlKem768, EncapsulationKeyModulusCheck) {
  auto pair = ml_kem::generate_keypair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(ml_kem::encapsulation_key_valid(pair->encapsulation_key));
  // Coefficients are packed two per three bytes; write q - 1 and q into either slot.
  struct Case {
    std::size_t offset;
    std::array<std::uint8_t, 3> bytes;
    bool valid;
  };
  const Case cases[] = {
      {0, {0x00, 0x0d, 0x00}, true},      // first = 3328
      {0, {0x01, 0x0d, 0x00}, false},     // first = 3329
      {1149, {0x00, 0x00, 0xd0}, true},   // second of the last pair = 3328
      {1149, {0x00, 0x10, 0xd0}, false},  // second of the last pair = 3329
      {1152, {0xff, 0xff, 0xff}, true},   // the matrix seed is not checked
  };
  for (const auto& c : cases) {
    Bytes key = pair->encapsulation_key;
    std::copy(c.bytes.begin(), c.bytes.end(), key.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(ml_kem::encapsulation_key_valid(key), c.valid) << c.offset;
  }
}

TEST(MlKem768, RoundTripAndImplicitRejection) {
  auto pair = ml_kem::generate_keypair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->encapsulation_key.size(), 1184u);
  auto derived = ml_kem::encapsulation_key_from_seed(pair->private_key);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, pair->encapsulation_key);

  auto enc = ml_kem::encapsulate(pair->encapsulation_key);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ciphertext.size(), 1088u);
  auto dec = ml_kem::decapsulate(pair->private_key, enc->ciphertext);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, enc->shared_secret);

  auto again = ml_kem::encapsulate(pair->encapsulation_key);
  ASSERT_TRUE(again);
  EXPECT_NE(again->ciphertext, enc->ciphertext);

  auto other = ml_kem::generate_keypair();
  auto wrong_seed = ml_kem::decapsulate(other->private_key, enc->ciphertext);
  ASSERT_TRUE(wrong_seed);
  EXPECT_NE(*wrong_seed, enc->shared_secret);
  Bytes tampered = enc->ciphertext;
  tampered[500] ^= 1;
  auto rejected = ml_kem::decapsulate(pair->private_key, tampered);
  ASSERT_TRUE(rejected);
  EXPECT_NE(*rejected, enc->shared_secret);
}

TEST(MlKem768, CrossCheckWithPyca) {
  DADUR_REQUIRE_PYCA();
  auto pair = ml_kem::generate_keypair();
  ASSERT_TRUE(pair);
  auto enc = ml_kem::encapsulate(pair->encapsulation_key);
  ASSERT_TRUE(enc);
  // pyca derives the same key from the seed, decapsulates ours and encapsulates to us.
  const auto out = dadur_crypto::testing::pyca(
      R"(
import sys
from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM768PrivateKey
seed, ek, ct = (bytes.fromhex(w) for w in sys.stdin.read().split())
k = MLKEM768PrivateKey.from_seed_bytes(seed)
print(k.public_key().public_bytes_raw().hex())
print(k.decapsulate(ct).hex())
shared, ciphertext = k.public_key().encapsulate()
print(ciphertext.hex(), shared.hex())
)",
      hex(pair->private_key.span()) + " " + hex(pair->encapsulation_key) + " " + hex(enc->ciphertext));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], hex(pair->encapsulation_key));
  EXPECT_EQ(out[1], hex(enc->shared_secret.span()));
  auto theirs = ml_kem::decapsulate(pair->private_key, unhex(out[2]));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(hex(theirs->span()), out[3]);
}

TEST(MlKem768, KeysFromFixedSeedsMatchPyca) {
  DADUR_REQUIRE_PYCA();
  std::vector<Bytes> seeds = {Bytes(64, 0), Bytes(64, 0xff)};
  Bytes counting(64);
  for (std::size_t i = 0; i < 64; ++i) counting[i] = static_cast<std::uint8_t>(i);
  seeds.push_back(counting);
  std::string input;
  for (const auto& s : seeds) input += hex(s) + "\n";
  const auto keys = dadur_crypto::testing::pyca(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM768PrivateKey
for w in sys.stdin.read().split():
    print(MLKEM768PrivateKey.from_seed_bytes(bytes.fromhex(w)).public_key().public_bytes_raw().hex())
)",
                                                input);
  ASSERT_EQ(keys.size(), seeds.size());
  for (std::size_t i = 0; i < seeds.size(); ++i)
    EXPECT_EQ(hex(*ml_kem::encapsulation_key_from_seed(seeds[i])), keys[i]);
}

// With the health state failed, key generation and encapsulation are refused with their own
// texts, while decapsulation, which draws nothing, still works. Runs in a child process because
// the failed state is permanent.
TEST(KeyAgreementDeathTest, HealthGateRefusesKeyGenerationOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pair = ml_kem::generate_keypair();
  ASSERT_TRUE(pair);
  auto enc = ml_kem::encapsulate(pair->encapsulation_key);
  ASSERT_TRUE(enc);
  EXPECT_EXIT(
      {
        rng_health::mark_failed();
        const std::string mlkem =
            "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM keygen/encaps";
        const std::string x =
            "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";
        bool ok = true;
        auto gen = ml_kem::generate_keypair();
        ok &= !gen && gen.error().to_string() == mlkem;
        auto encaps = ml_kem::encapsulate(pair->encapsulation_key);
        ok &= !encaps && encaps.error().to_string() == mlkem;
        auto decaps = ml_kem::decapsulate(pair->private_key, enc->ciphertext);
        ok &= decaps && *decaps == enc->shared_secret;
        auto eph = x25519::generate_ephemeral_keypair();
        ok &= !eph && eph.error().to_string() == x;
        auto dh = x25519::ephemeral_dh(x25519::PublicKey{9});
        ok &= !dh && dh.error().to_string() == x;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dadur_crypto

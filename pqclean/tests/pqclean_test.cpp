#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include "crypto_kem/ml-kem-768/clean/api.h"
#include "crypto_sign/ml-dsa-65/clean/api.h"
}

TEST(PqClean, MlDsa65SignsAndVerifies) {
  std::vector<uint8_t> pk(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
  std::vector<uint8_t> sk(PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES);
  ASSERT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk.data(), sk.data()), 0);
  const uint8_t msg[] = {'h', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> sig(PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES);
  size_t siglen = 0;
  ASSERT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(sig.data(), &siglen, msg, sizeof msg, sk.data()), 0);
  EXPECT_EQ(siglen, sig.size());
  EXPECT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(sig.data(), siglen, msg, sizeof msg, pk.data()), 0);
  sig[10] ^= 1;
  EXPECT_NE(PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(sig.data(), siglen, msg, sizeof msg, pk.data()), 0);
}

TEST(PqClean, MlKem768RoundTrips) {
  std::vector<uint8_t> pk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES);
  std::vector<uint8_t> sk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES);
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pk.data(), sk.data()), 0);
  std::vector<uint8_t> ct(PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES);
  std::vector<uint8_t> ss1(PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES), ss2(ss1.size());
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), ss1.data(), pk.data()), 0);
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss2.data(), ct.data(), sk.data()), 0);
  EXPECT_EQ(ss1, ss2);
}

#include "dadur-crypto/src/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dadur_crypto {
namespace {

struct DisplayCase {
  CryptoError error;
  std::string display;
  std::string debug;
};

TEST(CryptoError, DisplayAndDebugForms) {
  const std::vector<DisplayCase> cases = {
      {CryptoError::invalid_signature("bad"), "Invalid signature: bad", R"(InvalidSignature { reason: "bad" })"},
      {CryptoError::verification_failed(), "Signature verification failed", "VerificationFailed"},
      {CryptoError::classical_verification_failed(ClassicalAlgorithm::Ed25519),
       "Classical signature verification failed: Ed25519", "ClassicalVerificationFailed { algorithm: Ed25519 }"},
      {CryptoError::pqc_verification_failed(PqcAlgorithm::MlDsa65), "PQC signature verification failed: MlDsa65",
       "PqcVerificationFailed { algorithm: MlDsa65 }"},
      {CryptoError::invalid_public_key("k"), "Invalid public key: k", R"(InvalidPublicKey { reason: "k" })"},
      {CryptoError::invalid_private_key("k"), "Invalid private key: k", R"(InvalidPrivateKey { reason: "k" })"},
      {CryptoError::key_generation_failed("g"), "Key generation failed: g", R"(KeyGenerationFailed { reason: "g" })"},
      {CryptoError::signing_failed("s"), "Signing failed: s", R"(SigningFailed { reason: "s" })"},
      {CryptoError::unsupported_algorithm("Rsa"), "Algorithm not supported: Rsa",
       R"(UnsupportedAlgorithm { algorithm: "Rsa" })"},
      {CryptoError::insufficient_pqc_security(PqcAlgorithm::MlDsa44),
       "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)",
       "InsufficientPqcSecurity { algorithm: MlDsa44 }"},
      {CryptoError::crypto_kind_mismatch(CRYPTO_KIND_KAV1, CryptoKind{0, 0, 0, 0}),
       "Crypto kind mismatch: expected [75, 65, 86, 49], got [0, 0, 0, 0]",
       "CryptoKindMismatch { expected: [75, 65, 86, 49], actual: [0, 0, 0, 0] }"},
      {CryptoError::missing_signature_component("classical"), "Missing classical signature in hybrid mode",
       R"(MissingSignatureComponent { component: "classical" })"},
      {CryptoError::serialization_error("x"), "Serialization error: x", R"(SerializationError("x"))"},
      {CryptoError::aes_gcm("decrypt", "tag"), "AES-256-GCM decrypt failed: tag",
       R"(AesGcm { operation: "decrypt", reason: "tag" })"},
      {CryptoError::kdf_parameter("len"), "KDF parameter error: len", R"(KdfParameter("len"))"},
      {CryptoError::xchacha("encrypt", "r"), "XChaCha20-Poly1305 encrypt failed: r",
       R"(Xchacha { operation: "encrypt", reason: "r" })"},
      {CryptoError::hpke("seal", "r"), "HPKE seal failed: r", R"(Hpke { operation: "seal", reason: "r" })"},
      {CryptoError::rng_health_check_failed("t"), "RNG health-check failed: t", R"(RngHealthCheckFailed("t"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(CryptoError, DebugFormQuotesReceivedText) {
  EXPECT_EQ(CryptoError::invalid_signature("a\"b\n").debug_string(), R"(InvalidSignature { reason: "a\"b\n" })");
}

TEST(CryptoTypes, EnumerationNamesAndCodes) {
  EXPECT_EQ(static_cast<int>(ClassicalAlgorithm::EcdsaP256), 1);
  EXPECT_EQ(static_cast<int>(ClassicalAlgorithm::EcdsaP384), 3);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::MlDsa87), 3);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::SlhDsaSha2_128s), 10);
  EXPECT_EQ(static_cast<int>(PqcAlgorithm::SlhDsaSha2_256s), 11);
  EXPECT_EQ(static_cast<int>(SignatureMode::HybridRequired), 2);
  for (auto a : ALL_CLASSICAL_ALGORITHMS) EXPECT_EQ(classical_algorithm_from_name(to_string(a)), a);
  for (auto a : ALL_PQC_ALGORITHMS) EXPECT_EQ(pqc_algorithm_from_name(to_string(a)), a);
  for (auto m : ALL_SIGNATURE_MODES) EXPECT_EQ(signature_mode_from_name(to_string(m)), m);
  EXPECT_FALSE(classical_algorithm_from_name("ed25519"));
  EXPECT_FALSE(pqc_algorithm_from_name("MLDSA65"));
  EXPECT_EQ(pqc_algorithm_from_name("SlhDsaSha2_128s"), PqcAlgorithm::SlhDsaSha2_128s);
}

TEST(CryptoTypes, RecordsCopyDeeply) {
  HybridSignature a;
  a.classical.signature = {1, 2, 3};
  HybridSignature b = a;
  b.classical.signature[0] = 9;
  EXPECT_EQ(a.classical.signature[0], 1);
  EXPECT_EQ(a.crypto_kind, CRYPTO_KIND_KAV1);
  EXPECT_EQ(a.mode, SignatureMode::HybridRequired);
}

}  // namespace
}  // namespace dadur_crypto

#include "dadur-crypto/src/ml_kem.hpp"

#include <fmt/format.h>

#include <string>

#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "dadur-crypto/src/pqclean_rng.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/rng_health.hpp"

extern "C" {
#include "crypto_kem/ml-kem-768/clean/api.h"
}

namespace dadur_crypto::ml_kem {

static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES == ENCAPSULATION_KEY_LEN);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES == CIPHERTEXT_LEN);
static_assert(PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES == SHARED_SECRET_LEN);

namespace {

constexpr std::size_t DECAPSULATION_KEY_LEN = PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES;
// The encoded vector t: three polynomials of 256 twelve-bit coefficients; the last 32 bytes of
// the key are the matrix seed rho.
constexpr std::size_t ENCODED_VECTOR_LEN = 3 * 384;
constexpr unsigned MODULUS_Q = 3329;

std::expected<void, CryptoError> refuse_when_unhealthy() {
  if (rng_health::failed()) return std::unexpected(CryptoError::rng_health_check_failed(std::string(REFUSAL_TEXT)));
  return {};
}

std::expected<void, CryptoError> check_seed_length(ByteView seed) {
  if (seed.size() != SEED_LEN)
    return std::unexpected(CryptoError::invalid_private_key(
        fmt::format("ML-KEM-768 privkey wrong length (expected {}, got {})", SEED_LEN, seed.size())));
  return {};
}

// ML-KEM.KeyGen_internal(d, z): key generation draws d || z in a single call.
std::expected<void, CryptoError> derive(ByteView seed, Bytes& encapsulation_key, dadur_base::SecretBytes& decaps_key) {
  encapsulation_key.resize(ENCAPSULATION_KEY_LEN);
  decaps_key = dadur_base::SecretBytes(DECAPSULATION_KEY_LEN);
  auto script = detail::ScriptedPqRandomness::feed(seed);
  const int rc = PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(encapsulation_key.data(), decaps_key.data());
  if (!script.end() || rc != 0)
    return std::unexpected(CryptoError::key_generation_failed("ML-KEM-768 key generation did not take its seed"));
  return {};
}

}  // namespace

bool encapsulation_key_valid(ByteView encapsulation_key) {
  if (encapsulation_key.size() != ENCAPSULATION_KEY_LEN) return false;
  for (std::size_t i = 0; i < ENCODED_VECTOR_LEN; i += 3) {
    const unsigned b0 = encapsulation_key[i], b1 = encapsulation_key[i + 1], b2 = encapsulation_key[i + 2];
    const unsigned c0 = b0 | ((b1 & 0x0f) << 8);
    const unsigned c1 = (b1 >> 4) | (b2 << 4);
    if (c0 >= MODULUS_Q || c1 >= MODULUS_Q) return false;
  }
  return true;
}

std::expected<KeyPair, CryptoError> generate_keypair() {
  DADUR_TRY_VOID(refuse_when_unhealthy());
  KeyPair pair;
  DADUR_TRY_VOID(random::detail::os_fill(pair.private_key.span()));
  dadur_base::SecretBytes decaps_key;
  DADUR_TRY_VOID(derive(pair.private_key, pair.encapsulation_key, decaps_key));
  return pair;
}

std::expected<Bytes, CryptoError> encapsulation_key_from_seed(ByteView seed) {
  DADUR_TRY_VOID(check_seed_length(seed));
  Bytes encapsulation_key;
  dadur_base::SecretBytes decaps_key;
  DADUR_TRY_VOID(derive(seed, encapsulation_key, decaps_key));
  return encapsulation_key;
}

std::expected<Encapsulation, CryptoError> encapsulate(ByteView encapsulation_key) {
  DADUR_TRY_VOID(refuse_when_unhealthy());
  if (encapsulation_key.size() != ENCAPSULATION_KEY_LEN)
    return std::unexpected(CryptoError::invalid_public_key(fmt::format(
        "ML-KEM-768 pubkey wrong length (expected {}, got {})", ENCAPSULATION_KEY_LEN, encapsulation_key.size())));
  if (!encapsulation_key_valid(encapsulation_key))
    return std::unexpected(CryptoError::invalid_public_key("ML-KEM-768 pubkey invalid"));

  dadur_base::SecretArray<32> message;
  DADUR_TRY_VOID(random::detail::os_fill(message.span()));
  Encapsulation out;
  out.ciphertext.resize(CIPHERTEXT_LEN);
  // Encapsulation draws its 32-byte message in a single call.
  auto script = detail::ScriptedPqRandomness::feed(message);
  const int rc =
      PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(out.ciphertext.data(), out.shared_secret.data(), encapsulation_key.data());
  if (!script.end() || rc != 0)
    return std::unexpected(CryptoError::key_generation_failed("ML-KEM-768 encapsulation did not take its randomness"));
  return out;
}

std::expected<SharedSecret, CryptoError> decapsulate(ByteView seed, ByteView ciphertext) {
  DADUR_TRY_VOID(check_seed_length(seed));
  if (ciphertext.size() != CIPHERTEXT_LEN)
    return std::unexpected(CryptoError::serialization_error(
        fmt::format("ML-KEM-768 ciphertext wrong length (expected {}, got {})", CIPHERTEXT_LEN, ciphertext.size())));
  Bytes encapsulation_key;
  dadur_base::SecretBytes decaps_key;
  DADUR_TRY_VOID(derive(seed, encapsulation_key, decaps_key));
  SharedSecret shared;
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(shared.data(), ciphertext.data(), decaps_key.data()) != 0)
    return std::unexpected(CryptoError::key_generation_failed("ML-KEM-768 decapsulation failed"));
  return shared;
}

}  // namespace dadur_crypto::ml_kem

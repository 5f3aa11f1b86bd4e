// ML-KEM-768 key encapsulation (FIPS 203). Private keys pass in and out as the 64-byte key
// generation seed d || z; decapsulation re-derives the key pair from the seed on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_crypto::ml_kem {

inline constexpr std::size_t SEED_LEN = 64;
inline constexpr std::size_t ENCAPSULATION_KEY_LEN = 1184;
inline constexpr std::size_t CIPHERTEXT_LEN = 1088;
inline constexpr std::size_t SHARED_SECRET_LEN = 32;

using Seed = dadur_base::SecretArray<SEED_LEN>;
using SharedSecret = dadur_base::SecretArray<SHARED_SECRET_LEN>;

// The refusal text of key generation and encapsulation when the random source failed its
// start-up check.
inline constexpr std::string_view REFUSAL_TEXT =
    "OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM keygen/encaps";

struct KeyPair {
  Seed private_key;         // d (32 bytes) followed by z (32 bytes)
  Bytes encapsulation_key;  // 1184 bytes
};

struct Encapsulation {
  Bytes ciphertext;  // 1088 bytes
  SharedSecret shared_secret;
};

// Draws d and then z from the operating system's source and runs ML-KEM.KeyGen_internal(d, z).
// Error: RngHealthCheckFailed REFUSAL_TEXT when the start-up check failed.
std::expected<KeyPair, CryptoError> generate_keypair();

// The encapsulation key of a 64-byte seed (ML-KEM.KeyGen_internal(d, z)).
// Error: InvalidPrivateKey "ML-KEM-768 privkey wrong length (expected 64, got {})".
std::expected<Bytes, CryptoError> encapsulation_key_from_seed(ByteView seed);

// The FIPS 203 encapsulation-key input check on a 1184-byte key: every 12-bit coefficient of the
// encoded vector is below q = 3329. False for any other length.
bool encapsulation_key_valid(ByteView encapsulation_key);

// ML-KEM.Encaps with 32 fresh bytes from the operating system's source. Checks, in order:
//  1. RngHealthCheckFailed REFUSAL_TEXT when the start-up check failed;
//  2. InvalidPublicKey "ML-KEM-768 pubkey wrong length (expected 1184, got {})";
//  3. InvalidPublicKey "ML-KEM-768 pubkey invalid" when the key fails the input check.
std::expected<Encapsulation, CryptoError> encapsulate(ByteView encapsulation_key);

// ML-KEM.Decaps after re-deriving the key pair from the seed. Draws nothing, so it works even when
// the start-up check failed. Checks, in order:
//  1. InvalidPrivateKey "ML-KEM-768 privkey wrong length (expected 64, got {})";
//  2. SerializationError "ML-KEM-768 ciphertext wrong length (expected 1088, got {})".
// An altered ciphertext or another key gives a pseudorandom secret (implicit rejection), never
// an error: the layer above detects it.
std::expected<SharedSecret, CryptoError> decapsulate(ByteView seed, ByteView ciphertext);

}  // namespace dadur_crypto::ml_kem

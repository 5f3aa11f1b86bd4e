// One-message session key exchange. The initiator, knowing the responder's static X25519 public
// key (and, in the hybrid form, its ML-KEM-768 encapsulation key), produces a handshake message
// and a 32-byte session key at once; the responder derives the same key from the message and its
// own static private keys. The hybrid form keeps the key secret unless both X25519 and ML-KEM-768
// are broken; the classical form (X25519 alone) is the fallback for peers without an ML-KEM key.
//
// The exchange authenticates neither side, and the initiator keeps no state: its ephemeral
// secret is used once and wiped. Whether to accept the classical fallback is the caller's choice.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/error.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"

namespace dadur_crypto::hybrid_kex {

inline constexpr std::string_view HYBRID_ALGORITHM = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
inline constexpr std::string_view CLASSICAL_ALGORITHM = "classical-x25519-hkdf-sha256-v1";
inline constexpr std::string_view HYBRID_INFO = "DADUR-FED-KEX-V1";
inline constexpr std::string_view CLASSICAL_INFO = "DADUR-FED-KEX-V1-CLASSICAL";

using Key32 = std::span<const std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
// The 32-byte session key, owned by the caller; wiped when released.
using SessionKey = dadur_base::SecretArray<32>;

struct HybridHandshakeMsg {
  std::string algorithm;             // HYBRID_ALGORITHM when made by initiate_hybrid
  PublicKey x25519_ephemeral_pub{};  // the initiator's ephemeral X25519 public key
  Bytes mlkem768_ciphertext;         // 1088 bytes when made by initiate_hybrid

  bool operator==(const HybridHandshakeMsg&) const = default;
};

struct ClassicalHandshakeMsg {
  std::string algorithm;  // CLASSICAL_ALGORITHM when made by initiate_classical
  PublicKey x25519_ephemeral_pub{};

  bool operator==(const ClassicalHandshakeMsg&) const = default;
};

class KexError {
 public:
  enum class Kind { Crypto, AlgorithmMismatch };

  static KexError crypto(CryptoError inner);
  static KexError algorithm_mismatch(std::string observed, std::string_view expected);

  Kind kind() const { return kind_; }
  // The primitive's error (Crypto).
  const std::optional<CryptoError>& crypto_error() const { return crypto_; }
  // The message's algorithm text and the identifier the operation requires (AlgorithmMismatch).
  const std::string& observed() const { return observed_; }
  std::string_view expected() const { return expected_; }

  // "hybrid_kex crypto: <inner text>" or
  // "hybrid_kex algorithm mismatch: observed \"<observed>\", expected \"<expected>\"".
  std::string to_string() const;

  bool operator==(const KexError&) const = default;

 private:
  explicit KexError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<CryptoError> crypto_;
  std::string observed_;
  std::string_view expected_;
};

struct HybridInitiation {
  HybridHandshakeMsg message;
  SessionKey session_key;
};

struct ClassicalInitiation {
  ClassicalHandshakeMsg message;
  SessionKey session_key;
};

// Ephemeral X25519 agreement with the responder's key, ML-KEM-768 encapsulation to its
// encapsulation key, and the hybrid key schedule. Any failure is Crypto around the primitive's
// error (an unhealthy random source, an encapsulation key of the wrong size or invalid).
std::expected<HybridInitiation, KexError> initiate_hybrid(Key32 responder_x25519_public,
                                                          ByteView responder_mlkem768_public);

// The responder's side. The message's algorithm must be exactly HYBRID_ALGORITHM (else
// AlgorithmMismatch, nothing computed); the ML-KEM private key is the 64-byte seed, and the
// caller passes its own encapsulation key because the key schedule binds it. Keys that differ
// from the initiator's give a different session key, not an error.
std::expected<SessionKey, KexError> respond_hybrid_with_public(Key32 own_x25519_private, ByteView own_mlkem768_private,
                                                               ByteView own_mlkem768_public,
                                                               const HybridHandshakeMsg& message);

// Ephemeral X25519 agreement and the classical key schedule.
std::expected<ClassicalInitiation, KexError> initiate_classical(Key32 responder_x25519_public);

// The responder's side; the message's algorithm must be exactly CLASSICAL_ALGORITHM.
std::expected<SessionKey, KexError> respond_classical(Key32 own_x25519_private, const ClassicalHandshakeMsg& message);

// The hybrid key schedule: HKDF-SHA256 with input keying material x25519_shared || mlkem_shared,
// salt ephemeral_pub || responder_x25519_public || mlkem_ciphertext || responder_mlkem768_public,
// info HYBRID_INFO, 32 bytes of output.
std::expected<SessionKey, CryptoError> derive_session_key_hybrid(Key32 x25519_shared, Key32 mlkem_shared,
                                                                 Key32 ephemeral_pub, Key32 responder_x25519_public,
                                                                 ByteView mlkem_ciphertext,
                                                                 ByteView responder_mlkem768_public);

// The classical key schedule: HKDF-SHA256 with input keying material x25519_shared, salt
// ephemeral_pub || responder_x25519_public, info CLASSICAL_INFO, 32 bytes of output.
std::expected<SessionKey, CryptoError> derive_session_key_classical(Key32 x25519_shared, Key32 ephemeral_pub,
                                                                    Key32 responder_x25519_public);

// The JSON forms of the handshake messages, compact with members in field order:
//   {"algorithm":"...","x25519_ephemeral_pub":[32 numbers],"mlkem768_ciphertext":[...]}
// Reading: every member required ("missing field `{}`"), repeated members refused ("duplicate
// field `{}`"), unknown members skipped, the positional form accepted; `x25519_ephemeral_pub`
// must have exactly 32 elements ("invalid length {}, expected an array of length 32") while
// `mlkem768_ciphertext` is read at any length (decapsulation checks it).
std::string to_json(const HybridHandshakeMsg& message);
std::string to_json(const ClassicalHandshakeMsg& message);
std::expected<HybridHandshakeMsg, dadur_base::json::Error> hybrid_handshake_from_json(std::string_view text);
std::expected<ClassicalHandshakeMsg, dadur_base::json::Error> classical_handshake_from_json(std::string_view text);

}  // namespace dadur_crypto::hybrid_kex

DADUR_JSON_DECLARE_CODEC(dadur_crypto::hybrid_kex::HybridHandshakeMsg)
DADUR_JSON_DECLARE_CODEC(dadur_crypto::hybrid_kex::ClassicalHandshakeMsg)

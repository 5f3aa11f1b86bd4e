#include "dadur-crypto/src/hybrid_kex.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/src/debug_quote.hpp"
#include "base/src/result.hpp"
#include "base/src/json/record.hpp"
#include "dadur-crypto/src/kdf.hpp"
#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/x25519.hpp"

namespace dadur_crypto::hybrid_kex {

using dadur_base::map_error;

KexError KexError::crypto(CryptoError inner) {
  KexError e(Kind::Crypto);
  e.crypto_ = std::move(inner);
  return e;
}

KexError KexError::algorithm_mismatch(std::string observed, std::string_view expected) {
  KexError e(Kind::AlgorithmMismatch);
  e.observed_ = std::move(observed);
  e.expected_ = expected;
  return e;
}

std::string KexError::to_string() const {
  if (kind_ == Kind::Crypto) return "hybrid_kex crypto: " + crypto_->to_string();
  return fmt::format("hybrid_kex algorithm mismatch: observed {}, expected {}", dadur_base::debug_quote(observed_),
                     dadur_base::debug_quote(expected_));
}

std::expected<SessionKey, CryptoError> derive_session_key_hybrid(Key32 x25519_shared, Key32 mlkem_shared,
                                                                 Key32 ephemeral_pub, Key32 responder_x25519_public,
                                                                 ByteView mlkem_ciphertext,
                                                                 ByteView responder_mlkem768_public) {
  return kdf::hkdf_sha256_key32(
      {x25519_shared, mlkem_shared},
      {ephemeral_pub, responder_x25519_public, mlkem_ciphertext, responder_mlkem768_public},
      dadur_base::as_bytes(HYBRID_INFO));
}

std::expected<SessionKey, CryptoError> derive_session_key_classical(Key32 x25519_shared, Key32 ephemeral_pub,
                                                                    Key32 responder_x25519_public) {
  return kdf::hkdf_sha256_key32({x25519_shared}, {ephemeral_pub, responder_x25519_public},
                                        dadur_base::as_bytes(CLASSICAL_INFO));
}

std::expected<HybridInitiation, KexError> initiate_hybrid(Key32 responder_x25519_public,
                                                          ByteView responder_mlkem768_public) {
  const x25519::EphemeralAgreement dh =
      DADUR_TRY(map_error(x25519::ephemeral_dh(responder_x25519_public), KexError::crypto));
  ml_kem::Encapsulation kem =
      DADUR_TRY(map_error(ml_kem::encapsulate(responder_mlkem768_public), KexError::crypto));
  SessionKey key = DADUR_TRY(
      map_error(derive_session_key_hybrid(dh.shared_secret, kem.shared_secret, dh.public_key,
                                                   responder_x25519_public, kem.ciphertext, responder_mlkem768_public),
                         KexError::crypto));
  return HybridInitiation{HybridHandshakeMsg{std::string(HYBRID_ALGORITHM), dh.public_key, std::move(kem.ciphertext)},
                          key};
}

std::expected<SessionKey, KexError> respond_hybrid_with_public(Key32 own_x25519_private, ByteView own_mlkem768_private,
                                                               ByteView own_mlkem768_public,
                                                               const HybridHandshakeMsg& message) {
  if (message.algorithm != HYBRID_ALGORITHM)
    return std::unexpected(KexError::algorithm_mismatch(message.algorithm, HYBRID_ALGORITHM));
  const x25519::PublicKey own_public =
      DADUR_TRY(map_error(x25519::public_key_from_secret(own_x25519_private), KexError::crypto));
  const x25519::SharedSecret x_shared = DADUR_TRY(
      map_error(x25519::diffie_hellman(own_x25519_private, message.x25519_ephemeral_pub), KexError::crypto));
  const ml_kem::SharedSecret kem_shared = DADUR_TRY(
      map_error(ml_kem::decapsulate(own_mlkem768_private, message.mlkem768_ciphertext), KexError::crypto));
  return DADUR_TRY(
      map_error(derive_session_key_hybrid(x_shared, kem_shared, message.x25519_ephemeral_pub, own_public,
                                                   message.mlkem768_ciphertext, own_mlkem768_public),
                         KexError::crypto));
}

std::expected<ClassicalInitiation, KexError> initiate_classical(Key32 responder_x25519_public) {
  const x25519::EphemeralAgreement dh =
      DADUR_TRY(map_error(x25519::ephemeral_dh(responder_x25519_public), KexError::crypto));
  SessionKey key = DADUR_TRY(map_error(
      derive_session_key_classical(dh.shared_secret, dh.public_key, responder_x25519_public), KexError::crypto));
  return ClassicalInitiation{ClassicalHandshakeMsg{std::string(CLASSICAL_ALGORITHM), dh.public_key}, key};
}

std::expected<SessionKey, KexError> respond_classical(Key32 own_x25519_private, const ClassicalHandshakeMsg& message) {
  if (message.algorithm != CLASSICAL_ALGORITHM)
    return std::unexpected(KexError::algorithm_mismatch(message.algorithm, CLASSICAL_ALGORITHM));
  const x25519::PublicKey own_public =
      DADUR_TRY(map_error(x25519::public_key_from_secret(own_x25519_private), KexError::crypto));
  const x25519::SharedSecret shared = DADUR_TRY(
      map_error(x25519::diffie_hellman(own_x25519_private, message.x25519_ephemeral_pub), KexError::crypto));
  return DADUR_TRY(map_error(derive_session_key_classical(shared, message.x25519_ephemeral_pub, own_public),
                                      KexError::crypto));
}

namespace {

namespace json = dadur_base::json;

// An X25519 public key in a message: an array of exactly 32 numbers 0..255. Every other length
// is an invalid length, longer arrays included.
struct EphemeralKeyCodec {
  static constexpr std::string_view EXPECTING = "an array of length 32";
  static std::expected<PublicKey, json::Error> read(json::Reader& reader) {
    auto bytes = json::Codec<Bytes>::read(reader);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (bytes->size() != PublicKey{}.size())
      return std::unexpected(reader.fix(json::Error::invalid_length(bytes->size(), EXPECTING)));
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  static void write(std::string& out, const PublicKey& key) { json::Codec<PublicKey>::write(out, key); }
};

}  // namespace

auto json_record(json::Tag<HybridHandshakeMsg>) {
  using json::field;
  using T = HybridHandshakeMsg;
  return json::record<T>("HybridHandshakeMsg", field("algorithm", &T::algorithm),
                         field("x25519_ephemeral_pub", &T::x25519_ephemeral_pub).with<EphemeralKeyCodec>(),
                         field("mlkem768_ciphertext", &T::mlkem768_ciphertext));
}

auto json_record(json::Tag<ClassicalHandshakeMsg>) {
  using json::field;
  using T = ClassicalHandshakeMsg;
  return json::record<T>("ClassicalHandshakeMsg", field("algorithm", &T::algorithm),
                         field("x25519_ephemeral_pub", &T::x25519_ephemeral_pub).with<EphemeralKeyCodec>());
}

std::string to_json(const HybridHandshakeMsg& message) { return json::to_text(message); }
std::string to_json(const ClassicalHandshakeMsg& message) { return json::to_text(message); }

std::expected<HybridHandshakeMsg, json::Error> hybrid_handshake_from_json(std::string_view text) {
  return json::from_text<HybridHandshakeMsg>(text);
}

std::expected<ClassicalHandshakeMsg, json::Error> classical_handshake_from_json(std::string_view text) {
  return json::from_text<ClassicalHandshakeMsg>(text);
}

}  // namespace dadur_crypto::hybrid_kex

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_crypto::hybrid_kex::HybridHandshakeMsg)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_crypto::hybrid_kex::ClassicalHandshakeMsg)

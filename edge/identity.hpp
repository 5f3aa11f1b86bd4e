// The edge's signing identity and the helpers every envelope the edge originates goes through:
// build_envelope wraps a typed body into a fresh unsigned envelope, sign_envelope signs it with
// the LocalSigner. Nothing in an envelope may change after it is signed.
//
// The keyring's signers block (a hardware key may take its time); asynchronous callers run
// sign_envelope and federation_pubkeys on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"
#include "base/src/rfc3339.hpp"
#include "edge/envelope.hpp"
#include "edge/error.hpp"

namespace dadur_keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace dadur_keyring

namespace dadur_edge::identity {

using messages::Digest;
using messages::EdgeEnvelope;
using messages::MessageType;
using messages::Nonce;

// The label of the edge's development self-signed TLS certificate (31 ASCII bytes).
inline constexpr std::string_view DEV_CERT_LABEL = "dadur-edge development tls cert";
static_assert(DEV_CERT_LABEL.size() == 31);

struct FederationPubkeys {
  dadur_base::Bytes ed25519;
  std::optional<dadur_base::Bytes> ml_dsa_65;
};

// The node's federation identity as the edge signs with it. Immutable once made; a rotation is
// a new LocalSigner with a new ratchet id. Shared by reference-counted handle.
class LocalSigner {
 public:
  // Draws the ratchet id (a random version-4 UUID) and reads the clock. Never fails.
  LocalSigner(std::string key_id, std::shared_ptr<const dadur_keyring::HardwareSigner> classical,
              std::shared_ptr<const dadur_keyring::PqcSigner> pqc);

  // Software signers from a keyring seed directory: "ed25519.seed" (32 raw bytes) and, when the
  // file exists, "ml_dsa_65.seed" (alias: key_id followed by "-pqc"). A keyring failure is the
  // configuration error "load_local_seed: {keyring error}".
  static std::expected<std::shared_ptr<LocalSigner>, EdgeError> from_keyring_seed_dir(
      const std::filesystem::path& seed_dir, std::string_view key_id);

  const std::string& key_id() const { return key_id_; }
  const std::string& ratchet_id() const { return ratchet_id_; }
  const dadur_base::rfc3339::Instant& last_rotation_at() const { return last_rotation_at_; }
  const std::shared_ptr<const dadur_keyring::HardwareSigner>& classical() const { return classical_; }
  const std::shared_ptr<const dadur_keyring::PqcSigner>& pqc() const { return pqc_; }

  // The Ed25519 public key and, with a post-quantum signer, its ML-DSA-65 public key. Failures:
  // persist error "classical public_key: {}" or "pqc public_key: {}". Blocks on the signers.
  std::expected<FederationPubkeys, EdgeError> federation_pubkeys() const;

 private:
  std::string key_id_;
  std::string ratchet_id_;
  std::shared_ptr<const dadur_keyring::HardwareSigner> classical_;
  std::shared_ptr<const dadur_keyring::PqcSigner> pqc_;
  dadur_base::rfc3339::Instant last_rotation_at_;
};

// The 16 bytes of a fresh random version-4 UUID. Fails only when the operating system's random
// source does (the crypto layer's error text).
std::expected<Nonce, std::string> random_nonce();

// A fresh random version-4 UUID in lowercase hyphenated text.
std::expected<std::string, std::string> random_uuid_text();

// The envelope around a body already written as compact, key-sorted JSON text. Config error
// "random nonce: {}" when no fresh nonce can be drawn: no envelope is built without one.
std::expected<EdgeEnvelope, EdgeError> build_envelope_from_text(MessageType message_type, std::string_view signing_key_id,
                                                                std::string_view destination_key_id,
                                                                std::string body_text,
                                                                std::optional<Digest> in_reply_to);

// A new unsigned envelope carrying `body` (any record with a JSON codec), written as compact JSON
// with the members of every object in ascending key order. `sent_at` is now, the nonce fresh,
// the signature empty and the optional scope and witness members absent.
template <class Body>
std::expected<EdgeEnvelope, EdgeError> build_envelope(MessageType message_type, std::string_view signing_key_id,
                                                      std::string_view destination_key_id, const Body& body,
                                                      std::optional<Digest> in_reply_to) {
  dadur_base::json::Value value = dadur_base::json::Codec<Body>::to_value(body);
  return build_envelope_from_text(message_type, signing_key_id, destination_key_id, dadur_base::json::to_text(value),
                                  in_reply_to);
}

// The bytes an envelope's signatures cover: the canonical (sorted, ASCII-escaped) form of its
// value form without "signature" and "signature_pqc". Config error "envelope to_value: {}".
std::expected<dadur_base::Bytes, EdgeError> envelope_signing_bytes(const EdgeEnvelope& envelope);

// Signs in place: `signature` = base64 Ed25519 over the signing bytes; with a post-quantum
// signer `signature_pqc` = base64 ML-DSA-65 over the signing bytes followed by the 64 Ed25519
// signature bytes. Errors: config "envelope to_value: {}" / "canonicalize: {}", persist
// "classical sign: {}" / "pqc sign: {}" (then `signature` already holds the new value and the
// envelope must not be sent). Blocks on the signers.
std::expected<void, EdgeError> sign_envelope(const LocalSigner& signer, EdgeEnvelope& envelope);

// The first 16 bytes of SHA-256(first || second).
std::array<std::uint8_t, 16> federation_identity_hash(dadur_base::ByteView first,
                                                      std::optional<dadur_base::ByteView> second);

}  // namespace dadur_edge::identity

namespace dadur_edge {
using identity::LocalSigner;
}

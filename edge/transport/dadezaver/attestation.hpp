// The announce attestation: the app-data of every announce of the edge's destination, a compact
// JSON record in which the node's federation Ed25519 key states "this transport identity speaks
// for federation key K at epoch E". A receiver roots the announcing peer only after checking the
// signature against the key its own directory holds for K.
//
//   {"transport_identity_pubkey":"<b64 32>","federation_key_id":"K",
//    "federation_pubkey_ed25519_base64":"<b64 32>","epoch":0,"signature":"<b64 64>"}
//
// The signed bytes: "dadur-edge/announce-attestation/v1", then u64 BE 32, the transport key,
// u64 BE len(K), K, u64 BE epoch. Base64 is the standard alphabet, padded, decoded strictly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/json/record.hpp"
#include "edge/inbound/rooting_directory.hpp"
#include "edge/transport.hpp"

namespace dadur_edge::identity {
class LocalSigner;
}

namespace dadur_edge::transport::attestation {

inline constexpr std::string_view DOMAIN = "dadur-edge/announce-attestation/v1";
// The most app-data an announce without a ratchet carries: the node packs announces into a
// 500-byte buffer.
inline constexpr std::size_t ANNOUNCE_APP_DATA_LIMIT = 330;
// "AV-42": carried by every warning about a refused transport-identity binding.
inline constexpr std::string_view AV_TAG = "AV-42";

class AttestationError {
 public:
  enum class Kind : std::uint8_t { Parse, FieldDecode, SignatureInvalid };

  static AttestationError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static AttestationError field_decode(std::string message) { return {Kind::FieldDecode, std::move(message)}; }
  static AttestationError signature_invalid() { return {Kind::SignatureInvalid, {}}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "attestation parse: {}", "attestation field decode: {}",
  // "attestation signature verification failed".
  std::string to_string() const;

  friend bool operator==(const AttestationError&, const AttestationError&) = default;

 private:
  AttestationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The signed statement, borrowing its three values.
struct AttestationPayload {
  std::span<const std::uint8_t, 32> transport_identity_pubkey;
  std::string_view federation_key_id;
  std::uint64_t epoch = 0;

  // Exactly 90 + len(federation_key_id) bytes.
  dadur_base::Bytes canonical_bytes() const;
};

struct AnnounceAttestation {
  std::string transport_identity_pubkey;  // base64 of the transport identity's Ed25519 key
  std::string federation_key_id;
  std::string federation_pubkey_ed25519_base64;  // carried, never used to verify
  std::uint64_t epoch = 0;
  std::string signature;  // base64 of the 64-byte Ed25519 signature

  // Compact JSON, fields in declaration order.
  std::expected<dadur_base::Bytes, AttestationError> to_app_data() const;
  // An object with the five keys in any order (others skipped) or an array of the five in
  // order; Parse "deserialize: {}" otherwise.
  static std::expected<AnnounceAttestation, AttestationError> from_app_data(dadur_base::ByteView app_data);

  // Field 1 decoded: FieldDecode "transport_identity_pubkey: base64: {}" or
  // "transport_identity_pubkey: expected 32 bytes, got {}".
  std::expected<std::array<std::uint8_t, 32>, AttestationError> transport_identity_pubkey_bytes() const;
  // The signature over the canonical bytes checked against `federation_pubkey` (the caller's,
  // never field 3): SignatureInvalid, or FieldDecode for malformed fields or key.
  std::expected<void, AttestationError> verify_signature(std::span<const std::uint8_t, 32> federation_pubkey) const;

  friend bool operator==(const AnnounceAttestation&, const AnnounceAttestation&) = default;
};

inline auto json_record(dadur_base::json::Tag<AnnounceAttestation>) {
  using dadur_base::json::field;
  return dadur_base::json::record<AnnounceAttestation>(
      "AnnounceAttestation", field("transport_identity_pubkey", &AnnounceAttestation::transport_identity_pubkey),
      field("federation_key_id", &AnnounceAttestation::federation_key_id),
      field("federation_pubkey_ed25519_base64", &AnnounceAttestation::federation_pubkey_ed25519_base64),
      field("epoch", &AnnounceAttestation::epoch), field("signature", &AnnounceAttestation::signature));
}

// The local app-data, signed by the signer's classical (Ed25519) key. Blocks on the signer.
// Configuration errors: "federation pubkey: {}", "federation Ed25519 pubkey must be 32 bytes,
// got {}", "attestation sign: {}", "attestation encode: {}".
std::expected<dadur_base::Bytes, TransportError> build_local_attestation(
    const identity::LocalSigner& signer, std::span<const std::uint8_t, 32> transport_identity_pubkey,
    std::string_view federation_key_id, std::uint64_t epoch);

// The length of the app-data `build_local_attestation` produces for this key id and epoch (the
// keys and signature have fixed encoded lengths).
std::size_t attestation_app_data_size(std::string_view federation_key_id, std::uint64_t epoch);

// Configuration error "announce attestation is {} bytes, over the {}-byte announce app-data
// limit" when the app-data for this key id and epoch would not fit in an announce.
std::expected<void, TransportError> check_attestation_fits(std::string_view federation_key_id, std::uint64_t epoch);

// The attestation's signature checked against the Ed25519 key of the chain's leaf (the key the
// directory confirmed for `key_id`). Every negative outcome is one warning (fields `av`,
// `key_id`) and false.
bool attestation_verifies_against_chain(const AnnounceAttestation& attestation, const verify::ProvenanceChain& chain,
                                        std::string_view key_id);

}  // namespace dadur_edge::transport::attestation

// The signed receipts a node sends back for an envelope it handled: DeliveryAttestation (it
// accepted the envelope) and DeliveryRefusalAttestation (an inbound gate refused it, and why).
// Each carries its own hybrid signature over fixed canonical bytes, independent of the envelope
// it travels in:
//
//   tag ("dadur-edge-delivery-attestation-v1" / "dadur-edge-delivery-refusal-attestation-v1"),
//   announcement_id (u64 BE length + UTF-8), the 32 decoded bytes of
//   announcement_canonical_hash_base64, peer_key_id, peer_pubkey_ed25519_base64 (its text),
//   received_at / refused_at (i64 BE Unix milliseconds, rounded down), the medium's wire name,
//   and for a refusal the reason as compact JSON in declaration order ("kind" first).
//
// Ed25519 signs those bytes; ML-DSA-65 signs them followed by the 64 Ed25519 signature bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_edge::messages {

using Instant = dadur_base::rfc3339::Instant;

enum class TransportMedium : std::uint8_t { Dadezaver, TcpTls, HttpOverTls, Other };

// "dadezaver", "tcp_tls", "http_over_tls", "other".
std::string_view wire_name(TransportMedium medium);

// The medium of a receipt for an envelope that came in on the transport with this id: the
// Dadezaver transport ("dadezaver-native") and "morvantis" give Dadezaver, "http" gives
// HttpOverTls, any other id Other.
TransportMedium medium_for_transport_id(std::string_view transport_id);
// The Dadezaver transport's id.
inline constexpr std::string_view DADEZAVER_TRANSPORT_ID = "dadezaver-native";
// The transport id a received receipt's medium maps back to: Dadezaver gives the Dadezaver
// transport's id, TcpTls and HttpOverTls give "http", Other gives "other".
std::string_view transport_id_for_medium(TransportMedium medium);

// Why a delegation-authority refusal happened; written {"kind":"…"}.
namespace sub_reason {
struct NoTrustRoots {
  bool operator==(const NoTrustRoots&) const = default;
};
struct SignerUnreached {
  bool operator==(const SignerUnreached&) const = default;
};
struct RetractedAtRoot {
  bool operator==(const RetractedAtRoot&) const = default;
};
struct MissingScope {
  bool operator==(const MissingScope&) const = default;
};
struct SubstrateUnavailable {
  bool operator==(const SubstrateUnavailable&) const = default;
};
}  // namespace sub_reason
using DelegationRefusalSubReason =
    std::variant<sub_reason::NoTrustRoots, sub_reason::SignerUnreached, sub_reason::RetractedAtRoot,
                 sub_reason::MissingScope, sub_reason::SubstrateUnavailable>;

namespace refusal {
struct InsufficientRoririSignatures {
  std::uint32_t found = 0;
  std::uint32_t required = 0;
  bool operator==(const InsufficientRoririSignatures&) const = default;
};
struct InvalidRoririSignature {
  bool operator==(const InvalidRoririSignature&) const = default;
};
struct NoRoririHoldersConfigured {
  bool operator==(const NoRoririHoldersConfigured&) const = default;
};
struct DelegationNotAuthorized {
  std::string required_scope;
  DelegationRefusalSubReason sub_reason;
  bool operator==(const DelegationNotAuthorized&) const = default;
};
}  // namespace refusal

// Written as an object tagged by "kind", the variant's fields after it.
using RefusalReason = std::variant<refusal::InsufficientRoririSignatures, refusal::InvalidRoririSignature,
                                   refusal::NoRoririHoldersConfigured, refusal::DelegationNotAuthorized>;

// The compact JSON text of a reason in declaration order, as the canonical bytes hold it.
std::string refusal_reason_text(const RefusalReason& reason);

// The failure of the canonical-bytes functions; displayed "delivery attestation field decode: {}".
struct DeliveryAttestationError {
  std::string message;
  std::string to_string() const { return "delivery attestation field decode: " + message; }
  bool operator==(const DeliveryAttestationError&) const = default;
};

struct DeliveryAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;
  Instant received_at;
  TransportMedium transport_id = TransportMedium::Other;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;

  std::expected<std::array<std::uint8_t, 32>, DeliveryAttestationError> canonical_hash_bytes() const;
  std::expected<dadur_base::Bytes, DeliveryAttestationError> canonical_bytes() const;

  bool operator==(const DeliveryAttestation&) const = default;
};

struct DeliveryRefusalAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;
  Instant refused_at;
  TransportMedium transport_id = TransportMedium::Other;
  RefusalReason refusal_reason;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;

  std::expected<std::array<std::uint8_t, 32>, DeliveryAttestationError> canonical_hash_bytes() const;
  std::expected<dadur_base::Bytes, DeliveryAttestationError> canonical_bytes() const;

  bool operator==(const DeliveryRefusalAttestation&) const = default;
};

// Standard padded base64 of any bytes (signatures) and of a 32-byte hash (44 characters).
std::string encode_signature_base64(dadur_base::ByteView bytes);
std::string encode_canonical_hash_base64(const std::array<std::uint8_t, 32>& hash);

// The body digest shown as a UUID: its first 16 bytes with the version nibble 4 and the RFC 4122
// variant bits, in lowercase hyphenated text.
std::string derive_announcement_id_from_body_hash(const std::array<std::uint8_t, 32>& hash);

// Reads a received DeliveryAttestation body.
std::expected<DeliveryAttestation, dadur_base::json::Error> delivery_attestation_from_text(std::string_view text);

}  // namespace dadur_edge::messages

DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::TransportMedium)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::DelegationRefusalSubReason)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::RefusalReason)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::DeliveryAttestation)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::DeliveryRefusalAttestation)

#include "edge/attestations.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "edge/canonical_bytes.hpp"

namespace dadur_edge::messages {

namespace json = dadur_base::json;
using json::field;
using json::Tag;

namespace {
constexpr std::array<std::string_view, 4> MEDIUM_NAMES = {"dadezaver", "tcp_tls", "http_over_tls", "other"};
}

std::string_view wire_name(TransportMedium medium) { return MEDIUM_NAMES[static_cast<std::size_t>(medium)]; }

TransportMedium medium_for_transport_id(std::string_view transport_id) {
  if (transport_id == DADEZAVER_TRANSPORT_ID || transport_id == "morvantis") return TransportMedium::Dadezaver;
  if (transport_id == "http") return TransportMedium::HttpOverTls;
  return TransportMedium::Other;
}

std::string_view transport_id_for_medium(TransportMedium medium) {
  switch (medium) {
    case TransportMedium::Dadezaver: return DADEZAVER_TRANSPORT_ID;
    case TransportMedium::TcpTls:
    case TransportMedium::HttpOverTls: return "http";
    case TransportMedium::Other: break;
  }
  return "other";
}

inline auto json_enum(Tag<TransportMedium>) { return json::enumeration<TransportMedium>(MEDIUM_NAMES); }

namespace sub_reason {
inline auto json_variant(Tag<DelegationRefusalSubReason>) {
  return json::internally_tagged<DelegationRefusalSubReason>(
      "DelegationRefusalSubReason", "kind",
      {"no_trust_roots", "signer_unreached", "retracted_at_root", "missing_scope", "substrate_unavailable"});
}
}  // namespace sub_reason

namespace refusal {
inline auto json_record(Tag<InsufficientRoririSignatures>) {
  return json::record<InsufficientRoririSignatures>("InsufficientRoririSignatures",
                                                    field("found", &InsufficientRoririSignatures::found),
                                                    field("required", &InsufficientRoririSignatures::required));
}
inline auto json_record(Tag<DelegationNotAuthorized>) {
  return json::record<DelegationNotAuthorized>("DelegationNotAuthorized",
                                               field("required_scope", &DelegationNotAuthorized::required_scope),
                                               field("sub_reason", &DelegationNotAuthorized::sub_reason));
}
inline auto json_variant(Tag<RefusalReason>) {
  return json::internally_tagged<RefusalReason>("RefusalReason", "kind",
                                                {"insufficient_roriri_signatures", "invalid_roriri_signature",
                                                 "no_roriri_holders_configured", "delegation_not_authorized"});
}
}  // namespace refusal

inline auto json_record(Tag<DeliveryAttestation>) {
  using D = DeliveryAttestation;
  return json::record<D>("DeliveryAttestation", field("announcement_id", &D::announcement_id),
                         field("announcement_canonical_hash_base64", &D::announcement_canonical_hash_base64),
                         field("peer_key_id", &D::peer_key_id),
                         field("peer_pubkey_ed25519_base64", &D::peer_pubkey_ed25519_base64),
                         field("received_at", &D::received_at), field("transport_id", &D::transport_id),
                         field("signature_classical_base64", &D::signature_classical_base64),
                         field("signature_pqc_base64", &D::signature_pqc_base64));
}

inline auto json_record(Tag<DeliveryRefusalAttestation>) {
  using D = DeliveryRefusalAttestation;
  return json::record<D>("DeliveryRefusalAttestation", field("announcement_id", &D::announcement_id),
                         field("announcement_canonical_hash_base64", &D::announcement_canonical_hash_base64),
                         field("peer_key_id", &D::peer_key_id),
                         field("peer_pubkey_ed25519_base64", &D::peer_pubkey_ed25519_base64),
                         field("refused_at", &D::refused_at), field("transport_id", &D::transport_id),
                         field("refusal_reason", &D::refusal_reason),
                         field("signature_classical_base64", &D::signature_classical_base64),
                         field("signature_pqc_base64", &D::signature_pqc_base64));
}

}  // namespace dadur_edge::messages

DADUR_JSON_DEFINE_ENUM_CODEC(dadur_edge::messages::TransportMedium)
DADUR_JSON_DEFINE_VARIANT_CODEC(dadur_edge::messages::DelegationRefusalSubReason)
DADUR_JSON_DEFINE_VARIANT_CODEC(dadur_edge::messages::RefusalReason)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::DeliveryAttestation)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::messages::DeliveryRefusalAttestation)

namespace dadur_edge::messages {

namespace {

constexpr std::string_view DELIVERY_TAG = "dadur-edge-delivery-attestation-v1";
constexpr std::string_view REFUSAL_TAG = "dadur-edge-delivery-refusal-attestation-v1";

std::expected<std::array<std::uint8_t, 32>, DeliveryAttestationError> decode_hash(std::string_view text) {
  auto decoded = dadur_base::base64::decode(text, dadur_base::base64::Variant::Standard);
  if (!decoded)
    return std::unexpected(
        DeliveryAttestationError{"announcement_canonical_hash_base64 base64: " + decoded.error().to_string()});
  if (decoded->size() != 32)
    return std::unexpected(DeliveryAttestationError{
        fmt::format("announcement_canonical_hash_base64 must decode to 32 bytes (got {})", decoded->size())});
  std::array<std::uint8_t, 32> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

}  // namespace

std::string refusal_reason_text(const RefusalReason& reason) { return json::to_text(reason); }

std::expected<std::array<std::uint8_t, 32>, DeliveryAttestationError> DeliveryAttestation::canonical_hash_bytes() const {
  return decode_hash(announcement_canonical_hash_base64);
}

std::expected<std::array<std::uint8_t, 32>, DeliveryAttestationError>
DeliveryRefusalAttestation::canonical_hash_bytes() const {
  return decode_hash(announcement_canonical_hash_base64);
}

std::expected<dadur_base::Bytes, DeliveryAttestationError> DeliveryAttestation::canonical_bytes() const {
  auto hash = canonical_hash_bytes();
  if (!hash) return std::unexpected(hash.error());
  auto medium = wire_name(transport_id);
  CanonicalWriter w(106 + announcement_id.size() + peer_key_id.size() + peer_pubkey_ed25519_base64.size() +
                    medium.size());
  w.tag(DELIVERY_TAG);
  w.text(announcement_id);
  w.raw(*hash);
  w.text(peer_key_id);
  w.text(peer_pubkey_ed25519_base64);
  w.instant(received_at);
  w.text(medium);
  return std::move(w).finish();
}

std::expected<dadur_base::Bytes, DeliveryAttestationError> DeliveryRefusalAttestation::canonical_bytes() const {
  auto hash = canonical_hash_bytes();
  if (!hash) return std::unexpected(hash.error());
  auto reason = refusal_reason_text(refusal_reason);
  auto medium = wire_name(transport_id);
  CanonicalWriter w(122 + announcement_id.size() + peer_key_id.size() + peer_pubkey_ed25519_base64.size() +
                    medium.size() + reason.size());
  w.tag(REFUSAL_TAG);
  w.text(announcement_id);
  w.raw(*hash);
  w.text(peer_key_id);
  w.text(peer_pubkey_ed25519_base64);
  w.instant(refused_at);
  w.text(medium);
  w.text(reason);
  return std::move(w).finish();
}

std::string encode_signature_base64(dadur_base::ByteView bytes) { return dadur_base::base64::encode(bytes); }

std::string encode_canonical_hash_base64(const std::array<std::uint8_t, 32>& hash) {
  return dadur_base::base64::encode(dadur_base::ByteView(hash.data(), hash.size()));
}

std::string derive_announcement_id_from_body_hash(const std::array<std::uint8_t, 32>& hash) {
  std::array<std::uint8_t, 16> b{};
  std::copy_n(hash.begin(), 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  auto h = dadur_base::hex::encode(dadur_base::ByteView(b.data(), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::expected<DeliveryAttestation, json::Error> delivery_attestation_from_text(std::string_view text) {
  return json::from_text<DeliveryAttestation>(text);
}

}  // namespace dadur_edge::messages

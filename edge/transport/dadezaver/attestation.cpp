#include "edge/transport/dadezaver/attestation.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "edge/identity.hpp"

namespace dadur_edge::transport::attestation {

namespace {

constexpr std::string_view LOG_TARGET = "dadur_edge::transport::dadezaver";

void put_u64_be(dadur_base::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, AttestationError> decode_field(std::string_view field_name,
                                                                          std::string_view text) {
  auto decoded = dadur_base::base64::decode(text, dadur_base::base64::Variant::Standard);
  if (!decoded)
    return std::unexpected(
        AttestationError::field_decode(fmt::format("{}: base64: {}", field_name, decoded.error().to_string())));
  if (decoded->size() != N)
    return std::unexpected(
        AttestationError::field_decode(fmt::format("{}: expected {} bytes, got {}", field_name, N, decoded->size())));
  std::array<std::uint8_t, N> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

}  // namespace

std::string AttestationError::to_string() const {
  switch (kind_) {
    case Kind::Parse: return fmt::format("attestation parse: {}", message_);
    case Kind::FieldDecode: return fmt::format("attestation field decode: {}", message_);
    case Kind::SignatureInvalid: return "attestation signature verification failed";
  }
  return "attestation signature verification failed";
}

dadur_base::Bytes AttestationPayload::canonical_bytes() const {
  dadur_base::Bytes out(DOMAIN.begin(), DOMAIN.end());
  out.reserve(90 + federation_key_id.size());
  put_u64_be(out, transport_identity_pubkey.size());
  out.insert(out.end(), transport_identity_pubkey.begin(), transport_identity_pubkey.end());
  put_u64_be(out, federation_key_id.size());
  std::copy(federation_key_id.begin(), federation_key_id.end(), std::back_inserter(out));
  put_u64_be(out, epoch);
  return out;
}

std::expected<dadur_base::Bytes, AttestationError> AnnounceAttestation::to_app_data() const {
  // The compact writer cannot fail on this record: every field is a string or an integer.
  const std::string text = dadur_base::json::to_text(*this);
  return dadur_base::Bytes(text.begin(), text.end());
}

std::expected<AnnounceAttestation, AttestationError> AnnounceAttestation::from_app_data(dadur_base::ByteView app_data) {
  const std::string_view text(reinterpret_cast<const char*>(app_data.data()), app_data.size());
  auto parsed = dadur_base::json::from_text<AnnounceAttestation>(text);
  if (!parsed) return std::unexpected(AttestationError::parse(fmt::format("deserialize: {}", parsed.error().to_string())));
  return std::move(*parsed);
}

std::expected<std::array<std::uint8_t, 32>, AttestationError> AnnounceAttestation::transport_identity_pubkey_bytes()
    const {
  return decode_field<32>("transport_identity_pubkey", transport_identity_pubkey);
}

std::expected<void, AttestationError> AnnounceAttestation::verify_signature(
    std::span<const std::uint8_t, 32> federation_pubkey) const {
  auto transport_key = transport_identity_pubkey_bytes();
  if (!transport_key) return std::unexpected(transport_key.error());
  auto sig = decode_field<64>("signature", signature);
  if (!sig) return std::unexpected(sig.error());
  const AttestationPayload payload{*transport_key, federation_key_id, epoch};
  const auto message = payload.canonical_bytes();
  const dadur_crypto::Ed25519Verifier verifier;
  auto ok = verifier.verify(dadur_base::ByteView(federation_pubkey.data(), federation_pubkey.size()), message,
                            dadur_base::ByteView(sig->data(), sig->size()));
  if (!ok) return std::unexpected(AttestationError::field_decode(fmt::format("ed25519 verify: {}", ok.error().to_string())));
  if (!*ok) return std::unexpected(AttestationError::signature_invalid());
  return {};
}

std::expected<dadur_base::Bytes, TransportError> build_local_attestation(
    const identity::LocalSigner& signer, std::span<const std::uint8_t, 32> transport_identity_pubkey,
    std::string_view federation_key_id, std::uint64_t epoch) {
  const auto& classical = signer.classical();
  if (!classical) return std::unexpected(TransportError::config("federation pubkey: no classical signer"));
  auto pubkey = classical->public_key();
  if (!pubkey) return std::unexpected(TransportError::config(fmt::format("federation pubkey: {}", pubkey.error().to_string())));
  if (pubkey->size() != 32)
    return std::unexpected(
        TransportError::config(fmt::format("federation Ed25519 pubkey must be 32 bytes, got {}", pubkey->size())));
  const AttestationPayload payload{transport_identity_pubkey, federation_key_id, epoch};
  const auto message = payload.canonical_bytes();
  auto sig = classical->sign(message);
  if (!sig) return std::unexpected(TransportError::config(fmt::format("attestation sign: {}", sig.error().to_string())));
  AnnounceAttestation record;
  record.transport_identity_pubkey = dadur_base::base64::encode(
      dadur_base::ByteView(transport_identity_pubkey.data(), transport_identity_pubkey.size()));
  record.federation_key_id = std::string(federation_key_id);
  record.federation_pubkey_ed25519_base64 = dadur_base::base64::encode(*pubkey);
  record.epoch = epoch;
  record.signature = dadur_base::base64::encode(*sig);
  auto app_data = record.to_app_data();
  if (!app_data)
    return std::unexpected(TransportError::config(fmt::format("attestation encode: {}", app_data.error().to_string())));
  return std::move(*app_data);
}

std::size_t attestation_app_data_size(std::string_view federation_key_id, std::uint64_t epoch) {
  AnnounceAttestation record;
  record.transport_identity_pubkey = std::string(dadur_base::base64::encoded_len(32, true), 'A');
  record.federation_key_id = std::string(federation_key_id);
  record.federation_pubkey_ed25519_base64 = std::string(dadur_base::base64::encoded_len(32, true), 'A');
  record.epoch = epoch;
  record.signature = std::string(dadur_base::base64::encoded_len(64, true), 'A');
  return dadur_base::json::to_text(record).size();
}

std::expected<void, TransportError> check_attestation_fits(std::string_view federation_key_id, std::uint64_t epoch) {
  const std::size_t size = attestation_app_data_size(federation_key_id, epoch);
  if (size <= ANNOUNCE_APP_DATA_LIMIT) return {};
  return std::unexpected(TransportError::config(fmt::format(
      "announce attestation is {} bytes, over the {}-byte announce app-data limit", size, ANNOUNCE_APP_DATA_LIMIT)));
}

bool attestation_verifies_against_chain(const AnnounceAttestation& attestation, const verify::ProvenanceChain& chain,
                                        std::string_view key_id) {
  if (chain.chain.empty()) {
    dadur_base::log::warn(LOG_TARGET, "announce rejected: rooted chain has no leaf", {{"av", AV_TAG}, {"key_id", key_id}});
    return false;
  }
  auto leaf = dadur_base::base64::decode(chain.chain.front().pubkey_ed25519_base64, dadur_base::base64::Variant::Standard);
  if (!leaf || leaf->size() != 32) {
    dadur_base::log::warn(LOG_TARGET, "announce rejected: directory-confirmed pubkey is not 32-byte base64",
                          {{"av", AV_TAG}, {"key_id", key_id}});
    return false;
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(leaf->begin(), leaf->end(), key.begin());
  if (auto verified = attestation.verify_signature(key); !verified) {
    dadur_base::log::warn(LOG_TARGET,
                          "announce rejected: attestation signature did not verify against the directory-confirmed "
                          "federation key",
                          {{"av", AV_TAG}, {"key_id", key_id}, {"error", verified.error().to_string()}});
    return false;
  }
  return true;
}

}  // namespace dadur_edge::transport::attestation

#include "dadezaver-core/src/announce.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dadezaver-core/src/crypto/hashes.hpp"

namespace dadezaver_core::announce {

std::string_view to_string(AnnounceError e) {
  switch (e) {
    case AnnounceError::PayloadTooShort: return "Announce payload too short";
    case AnnounceError::NotAnnounce: return "Not an announce packet";
    case AnnounceError::InvalidPublicKey: return "Invalid public key in announce";
    case AnnounceError::InvalidSignature: return "Signature verification failed";
    case AnnounceError::HashMismatch: return "Destination hash mismatch";
    case AnnounceError::SigningFailed: return "Failed to sign announce";
    case AnnounceError::NoIdentity: return "Destination has no identity";
    case AnnounceError::WrongDirection: return "OUT destinations cannot announce";
    case AnnounceError::OnlySingleCanAnnounce: return "Only SINGLE destinations can announce";
    case AnnounceError::PacketTooLarge: return "Announce packet too large for MTU";
    case AnnounceError::DestinationNotFound: return "Destination not registered on this node";
    case AnnounceError::ExplicitHashCannotAnnounce: return "Explicit-hash destinations cannot be announced";
  }
  return "Announce payload too short";
}

std::expected<ReceivedAnnounce, AnnounceError> ReceivedAnnounce::from_packet(const packet::Packet& p) {
  if (p.packet_type != packet::PacketType::Announce) return std::unexpected(AnnounceError::NotAnnounce);
  auto data = p.data.as_slice();
  const std::size_t fixed = p.context_flag ? ANNOUNCE_FIXED_LEN_RATCHET : ANNOUNCE_FIXED_LEN;
  if (data.size() < fixed) return std::unexpected(AnnounceError::PayloadTooShort);
  ReceivedAnnounce a;
  a.destination_hash = p.destination_hash;
  std::copy_n(data.begin(), 64, a.public_key.begin());
  std::copy_n(data.begin() + 64, 10, a.name_hash.begin());
  std::copy_n(data.begin() + 74, 10, a.random_hash.begin());
  std::size_t pos = 84;
  if (p.context_flag) {
    identity::Key32 r{};
    std::copy_n(data.begin() + 84, 32, r.begin());
    a.ratchet = r;
    pos = 116;
  }
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), 64, a.signature.begin());
  a.app_data.assign(data.begin() + static_cast<std::ptrdiff_t>(pos + 64), data.end());
  return a;
}

std::expected<identity::Identity, identity::IdentityError> ReceivedAnnounce::to_identity() const {
  return identity::Identity::from_public_key_bytes(public_key);
}

std::expected<bool, identity::IdentityError> ReceivedAnnounce::verify_signature() const {
  auto id = to_identity();
  if (!id) return std::unexpected(id.error());
  auto signed_data = build_signed_data(destination_hash, public_key, name_hash, random_hash, ratchet, app_data);
  return id->verify(signed_data, signature);
}

std::expected<void, AnnounceError> ReceivedAnnounce::validate() const {
  auto key_hash = crypto::hashes::truncated_hash(public_key);
  std::array<std::uint8_t, 26> material{};
  std::copy(name_hash.begin(), name_hash.end(), material.begin());
  std::copy(key_hash.begin(), key_hash.end(), material.begin() + 10);
  if (crypto::hashes::truncated_hash(material) != destination_hash) return std::unexpected(AnnounceError::HashMismatch);
  auto ok = verify_signature();
  if (!ok) return std::unexpected(AnnounceError::InvalidPublicKey);
  if (!*ok) return std::unexpected(AnnounceError::InvalidSignature);
  return {};
}

std::string ReceivedAnnounce::debug() const {
  return fmt::format("ReceivedAnnounce {{ destination_hash: [{:02x}, {:02x}, {:02x}, {:02x}], has_ratchet: {}, "
                     "app_data_len: {} }}",
                     destination_hash[0], destination_hash[1], destination_hash[2], destination_hash[3],
                     ratchet.has_value(), app_data.size());
}

dadur_base::Bytes build_signed_data(const packet::Hash16& destination_hash, dadur_base::ByteView public_key,
                                    const NameHash& name_hash, const RandomHash& random_hash,
                                    const std::optional<identity::Key32>& ratchet, dadur_base::ByteView app_data) {
  dadur_base::Bytes out;
  out.reserve(16 + public_key.size() + 20 + (ratchet ? 32 : 0) + app_data.size());
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), name_hash.begin(), name_hash.end());
  out.insert(out.end(), random_hash.begin(), random_hash.end());
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  out.insert(out.end(), app_data.begin(), app_data.end());
  return out;
}

std::expected<dadur_base::Bytes, AnnounceError> build_announce_payload(
    const identity::Identity& identity, const packet::Hash16& destination_hash, const NameHash& name_hash,
    const std::optional<identity::Key32>& ratchet, std::optional<dadur_base::ByteView> app_data,
    traits::RandomSource& rng, std::uint64_t now_ms) {
  auto public_key = identity.public_key_bytes();
  std::array<std::uint8_t, 16> fresh{};
  rng.fill(fresh);
  auto digest = crypto::hashes::sha256(fresh);
  RandomHash random_hash{};
  std::copy_n(digest.begin(), 5, random_hash.begin());
  const std::uint64_t secs = now_ms / 1000;
  for (int i = 0; i < 5; ++i) random_hash[5 + i] = static_cast<std::uint8_t>(secs >> (8 * (4 - i)));
  dadur_base::ByteView app = app_data.value_or(dadur_base::ByteView{});
  auto signed_data = build_signed_data(destination_hash, public_key, name_hash, random_hash, ratchet, app);
  auto sig = identity.sign(signed_data);
  if (!sig) return std::unexpected(AnnounceError::SigningFailed);
  dadur_base::Bytes out;
  out.reserve(ANNOUNCE_FIXED_LEN + (ratchet ? 32 : 0) + app.size());
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), name_hash.begin(), name_hash.end());
  out.insert(out.end(), random_hash.begin(), random_hash.end());
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  out.insert(out.end(), sig->begin(), sig->end());
  out.insert(out.end(), app.begin(), app.end());
  return out;
}

std::uint64_t emission_from_blob(const RandomHash& b) {
  return (std::uint64_t{b[5]} << 32) | (std::uint64_t{b[6]} << 24) | (std::uint64_t{b[7]} << 16) |
         (std::uint64_t{b[8]} << 8) | std::uint64_t{b[9]};
}

std::uint64_t max_emission_from_blobs(std::span<const RandomHash> blobs) {
  std::uint64_t best = 0;
  for (const auto& b : blobs) best = std::max(best, emission_from_blob(b));
  return best;
}

}  // namespace dadezaver_core::announce

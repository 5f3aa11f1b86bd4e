// The announce payload: public keys, name hash, random hash with the emission time, optional
// ratchet, signature and application data.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadezaver_core::announce {

using NameHash = std::array<std::uint8_t, 10>;
using RandomHash = std::array<std::uint8_t, 10>;

enum class AnnounceError : std::uint8_t {
  PayloadTooShort,
  NotAnnounce,
  InvalidPublicKey,
  InvalidSignature,
  HashMismatch,
  SigningFailed,
  NoIdentity,
  WrongDirection,
  OnlySingleCanAnnounce,
  PacketTooLarge,
  DestinationNotFound,
  ExplicitHashCannotAnnounce,
};
std::string_view to_string(AnnounceError e);

inline constexpr std::size_t ANNOUNCE_FIXED_LEN = 148;
inline constexpr std::size_t ANNOUNCE_FIXED_LEN_RATCHET = 180;

struct ReceivedAnnounce {
  packet::Hash16 destination_hash{};
  std::array<std::uint8_t, 64> public_key{};
  NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<identity::Key32> ratchet;
  identity::Signature signature{};
  dadur_base::Bytes app_data;

  static std::expected<ReceivedAnnounce, AnnounceError> from_packet(const packet::Packet& packet);
  std::expected<identity::Identity, identity::IdentityError> to_identity() const;
  std::expected<bool, identity::IdentityError> verify_signature() const;
  std::expected<void, AnnounceError> validate() const;
  // ReceivedAnnounce { destination_hash: [ab, cd, 01, 02], has_ratchet: false, app_data_len: 0 }
  std::string debug() const;
};

dadur_base::Bytes build_signed_data(const packet::Hash16& destination_hash, dadur_base::ByteView public_key,
                                    const NameHash& name_hash, const RandomHash& random_hash,
                                    const std::optional<identity::Key32>& ratchet, dadur_base::ByteView app_data);

std::expected<dadur_base::Bytes, AnnounceError> build_announce_payload(
    const identity::Identity& identity, const packet::Hash16& destination_hash, const NameHash& name_hash,
    const std::optional<identity::Key32>& ratchet, std::optional<dadur_base::ByteView> app_data,
    traits::RandomSource& rng, std::uint64_t now_ms);

// The emission time (whole seconds) carried in bytes 5-9 of a random hash.
std::uint64_t emission_from_blob(const RandomHash& blob);
std::uint64_t max_emission_from_blobs(std::span<const RandomHash> blobs);

}  // namespace dadezaver_core::announce

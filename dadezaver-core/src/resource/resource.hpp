// What both sides of a resource transfer share: the advertisement and its encoding, the state
// and error enumerations, and the part request, hashmap update and proof layouts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/src/bytes.hpp"

namespace dadezaver_core::resource {

enum class ResourceState : std::uint8_t {
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
};

enum class ResourceError : std::uint8_t {
  InvalidAdvertisement = 0,
  InvalidHashmap = 1,
  HashMismatch = 2,
  Timeout = 3,
  Cancelled = 4,
  MaxRetriesExceeded = 5,
  LinkNotActive = 6,
  CompressionUnsupported = 7,
  CompressionFailed = 8,
  DecompressionFailed = 9,
  CryptoError = 10,
  TransferInProgress = 11,
  NoPendingResource = 12,
  InvalidProof = 13,
  InvalidRequest = 14,
  ResourceTooLarge = 15,
};
std::string_view to_string(ResourceError e);  // display text
std::string_view debug(ResourceError e);      // variant name

inline constexpr std::size_t MAX_ADVERTISED_MAP_HASHES = 74;
inline constexpr std::uint64_t MAX_COMPRESS_SIZE = 67'108'864;
inline constexpr std::uint64_t MAX_METADATA_SIZE = 16'777'215;

struct ResourceFlags {
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;

  std::uint64_t to_bits() const;
  static ResourceFlags from_bits(std::uint64_t bits);
  bool operator==(const ResourceFlags&) const = default;
};

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint32_t part_count = 0;
  std::array<std::uint8_t, 32> resource_hash{};
  std::array<std::uint8_t, 4> random_hash{};
  std::array<std::uint8_t, 32> data_hash{};
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  std::optional<dadur_base::Bytes> request_id;
  ResourceFlags flags;
  dadur_base::Bytes hashmap;

  dadur_base::Bytes pack() const;
  static std::expected<ResourceAdvertisement, ResourceError> unpack(dadur_base::ByteView bytes);
  bool operator==(const ResourceAdvertisement&) const = default;
};

}  // namespace dadezaver_core::resource

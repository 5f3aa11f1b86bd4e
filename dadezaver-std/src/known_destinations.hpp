// The known-destinations file: one MessagePack map from the 16-byte destination hash to
// [timestamp float64, packet hash bin, public key bin 64, app data bin or nil], in ascending
// order of the hash.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/storage_types.hpp"
#include "dadezaver-std/src/error.hpp"

namespace dadezaver_std::known_destinations {

using dadezaver_core::storage_types::Hash16;

struct KnownDestEntry {
  dadur_base::Bytes packet_hash = dadur_base::Bytes(32, 0);  // 32 zero bytes when none was recorded
  std::optional<dadur_base::Bytes> app_data;
  double timestamp = 0.0;  // seconds since the Unix epoch
  std::array<std::uint8_t, 64> public_key{};
  bool operator==(const KnownDestEntry&) const = default;
};

using KnownDestinations = std::map<Hash16, KnownDestEntry, dadezaver_core::storage_types::ByteKeyLess>;

std::expected<dadur_base::Bytes, error::Error> encode_known_destinations(const KnownDestinations& map);
// Serialization "msgpack decode error: {}" or "known_destinations: expected map"; malformed
// pairs are skipped.
std::expected<KnownDestinations, error::Error> decode_known_destinations(dadur_base::ByteView bytes);

}  // namespace dadezaver_std::known_destinations

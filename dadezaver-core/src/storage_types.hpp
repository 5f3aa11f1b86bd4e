// The records of the transport's routing tables: paths, announces waiting to be rebroadcast,
// announce rates, reverse and link entries, receipts, known ratchets and discovery requests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"

namespace dadezaver_core::transport {

// The driver's number of an interface; key of every per-interface table.
using InterfaceId = std::uint64_t;

}  // namespace dadezaver_core::transport

namespace dadezaver_core::storage_types {

using transport::InterfaceId;
using Hash16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;
using RandomBlob = std::array<std::uint8_t, 10>;

// Byte-wise (lexicographic) order of hash keys, compared eight bytes at a time.
struct ByteKeyLess {
  template <std::size_t N>
    requires(N % 8 == 0)
  bool operator()(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) const noexcept {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    return false;
  }
};

template <typename V>
using HashMap = std::map<Hash16, V, ByteKeyLess>;
using HashSet = std::set<Hash16, ByteKeyLess>;

// The route to one destination.
struct PathEntry {
  std::vector<RandomBlob> random_blobs;  // oldest first
  std::uint64_t expires_at = 0;
  InterfaceId interface = 0;
  std::optional<Hash16> next_hop;
  std::uint8_t hops = 0;
  bool operator==(const PathEntry&) const = default;
};

enum class PathState : std::uint8_t { Unknown = 0, Unresponsive = 1, Responsive = 2 };

// An announce waiting to be rebroadcast (or a targeted path response).
struct AnnounceEntry {
  std::optional<std::uint64_t> retransmit_at;
  std::optional<InterfaceId> target_interface;
  dadur_base::Bytes packet;
  std::uint64_t received_at = 0;
  InterfaceId received_from = 0;
  bool is_path_response = false;
  std::uint8_t hops = 0;
  std::uint8_t retries = 0;
  std::uint8_t local_rebroadcasts = 0;
  bool operator==(const AnnounceEntry&) const = default;
};

struct AnnounceRateEntry {
  std::uint64_t last_at = 0;
  std::uint64_t blocked_until = 0;
  std::uint8_t violations = 0;
  bool operator==(const AnnounceRateEntry&) const = default;
};

// One forwarded packet whose proof may come back.
struct ReverseEntry {
  std::uint64_t timestamp = 0;
  InterfaceId receiving_interface = 0;
  InterfaceId outbound_interface = 0;
  bool operator==(const ReverseEntry&) const = default;
};

// One link request this node forwarded.
struct LinkEntry {
  Hash16 destination_hash{};
  std::uint64_t timestamp = 0;
  InterfaceId outbound_interface = 0;
  InterfaceId receiving_interface = 0;
  std::uint64_t proof_deadline = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t taken_hops = 0;
  std::optional<std::array<std::uint8_t, 32>> destination_signing_key;
  bool validated = false;
  bool operator==(const LinkEntry&) const = default;
};

using ExpiredLink = std::pair<Hash16, LinkEntry>;

// A packet sent with a proof requested.
struct ReceiptEntry {
  Hash32 packet_hash{};
  Hash16 truncated_hash{};
  Hash16 destination_hash{};
  std::uint64_t sent_at = 0;
  std::uint64_t timeout = 0;
  bool delivered = false;
  bool operator==(const ReceiptEntry&) const = default;
};

struct KnownRatchet {
  std::array<std::uint8_t, 32> ratchet{};
  std::uint64_t received_at = 0;
  bool operator==(const KnownRatchet&) const = default;
};

// A path request this node had no answer for and rediscovers a path for.
struct DiscoveryPathRequest {
  InterfaceId requesting_interface = 0;
  std::uint64_t expires_at = 0;
  bool operator==(const DiscoveryPathRequest&) const = default;
};

}  // namespace dadezaver_core::storage_types

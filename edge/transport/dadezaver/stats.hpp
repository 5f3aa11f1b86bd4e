// Read-side views of the transport for the bindings: per-interface statistics records, hex
// text of Dadezaver hashes, the reverse lookup from a destination hash to the rooted peer's key
// id, and the announce-rate table with its block deadlines as wall-clock RFC 3339 text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "dadezaver-core/src/storage_types.hpp"

namespace dadur_edge::transport::dadezaver {

using DestinationHash = std::array<std::uint8_t, 16>;

// Statistics of one interface the transport configured on its node.
struct TransportStats {
  std::string name;    // e.g. "tcp-server-0.0.0.0:4242"
  std::string kind;    // e.g. "TCPServerInterface"
  std::string status;  // "online" at registration
  std::string mode;    // "full" at registration
  bool online = false;
  // Measurement fields the node does not fill; the mobile binding shows them unchanged.
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> clients;
  std::array<std::optional<std::uint64_t>, 8> counters{};

  // The record as registered: `online` exactly when `status` is "online", mode "full", every
  // optional field absent.
  static TransportStats minimal(std::string name, std::string kind, std::string status, std::uint64_t rx_bytes,
                                std::uint64_t tx_bytes);

  bool operator==(const TransportStats&) const = default;
};

// One entry of the transport's interface list.
struct RegisteredInterface {
  TransportStats stats;
  std::string kind;
  std::size_t index = 0;  // position in the list
};

// A copy of the statistics of the entry whose `index` is `index`.
std::optional<TransportStats> find_transport_stats(const std::vector<RegisteredInterface>& interfaces,
                                                   std::size_t index);

// Two lower-case hex digits per byte, no separators.
std::string hex_encode_lower(dadur_base::ByteView bytes);

// The key of the first entry (in the map's order) whose record's `destination_hash` equals
// `dest_hash`. The caller holds the peer table's lock.
template <typename PeerMap>
std::optional<std::string> key_id_for_dest_hash(const PeerMap& peers, const DestinationHash& dest_hash) {
  for (const auto& [key_id, peer] : peers) {
    if (peer.destination_hash == dest_hash) return key_id;
  }
  return std::nullopt;
}

// One row of the announce-rate table as the bindings show it.
struct RateTableRecord {
  DestinationHash destination_hash{};
  std::optional<std::string> blocked_until;  // RFC 3339, UTC as "+00:00"; none when not blocked
  std::uint64_t last_announce = 0;           // not tracked for the bindings: always 0
  std::uint8_t violations = 0;

  bool operator==(const RateTableRecord&) const = default;
};

// `blocked_until_ms` (node clock) as wall-clock text, given the node clock's `node_now_ms` and
// the wall clock's `wall_now` read together. 0 gives none, as does a time outside the years
// the text form can hold.
std::optional<std::string> node_deadline_text(std::uint64_t blocked_until_ms, std::uint64_t node_now_ms,
                                              dadur_base::rfc3339::Instant wall_now);

// Converts one rate-table entry, reading the wall clock now.
RateTableRecord rate_table_record(const DestinationHash& destination_hash,
                                  const dadezaver_core::storage_types::AnnounceRateEntry& entry,
                                  std::uint64_t node_now_ms);

}  // namespace dadur_edge::transport::dadezaver

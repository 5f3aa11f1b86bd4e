// What the application asks of the network by itself: announcing a registered destination and
// asking for a path to a remote one.
#include <array>

#include <fmt/format.h>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/node_log.hpp"

namespace dadezaver_core::node {

NodeCore::TickOutput NodeCore::request_path(const DestinationHash& destination_hash) {
  std::array<std::uint8_t, 16> tag{};
  rng.fill(tag);
  if (auto r = transport.request_path(destination_hash.bytes, std::nullopt, tag); !r) {
    DZN_LOG(Debug, LOG_TARGET,
            fmt::format("Failed to build path request for <{}>: {}", destination_hash.to_string(), r.error().to_string()));
  }
  return process_events_and_actions();
}

std::expected<NodeCore::TickOutput, announce::AnnounceError> NodeCore::announce_destination(
    const DestinationHash& destination_hash, std::optional<dadur_base::ByteView> app_data) {
  const std::uint64_t now = now_ms();
  auto it = destinations.find(destination_hash);
  if (it == destinations.end()) return std::unexpected(announce::AnnounceError::DestinationNotFound);
  destination::Destination& dest = it->second;
  auto announce = dest.announce(app_data, rng, now);
  if (!announce) return std::unexpected(announce.error());
  std::optional<identity::Key32> ratchet;
  if (dest.ratchets_enabled && !dest.ratchets.empty()) ratchet = dest.ratchets.front().public_key;

  std::array<std::uint8_t, ANNOUNCE_BUFFER_LEN> buffer{};
  auto written = packet::Packet::pack(*announce, buffer);
  if (!written) return std::unexpected(announce::AnnounceError::PacketTooLarge);
  dadur_base::Bytes bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
  storage().set_announce_cache(destination_hash.bytes, bytes);
  transport.send_on_all_interfaces(bytes);

  // The node's own later announces of this destination carry the same application data.
  if (app_data) {
    announce_app_data.insert_or_assign(destination_hash, dadur_base::Bytes(app_data->begin(), app_data->end()));
  } else {
    announce_app_data.erase(destination_hash);
  }

  if (ratchet) storage().remember_known_ratchet(destination_hash.bytes, *ratchet, now);
  auto again = destinations.find(destination_hash);
  if (again != destinations.end() && again->second.ratchets_dirty) {
    if (auto blob = again->second.serialize_ratchets_signed())
      storage().store_dest_ratchet_keys(destination_hash.bytes,
                                        dadur_base::Bytes(blob->data(), blob->data() + blob->size()));
    again->second.ratchets_dirty = false;
  }
  return process_events_and_actions();
}

}  // namespace dadezaver_core::node

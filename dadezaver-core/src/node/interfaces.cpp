// Interfaces coming and going: their names and hardware MTUs, re-announcing the node's
// destinations on a new or reconnected interface, and forgetting what a lost one taught.
#include <algorithm>
#include <utility>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/node_log.hpp"

namespace dadezaver_core::node {

void NodeCore::set_interface_name(InterfaceId interface, std::string name) {
  transport.interface_names.insert_or_assign(interface, std::move(name));
}

void NodeCore::set_interface_hw_mtu(InterfaceId interface, std::uint32_t mtu) {
  transport.interface_hw_mtus.insert_or_assign(interface, mtu);
}

NodeCore::TickOutput NodeCore::handle_interface_up() {
  const std::uint64_t now = now_ms();
  std::vector<DestinationHash> snapshot;
  snapshot.reserve(destinations.size());
  for (const auto& [hash, dest] : destinations) snapshot.push_back(hash);

  for (const DestinationHash& hash : snapshot) {
    if (filtered(hash)) continue;
    auto it = destinations.find(hash);
    if (it == destinations.end() || it->second.explicit_hash) continue;
    auto announce = it->second.announce(own_announce_app_data(hash), rng, now);
    if (!announce) {
      dadur_base::log::warn(LOG_TARGET, fmt::format("Failed to re-announce <{}> on new interface: {}", hash.to_string(),
                                                    detail::announce_error_name(announce.error())));
      continue;
    }
    std::array<std::uint8_t, ANNOUNCE_BUFFER_LEN> buffer{};
    auto written = packet::Packet::pack(*announce, buffer);
    if (!written) continue;
    dadur_base::Bytes bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
    storage().set_announce_cache(hash.bytes, bytes);
    transport.send_on_all_interfaces(bytes);
  }

  for (const auto& client_hash : storage().local_client_known_dest_hashes()) {
    const DestinationHash hash{client_hash};
    if (std::binary_search(snapshot.begin(), snapshot.end(), hash)) continue;
    const dadur_base::Bytes* cached = storage().get_announce_cache(client_hash);
    if (!cached || cached->empty()) continue;
    DZN_LOG(Debug, LOG_TARGET,
            fmt::format("Re-announcing cached local-client dest <{}> on interface recovery", hash.to_string()));
    const dadur_base::Bytes copy = *cached;
    transport.send_on_all_interfaces(copy);
  }
  return process_events_and_actions();
}

NodeCore::TickOutput NodeCore::handle_interface_down(InterfaceId interface) {
  const std::vector<storage_types::Hash16> removed = storage().remove_paths_for_interface(interface);
  DZN_LOG(Debug, LOG_TARGET,
          fmt::format("Interface {} went down, removed {} paths", transport.iface_name(interface), removed.size()));
  for (const auto& hash : removed) pending_events.emplace_back(event::PathLost{DestinationHash{hash}});
  (void)storage().remove_link_entries_for_interface(interface);
  storage().remove_reverse_entries_for_interface(interface);
  transport.interface_announce_caps.erase(interface);
  transport.remove_announce_freq_tracking(interface);
  transport.ifac_configs.erase(interface);
  transport.local_client_interfaces.erase(interface);
  storage().remove_local_client_dests(interface);
  transport.interface_names.erase(interface);
  transport.interface_hw_mtus.erase(interface);
  pending_events.emplace_back(event::InterfaceDown{interface});

  TickOutput out;
  out.next_deadline_ms = next_deadline();
  out.events = std::exchange(pending_events, {});
  return out;
}

}  // namespace dadezaver_core::node

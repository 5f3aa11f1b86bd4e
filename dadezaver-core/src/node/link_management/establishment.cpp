// Opening, accepting and confirming links: connect and accept_link, the link request, link proof
// and RTT packets that arrive, RTT confirmation, lookups, and the time-out of incoming links the
// application never accepts.
#include <algorithm>
#include <limits>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/link_management/internal.hpp"

namespace dadezaver_core::node {

namespace lm = link_management;
using lm::detail::elapsed;
using lm::detail::find_link;
using lm::detail::hx;
using lm::detail::link_id_of;
using lm::detail::sat_add;
using lm::detail::T;

namespace {
// A link request three hops or more away keeps one retry per hop; nearer ones two.
constexpr std::uint8_t MIN_LINK_RETRIES = 2;
// The first-hop allowance when nothing is known of the first hop's bitrate.
constexpr std::uint64_t UNKNOWN_FIRST_HOP_MS = 13'333;
// 500 bytes in bits, times 1000: milliseconds of a 500-byte packet at b bit/s is this / b.
constexpr std::uint64_t FIRST_HOP_BITS_MS = 4'000'000;
}  // namespace

lm::ConnectOutcome NodeCore::connect(const DestinationHash& destination_hash,
                                     const std::array<std::uint8_t, 32>& destination_signing_key) {
  std::uint8_t hops = 1;
  std::optional<transport::Hash16> transport_id;
  std::optional<std::uint32_t> hw_mtu;
  std::optional<InterfaceId> path_iface;
  if (const auto* path = storage().get_path(destination_hash.bytes)) {
    hops = path->hops;
    if (hops > 1 && path->next_hop) transport_id = path->next_hop;
    path_iface = path->interface;
    if (auto it = transport.interface_hw_mtus.find(path->interface); it != transport.interface_hw_mtus.end())
      hw_mtu = it->second;
  }
  const std::uint64_t now = now_ms();

  auto created = link::Link::new_outgoing(destination_hash.bytes, rng);
  if (!created) {
    // Only a failing key generator gets here; nothing was stored or sent.
    DZN_LOG(Warn, T, "Failed to create outgoing link", {{"e", created.error().to_string()}});
    return lm::ConnectOutcome{false, LinkId{}, process_events_and_actions()};
  }
  link::Link l = std::move(*created);
  auto request = l.build_link_request_packet_with_transport(transport_id, hops, hw_mtu);
  l.hops = hops;

  std::uint64_t first_hop_ms = 0;
  const transport::InterfaceAnnounceCap* iface_state = nullptr;
  if (path_iface) {
    if (auto it = transport.interface_announce_caps.find(*path_iface); it != transport.interface_announce_caps.end())
      iface_state = &it->second;
  }
  if (iface_state != nullptr) {
    if (iface_state->bitrate_bps != 0) first_hop_ms = FIRST_HOP_BITS_MS / iface_state->bitrate_bps;
  } else if (hops >= 2) {
    first_hop_ms = UNKNOWN_FIRST_HOP_MS;
  }
  l.first_hop_latency_ms = first_hop_ms;

  if (auto r = l.set_destination_keys(destination_signing_key); !r) {
    DZN_LOG(Debug, T, "set_destination_keys failed", {{"e", r.error().to_string()}});
  }
  l.phase = link::LinkPhase::pending_outgoing(now);

  const LinkId link_id = l.link_id;
  links.insert_or_assign(link_id, std::move(l));
  link_retries[link_id] = std::max(MIN_LINK_RETRIES, hops);
  transport.local_destinations.insert(link_id.bytes);

  bool sent_on_path = true;
  if (auto r = transport.send_to_destination(destination_hash.bytes, request); !r) {
    sent_on_path = false;
    transport.send_on_all_interfaces(request);
  }
  return lm::ConnectOutcome{sent_on_path, link_id, process_events_and_actions()};
}

std::expected<NodeCore::TickOutput, link::LinkError> NodeCore::accept_link(const LinkId& link_id) {
  using K = link::LinkError::Kind;
  const auto* found = find_link(links, link_id);
  if (found == nullptr) return std::unexpected(link::LinkError(K::NotFound));
  auto dit = destinations.find(DestinationHash{found->destination_hash});
  if (dit == destinations.end() || !dit->second.identity) {
    return std::unexpected(link::LinkError(K::DestinationNotRegistered));
  }
  const destination::Destination& dest = dit->second;
  const std::uint64_t now = now_ms();
  auto* l = find_link(links, link_id);
  if (l == nullptr) return std::unexpected(link::LinkError(K::NotFound));
  if (l->state != link::LinkState::Pending || l->initiator) return std::unexpected(link::LinkError(K::InvalidState));

  l->proof_strategy = dest.proof_strategy;
  if (dest.identity->has_private_key() && dest.identity->signing_key()) {
    l->set_dest_signing_key(*dest.identity->signing_key());
  }
  auto proof = l->build_proof_packet(*dest.identity, l->mtu, link::LINK_MODE_AES256_CBC);
  if (!proof) return std::unexpected(proof.error());
  l->set_cached_proof(*proof);
  l->phase = link::LinkPhase::pending_incoming(now);
  incoming_link_arrivals.erase(link_id);

  if (l->attached_interface) {
    if (auto r = transport.send_on_interface(*l->attached_interface, *proof); !r) {
      DZN_LOG(Debug, T, "send_on_interface failed", {{"e", r.error().to_string()}});
    }
  } else {
    transport.send_on_all_interfaces(*proof);
  }
  return process_events_and_actions();
}

const link::Link* NodeCore::link(const LinkId& link_id) const {
  auto alias = link_id_aliases.find(link_id);
  return find_link(links, alias == link_id_aliases.end() ? link_id : alias->second);
}

std::size_t NodeCore::active_link_count() const {
  return static_cast<std::size_t>(
      std::count_if(links.begin(), links.end(), [](const auto& kv) { return kv.second.state == link::LinkState::Active; }));
}

void NodeCore::handle_link_request(const packet::Packet& packet, dadur_base::ByteView raw, std::uint64_t now_ms,
                                   InterfaceId interface) {
  const DestinationHash dest_hash{packet.destination_hash};
  auto dit = destinations.find(dest_hash);
  if (dit == destinations.end() || !dit->second.accepts_links) {
    DZN_LOG(Trace, T, "Link request ignored, destination does not accept links", {{"dest", dest_hash.to_string()}});
    return;
  }
  const LinkId link_id = link::Link::calculate_link_id(raw);
  if (auto* existing = find_link(links, link_id)) {
    if (existing->phase.tag != link::LinkPhase::Tag::PendingIncoming) {
      DZN_LOG(Trace, T, "Link request ignored, link already exists", {{"link", link_id.to_string()}});
      return;
    }
    if (!existing->cached_proof) return;
    if (existing->attached_interface) {
      DZN_LOG(Debug, T, "Re-sending proof for duplicate link request", {{"link", link_id.to_string()}});
      const dadur_base::Bytes copy = *existing->cached_proof;
      if (auto r = transport.send_on_interface(*existing->attached_interface, copy); !r) {
        DZN_LOG(Debug, T, "proof re-send failed", {{"e", r.error().to_string()}});
      }
    } else {
      DZN_LOG(Warn, T, "Cannot re-send proof: no attached interface", {{"link", link_id.to_string()}});
    }
    return;
  }

  std::optional<std::uint32_t> hw_mtu;
  if (auto it = transport.interface_hw_mtus.find(interface); it != transport.interface_hw_mtus.end()) hw_mtu = it->second;
  const auto payload = packet.data.as_slice();
  auto created = link::Link::new_incoming(payload, link_id, dest_hash.bytes, rng, hw_mtu);
  if (!created) {
    DZN_LOG(Warn, T, "Dropped malformed link request, failed to parse", {{"link", link_id.to_string()}});
    return;
  }
  link::Link l = std::move(*created);
  l.attached_interface = interface;
  l.hops = packet.hops;
  event::PeerKeys keys;
  std::copy_n(payload.begin(), 32, keys.x25519_public.begin());
  std::copy_n(payload.begin() + 32, 32, keys.ed25519_verifying.begin());

  links.insert_or_assign(link_id, std::move(l));
  transport.local_destinations.insert(link_id.bytes);
  incoming_link_arrivals[link_id] = now_ms;
  DZN_LOG(Debug, T,
          fmt::format("Incoming link request <{}> for <{}> accepted on {}", link_id.to_string(), dest_hash.to_string(),
                      transport.iface_name(interface)));
  pending_events.emplace_back(event::LinkRequest{link_id, dest_hash, keys});
}

void NodeCore::handle_link_proof(const packet::Packet& packet, std::uint64_t now_ms, InterfaceId interface) {
  const LinkId link_id = link_id_of(packet);
  auto* l = find_link(links, link_id);
  if (l == nullptr) {
    DZN_LOG(Debug, T,
            fmt::format("handle_link_proof: link <{}> not found in self.links ({} links tracked)", link_id.to_string(),
                        links.size()));
    return;
  }
  if (l->phase.tag != link::LinkPhase::Tag::PendingOutgoing) {
    DZN_LOG(Debug, T,
            fmt::format("handle_link_proof: link <{}> phase={}, expected PendingOutgoing", link_id.to_string(),
                        l->phase.debug()));
    return;
  }
  if (l->state != link::LinkState::Pending || !l->initiator) {
    DZN_LOG(Debug, T,
            fmt::format("handle_link_proof: link <{}> state={} initiator={}, expected Pending+initiator",
                        link_id.to_string(), link::to_string(l->state), l->initiator));
    return;
  }
  l->attached_interface = interface;
  if (auto r = l->process_proof(packet.data.as_slice()); !r) {
    DZN_LOG(Debug, T, fmt::format("handle_link_proof: link <{}> proof verification failed, closing", link_id.to_string()));
    const bool initiator = l->initiator;
    const DestinationHash dest{l->destination_hash};
    remove_link(link_id);
    emit_link_closed(link_id, link::LinkCloseReason::InvalidProof, initiator, dest);
    return;
  }
  const std::uint64_t now_s = now_ms / 1000;
  const std::uint64_t rtt_ms = elapsed(now_ms, l->phase.at_ms);
  if (rtt_ms > 0) l->rtt_us = rtt_ms > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : rtt_ms * 1000;
  l->phase = link::LinkPhase::established();
  link_retries.erase(link_id);
  l->update_keepalive_from_rtt(static_cast<double>(rtt_ms) / 1000.0);
  l->established_at_s = now_s;
  l->last_inbound_s = now_s;
  DZN_LOG(Debug, T, fmt::format("Link <{}> established with RTT {}ms", link_id.to_string(), rtt_ms));

  auto rtt_packet = l->build_rtt_packet(rng, static_cast<double>(std::max<std::uint64_t>(rtt_ms, 500)) / 1000.0);
  if (!rtt_packet) {
    DZN_LOG(Warn, T,
            fmt::format("handle_link_proof: link <{}> established but build_rtt_packet failed: {}", link_id.to_string(),
                        rtt_packet.error().debug()));
    pending_events.emplace_back(event::LinkEstablished{link_id, true});
    return;
  }
  l->rtt_sent_at_ms = now_ms;
  l->rtt_attempts = static_cast<std::uint8_t>(l->rtt_attempts + 1);
  pending_events.emplace_back(event::LinkEstablished{link_id, true});
  route_link_packet(link_id, *rtt_packet);
}

void NodeCore::handle_rtt_packet(const LinkId& link_id, const packet::Packet& packet, std::uint64_t now_s) {
  auto* l = find_link(links, link_id);
  if (l == nullptr || l->state != link::LinkState::Handshake || l->initiator) return;
  auto rtt = l->process_rtt(packet.data.as_slice());
  if (!rtt) return;
  l->update_keepalive_from_rtt(*rtt);
  l->established_at_s = now_s;
  l->last_inbound_s = now_s;
  l->phase = link::LinkPhase::established();
  DZN_LOG(Debug, T, fmt::format("Link <{}> established (responder), RTT {:.3f}s", link_id.to_string(), *rtt));
  pending_events.emplace_back(event::LinkEstablished{link_id, false});
}

void NodeCore::try_confirm_rtt(const LinkId& link_id) {
  auto* l = find_link(links, link_id);
  if (l == nullptr || !l->initiator || l->rtt_confirmed) return;
  l->rtt_confirmed = true;
  l->rtt_sent_at_ms.reset();
  DZN_LOG(Debug, T, fmt::format("Link <{}> RTT confirmed by inbound traffic", link_id.to_string()));
}

namespace {
bool awaits_acceptance(const link::Link& l) {
  return !l.initiator && l.state == link::LinkState::Pending && l.phase.tag == link::LinkPhase::Tag::Established;
}
}  // namespace

void NodeCore::check_unaccepted_links(std::uint64_t now_ms) {
  std::vector<LinkId> due;
  for (auto it = incoming_link_arrivals.begin(); it != incoming_link_arrivals.end();) {
    const auto* l = find_link(links, it->first);
    if (l == nullptr || !awaits_acceptance(*l)) {
      it = incoming_link_arrivals.erase(it);
      continue;
    }
    if (elapsed(now_ms, it->second) > l->establishment_timeout_ms()) due.push_back(it->first);
    ++it;
  }
  for (const auto& id : due) {
    const auto* l = find_link(links, id);
    if (l == nullptr) continue;
    const bool initiator = l->initiator;
    const DestinationHash dest{l->destination_hash};
    DZN_LOG(Debug, T, fmt::format("Link <{}> establishment timed out (no retries left)", id.to_string()));
    remove_link(id);
    emit_link_closed(id, link::LinkCloseReason::Timeout, initiator, dest);
  }
}

std::optional<std::uint64_t> NodeCore::unaccepted_links_deadline() const {
  std::optional<std::uint64_t> best;
  for (const auto& [id, arrived] : incoming_link_arrivals) {
    const auto* l = find_link(links, id);
    if (l == nullptr || !awaits_acceptance(*l)) continue;
    const std::uint64_t at = sat_add(arrived, l->establishment_timeout_ms());
    if (!best || at < *best) best = at;
  }
  return best;
}

}  // namespace dadezaver_core::node

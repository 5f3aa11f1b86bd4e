// The entry of every link packet and the one exit of link-level packets.
#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/link_management/internal.hpp"
#include "dadezaver-core/src/transport/names.hpp"


namespace dadezaver_core::node {

namespace lm = link_management;
using lm::detail::find_link;
using lm::detail::hx;
using lm::detail::link_id_of;
using lm::detail::T;
using packet::PacketContext;
using packet::PacketType;

void NodeCore::process_link_packet(const packet::Packet& packet, dadur_base::ByteView raw, std::uint64_t now_ms,
                                   InterfaceId interface) {
  switch (packet.packet_type) {
    case PacketType::Data:
      handle_link_data(packet, raw, now_ms, interface);
      return;
    case PacketType::Announce:
      return;
    case PacketType::LinkRequest:
      handle_link_request(packet, raw, now_ms, interface);
      return;
    case PacketType::Proof: {
      const auto payload = packet.data.as_slice();
      DZN_LOG(Debug, T,
              fmt::format("handle_link_proof: link=<{}> context={} proof_len={} iface={}", hx(packet.destination_hash),
                          transport::detail::context_name(packet.context), payload.size(), interface));
      if (payload.size() == 96 && packet.context == PacketContext::None) {
        handle_data_proof(packet);
      } else if (packet.context == PacketContext::ResourcePrf) {
        handle_resource_proof(link_id_of(packet), payload);
      } else {
        handle_link_proof(packet, now_ms, interface);
      }
      return;
    }
  }
}

void NodeCore::try_recover_stale(const LinkId& link_id, std::uint64_t now_s) {
  auto* l = find_link(links, link_id);
  if (l == nullptr || l->state != link::LinkState::Stale) return;
  l->state = link::LinkState::Active;
  l->last_inbound_s = now_s;
  pending_events.emplace_back(event::LinkRecovered{link_id});
  DZN_LOG(Debug, T, "link_mgr: recovered from stale", {{"link", link_id.to_string()}});
}

void NodeCore::handle_link_data(const packet::Packet& packet, dadur_base::ByteView raw, std::uint64_t now_ms,
                                InterfaceId) {
  const std::uint64_t now_s = now_ms / 1000;
  const LinkId link_id = link_id_of(packet);
  try_recover_stale(link_id, now_s);
  if (!links.contains(link_id)) {
    DZN_LOG(Trace, T, "Link data packet for unknown link, ignoring", {{"link", link_id.to_string()}});
    return;
  }
  try_confirm_rtt(link_id);
  const auto payload = packet.data.as_slice();
  switch (packet.context) {
    case PacketContext::Resource: handle_resource_data(link_id, payload, now_ms); return;
    case PacketContext::ResourceAdv: handle_resource_adv(link_id, payload, now_ms); return;
    case PacketContext::ResourceReq: handle_resource_req(link_id, payload, now_ms); return;
    case PacketContext::ResourceHmu: handle_resource_hmu(link_id, payload, now_ms); return;
    case PacketContext::ResourceIcl: handle_resource_cancel(link_id, true); return;
    case PacketContext::ResourceRcl: handle_resource_cancel(link_id, false); return;
    case PacketContext::CacheRequest: handle_cache_request(packet, now_ms); return;
    case PacketContext::Request: handle_request_packet(packet, raw, now_ms); return;
    case PacketContext::Response: handle_response_packet(packet, now_ms); return;
    case PacketContext::Channel: handle_channel_packet(link_id, packet, raw, now_ms); return;
    case PacketContext::Keepalive: handle_keepalive(link_id, packet, now_s); return;
    case PacketContext::LinkIdentify: handle_link_identify(link_id, packet, now_s); return;
    case PacketContext::LinkClose: handle_close_packet(link_id, packet); return;
    case PacketContext::Lrrtt: handle_rtt_packet(link_id, packet, now_s); return;
    default: handle_plain_data_packet(packet, raw, now_ms); return;
  }
}

void NodeCore::route_link_packet(const LinkId& link_id, dadur_base::ByteView bytes) {
  const auto* l = find_link(links, link_id);
  if (l == nullptr) return;
  if (l->attached_interface) {
    if (auto r = transport.send_on_interface(*l->attached_interface, bytes); !r) {
      DZN_LOG(Debug, T, "send_on_interface failed", {{"e", r.error().to_string()}});
    }
    return;
  }
  if (auto r = transport.send_to_destination(l->destination_hash, bytes); !r) {
    DZN_LOG(Warn, T, "send_to_destination failed — packet lost", {{"e", r.error().to_string()}});
  }
}

}  // namespace dadezaver_core::node

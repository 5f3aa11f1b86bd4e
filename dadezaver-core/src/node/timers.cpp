// The timer entry: the transport's upkeep, link handshake time-outs and retries, RTT re-sends,
// keepalives, stale links, channel timers, resource and request time-outs and the periodic
// management announces, in one fixed order on one clock reading.
#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/node_log.hpp"
#include "dadezaver-core/src/resource/incoming.hpp"
#include "dadezaver-core/src/resource/outgoing.hpp"

namespace dadezaver_core::node {

namespace {

using detail::elapsed;
using detail::hx;
using detail::sat_add;
using link::LinkState;

inline constexpr std::uint8_t MAX_RTT_SENDS = 6;
inline constexpr double UNMEASURED_RTT_SECONDS = 0.5;
inline constexpr std::uint64_t STALE_GRACE_S = 5;

// 5 s, plus the whole seconds of 4 × the measured RTT.
std::uint64_t stale_grace_s(const link::Link& l) {
  if (!l.rtt_us) return STALE_GRACE_S;
  return sat_add(STALE_GRACE_S, (*l.rtt_us / 1'000'000) * 4 + ((*l.rtt_us % 1'000'000) * 4) / 1'000'000);
}

bool rtt_pending(const link::Link& l) {
  return l.initiator && l.state == LinkState::Active && !l.rtt_confirmed && l.rtt_sent_at_ms.has_value();
}

}  // namespace

NodeCore::TickOutput NodeCore::handle_timeout() {
  const std::uint64_t now = now_ms();
  const std::uint64_t now_s = now / 1000;
  transport.poll();
  transport.retry_pending_discoveries(rng);
  check_timeouts(now);
  receipts.expire(now);
  check_rtt_retry(now);
  check_keepalives(now_s);
  check_stale_links(now_s);
  check_channel_timeouts(now);
  check_resource_timeouts(now);
  check_request_timeouts(now);
  check_mgmt_announces(now);
  return process_events_and_actions();
}

// ---------------------------------------------------------------------------------------------
// Link timers

void NodeCore::check_timeouts(std::uint64_t now) {
  std::vector<LinkId> due;
  for (const auto& [id, l] : links) {
    if (l.phase.tag == link::LinkPhase::Tag::Established) continue;
    if (elapsed(now, l.phase.at_ms) > l.establishment_timeout_ms()) due.push_back(id);
  }
  for (const LinkId& old_id : due) {
    auto it = links.find(old_id);
    if (it == links.end()) continue;
    const DestinationHash destination{it->second.destination_hash};
    const bool initiator = it->second.initiator;
    auto retries = link_retries.find(old_id);
    const bool retry = initiator && retries != link_retries.end() && retries->second > 0;
    if (retry) {
      // A link whose fresh keys cannot be drawn gives up like one without retries.
      if (!it->second.regenerate_ephemeral_keys(rng)) {
        DZN_LOG(Debug, LOG_TARGET, fmt::format("Link <{}> could not draw fresh keys", old_id.to_string()));
      } else {
        const std::uint8_t left = static_cast<std::uint8_t>(retries->second - 1);
        const std::uint64_t started_at = now_ms();
        link::Link l = std::move(it->second);
        links.erase(it);

        const auto* path = storage().get_path(destination.bytes);
        const std::uint8_t hops = path ? path->hops : 1;
        std::optional<link::Hash16> next_hop;
        if (path && path->hops > 1 && path->next_hop) next_hop = path->next_hop;
        std::optional<std::uint32_t> hw_mtu;
        if (path) {
          if (auto m = transport.interface_hw_mtus.find(path->interface); m != transport.interface_hw_mtus.end())
            hw_mtu = m->second;
        }
        dadur_base::Bytes request = l.build_link_request_packet_with_transport(next_hop, hops, hw_mtu);
        const LinkId new_id = l.link_id;
        l.phase = link::LinkPhase::pending_outgoing(started_at);
        DZN_LOG(Debug, LOG_TARGET,
                fmt::format("Link <{}> establishment timed out, retrying with fresh keys as <{}> ({} retries left)",
                            old_id.to_string(), new_id.to_string(), left));
        links.insert_or_assign(new_id, std::move(l));
        transport.local_destinations.erase(old_id.bytes);
        transport.local_destinations.insert(new_id.bytes);
        link_retries.erase(old_id);
        link_retries[new_id] = left;
        for (auto& [alias, current] : link_id_aliases)
          if (current == old_id) current = new_id;
        link_id_aliases[old_id] = new_id;
        LinkId origin = old_id;
        if (auto o = link_id_origins.find(old_id); o != link_id_origins.end()) {
          origin = o->second;
          link_id_origins.erase(o);
        }
        link_id_origins[new_id] = origin;
        if (!transport.send_to_destination(destination.bytes, request)) transport.send_on_all_interfaces(request);
        continue;
      }
    }
    DZN_LOG(Debug, LOG_TARGET, fmt::format("Link <{}> establishment timed out (no retries left)", old_id.to_string()));
    remove_link(old_id);
    emit_link_closed(old_id, link::LinkCloseReason::Timeout, initiator, destination);
  }
  check_unaccepted_links(now);
}

void NodeCore::check_rtt_retry(std::uint64_t now) {
  std::vector<LinkId> resend;
  for (const auto& [id, l] : links) {
    if (rtt_pending(l) && l.rtt_attempts >= 1 && l.rtt_attempts < MAX_RTT_SENDS &&
        elapsed(now, *l.rtt_sent_at_ms) >= l.rtt_retry_interval_ms())
      resend.push_back(id);
  }
  for (const LinkId& id : resend) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    link::Link& l = it->second;
    const double rtt = l.rtt_us ? static_cast<double>(*l.rtt_us) / 1'000'000.0 : UNMEASURED_RTT_SECONDS;
    auto packet = l.build_rtt_packet(rng, rtt);
    if (!packet) {
      dadur_base::log::warn(LOG_TARGET, fmt::format("RTT retry build failed: {}", packet.error().debug()));
      continue;
    }
    l.rtt_sent_at_ms = now;
    l.rtt_attempts = static_cast<std::uint8_t>(l.rtt_attempts + 1);
    DZN_LOG(Debug, LOG_TARGET,
            fmt::format("Resending RTT on link <{}> (attempt {}/{})", id.to_string(), l.rtt_attempts, MAX_RTT_SENDS));
    route_link_packet(id, *packet);
  }

  std::vector<LinkId> give_up;
  for (const auto& [id, l] : links) {
    if (rtt_pending(l) && l.rtt_attempts >= MAX_RTT_SENDS &&
        elapsed(now, *l.rtt_sent_at_ms) >= l.rtt_retry_interval_ms())
      give_up.push_back(id);
  }
  for (const LinkId& id : give_up) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    dadur_base::log::warn(LOG_TARGET,
                          fmt::format("RTT delivery failed after {} attempts on link <{}>", MAX_RTT_SENDS, id.to_string()));
    const bool initiator = it->second.initiator;
    const DestinationHash destination{it->second.destination_hash};
    remove_link(id);
    emit_link_closed(id, link::LinkCloseReason::Timeout, initiator, destination);
  }
}

void NodeCore::check_keepalives(std::uint64_t now_s) {
  std::vector<LinkId> due;
  for (const auto& [id, l] : links) {
    if (!l.initiator || l.state != LinkState::Active) continue;
    std::optional<std::uint64_t> reference;
    if (l.last_keepalive_s != 0) {
      reference = l.last_keepalive_s;
    } else {
      reference = l.established_at_s;
    }
    if (reference && elapsed(now_s, *reference) >= l.keepalive_s) due.push_back(id);
  }
  for (const LinkId& id : due) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    auto packet = it->second.build_keepalive_packet();
    if (!packet) continue;
    DZN_LOG(Trace, LOG_TARGET, fmt::format("Sent keepalive on link <{}>", id.to_string()));
    it->second.last_keepalive_s = now_s;
    route_link_packet(id, *packet);
  }
}

void NodeCore::check_stale_links(std::uint64_t now_s) {
  std::vector<LinkId> stale;
  for (const auto& [id, l] : links) {
    if (l.state == LinkState::Active && l.last_inbound_s != 0 && elapsed(now_s, l.last_inbound_s) > l.stale_time_s)
      stale.push_back(id);
  }
  for (const LinkId& id : stale) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    DZN_LOG(Debug, LOG_TARGET, fmt::format("Link <{}> marked stale, no activity", id.to_string()));
    it->second.state = LinkState::Stale;
    pending_events.emplace_back(event::LinkStale{id});
  }

  std::vector<LinkId> closing;
  for (const auto& [id, l] : links) {
    if (l.state == LinkState::Stale && l.last_inbound_s != 0 &&
        elapsed(now_s, l.last_inbound_s) > sat_add(l.stale_time_s, stale_grace_s(l)))
      closing.push_back(id);
  }
  for (const LinkId& id : closing) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    const bool initiator = it->second.initiator;
    const DestinationHash destination{it->second.destination_hash};
    auto packet = it->second.build_close_packet(rng);
    it->second.state = LinkState::Closed;
    DZN_LOG(Debug, LOG_TARGET, fmt::format("Closing stale link <{}>", id.to_string()));
    if (packet) route_link_packet(id, *packet);
    remove_link(id);
    emit_link_closed(id, link::LinkCloseReason::Stale, initiator, destination);
  }
}

void NodeCore::check_channel_timeouts(std::uint64_t now) {
  std::vector<LinkId> with_channel;
  for (const auto& [id, l] : links)
    if (l.channel) with_channel.push_back(id);
  for (const LinkId& id : with_channel) {
    auto it = links.find(id);
    if (it == links.end() || !it->second.channel) continue;
    const std::uint64_t rtt = it->second.rtt_ms();
    std::vector<link::channel::ChannelAction> actions = it->second.channel->poll(now, rtt);
    for (auto& action : actions) {
      if (action.kind == link::channel::ChannelAction::Kind::Retransmit) {
        DZN_LOG(Debug, LOG_TARGET, "link_mgr: queuing channel retransmit", {{"seq", action.sequence}});
        auto l = links.find(id);
        if (l == links.end()) continue;
        auto packet = l->second.build_data_packet_with_context(
            action.packet, static_cast<std::uint8_t>(packet::PacketContext::Channel), rng);
        if (!packet) continue;
        receipts.register_receipt(*packet, id, action.sequence, now);
        pending_events.emplace_back(event::ChannelRetransmit{id, action.sequence, action.tries});
        route_link_packet(id, *packet);
      } else {
        DZN_LOG(Debug, LOG_TARGET, "link_mgr: channel teardown — closing link");
        auto l = links.find(id);
        if (l == links.end()) continue;
        const bool initiator = l->second.initiator;
        const DestinationHash destination{l->second.destination_hash};
        auto packet = l->second.build_close_packet(rng);
        l->second.state = LinkState::Closed;
        if (packet) route_link_packet(id, *packet);
        remove_link(id);
        emit_link_closed(id, link::LinkCloseReason::ChannelExhausted, initiator, destination);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Resource and request time-outs

void NodeCore::check_resource_timeouts(std::uint64_t now) {
  const std::uint64_t now_s = now / 1000;
  std::vector<LinkId> with_resource;
  for (const auto& [id, l] : links)
    if (l.outgoing_resource || l.incoming_resource) with_resource.push_back(id);
  for (const LinkId& id : with_resource) {
    auto it = links.find(id);
    if (it == links.end()) continue;
    const std::uint64_t rtt = it->second.rtt_ms();
    if (it->second.outgoing_resource) {
      auto poll = it->second.outgoing_resource->poll(now, rtt);
      using Kind = resource::outgoing::OutgoingPoll::Kind;
      switch (poll.kind) {
        case Kind::Idle: break;
        case Kind::ResendAdvertisement: {
          auto packet = it->second.build_data_packet_with_context(
              poll.payload, static_cast<std::uint8_t>(packet::PacketContext::ResourceAdv), rng);
          if (packet) {
            it->second.last_resource_activity_s = now_s;
            route_link_packet(id, *packet);
          }
          break;
        }
        case Kind::QueryProof: {
          auto proof = it->second.build_proof_packet_with_context(
              poll.payload, static_cast<std::uint8_t>(packet::PacketContext::ResourcePrf));
          if (!proof) break;
          const auto hash = packet::packet_hash(*proof);
          auto query = it->second.build_raw_data_packet(hash, static_cast<std::uint8_t>(packet::PacketContext::CacheRequest));
          if (query) {
            it->second.last_resource_activity_s = now_s;
            route_link_packet(id, *query);
          }
          break;
        }
        case Kind::Failed: {
          const auto resource_hash = it->second.outgoing_resource->resource_hash;
          it->second.clear_outgoing_resource();
          pending_events.emplace_back(
              event::ResourceFailed{id, resource_hash, resource::ResourceError::Timeout, true});
          break;
        }
      }
    }
    it = links.find(id);
    if (it == links.end() || !it->second.incoming_resource) continue;
    auto poll = it->second.incoming_resource->poll(now, rtt);
    using Kind = resource::incoming::IncomingPoll::Kind;
    switch (poll.kind) {
      case Kind::Idle: break;
      case Kind::Request: {
        auto packet = it->second.build_data_packet_with_context(
            poll.request, static_cast<std::uint8_t>(packet::PacketContext::ResourceReq), rng);
        if (packet) {
          it->second.last_resource_activity_s = now_s;
          route_link_packet(id, *packet);
        }
        break;
      }
      case Kind::Failed: {
        const auto resource_hash = it->second.incoming_resource->resource_hash;
        it->second.clear_incoming_resource();
        pending_events.emplace_back(event::ResourceFailed{id, resource_hash, resource::ResourceError::Timeout, false});
        break;
      }
    }
  }
}

void NodeCore::check_request_timeouts(std::uint64_t now) {
  std::vector<request::RequestId> expired;
  for (const auto& [rid, req] : pending_requests)
    if (sat_add(req.sent_at_ms, req.timeout_ms) < now) expired.push_back(rid);
  for (const auto& rid : expired) {
    auto it = pending_requests.find(rid);
    if (it == pending_requests.end()) continue;
    const request::PendingRequest req = it->second;
    pending_requests.erase(it);
    pending_events.emplace_back(event::RequestTimedOut{req.link_id, req.request_id});
  }
}

// ---------------------------------------------------------------------------------------------
// Management announces

void NodeCore::check_mgmt_announces(std::uint64_t now) {
  if (!next_management_announce_ms || now < *next_management_announce_ms) return;
  const std::vector<DestinationHash> hashes = management_destinations;
  for (const DestinationHash& hash : hashes) {
    if (filtered(hash)) continue;
    auto it = destinations.find(hash);
    if (it == destinations.end() || it->second.explicit_hash) continue;
    destination::Destination& dest = it->second;
    auto announce = dest.announce(own_announce_app_data(hash), rng, now);
    if (!announce) {
      dadur_base::log::warn(LOG_TARGET, fmt::format("Management announce failed for <{}>: {}", hash.to_string(),
                                                    announce::to_string(announce.error())));
      continue;
    }
    std::optional<identity::Key32> ratchet;
    if (dest.ratchets_enabled && !dest.ratchets.empty()) ratchet = dest.ratchets.front().public_key;
    const bool ratchets_changed = dest.ratchets_dirty;
    std::array<std::uint8_t, ANNOUNCE_BUFFER_LEN> buffer{};
    auto written = packet::Packet::pack(*announce, buffer);
    if (!written) {
      dadur_base::log::warn(LOG_TARGET, fmt::format("Management announce pack failed for <{}>", hash.to_string()));
      continue;
    }
    dadur_base::Bytes bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
    storage().set_announce_cache(hash.bytes, bytes);
    transport.send_on_all_interfaces(bytes);
    DZN_LOG(Debug, LOG_TARGET, fmt::format("Management announce sent for <{}>", hash.to_string()));
    if (ratchet) storage().remember_known_ratchet(hash.bytes, *ratchet, now);
    if (ratchets_changed) {
      auto again = destinations.find(hash);
      if (again != destinations.end()) {
        if (auto blob = again->second.serialize_ratchets_signed())
          storage().store_dest_ratchet_keys(hash.bytes, dadur_base::Bytes(blob->data(), blob->data() + blob->size()));
        again->second.ratchets_dirty = false;
      }
    }
  }
  next_management_announce_ms = sat_add(now, MANAGEMENT_ANNOUNCE_PERIOD_MS);
}

}  // namespace dadezaver_core::node

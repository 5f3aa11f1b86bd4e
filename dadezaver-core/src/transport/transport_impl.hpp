// Definitions of the Transport class template. Include only from the files that instantiate
// it explicitly (transport.cpp and the driver's storage combination).
#pragma once

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/transport/names.hpp"
#include "dadezaver-core/src/transport/transport.hpp"
#include "dadur-crypto/src/ed25519.hpp"

// Builds the message and fields only when the level is enabled for the target.
#define DZT_LOG(level, target, ...)                                                        \
  do {                                                                                      \
    if (::dadur_base::log::enabled(::dadur_base::log::Level::level, target))                \
      ::dadur_base::log::write(::dadur_base::log::Level::level, target, __VA_ARGS__);       \
  } while (0)

namespace dadezaver_core::transport::detail {

inline std::string hx(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }
template <std::size_t N>
inline std::string hx(const std::array<std::uint8_t, N>& a) {
  return dadur_base::hex::encode(dadur_base::ByteView(a.data(), N));
}
inline std::uint64_t age(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint8_t sat_inc(std::uint8_t v) { return v == 255 ? 255 : static_cast<std::uint8_t>(v + 1); }
inline Hash16 first16(const Hash32& h) {
  Hash16 out{};
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}
// The packet hash of a frame (SHA-256 of its hashable part) without copying the frame.
Hash32 frame_hash(dadur_base::ByteView raw);
std::optional<std::string> opt_hex(const std::optional<Hash16>& h);

}  // namespace dadezaver_core::transport::detail

namespace dadezaver_core::transport {

template <traits::Clock C, traits::Storage S>
Transport<C, S>::Transport(TransportConfig config, C clock, S storage, identity::Identity identity)
    : path_request_hash(path_request_destination_hash()),
      tunnel_synthesize_hash(tunnel_synthesize_destination_hash()),
      config_(config),
      clock_(std::move(clock)),
      storage_(std::move(storage)),
      identity_(std::move(identity)),
      transport_id_(identity_.hash()) {}

// ---------------------------------------------------------------------------------------------
// Send paths

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::send_on_interface(InterfaceId interface, dadur_base::ByteView bytes) {
  actions.push_back(Action{Action::SendPacket{interface, dadur_base::Bytes(bytes.begin(), bytes.end())}});
  ++packets_sent;
  return {};
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::send_on_all_interfaces(dadur_base::ByteView bytes) {
  storage_.add_packet_hash(detail::frame_hash(bytes));
  ++packets_sent;
  actions.push_back(Action{Action::Broadcast{dadur_base::Bytes(bytes.begin(), bytes.end()), std::nullopt}});
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::send_on_all_interfaces_except(InterfaceId interface, dadur_base::ByteView bytes) {
  storage_.add_packet_hash(detail::frame_hash(bytes));
  actions.push_back(Action{Action::Broadcast{dadur_base::Bytes(bytes.begin(), bytes.end()), interface}});
}

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::send_packet_on_interface(InterfaceId interface, const packet::Packet& packet) {
  dadur_base::Bytes buf(packet.pack_buffer_len(), 0);
  auto n = packet::Packet::pack(packet, buf);
  if (!n) return std::unexpected(TransportError::packet_format(n.error()));
  buf.resize(*n);
  actions.push_back(Action{Action::SendPacket{interface, std::move(buf)}});
  ++packets_sent;
  return {};
}

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::forward_on_interface_from(InterfaceId target, InterfaceId source,
                                                           packet::Packet packet) {
  if (packet.hops > config_.max_hops) {
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Dropped packet on {}, max hops exceeded (hops={}, max={})", iface_name(target), packet.hops,
                        config_.max_hops));
    ++packets_dropped;
    return {};
  }
  if (target == source) {
    DZT_LOG(Trace, LOG_TARGET, fmt::format("Suppressed same-interface relay on {}", iface_name(target)));
    return {};
  }
  ++packets_forwarded;
  return send_packet_on_interface(target, packet);
}

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::send_to_destination(const Hash16& destination, dadur_base::ByteView bytes) {
  const auto* path = storage_.get_path(destination);
  if (!path) return std::unexpected(TransportError::no_path());
  const InterfaceId iface = path->interface;
  const std::uint64_t now = clock_.now_ms();
  if (auto it = interface_ready_at.find(iface); it != interface_ready_at.end() && it->second > now)
    return std::unexpected(TransportError::pacing_delay(it->second));
  const bool rewrite = bytes.size() >= 2 && (bytes[0] & 0x40) == 0 && path->hops >= 2 && path->next_hop.has_value();
  const std::optional<Hash16> next_hop = path->next_hop;
  storage_.add_packet_hash(detail::frame_hash(bytes));
  if (rewrite) {
    dadur_base::Bytes out;
    out.reserve(bytes.size() + 16);
    out.push_back(static_cast<std::uint8_t>(0x50 | (bytes[0] & 0x0F)));
    out.push_back(bytes[1]);
    out.insert(out.end(), next_hop->begin(), next_hop->end());
    out.insert(out.end(), bytes.begin() + 2, bytes.end());
    return send_on_interface(iface, out);
  }
  return send_on_interface(iface, bytes);
}

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::send_proof(const Hash32& packet_hash, const Hash16& destination,
                                            const identity::Identity& identity, bool use_given_interface,
                                            InterfaceId interface) {
  auto proof = identity.create_proof(packet_hash);
  if (!proof) return std::unexpected(TransportError::no_path());
  const Hash16 trunc = detail::first16(packet_hash);
  auto pkt = packet::build_proof_packet(trunc, dadur_base::ByteView(proof->data(), proof->size()));
  DZT_LOG(Debug, LOG_TARGET, "", {{"event", "PROOF_GEN"}, {"for_pkt", detail::hx(trunc)}, {"to_dst", detail::hx(destination)}});
  InterfaceId target = interface;
  if (!use_given_interface) {
    const auto* path = storage_.get_path(destination);
    if (!path) return std::unexpected(TransportError::no_path());
    target = path->interface;
  }
  DZT_LOG(Debug, LOG_TARGET, "", {{"event", "PROOF_SEND"}, {"pkt", detail::hx(trunc)}, {"iface", iface_name(target).to_string()}});
  return send_packet_on_interface(target, pkt);
}

template <traits::Clock C, traits::Storage S>
std::vector<InterfaceStatEntry> Transport<C, S>::interface_stats() const {
  const std::uint64_t now = clock_.now_ms();
  auto freq = [&](const std::map<InterfaceId, std::deque<std::uint64_t>>& m, InterfaceId id) -> double {
    auto it = m.find(id);
    if (it == m.end() || it->second.size() < 2) return 0.0;
    const auto& ring = it->second;
    std::uint64_t span = 0;
    for (std::size_t i = 1; i < ring.size(); ++i) span += detail::age(ring[i], ring[i - 1]);
    span += detail::age(now, ring.back());
    if (span == 0) return 0.0;
    return static_cast<double>(ring.size()) / (static_cast<double>(span) / 1000.0);
  };
  std::vector<InterfaceStatEntry> out;
  for (const auto& [id, name] : interface_names)
    out.push_back(InterfaceStatEntry{name, id, freq(incoming_announce_times, id), freq(outgoing_announce_times, id),
                                     local_client_interfaces.contains(id)});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Intake

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::process_incoming(InterfaceId interface, dadur_base::ByteView bytes) {
  using packet::DestinationType;
  using packet::PacketContext;
  using packet::PacketType;
  ++packets_received;
  dadur_base::Bytes stripped;
  dadur_base::ByteView frame = bytes;
  if (auto it = ifac_configs.find(interface); it != ifac_configs.end()) {
    auto r = it->second.verify_ifac(bytes);
    if (!r) {
      DZT_LOG(Trace, LOG_TARGET, fmt::format("Dropping packet: IFAC verification failed on iface {}", iface_name(interface)));
      ++packets_dropped;
      return {};
    }
    stripped = std::move(*r);
    frame = stripped;
  } else if (!bytes.empty() && (bytes[0] & 0x80) != 0) {
    DZT_LOG(Trace, LOG_TARGET, fmt::format("Dropping IFAC-tagged packet on non-IFAC iface {}", iface_name(interface)));
    ++packets_dropped;
    return {};
  }
  auto parsed = packet::Packet::unpack(frame);
  if (!parsed) return std::unexpected(TransportError::packet_format(parsed.error()));
  packet::Packet pkt = std::move(*parsed);
  pkt.hops = detail::sat_inc(pkt.hops);
  const bool from_local_client = local_client_interfaces.contains(interface);
  if (from_local_client) pkt.hops = static_cast<std::uint8_t>(pkt.hops - 1);
  const Hash16 dest = pkt.destination_hash;
  if (dadur_base::log::enabled(dadur_base::log::Level::Trace, LOG_TARGET))
    dadur_base::log::trace(LOG_TARGET, fmt::format("incoming packet ptype={} dest=<{}> iface={} hops={}",
                                                   detail::packet_type_name(pkt.packet_type), detail::hx(dest),
                                                   iface_name(interface), pkt.hops));
  DZT_LOG(Debug, LOG_TARGET, "",
          {{"event", "PKT_RX"}, {"iface", iface_name(interface).to_string()},
           {"type", detail::packet_type_name(pkt.packet_type)}, {"dst", detail::hx(dest)}, {"hops", pkt.hops},
           {"len", frame.size()}});

  if (pkt.packet_type != PacketType::Announce && pkt.transport_id && *pkt.transport_id != transport_id_) {
    DZT_LOG(Trace, LOG_TARGET, fmt::format("Dropped packet for <{}> on {}, transport ID mismatch", detail::hx(dest), iface_name(interface)));
    ++packets_dropped;
    return {};
  }
  if (pkt.destination_type == DestinationType::Group || pkt.destination_type == DestinationType::Plain) {
    if (pkt.packet_type == PacketType::Announce) {
      DZT_LOG(Trace, LOG_TARGET, fmt::format("Dropped invalid PLAIN/GROUP announce for <{}> on {}", detail::hx(dest), iface_name(interface)));
      ++packets_dropped;
      return {};
    }
    if (pkt.hops > 1) {
      DZT_LOG(Trace, LOG_TARGET,
              fmt::format("Dropped PLAIN/GROUP packet for <{}> on {}, hops={}, not direct", detail::hx(dest),
                          iface_name(interface), pkt.hops));
      ++packets_dropped;
      return {};
    }
  }

  const Hash32 full = detail::frame_hash(frame);
  const Hash16 trunc = detail::first16(full);
  const bool in_link_table = storage_.get_link_entry(dest) != nullptr;
  const bool is_local_dest = local_destinations.contains(dest);
  bool exempt = (pkt.packet_type == PacketType::Announce && pkt.destination_type == DestinationType::Single) ||
                (from_local_client && in_link_table) ||
                (from_local_client && pkt.packet_type == PacketType::LinkRequest) ||
                pkt.context == PacketContext::CacheRequest ||
                // A link's keepalives are the same bytes every time: they must pass every time.
                pkt.context == PacketContext::Keepalive ||
                (pkt.context == PacketContext::Lrproof && is_local_dest);
  if (!exempt && pkt.packet_type == PacketType::LinkRequest) {
    if (is_local_dest) {
      exempt = true;
    } else if (const auto* p = storage_.get_path(dest); p && p->hops == 0) {
      exempt = true;
    }
  }
  if (!exempt && storage_.has_packet_hash(full)) {
    if (pkt.context == PacketContext::Lrproof)
      DZT_LOG(Debug, LOG_TARGET, fmt::format("Dropped duplicate LRPROOF for <{}> on {}", detail::hx(dest), iface_name(interface)));
    DZT_LOG(Debug, LOG_TARGET, "",
            {{"event", "DEDUP_DROP"}, {"dst", detail::hx(dest)}, {"iface", iface_name(interface).to_string()},
             {"type", detail::packet_type_name(pkt.packet_type)}, {"context", detail::context_name(pkt.context)}});
    ++packets_dropped;
    return {};
  }
  if (!in_link_table && !(pkt.packet_type == PacketType::Proof && pkt.context == PacketContext::Lrproof) &&
      pkt.context != PacketContext::Keepalive)
    storage_.add_packet_hash(full);

  switch (pkt.packet_type) {
    case PacketType::Data: return handle_data(std::move(pkt), interface, full, trunc);
    case PacketType::Announce: return handle_announce(std::move(pkt), interface, frame);
    case PacketType::LinkRequest: return handle_link_request(std::move(pkt), interface, frame, full, trunc);
    case PacketType::Proof: return handle_proof(std::move(pkt), interface, full);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Announces

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::handle_announce(packet::Packet packet, InterfaceId interface,
                                                 dadur_base::ByteView raw) {
  const std::uint64_t now = clock_.now_ms();
  const bool is_path_response = packet.context == packet::PacketContext::PathResponse;
  auto parsed = announce::ReceivedAnnounce::from_packet(packet);
  if (!parsed) return std::unexpected(TransportError::announce_failure(parsed.error()));
  if (auto v = parsed->validate(); !v) return std::unexpected(TransportError::announce_failure(v.error()));
  announce::ReceivedAnnounce ann = std::move(*parsed);
  const Hash16 dest = ann.destination_hash;
  const std::uint8_t hops = packet.hops;
  if (local_destinations.contains(dest)) {
    DZT_LOG(Trace, LOG_TARGET, "Dropped announce for own destination (echo)", {{"dest", detail::hx(dest)}});
    return {};
  }
  DZT_LOG(Debug, LOG_TARGET,
          fmt::format("received announce dest=<{}> iface={} hops={} path_response={}", detail::hx(dest),
                      iface_name(interface), hops, is_path_response));
  DZT_LOG(Debug, LOG_TARGET, "",
          {{"event", "ANN_RX"}, {"dst", detail::hx(dest)}, {"hops", hops}, {"iface", iface_name(interface).to_string()},
           {"path_response", is_path_response}});

  std::optional<storage_types::PathEntry> path;
  if (const auto* p = storage_.get_path(dest)) path = *p;
  const bool unresponsive = storage_.get_path_state(dest) == storage_types::PathState::Unresponsive;

  // Rebroadcast observation runs ahead of the replay check, so that a neighbour repeating an
  // announce this node queued (same random hash) is seen before it is dropped as a replay.
  bool rate_limited = false;
  if (auto* entry = storage_.get_announce_mut(dest);
      entry && detail::age(now, entry->received_at) < config_.announce_echo_window_ms) {
    if (hops == detail::sat_inc(entry->hops)) {
      entry->local_rebroadcasts = detail::sat_inc(entry->local_rebroadcasts);
      if (entry->local_rebroadcasts >= 2 && entry->retries != 0) {
        entry->retransmit_at.reset();
        DZT_LOG(Trace, LOG_TARGET, "Rebroadcasted announce has been passed on to another node, no further tries needed",
                {{"dest", detail::hx(dest)}});
      }
    } else if (hops == detail::sat_inc(detail::sat_inc(entry->hops)) && entry->retries != 0 &&
               entry->retransmit_at.has_value()) {
      entry->retransmit_at.reset();
      DZT_LOG(Trace, LOG_TARGET, "Rebroadcasted announce has been forwarded by another node, no further tries needed",
              {{"dest", detail::hx(dest)}});
    }
    rate_limited = true;
  }

  if (path && std::find(path->random_blobs.begin(), path->random_blobs.end(), ann.random_hash) !=
                  path->random_blobs.end()) {
    if (!(unresponsive || hops < path->hops)) {
      DZT_LOG(Trace, LOG_TARGET, "Dropped announce, random hash already seen (replay)", {{"dest", detail::hx(dest)}});
      ++packets_dropped;
      return {};
    }
  }

  bool improves = false;
  if (!path) {
    improves = true;
  } else {
    const std::uint64_t path_em = announce::max_emission_from_blobs(path->random_blobs);
    const std::uint64_t em = announce::emission_from_blob(ann.random_hash);
    if (hops > path->hops) {
      if (now >= path->expires_at || em > path_em) {
        improves = true;
        mark_path_unknown_state(dest);
      } else if (em == path_em) {
        improves = unresponsive;
      }
    } else if (em > path_em || (em == path_em && hops < path->hops)) {
      improves = true;
      storage_.set_path_state(dest, storage_types::PathState::Unknown);
    }
  }

  const bool from_local = local_client_interfaces.contains(interface);
  if (from_local) storage_.set_local_client_known_dest(dest, now);
  if (ann.ratchet) storage_.remember_known_ratchet(dest, *ann.ratchet, now);

  auto append_blob = [&](std::vector<storage_types::RandomBlob> blobs) {
    blobs.push_back(ann.random_hash);
    const std::size_t max = static_cast<std::size_t>(config_.max_random_blobs);
    if (blobs.size() > max) blobs.erase(blobs.begin(), blobs.begin() + static_cast<std::ptrdiff_t>(blobs.size() - max));
    return blobs;
  };

  if (rate_limited && !improves) {
    DZT_LOG(Trace, LOG_TARGET, "Dropped announce, rate limited (no path improvement)", {{"dest", detail::hx(dest)}});
    ++packets_dropped;
    return {};
  }
  if (!improves) {
    DZT_LOG(Trace, LOG_TARGET,
            fmt::format("Valid announce for <{}> {} hops away on {}, but path not updated (current path is equal or better)",
                        detail::hx(dest), hops, iface_name(interface)));
    if (path) {
      path->random_blobs = append_blob(std::move(path->random_blobs));
      storage_.set_path(dest, std::move(*path));
    }
    return {};
  }

  storage_types::PathEntry entry;
  entry.random_blobs = append_blob(path ? std::move(path->random_blobs) : std::vector<storage_types::RandomBlob>{});
  entry.expires_at = detail::sat_add(now, config_.path_lifetime_secs * 1000);
  entry.interface = interface;
  entry.next_hop = packet.transport_id;
  entry.hops = hops;
  const std::optional<Hash16> next_hop = entry.next_hop;
  storage_.set_path(dest, std::move(entry));
  if (dadur_base::log::enabled(dadur_base::log::Level::Debug, LOG_TARGET)) {
    auto nh = detail::opt_hex(next_hop);
    dadur_base::log::debug(LOG_TARGET, "",
                           {{"event", "PATH_ADD"}, {"dst", detail::hx(dest)}, {"hops", hops},
                            {"iface", iface_name(interface).to_string()}, {"next_hop", nh ? *nh : std::string("None")},
                            {"source", "announce"}, {"ok", storage_.get_path(dest) != nullptr},
                            {"table_len", storage_.path_count()}});
    if (next_hop)
      dadur_base::log::debug(LOG_TARGET, fmt::format("Destination <{}> is now {} hops away via <{}> on {}", detail::hx(dest),
                                                     hops, *nh, iface_name(interface)));
    else
      dadur_base::log::debug(LOG_TARGET, fmt::format("Destination <{}> is now {} hops away (direct) on {}",
                                                     detail::hx(dest), hops, iface_name(interface)));
  }

  if (config_.enable_transport) send_discovery_path_response(dest, hops, raw);

  const bool rate_blocked = !is_path_response && check_announce_rate(dest, now);
  if (rate_blocked)
    DZT_LOG(Trace, LOG_TARGET, "Announce rebroadcast blocked by per-destination rate limit", {{"dest", detail::hx(dest)}});
  const bool newly_learned = from_local && storage_.add_local_client_dest(interface, dest);
  const bool should_rebroadcast =
      (config_.enable_transport || from_local) && !rate_limited && !rate_blocked && !is_path_response;
  DZT_LOG(Debug, LOG_TARGET, "announce rebroadcast decision",
          {{"dest", detail::hx(dest)}, {"hops", hops}, {"transport", config_.enable_transport}, {"from_local", from_local},
           {"is_path_response", is_path_response}, {"rate_blocked", rate_blocked}, {"rate_limited", rate_limited},
           {"should_rebroadcast", should_rebroadcast}});

  std::optional<storage_types::AnnounceEntry> record;
  if (newly_learned && should_rebroadcast) {
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Delaying rebroadcast of local client announce for <{}> by {}ms", detail::hx(dest),
                        LOCAL_CLIENT_REBROADCAST_DELAY_MS));
    record.emplace();
    record->retransmit_at = now + LOCAL_CLIENT_REBROADCAST_DELAY_MS;
    record->retries = 1;
  } else if (!rate_limited && !rate_blocked) {
    record.emplace();
    record->retries = 0;
    if (should_rebroadcast) record->retransmit_at = now + deterministic_jitter_ms(dest, announce_jitter_max_ms());
  }
  if (record) {
    record->packet.assign(raw.begin(), raw.end());
    record->received_at = now;
    record->received_from = interface;
    record->is_path_response = is_path_response;
    record->hops = hops;
    record->local_rebroadcasts = 0;
    const auto retransmit_at = record->retransmit_at;
    const auto retries = record->retries;
    storage_.set_announce(dest, std::move(*record));
    if (retransmit_at)
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("announce queued for rebroadcast dest=<{}> hops={} retransmit_at_ms=Some({}) retries={}",
                          detail::hx(dest), hops, *retransmit_at, retries));
    record_incoming_announce(interface);
  }

  storage_.set_announce_cache(dest, dadur_base::Bytes(raw.begin(), raw.end()));

  if (!local_client_interfaces.empty()) {
    if (auto relay = packet::Packet::unpack(raw)) {
      relay->hops = hops;
      relay->header_type = packet::HeaderType::Header2;
      relay->transport_type = packet::TransportType::Transport;
      relay->transport_id = transport_id_;
      if (auto bytes = relay->to_bytes()) {
        for (InterfaceId client : local_client_interfaces)
          if (client != interface) actions.push_back(Action{Action::SendPacket{client, *bytes}});
      }
    }
  }

  ++announces_accepted;
  events.push_back(TransportEvent{TransportEvent::PathFound{dest, interface, hops}});
  events.push_back(TransportEvent{TransportEvent::AnnounceReceived{std::move(ann), interface}});
  return {};
}

template <traits::Clock C, traits::Storage S>
bool Transport<C, S>::check_announce_rate(const Hash16& destination, std::uint64_t now) {
  if (!config_.announce_rate_target_ms) return false;
  const std::uint64_t target = *config_.announce_rate_target_ms;
  auto entry = storage_.get_announce_rate(destination);
  if (!entry) {
    storage_.set_announce_rate(destination, storage_types::AnnounceRateEntry{now, 0, 0});
    return false;
  }
  if (now <= entry->blocked_until) return true;
  const std::uint64_t elapsed = detail::age(now, entry->last_at);
  if (elapsed < target)
    entry->violations = detail::sat_inc(entry->violations);
  else if (entry->violations > 0)
    entry->violations = static_cast<std::uint8_t>(entry->violations - 1);
  if (entry->violations > config_.announce_rate_grace) {
    entry->blocked_until = detail::sat_add(detail::sat_add(entry->last_at, target), config_.announce_rate_penalty_ms);
    storage_.set_announce_rate(destination, *entry);
    return true;
  }
  entry->last_at = now;
  storage_.set_announce_rate(destination, *entry);
  return false;
}

template <traits::Clock C, traits::Storage S>
std::uint64_t Transport<C, S>::announce_jitter_max_ms() const {
  if (interface_airtime_ms.empty()) return 500;
  std::uint64_t m = 0;
  for (const auto& [id, v] : interface_airtime_ms) m = std::max(m, v);
  const std::uint64_t w = m > UINT64_MAX / 3 ? UINT64_MAX : 3 * m;
  return w > 500 ? w : 500;
}

template <traits::Clock C, traits::Storage S>
std::uint64_t Transport<C, S>::deterministic_jitter_ms(const Hash16& destination, std::uint64_t maximum) const {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    x = (x << 8) | static_cast<std::uint8_t>(transport_id_[k] ^ destination[k]);
  }
  return maximum == 0 ? 0 : x % maximum;
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::record_incoming_announce(InterfaceId interface) {
  const std::uint64_t t = clock_.now_ms();
  auto& ring = incoming_announce_times[interface];
  if (ring.size() >= ANNOUNCE_TIMES_KEPT) ring.pop_front();
  ring.push_back(t);
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::remove_announce_freq_tracking(InterfaceId interface) {
  incoming_announce_times.erase(interface);
  outgoing_announce_times.erase(interface);
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::push_outgoing_announce_time(InterfaceId interface, std::uint64_t t) {
  auto& ring = outgoing_announce_times[interface];
  if (ring.size() >= ANNOUNCE_TIMES_KEPT) ring.pop_front();
  ring.push_back(t);
}

// ---------------------------------------------------------------------------------------------
// Path requests and discovery

template <traits::Clock C, traits::Storage S>
std::optional<dadur_base::Bytes> Transport<C, S>::build_path_request(const Hash16& destination,
                                                                     const std::array<std::uint8_t, 16>& tag,
                                                                     bool with_transport_id,
                                                                     packet::PacketError* error) const {
  dadur_base::Bytes payload(destination.begin(), destination.end());
  if (with_transport_id) payload.insert(payload.end(), transport_id_.begin(), transport_id_.end());
  payload.insert(payload.end(), tag.begin(), tag.end());
  packet::Packet p;
  p.header_type = packet::HeaderType::Header1;
  p.transport_type = packet::TransportType::Broadcast;
  p.destination_type = packet::DestinationType::Plain;
  p.packet_type = packet::PacketType::Data;
  p.hops = 0;
  p.destination_hash = path_request_hash;
  p.context = packet::PacketContext::None;
  p.data = packet::PacketData::from_slice(payload);
  dadur_base::Bytes buf(constants::MTU, 0);
  auto n = packet::Packet::pack(p, buf);
  if (!n) {
    if (error) *error = n.error();
    return std::nullopt;
  }
  buf.resize(*n);
  return buf;
}

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::request_path(const Hash16& destination, std::optional<InterfaceId> interface,
                                              const std::array<std::uint8_t, 16>& tag) {
  const std::uint64_t now = clock_.now_ms();
  if (auto t = storage_.get_path_request_time(destination); t && detail::age(now, *t) < PATH_REQUEST_SPACING_MS)
    return {};
  storage_.set_path_request_time(destination, now);
  packet::PacketError err{};
  auto bytes = build_path_request(destination, tag, config_.enable_transport, &err);
  if (!bytes) return std::unexpected(TransportError::packet_format(err));
  if (interface) return send_on_interface(*interface, *bytes);
  send_on_all_interfaces(*bytes);
  return {};
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::retry_pending_discoveries(traits::RandomSource& rng) {
  const std::uint64_t now = clock_.now_ms();
  if (now < detail::sat_add(last_discovery_retry_at, DISCOVERY_RETRY_SPACING_MS)) return;
  const auto dests = storage_.discovery_path_request_dest_hashes();
  if (dests.empty()) return;
  for (const auto& d : dests) {
    auto req = storage_.get_discovery_path_request(d);
    if (!req || !(now < req->expires_at)) continue;
    std::array<std::uint8_t, 16> tag{};
    rng.fill(tag);
    auto bytes = build_path_request(d, tag, config_.enable_transport, nullptr);
    if (!bytes) continue;
    DZT_LOG(Debug, LOG_TARGET, fmt::format("Retrying discovery path request for <{}>", detail::hx(d)));
    send_on_all_interfaces_except(req->requesting_interface, *bytes);
  }
  last_discovery_retry_at = now;
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::send_discovery_path_response(const Hash16& destination, std::uint8_t hops,
                                                   dadur_base::ByteView announce) {
  const std::uint64_t now = clock_.now_ms();
  auto req = storage_.get_discovery_path_request(destination);
  if (!req) return;
  if (now < req->expires_at) {
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Answering discovery path request for <{}> on {}", detail::hx(destination),
                        iface_name(req->requesting_interface)));
    if (auto p = packet::Packet::unpack(announce)) {
      p->header_type = packet::HeaderType::Header2;
      p->transport_type = packet::TransportType::Transport;
      p->transport_id = transport_id_;
      p->context = packet::PacketContext::PathResponse;
      p->hops = hops;
      if (auto bytes = p->to_bytes()) (void)send_on_interface(req->requesting_interface, *bytes);
    }
  }
  storage_.remove_discovery_path_request(destination);
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::mark_path_unknown_state(const Hash16& destination) {
  if (storage_.get_path(destination)) storage_.set_path_state(destination, storage_types::PathState::Unknown);
}

template <traits::Clock C, traits::Storage S>
bool Transport<C, S>::expire_path(const Hash16& destination) {
  if (!storage_.remove_path(destination)) return false;
  events.push_back(TransportEvent{TransportEvent::PathLost{destination}});
  return true;
}

template <traits::Clock C, traits::Storage S>
std::size_t Transport<C, S>::drop_all_paths_via(const Hash16& transport_id) {
  std::vector<Hash16> victims;
  for (const auto& [dest, entry] : storage_.path_entries())
    if (entry.next_hop && *entry.next_hop == transport_id) victims.push_back(dest);
  for (const auto& d : victims) storage_.remove_path(d);
  return victims.size();
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::store_deferred_path_response(const Hash16& destination, InterfaceId interface,
                                                   dadur_base::Bytes cached, std::uint8_t hops, std::uint64_t now) {
  storage_types::AnnounceEntry e;
  e.retransmit_at = now + PATH_RESPONSE_DELAY_MS;
  e.target_interface = interface;
  e.packet = std::move(cached);
  e.received_at = now;
  e.received_from = interface;
  e.is_path_response = true;
  e.hops = hops;
  storage_.set_announce(destination, std::move(e));
}

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::handle_path_request(packet::Packet packet, InterfaceId interface) {
  const auto payload = packet.data.as_slice();
  if (payload.size() < 32) {
    DZT_LOG(Trace, LOG_TARGET, "Dropped truncated path request", {{"len", payload.size()}});
    return {};
  }
  Hash16 dest{};
  std::copy_n(payload.begin(), 16, dest.begin());
  DZT_LOG(Debug, LOG_TARGET, fmt::format("Path request for <{}> on {}", detail::hx(dest), iface_name(interface)));
  Hash32 key{};
  std::copy_n(dest.begin(), 16, key.begin());
  std::copy_n(payload.end() - 16, 16, key.begin() + 16);
  if (storage_.check_path_request_tag(key)) {
    DZT_LOG(Trace, LOG_TARGET, fmt::format("Ignoring duplicate path request for <{}>", detail::hx(dest)));
    return {};
  }
  if (local_destinations.contains(dest)) {
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Answering path request for <{}> on {}, destination is local", detail::hx(dest), iface_name(interface)));
    events.push_back(TransportEvent{TransportEvent::PathRequest{dest, interface}});
    const auto* cached = storage_.get_announce_cache(dest);
    if (!cached) return {};
    dadur_base::Bytes copy = *cached;
    const std::uint64_t now = clock_.now_ms();
    auto parsed = packet::Packet::unpack(copy);
    const std::uint8_t hops = parsed ? parsed->hops : 0;
    DZT_LOG(Debug, LOG_TARGET, fmt::format("Setting up deferred path response for local dest <{}>", detail::hx(dest)));
    store_deferred_path_response(dest, interface, std::move(copy), hops, now);
    return {};
  }
  const bool from_local = local_client_interfaces.contains(interface);
  if (from_local) {
    if (const auto* cached = storage_.get_announce_cache(dest)) {
      auto p = packet::Packet::unpack(*cached);
      if (!p) return {};
      p->hops = detail::sat_inc(p->hops);
      p->header_type = packet::HeaderType::Header2;
      p->transport_type = packet::TransportType::Transport;
      p->transport_id = transport_id_;
      auto bytes = p->to_bytes();
      if (!bytes) return {};
      DZT_LOG(Debug, LOG_TARGET, fmt::format("Answering path request for <{}> from local client, path is known", detail::hx(dest)));
      actions.push_back(Action{Action::SendPacket{interface, std::move(*bytes)}});
      return {};
    }
  }
  if (config_.enable_transport && !from_local) {
    if (const auto* cached = storage_.get_announce_cache(dest)) {
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("Answering path request for <{}> on {}, path is known", detail::hx(dest), iface_name(interface)));
      const std::uint64_t now = clock_.now_ms();
      dadur_base::Bytes copy = *cached;
      auto parsed = packet::Packet::unpack(copy);
      if (!parsed) return {};
      // The cache holds the announce as it arrived, with the sender's hop count; this node is one
      // hop further, and the response goes out with the count this node recorded for the path,
      // as a rebroadcast would. The requester's transport adds its own hop on intake.
      store_deferred_path_response(dest, interface, std::move(copy), detail::sat_inc(parsed->hops), now);
      return {};
    }
  }
  if (from_local) {
    // A local client's request for a destination with nothing cached goes on to the network.
    dadur_base::Bytes buf(constants::MTU, 0);
    auto n = packet::Packet::pack(packet, buf);
    if (!n) return std::unexpected(TransportError::packet_format(n.error()));
    buf.resize(*n);
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Path request for <{}> from local client, forwarding to network interfaces", detail::hx(dest)));
    for (const auto& [id, name] : interface_names)
      if (id != interface && !local_client_interfaces.contains(id)) (void)send_on_interface(id, buf);
    return {};
  }
  if (!config_.enable_transport) return {};

  const std::uint64_t now = clock_.now_ms();
  if (!storage_.get_discovery_path_request(dest)) {
    storage_.set_discovery_path_request(dest, interface, now + DISCOVERY_LIFETIME_MS);
  } else {
    DZT_LOG(Debug, LOG_TARGET, fmt::format("Already have a pending discovery path request for <{}>", detail::hx(dest)));
  }
  DZT_LOG(Debug, LOG_TARGET,
          fmt::format("Attempting to discover unknown path to <{}> on behalf of path request on {}", detail::hx(dest),
                      iface_name(interface)));
  std::array<std::uint8_t, 16> tag{};
  std::copy_n(payload.end() - 16, 16, tag.begin());
  packet::PacketError err{};
  auto bytes = build_path_request(dest, tag, true, &err);
  if (!bytes) return std::unexpected(TransportError::packet_format(err));
  send_on_all_interfaces_except(interface, *bytes);
  for (InterfaceId client : local_client_interfaces)
    if (client != interface) (void)send_on_interface(client, *bytes);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Data packets

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::handle_data(packet::Packet packet, InterfaceId interface, const Hash32& packet_hash,
                                             const Hash16& truncated_hash) {
  using packet::DestinationType;
  const Hash16 dest = packet.destination_hash;
  DZT_LOG(Trace, LOG_TARGET,
          fmt::format("handling data packet dest=<{}> iface={} hops={} data_len={}", detail::hx(dest),
                      iface_name(interface), packet.hops, packet.data.size()));
  if (dest == path_request_hash) {
    DZT_LOG(Trace, LOG_TARGET, fmt::format("Intercepted path request on {}", iface_name(interface)));
    return handle_path_request(std::move(packet), interface);
  }
  const bool from_local = local_client_interfaces.contains(interface);
  auto deliver = [&](bool with_proof_request) {
    events.push_back(TransportEvent{TransportEvent::Packet{std::make_unique<packet::Packet>(std::move(packet)), dest,
                                                           interface, packet_hash}});
    if (with_proof_request)
      events.push_back(TransportEvent{TransportEvent::ProofRequested{packet_hash, dest, interface}});
  };

  if (packet.destination_type == DestinationType::Plain &&
      packet.transport_type == packet::TransportType::Broadcast && dest != tunnel_synthesize_hash) {
    if (from_local) {
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("Plain broadcast from local client on {}, forwarding to all interfaces", iface_name(interface)));
      if (packet.hops > config_.max_hops) {
        DZT_LOG(Debug, LOG_TARGET, "Dropped broadcast packet, max hops exceeded",
                {{"hops", packet.hops}, {"max_hops", config_.max_hops}});
        ++packets_dropped;
      } else if (auto bytes = packet.to_bytes()) {
        send_on_all_interfaces_except(interface, *bytes);
        ++packets_forwarded;
      }
    } else if (!local_client_interfaces.empty()) {
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("Plain broadcast from {} for <{}>, forwarding to local clients", iface_name(interface),
                          detail::hx(dest)));
      if (auto bytes = packet.to_bytes()) {
        for (InterfaceId client : local_client_interfaces)
          if (client != interface) actions.push_back(Action{Action::SendPacket{client, *bytes}});
        ++packets_forwarded;
      }
    }
    if (local_destinations.contains(dest)) {
      DZT_LOG(Debug, LOG_TARGET, "",
              {{"event", "PKT_LOCAL"}, {"dst", detail::hx(dest)}, {"iface", iface_name(interface).to_string()},
               {"matched", true}});
      storage_.add_packet_hash(packet_hash);
      deliver(true);
    }
    return {};
  }

  if (local_destinations.contains(dest)) {
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Data packet for <{}> delivered to local destination on {}", detail::hx(dest), iface_name(interface)));
    deliver(true);
    return {};
  }

  std::optional<storage_types::LinkEntry> link;
  if (const auto* l = storage_.get_link_entry(dest)) link = *l;
  const bool link_local = link && !local_client_interfaces.empty() &&
                          (local_client_interfaces.contains(link->receiving_interface) ||
                           local_client_interfaces.contains(link->outbound_interface));
  bool eligible = link_local || config_.enable_transport || from_local;
  if (!eligible) {
    if (const auto* p = storage_.get_path(dest); p && p->hops == 0) eligible = true;
  }
  if (!eligible) {
    if (packet.destination_type == DestinationType::Link) {
      storage_.add_packet_hash(packet_hash);
      deliver(false);
    }
    return {};
  }

  if (link && link->validated) {
    InterfaceId outbound = 0;
    if (interface == link->outbound_interface) {
      if (packet.hops != link->remaining_hops) {
        DZT_LOG(Trace, LOG_TARGET, "Dropped data packet, hop count mismatch (remaining_hops)", {{"dest", detail::hx(dest)}});
        return {};
      }
      outbound = link->receiving_interface;
    } else if (interface == link->receiving_interface) {
      if (packet.hops != link->taken_hops) {
        DZT_LOG(Trace, LOG_TARGET, "Dropped data packet, hop count mismatch (taken hops)", {{"dest", detail::hx(dest)}});
        return {};
      }
      outbound = link->outbound_interface;
    } else {
      DZT_LOG(Trace, LOG_TARGET,
              fmt::format("Dropped data packet for <{}> on {}, unknown link direction", detail::hx(dest), iface_name(interface)));
      return {};
    }
    storage_.set_reverse(truncated_hash, storage_types::ReverseEntry{clock_.now_ms(), interface, outbound});
    if (packet.destination_type != DestinationType::Link && !from_local) storage_.add_packet_hash(packet_hash);
    DZT_LOG(Trace, LOG_TARGET,
            fmt::format("Data packet for <{}> forwarding via link table to {}", detail::hx(dest), iface_name(outbound)));
    return forward_on_interface_from(outbound, interface, std::move(packet));
  }
  if (packet.destination_type == DestinationType::Link) {
    storage_.add_packet_hash(packet_hash);
    deliver(false);
    return {};
  }

  DZT_LOG(Trace, LOG_TARGET, fmt::format("Data packet for <{}> forwarding via path table", detail::hx(dest)));
  storage_types::PathEntry* mutable_path = nullptr;
  const storage_types::PathEntry* p = nullptr;
  if constexpr (requires(S& s) {
                  { s.get_path_mut(dest) } -> std::convertible_to<storage_types::PathEntry*>;
                }) {
    mutable_path = storage_.get_path_mut(dest);
    p = mutable_path;
  } else {
    p = storage_.get_path(dest);
  }
  if (!p) {
    if (dadur_base::log::enabled(dadur_base::log::Level::Debug, LOG_TARGET)) {
      dadur_base::log::debug(LOG_TARGET, fmt::format("Cannot forward packet for <{}>, no path known, dropping", detail::hx(dest)));
      dadur_base::log::debug(LOG_TARGET, "", {{"event", "PATH_LOOKUP"}, {"dst", detail::hx(dest)}, {"found", false}});
      dadur_base::log::debug(LOG_TARGET, "",
                             {{"event", "PKT_DROP"}, {"dst", detail::hx(dest)}, {"type", "Data"}, {"hops", packet.hops},
                              {"iface_in", iface_name(interface).to_string()}, {"reason", "no_path"}});
    }
    ++packets_dropped;
    return {};
  }
  const InterfaceId outbound = p->interface;
  const std::uint8_t path_hops = p->hops;
  const std::optional<Hash16> next_hop = p->next_hop;
  const bool with_header = path_hops >= 2 && next_hop.has_value();
  if (dadur_base::log::enabled(dadur_base::log::Level::Debug, LOG_TARGET)) {
    dadur_base::log::debug(LOG_TARGET, "",
                           {{"event", "PATH_LOOKUP"}, {"dst", detail::hx(dest)}, {"found", true}, {"hops", path_hops},
                            {"iface", iface_name(outbound).to_string()}});
    dadur_base::log::debug(LOG_TARGET, fmt::format("Forwarding packet for <{}> from {} to {}, {} hops", detail::hx(dest),
                                                   iface_name(interface), iface_name(outbound), packet.hops));
    auto nh = detail::opt_hex(next_hop);
    dadur_base::log::debug(LOG_TARGET, "",
                           {{"event", "PKT_FORWARD"}, {"dst", detail::hx(dest)}, {"type", "Data"}, {"hops", packet.hops},
                            {"iface_in", iface_name(interface).to_string()}, {"iface_out", iface_name(outbound).to_string()},
                            {"next_hop", nh ? *nh : std::string("None")}});
  }
  const std::uint64_t now = clock_.now_ms();
  if (mutable_path)
    mutable_path->expires_at = detail::sat_add(now, config_.path_lifetime_secs * 1000);
  else
    refresh_path(dest, now);
  storage_.set_reverse(truncated_hash, storage_types::ReverseEntry{now, interface, outbound});
  DZT_LOG(Debug, LOG_TARGET, "",
          {{"event", "REVERSE_ADD"}, {"pkt_hash", detail::hx(truncated_hash)}, {"in_iface", iface_name(interface).to_string()},
           {"out_iface", iface_name(outbound).to_string()}});
  if (with_header) {
    packet.header_type = packet::HeaderType::Header2;
    packet.transport_type = packet::TransportType::Transport;
    packet.transport_id = next_hop;
  } else {
    packet.header_type = packet::HeaderType::Header1;
    packet.transport_type = packet::TransportType::Broadcast;
    packet.transport_id.reset();
  }
  return forward_on_interface_from(outbound, interface, std::move(packet));
}

// A path used for forwarding lives on: its expiry moves to now + the path lifetime.
template <traits::Clock C, traits::Storage S>
void Transport<C, S>::refresh_path(const Hash16& destination, std::uint64_t now) {
  const std::uint64_t expires_at = detail::sat_add(now, config_.path_lifetime_secs * 1000);
  if constexpr (requires(S& s) {
                  { s.get_path_mut(destination) } -> std::convertible_to<storage_types::PathEntry*>;
                }) {
    if (auto* p = storage_.get_path_mut(destination)) p->expires_at = expires_at;
  } else {
    if (const auto* p = storage_.get_path(destination)) {
      storage_types::PathEntry copy = *p;
      copy.expires_at = expires_at;
      storage_.set_path(destination, std::move(copy));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Link requests

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::handle_link_request(packet::Packet packet, InterfaceId interface,
                                                     dadur_base::ByteView frame, const Hash32& packet_hash,
                                                     const Hash16& truncated_hash) {
  const Hash16 dest = packet.destination_hash;
  const bool local = local_destinations.contains(dest);
  DZT_LOG(Trace, LOG_TARGET,
          fmt::format("handling link request dest=<{}> iface={} local={}", detail::hx(dest), iface_name(interface), local));
  if (local) {
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Link request for <{}> received on {}, delivering to local destination", detail::hx(dest),
                        iface_name(interface)));
    events.push_back(TransportEvent{
        TransportEvent::Packet{std::make_unique<packet::Packet>(std::move(packet)), dest, interface, packet_hash}});
    return {};
  }
  const bool from_local = local_client_interfaces.contains(interface);
  const auto* p = storage_.get_path(dest);
  if (!(config_.enable_transport || from_local || (p && p->hops == 0))) return {};
  if (!p) {
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Link request for <{}> on {}, no path known, dropping", detail::hx(dest), iface_name(interface)));
    ++packets_dropped;
    return {};
  }
  const std::uint8_t remaining_hops = p->hops;
  const InterfaceId outbound = p->interface;
  const std::optional<Hash16> next_hop = remaining_hops >= 2 ? p->next_hop : std::nullopt;
  const std::uint64_t now = clock_.now_ms();
  const auto link_id = link::Link::calculate_link_id(frame);

  std::optional<std::array<std::uint8_t, 32>> signing_key;
  if (const auto* cached = storage_.get_announce_cache(dest)) {
    if (auto ap = packet::Packet::unpack(*cached); ap && ap->data.size() >= 64) {
      std::array<std::uint8_t, 32> k{};
      std::copy_n(ap->data.as_slice().begin() + 32, 32, k.begin());
      signing_key = k;
    }
  }
  storage_types::LinkEntry entry;
  entry.destination_hash = dest;
  entry.timestamp = now;
  entry.outbound_interface = outbound;
  entry.receiving_interface = interface;
  entry.proof_deadline = now + 12'000 + 6'000 * (static_cast<std::uint64_t>(remaining_hops) + packet.hops);
  entry.remaining_hops = remaining_hops;
  entry.taken_hops = packet.hops;
  entry.destination_signing_key = signing_key;
  entry.validated = false;
  storage_.set_link_entry(link_id.bytes, std::move(entry));
  storage_.set_reverse(truncated_hash, storage_types::ReverseEntry{now, interface, outbound});
  refresh_path(dest, now);

  if (packet.data.size() == 67) {
    if (auto next_it = interface_hw_mtus.find(outbound); next_it != interface_hw_mtus.end()) {
      const auto payload = packet.data.as_slice();
      const std::uint32_t signalled =
          (static_cast<std::uint32_t>(payload[64] & 0x1F) << 16) | (static_cast<std::uint32_t>(payload[65]) << 8) | payload[66];
      const std::uint32_t mode = payload[64] >> 5;
      auto prev_it = interface_hw_mtus.find(interface);
      const std::uint32_t prev = prev_it == interface_hw_mtus.end() ? 4'294'967'295u : prev_it->second;
      const std::uint32_t next = next_it->second;
      const std::uint32_t clamped = std::min({signalled, next, prev});
      if (clamped < signalled) {
        dadur_base::Bytes np(payload.begin(), payload.begin() + 64);
        const std::uint32_t v = (mode << 21) | clamped;
        np.push_back(static_cast<std::uint8_t>(v >> 16));
        np.push_back(static_cast<std::uint8_t>(v >> 8));
        np.push_back(static_cast<std::uint8_t>(v));
        packet.data = packet::PacketData::from_slice(np);
        DZT_LOG(Debug, LOG_TARGET,
                fmt::format("Clamped link request MTU from {} to {} (prev-hop HW_MTU={}, next-hop HW_MTU={})", signalled,
                            clamped, prev, next));
      }
    }
  }
  if (next_hop) {
    packet.header_type = packet::HeaderType::Header2;
    packet.transport_type = packet::TransportType::Transport;
    packet.transport_id = next_hop;
  } else {
    packet.header_type = packet::HeaderType::Header1;
    packet.transport_type = packet::TransportType::Broadcast;
    packet.transport_id.reset();
  }
  DZT_LOG(Debug, LOG_TARGET,
          fmt::format("Forwarding link request for <{}> from {} to {}, {} hops remaining", detail::hx(dest),
                      iface_name(interface), iface_name(outbound), remaining_hops));
  return forward_on_interface_from(outbound, interface, std::move(packet));
}

// ---------------------------------------------------------------------------------------------
// Proofs

template <traits::Clock C, traits::Storage S>
TransportResult Transport<C, S>::handle_proof(packet::Packet packet, InterfaceId interface, const Hash32& packet_hash) {
  const Hash16 dest = packet.destination_hash;
  const auto proof = packet.data.as_slice();
  const bool lrproof = packet.context == packet::PacketContext::Lrproof;
  DZT_LOG(Trace, LOG_TARGET,
          fmt::format("handling proof dest=<{}> iface={} proof_len={}", detail::hx(dest), iface_name(interface), proof.size()));
  if (lrproof)
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("LRPROOF arrived dest=<{}> iface={} hops={} proof_len={}", detail::hx(dest), iface_name(interface),
                        packet.hops, proof.size()));

  if (proof.size() == 96 || proof.size() == 64) {
    const bool explicit_form = proof.size() == 96;
    Hash16 key = dest;
    if (explicit_form) std::copy_n(proof.begin(), 16, key.begin());
    if (const auto* receipt = storage_.get_receipt(key)) {
      dadur_base::Bytes reported;
      if (explicit_form) {
        DZT_LOG(Trace, LOG_TARGET, "Proof matched local receipt (explicit format)");
        reported.assign(proof.begin(), proof.end());
      } else {
        DZT_LOG(Trace, LOG_TARGET, "Proof matched local receipt (implicit format)");
        reported.assign(receipt->packet_hash.begin(), receipt->packet_hash.end());
        reported.insert(reported.end(), proof.begin(), proof.end());
      }
      events.push_back(TransportEvent{
          TransportEvent::ProofReceived{std::move(reported), key, receipt->destination_hash, receipt->packet_hash}});
      return {};
    }
  }

  if (local_destinations.contains(dest)) {
    storage_.add_packet_hash(packet_hash);
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Proof for <{}> delivered to local destination on {}", detail::hx(dest), iface_name(interface)));
    events.push_back(TransportEvent{
        TransportEvent::Packet{std::make_unique<packet::Packet>(std::move(packet)), dest, interface, std::nullopt}});
    return {};
  }

  const bool from_local = local_client_interfaces.contains(interface);
  std::optional<storage_types::LinkEntry> link;
  if (const auto* l = storage_.get_link_entry(dest)) link = *l;
  const bool for_local = link && (local_client_interfaces.contains(link->outbound_interface) ||
                                  local_client_interfaces.contains(link->receiving_interface));
  bool try_link_table = true;
  if (!(for_local || config_.enable_transport || from_local)) {
    if (lrproof)
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("LRPROOF for <{}> on {}: transport={} from_local={} for_local={}", detail::hx(dest),
                          iface_name(interface), config_.enable_transport, from_local, for_local));
    try_link_table = false;
  }
  if (try_link_table && !link) {
    if (lrproof)
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("LRPROOF for <{}> on {}: no link_table entry found", detail::hx(dest), iface_name(interface)));
    try_link_table = false;
  }
  if (try_link_table) {
    if (lrproof)
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("LRPROOF link_table hit dest=<{}> iface={} hops={} entry(next_hop={} remaining={} recv={} hops={})",
                          detail::hx(dest), iface_name(interface), packet.hops, iface_name(link->outbound_interface),
                          link->remaining_hops, iface_name(link->receiving_interface), link->taken_hops));
    InterfaceId target = 0;
    if (interface == link->outbound_interface) {
      if (packet.hops != link->remaining_hops) {
        DZT_LOG(Debug, LOG_TARGET, "Dropped LRPROOF, hop count mismatch (remaining_hops)",
                {{"dest", detail::hx(dest)}, {"hops", packet.hops}, {"remaining_hops", link->remaining_hops}});
        ++packets_dropped;
        return {};
      }
      target = link->receiving_interface;
    } else if (interface == link->receiving_interface) {
      if (packet.hops != link->taken_hops) {
        DZT_LOG(Debug, LOG_TARGET, "Dropped LRPROOF, hop count mismatch (taken hops)",
                {{"dest", detail::hx(dest)}, {"hops", packet.hops}, {"taken_hops", link->taken_hops}});
        ++packets_dropped;
        return {};
      }
      target = link->outbound_interface;
    } else {
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("Dropped proof for <{}> on {}, unknown link direction (next_hop={}, recv={})", detail::hx(dest),
                          iface_name(interface), iface_name(link->outbound_interface),
                          iface_name(link->receiving_interface)));
      return {};
    }
    if (lrproof) {
      if (proof.size() != 96 && proof.size() != 99) {
        DZT_LOG(Warn, LOG_TARGET, "Dropped LRPROOF, malformed proof size", {{"dest", detail::hx(dest)}, {"len", proof.size()}});
        ++packets_dropped;
        return {};
      }
      if (link->destination_signing_key) {
        const auto& key = *link->destination_signing_key;
        if (!dadur_crypto::ed25519::point_decodes(std::span<const std::uint8_t, 32>(key))) {
          DZT_LOG(Warn, LOG_TARGET, "Dropped LRPROOF, malformed Ed25519 key", {{"dest", detail::hx(dest)}});
          ++packets_dropped;
          return {};
        }
        dadur_base::Bytes signed_data(dest.begin(), dest.end());
        signed_data.insert(signed_data.end(), proof.begin() + 64, proof.begin() + 96);
        signed_data.insert(signed_data.end(), key.begin(), key.end());
        signed_data.insert(signed_data.end(), proof.begin() + 96, proof.end());
        if (!identity::ed25519_verify(std::span<const std::uint8_t, 32>(key), signed_data, proof.subspan(0, 64))) {
          DZT_LOG(Warn, LOG_TARGET, "Dropped LRPROOF, signature verification failed", {{"dest", detail::hx(dest)}});
          ++packets_dropped;
          return {};
        }
      } else {
        DZT_LOG(Warn, LOG_TARGET, "forwarding LRPROOF without signature validation — announce not cached for link",
                {{"link_id", detail::hx(dest)}});
      }
    }
    if (auto* e = storage_.get_link_entry_mut(dest); e && !e->validated) {
      e->validated = true;
      e->timestamp = clock_.now_ms();
    }
    if (!lrproof) storage_.add_packet_hash(packet_hash);
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("Proof for <{}> forwarding via link table to {}", detail::hx(dest), iface_name(target)));
    return forward_on_interface_from(target, interface, std::move(packet));
  }

  const auto* rev = storage_.get_reverse(dest);
  const bool for_local_rev = rev && local_client_interfaces.contains(rev->receiving_interface);
  if (for_local_rev || config_.enable_transport || from_local) {
    if (auto removed = storage_.remove_reverse(dest); removed && interface == removed->outbound_interface) {
      DZT_LOG(Trace, LOG_TARGET,
              fmt::format("Proof for <{}> forwarding via reverse table to {}", detail::hx(dest),
                          iface_name(removed->receiving_interface)));
      return forward_on_interface_from(removed->receiving_interface, interface, std::move(packet));
    }
  }

  // A link proof left here belongs to no link of this node (links that end here have their
  // id among the local destinations and were delivered above).
  if (packet.destination_type == packet::DestinationType::Link) return {};
  storage_.add_packet_hash(packet_hash);
  events.push_back(TransportEvent{
      TransportEvent::Packet{std::make_unique<packet::Packet>(std::move(packet)), dest, interface, std::nullopt}});
  return {};
}

// ---------------------------------------------------------------------------------------------
// Periodic work

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::poll() {
  const std::uint64_t now = clock_.now_ms();
  for (const auto& d : storage_.expire_paths(now)) events.push_back(TransportEvent{TransportEvent::PathLost{d}});
  storage_.expire_reverses(now, REVERSE_MAX_AGE_MS);
  for (const auto& r : storage_.expire_receipts(now))
    events.push_back(TransportEvent{TransportEvent::ReceiptTimeout{r.truncated_hash}});
  poll_announces(now);
  release_capped_announces(now);
  rediscover_expired_links(now);
  storage_.clean_stale_path_metadata();
  const std::uint64_t t8 = clock_.now_ms();
  storage_.expire_local_client_known_dests(t8, LOCAL_CLIENT_KNOWN_MAX_AGE_MS);
  storage_.expire_known_ratchets(t8, KNOWN_RATCHET_MAX_AGE_MS);
  storage_.expire_discovery_path_requests(t8);
  storage_types::HashSet keep = local_destinations;
  for (const auto& h : storage_.local_client_known_dest_hashes()) keep.insert(h);
  storage_.clean_announce_cache(keep);
  if (detail::age(now, last_path_table_trace_at) >= PATH_TABLE_TRACE_SPACING_MS) trace_path_table(now);
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::poll_announces(std::uint64_t now) {
  std::vector<Hash16> finished;
  std::vector<std::pair<Hash16, std::uint64_t>> deferred;
  std::vector<DueAnnounce> due;
  for (const auto& key : storage_.announce_keys()) {
    const auto* e = storage_.get_announce(key);
    if (!e) continue;
    if (e->retries > 1 || e->local_rebroadcasts > 1) {
      finished.push_back(key);
      continue;
    }
    if (!e->retransmit_at || *e->retransmit_at > now || e->packet.empty()) continue;
    bool is_due = false;
    std::optional<std::uint64_t> defer_to;
    if (e->target_interface) {
      auto it = interface_ready_at.find(*e->target_interface);
      if (it != interface_ready_at.end() && it->second > now)
        defer_to = it->second;
      else
        is_due = true;
    } else if (interface_ready_at.empty() || interface_hw_mtus.empty()) {
      is_due = true;
    } else {
      for (const auto& [id, mtu] : interface_hw_mtus) {
        auto it = interface_ready_at.find(id);
        if (it == interface_ready_at.end() || it->second <= now) {
          is_due = true;
          break;
        }
        if (!defer_to || it->second < *defer_to) defer_to = it->second;
      }
    }
    if (is_due)
      due.push_back(DueAnnounce{e->packet, key, e->received_from, e->is_path_response, e->hops, e->target_interface});
    else if (defer_to)
      deferred.emplace_back(key, *defer_to);
  }
  for (const auto& k : finished) storage_.remove_announce(k);
  for (const auto& [k, t] : deferred) {
    if (const auto* e = storage_.get_announce(k)) {
      auto copy = *e;
      copy.retransmit_at = t;
      storage_.set_announce(k, std::move(copy));
    }
  }
  for (const auto& d : due) emit_due_announce(d, now);
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::emit_due_announce(const DueAnnounce& due, std::uint64_t now) {
  if (dadur_base::log::enabled(dadur_base::log::Level::Debug, LOG_TARGET) ||
      dadur_base::log::enabled(dadur_base::log::Level::Debug, ANNOUNCE_TRACE_TARGET)) {
    const auto* e = storage_.get_announce(due.key);
    const int retries = e ? e->retries : 0;
    const std::string target = due.target_interface ? fmt::format("Some({})", *due.target_interface) : "None";
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("announce retry firing dest=<{}> retries={} target={}", detail::hx(due.key), retries, target));
    DZT_LOG(Debug, ANNOUNCE_TRACE_TARGET,
            fmt::format("ANNOUNCE_EMIT dest={} retries={} hops={} target={}", detail::hx(due.key), retries, due.hops,
                        target));
  }
  auto parsed = packet::Packet::unpack(due.packet);
  if (!parsed) {
    reschedule_announce(due.key, now);
    return;
  }
  packet::Packet pkt = std::move(*parsed);
  pkt.hops = due.hops;
  if (pkt.hops != 0) {
    pkt.header_type = packet::HeaderType::Header2;
    pkt.transport_type = packet::TransportType::Transport;
    pkt.transport_id = transport_id_;
  }
  if (due.is_path_response) pkt.context = packet::PacketContext::PathResponse;

  if (due.target_interface) {
    if (auto bytes = pkt.to_bytes()) {
      DZT_LOG(Debug, LOG_TARGET,
              fmt::format("Sending targeted path response for <{}> to iface:{} ({} bytes)", detail::hx(due.key),
                          *due.target_interface, bytes->size()));
      actions.push_back(Action{Action::SendPacket{*due.target_interface, std::move(*bytes)}});
    }
  } else {
    auto drop_for_hops = [&] {
      DZT_LOG(Debug, LOG_TARGET, "Dropped broadcast packet, max hops exceeded",
              {{"hops", pkt.hops}, {"max_hops", config_.max_hops}});
      ++packets_dropped;
    };
    if (pkt.hops != 0 && !interface_announce_caps.empty()) {
      if (pkt.hops > config_.max_hops) {
        drop_for_hops();
      } else if (auto bytes = pkt.to_bytes()) {
        // Packed at its own size; only the capped interfaces keep the 500-byte limit.
        const std::uint64_t t = clock_.now_ms();
        storage_.add_packet_hash(detail::frame_hash(*bytes));
        for (auto& [id, cap] : interface_announce_caps) {
          if (bytes->size() > CAPPED_ANNOUNCE_MAX_LEN) continue;
          if (t >= cap.next_send_at) {
            actions.push_back(Action{Action::SendPacket{id, *bytes}});
            cap.next_send_at = detail::sat_add(t, cap.allowance_ms(bytes->size()));
          } else if (cap.queue.size() < config_.max_queued_announces) {
            cap.queue.push_back(QueuedAnnounce{*bytes, t, pkt.hops});
          }
        }
        for (const auto& [id, name] : interface_names)
          if (!interface_announce_caps.contains(id)) actions.push_back(Action{Action::SendPacket{id, *bytes}});
        ++packets_forwarded;
      }
    } else if (pkt.hops > config_.max_hops) {
      drop_for_hops();
    } else if (auto bytes = pkt.to_bytes()) {
      storage_.add_packet_hash(detail::frame_hash(*bytes));
      actions.push_back(Action{Action::Broadcast{std::move(*bytes), std::nullopt}});
      ++packets_forwarded;
    }
    const std::uint64_t t2 = clock_.now_ms();
    for (const auto& [id, name] : interface_names)
      if (id != due.received_from) push_outgoing_announce_time(id, t2);
  }
  if (pkt.hops > config_.max_hops) {
    storage_.remove_announce(due.key);
    return;
  }
  reschedule_announce(due.key, now);
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::reschedule_announce(const Hash16& key, std::uint64_t now) {
  const auto* e = storage_.get_announce(key);
  const unsigned n = e ? std::min<unsigned>(e->retries, 4) : 0;
  const std::uint64_t base = announce_jitter_max_ms();
  const std::uint64_t w = base > (UINT64_MAX >> n) ? UINT64_MAX : base << n;
  const std::uint64_t j = w == 0 ? 0 : deterministic_jitter_ms(key, w);
  if (auto* m = storage_.get_announce_mut(key)) {
    m->retransmit_at = detail::sat_add(now, detail::sat_add(5'000, j));
    m->retries = detail::sat_inc(m->retries);
    DZT_LOG(Debug, LOG_TARGET,
            fmt::format("announce retry scheduled dest=<{}> retries={} next_at_ms={}", detail::hx(key), m->retries,
                        *m->retransmit_at));
  }
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::release_capped_announces(std::uint64_t now) {
  std::vector<std::pair<InterfaceId, dadur_base::Bytes>> out;
  for (auto& [id, cap] : interface_announce_caps) {
    if (cap.queue.empty() || now < cap.next_send_at) continue;
    auto best = cap.queue.begin();
    for (auto it = cap.queue.begin(); it != cap.queue.end(); ++it)
      if (it->hops < best->hops || (it->hops == best->hops && it->queued_at < best->queued_at)) best = it;
    dadur_base::Bytes bytes = std::move(best->packet);
    cap.queue.erase(best);
    cap.next_send_at = detail::sat_add(now, cap.allowance_ms(bytes.size()));
    out.emplace_back(id, std::move(bytes));
  }
  for (auto& [id, bytes] : out) {
    actions.push_back(Action{Action::SendPacket{id, std::move(bytes)}});
    push_outgoing_announce_time(id, clock_.now_ms());
  }
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::rediscover_expired_links(std::uint64_t now) {
  for (const auto& [link_id, entry] : storage_.expire_link_entries(now, LINK_TIMEOUT_MS)) {
    if (entry.validated) continue;
    const Hash16 d = entry.destination_hash;
    const auto t = storage_.get_path_request_time(d);
    const bool throttled = t && detail::age(now, *t) < PATH_REQUEST_SPACING_MS;
    bool rediscover = false;
    if (const auto* path = storage_.get_path(d); !path) {
      rediscover = true;
    } else if (throttled) {
    } else if (path->hops == 1 || entry.taken_hops == 1) {
      if (config_.enable_transport) storage_.set_path_state(d, storage_types::PathState::Unresponsive);
      rediscover = true;
    }
    if (!rediscover) continue;
    if (!config_.enable_transport) expire_path(d);
    std::array<std::uint8_t, 16> tag{};
    for (int i = 0; i < 8; ++i) tag[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    std::copy_n(d.begin(), 8, tag.begin() + 8);
    if (auto r = request_path(d, std::nullopt, tag); !r)
      DZT_LOG(Debug, LOG_TARGET, "path request failed (best-effort)", {{"e", r.error().to_string()}});
  }
}

template <traits::Clock C, traits::Storage S>
void Transport<C, S>::trace_path_table(std::uint64_t now) {
  last_path_table_trace_at = now;
  if (!dadur_base::log::enabled(dadur_base::log::Level::Debug, LOG_TARGET)) return;
  const auto entries = storage_.path_entries();
  dadur_base::log::debug(LOG_TARGET, "", {{"event", "PATH_TABLE"}, {"size", entries.size()}});
  for (const auto& [dest, e] : entries) {
    auto nh = detail::opt_hex(e.next_hop);
    dadur_base::log::debug(LOG_TARGET, "",
                           {{"event", "PATH_TABLE_ENTRY"}, {"dst", detail::hx(dest)}, {"hops", e.hops},
                            {"iface", iface_name(e.interface).to_string()}, {"next_hop", nh ? *nh : std::string("None")},
                            {"expires_in_ms", detail::age(e.expires_at, now)}});
  }
}

template <traits::Clock C, traits::Storage S>
std::optional<std::uint64_t> Transport<C, S>::next_deadline() const {
  const std::uint64_t t = clock_.now_ms();
  std::optional<std::uint64_t> m;
  auto take = [&](std::optional<std::uint64_t> v) {
    if (v && (!m || *v < *m)) m = v;
  };
  take(storage_.earliest_path_expiry());
  take(storage_.earliest_receipt_deadline());
  if (config_.enable_transport)
    for (const auto& k : storage_.announce_keys())
      if (const auto* e = storage_.get_announce(k)) take(e->retransmit_at);
  take(storage_.earliest_link_deadline(LINK_TIMEOUT_MS));
  for (const auto& [id, cap] : interface_announce_caps)
    if (!cap.queue.empty()) take(cap.next_send_at);
  if (!storage_.discovery_path_request_dest_hashes().empty())
    take(detail::sat_add(last_discovery_retry_at, DISCOVERY_RETRY_SPACING_MS));
  if (config_.enable_transport) take(detail::sat_add(t, 60'000));
  return m;
}

}  // namespace dadezaver_core::transport

// Construction, destinations and the probe responder; packet intake and the closing step of
// every entry (transport events into node work and node events); the deadline computation.
#include "dadezaver-core/src/node/core.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-core/src/node/node_log.hpp"
#include "dadezaver-core/src/resource/incoming.hpp"
#include "dadezaver-core/src/resource/outgoing.hpp"
#include "dadezaver-core/src/transport/names.hpp"

namespace dadezaver_core::node {

namespace detail {

std::string_view announce_error_name(announce::AnnounceError e) {
  using announce::AnnounceError;
  switch (e) {
    case AnnounceError::PayloadTooShort: return "PayloadTooShort";
    case AnnounceError::NotAnnounce: return "NotAnnounce";
    case AnnounceError::InvalidPublicKey: return "InvalidPublicKey";
    case AnnounceError::InvalidSignature: return "InvalidSignature";
    case AnnounceError::HashMismatch: return "HashMismatch";
    case AnnounceError::SigningFailed: return "SigningFailed";
    case AnnounceError::NoIdentity: return "NoIdentity";
    case AnnounceError::WrongDirection: return "WrongDirection";
    case AnnounceError::OnlySingleCanAnnounce: return "OnlySingleCanAnnounce";
    case AnnounceError::PacketTooLarge: return "PacketTooLarge";
    case AnnounceError::DestinationNotFound: return "DestinationNotFound";
    case AnnounceError::ExplicitHashCannotAnnounce: return "ExplicitHashCannotAnnounce";
  }
  return "PayloadTooShort";
}

}  // namespace detail

namespace {

using detail::hx;
using detail::sat_add;
using detail::sat_mul1000;

using transport::detail::context_name;
using transport::detail::packet_type_name;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

NodeCore::NodeCore(transport::TransportConfig config, identity::Identity identity,
                   std::unique_ptr<traits::RandomSource> rng_source, ClockHandle clock, StorageHandle storage,
                   std::uint64_t max_incoming)
    : transport(config, std::move(clock), std::move(storage), std::move(identity)),
      max_incoming_resource_size(max_incoming),
      rng(std::move(rng_source)) {}

NodeCore::NodeCore(NodeCore&&) noexcept = default;
NodeCore& NodeCore::operator=(NodeCore&&) noexcept = default;
NodeCore::~NodeCore() = default;

NodeCore NodeCoreBuilder::build(std::unique_ptr<traits::RandomSource> rng, ClockHandle clock, StorageHandle storage) {
  std::optional<identity::Identity> id = std::move(identity_);
  identity_.reset();
  if (!id) {
    auto generated = identity::Identity::generate(*rng);
    if (!generated) {
      // Only a failing system cryptography library gets here; a node without keys cannot run.
      dadur_base::log::error(LOG_TARGET, fmt::format("Cannot generate the node identity: {}",
                                                     identity::to_string(generated.error())));
      std::abort();
    }
    id.emplace(std::move(*generated));
  }
  NodeCore node(transport_config, std::move(*id), std::move(rng), std::move(clock), std::move(storage),
                max_incoming_resource_size);
  if (respond_to_probes) node.enable_probe_responder();
  return node;
}

// ---------------------------------------------------------------------------------------------
// Destinations and the probe responder

void NodeCore::register_destination(destination::Destination destination) {
  const DestinationHash hash = destination.hash;
  if (destination.direction == destination::Direction::In) transport.local_destinations.insert(hash.bytes);
  auto& dest = destinations.insert_or_assign(hash, std::move(destination)).first->second;
  if (!dest.ratchets_enabled) return;
  auto blob = storage().load_dest_ratchet_keys(hash.bytes);
  if (!blob) return;
  if (auto loaded = dest.load_ratchets_signed(*blob); !loaded) {
    dadur_base::log::warn(LOG_TARGET, fmt::format("Failed to load persisted ratchet keys for <{}>: {}",
                                                  hash.to_string(), destination::to_string(loaded.error())));
  }
  dest.latest_ratchet_ms = 0;
}

void NodeCore::enable_probe_responder() {
  auto private_key = node_identity().private_key_bytes();
  if (!private_key) {
    dadur_base::log::warn(LOG_TARGET, fmt::format("Cannot create probe destination: {}",
                                                  identity::to_string(private_key.error())));
    return;
  }
  // The copy of the private key wipes itself when it goes out of scope.
  auto probe_identity =
      identity::Identity::from_private_key_bytes(dadur_base::ByteView(private_key->data(), private_key->size()));
  if (!probe_identity) {
    dadur_base::log::warn(LOG_TARGET, fmt::format("Cannot create probe destination: {}",
                                                  identity::to_string(probe_identity.error())));
    return;
  }
  auto probe = destination::Destination::create(std::move(*probe_identity), destination::Direction::In,
                                                packet::DestinationType::Single, PROBE_APP_NAME,
                                                {std::string(PROBE_ASPECT)});
  if (!probe) {
    dadur_base::log::warn(LOG_TARGET, fmt::format("Cannot create probe destination: {}",
                                                  destination::to_string(probe.error())));
    return;
  }
  probe->proof_strategy = destination::ProofStrategy::ProveAll;
  const DestinationHash hash = probe->hash;
  register_destination(std::move(*probe));
  if (std::find(management_destinations.begin(), management_destinations.end(), hash) ==
      management_destinations.end()) {
    management_destinations.push_back(hash);
  }
  next_management_announce_ms = sat_add(now_ms(), FIRST_MANAGEMENT_ANNOUNCE_DELAY_MS);
  dadur_base::log::info(LOG_TARGET, fmt::format("Probe responder at <{}> active", hash.to_string()));
  dadur_base::log::info(LOG_TARGET,
                        fmt::format("[IDENTITY] probe_destination={} aspect=dzvtransport.probe", hash.to_string()));
}

std::optional<dadur_base::ByteView> NodeCore::own_announce_app_data(const DestinationHash& hash) const {
  auto it = announce_app_data.find(hash);
  if (it == announce_app_data.end()) return std::nullopt;
  return dadur_base::ByteView(it->second);
}

bool NodeCore::filtered(const DestinationHash& hash) const {
  return destination_filter && destination_filter(hash);
}

// ---------------------------------------------------------------------------------------------
// Packet intake and the closing step

NodeCore::TickOutput NodeCore::handle_packet(InterfaceId iface, dadur_base::ByteView data) {
  if (auto r = transport.process_incoming(iface, data); !r) {
    DZN_LOG(Trace, LOG_TARGET,
            fmt::format("Failed to process incoming packet on {}: {}", transport.iface_name(iface),
                        r.error().to_string()));
  }
  return process_events_and_actions();
}

NodeCore::TickOutput NodeCore::process_events_and_actions() {
  {
    // Events raised while this pass runs stay queued for the next call.
    std::vector<transport::TransportEvent> taken = transport.take_events();
    for (auto& ev : taken) handle_transport_event(ev);
    undelivered_.clear();
  }
  TickOutput out;
  out.actions = transport.take_actions();
  out.events = std::exchange(pending_events, {});
  if (!link_id_origins.empty()) translate_link_ids(out.events);
  out.next_deadline_ms = next_deadline();
  return out;
}

void NodeCore::handle_transport_event(transport::TransportEvent& event) {
  using TE = transport::TransportEvent;
  std::visit(
      [this](auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, TE::AnnounceReceived>) {
          if (auto id = ev.announce.to_identity()) storage().set_identity(ev.announce.destination_hash, *id);
          pending_events.emplace_back(event::AnnounceReceived{std::move(ev.announce), ev.interface_index});
        } else if constexpr (std::is_same_v<T, TE::Packet>) {
          handle_received_packet(ev);
        } else if constexpr (std::is_same_v<T, TE::PathFound>) {
          pending_events.emplace_back(
              event::PathFound{DestinationHash{ev.destination_hash}, ev.hops, ev.interface_index});
        } else if constexpr (std::is_same_v<T, TE::PathLost>) {
          pending_events.emplace_back(event::PathLost{DestinationHash{ev.destination_hash}});
        } else if constexpr (std::is_same_v<T, TE::PathRequest>) {
          const DestinationHash hash{ev.destination_hash};
          fresh_path_response(hash);
          pending_events.emplace_back(event::PathRequestReceived{hash});
        } else if constexpr (std::is_same_v<T, TE::InterfaceDown>) {
          pending_events.emplace_back(event::InterfaceDown{ev.interface_index});
        } else if constexpr (std::is_same_v<T, TE::ProofRequested>) {
          apply_proof_strategy(ev);
        } else if constexpr (std::is_same_v<T, TE::ProofReceived>) {
          check_proof(ev);
        } else if constexpr (std::is_same_v<T, TE::ReceiptTimeout>) {
          pending_events.emplace_back(event::DeliveryFailed{ev.receipt_hash, event::DeliveryError::Timeout});
        }
      },
      event.value);
}

void NodeCore::handle_received_packet(transport::TransportEvent::Packet& ev) {
  if (!ev.packet) return;
  const packet::Packet& pkt = *ev.packet;
  DZN_LOG(Debug, LOG_TARGET,
          fmt::format("node: PacketReceived dest=<{}> type={} ctx={} iface={}", hx(ev.destination_hash),
                      packet_type_name(pkt.packet_type), context_name(pkt.context), ev.interface_index));
  const bool link_route =
      pkt.packet_type == packet::PacketType::LinkRequest || pkt.packet_type == packet::PacketType::Proof ||
      (pkt.packet_type == packet::PacketType::Data && links.contains(LinkId{ev.destination_hash}));
  if (link_route) {
    route_to_link_management(pkt, ev.packet_hash, ev.interface_index);
  } else if (!deliver_locally(pkt, ev.interface_index) && ev.packet_hash) {
    undelivered_.push_back(*ev.packet_hash);
  }
  ev.packet.reset();
}

void NodeCore::route_to_link_management(const packet::Packet& pkt,
                                        const std::optional<transport::Hash32>& received_hash,
                                        InterfaceId interface) {
  dadur_base::Bytes buffer(pkt.pack_buffer_len(), 0);
  auto written = packet::Packet::pack(pkt, buffer);
  if (!written) {
    dadur_base::log::warn(LOG_TARGET, "repack_packet failed — dropping packet",
                          {{"e", packet::to_string(written.error())}});
    return;
  }
  buffer.resize(std::min(*written, buffer.size()));
  if (received_hash) {
    const auto repacked = packet::packet_hash(buffer);
    if (repacked != *received_hash) {
      dadur_base::log::warn(LOG_TARGET, "REPACK HASH MISMATCH — proof chain will fail",
                            {{"original", hx(*received_hash)},
                             {"repacked", hx(repacked)},
                             {"ptype", packet_type_name(pkt.packet_type)},
                             {"ctx", context_name(pkt.context)}});
    }
  }
  process_link_packet(pkt, buffer, now_ms(), interface);
}

bool NodeCore::deliver_locally(const packet::Packet& pkt, InterfaceId interface) {
  const DestinationHash hash{pkt.destination_hash};
  auto it = destinations.find(hash);
  if (it == destinations.end()) {
    DZN_LOG(Trace, LOG_TARGET, "Dropped packet, no destination registered", {{"dest", hash.to_string()}});
    return false;
  }
  const destination::Destination& dest = it->second;
  dadur_base::Bytes data;
  if (dest.destination_type == packet::DestinationType::Single) {
    auto plain = dest.decrypt(pkt.data.as_slice());
    if (!plain) {
      DZN_LOG(Trace, LOG_TARGET, "Dropped packet, decryption failed", {{"dest", hash.to_string()}});
      return false;
    }
    data = std::move(plain->plaintext);
  } else {
    const auto payload = pkt.data.as_slice();
    data.assign(payload.begin(), payload.end());
  }
  pending_events.emplace_back(event::PacketReceived{hash, std::move(data), interface});
  return true;
}

void NodeCore::fresh_path_response(const DestinationHash& hash) {
  const std::uint64_t now = now_ms();
  auto it = destinations.find(hash);
  if (it == destinations.end()) return;
  auto announce = it->second.announce(own_announce_app_data(hash), rng, now);
  if (!announce) {
    dadur_base::log::warn(LOG_TARGET, fmt::format("Failed to generate fresh path response for <{}>: {}",
                                                  hash.to_string(), detail::announce_error_name(announce.error())));
    return;
  }
  std::array<std::uint8_t, ANNOUNCE_BUFFER_LEN> buffer{};
  auto written = packet::Packet::pack(*announce, buffer);
  if (!written) return;
  dadur_base::Bytes bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
  storage().set_announce_cache(hash.bytes, bytes);
  if (auto* entry = storage().get_announce_mut(hash.bytes)) {
    entry->packet = std::move(bytes);
    entry->hops = 0;
    DZN_LOG(Debug, LOG_TARGET, fmt::format("Fresh path response generated for <{}>", hash.to_string()));
  }
}

void NodeCore::apply_proof_strategy(const transport::TransportEvent::ProofRequested& ev) {
  if (auto u = std::find(undelivered_.begin(), undelivered_.end(), ev.packet_hash); u != undelivered_.end()) {
    undelivered_.erase(u);
    return;
  }
  const DestinationHash hash{ev.destination_hash};
  auto it = destinations.find(hash);
  if (it == destinations.end()) return;
  const destination::Destination& dest = it->second;
  switch (dest.proof_strategy) {
    case destination::ProofStrategy::ProveNone: return;
    case destination::ProofStrategy::ProveApp:
      pending_events.emplace_back(event::PacketProofRequested{ev.packet_hash, hash});
      return;
    case destination::ProofStrategy::ProveAll:
      if (!dest.identity) return;
      if (auto r = transport.send_proof(ev.packet_hash, hash.bytes, *dest.identity, true, ev.interface_index); !r) {
        dadur_base::log::warn(LOG_TARGET,
                              fmt::format("failed to send auto-proof for PROVE_ALL: {}", r.error().to_string()));
      }
      return;
  }
}

void NodeCore::check_proof(const transport::TransportEvent::ProofReceived& ev) {
  auto it = destinations.find(DestinationHash{ev.destination_hash});
  if (it == destinations.end() || !it->second.identity ||
      !it->second.identity->verify_proof(ev.proof, ev.packet_hash)) {
    pending_events.emplace_back(event::DeliveryFailed{ev.receipt_hash, event::DeliveryError::LinkFailed});
    return;
  }
  if (const auto* receipt = storage().get_receipt(ev.receipt_hash)) {
    storage_types::ReceiptEntry delivered = *receipt;
    delivered.delivered = true;
    storage().set_receipt(ev.receipt_hash, delivered);
  }
  pending_events.emplace_back(event::PacketDeliveryConfirmed{ev.receipt_hash});
}

void NodeCore::translate_link_ids(std::vector<event::NodeEvent>& events) const {
  for (auto& ev : events) {
    std::visit(
        [this](auto& e) {
          if constexpr (requires { e.link_id; }) {
            if (auto it = link_id_origins.find(e.link_id); it != link_id_origins.end()) e.link_id = it->second;
          }
        },
        ev);
  }
}

// ---------------------------------------------------------------------------------------------
// Deadline

std::optional<std::uint64_t> NodeCore::next_deadline() const {
  using link::LinkState;
  const std::uint64_t now = now_ms();
  const std::uint64_t now_s = now / 1000;
  const std::uint64_t soon = sat_add(now, 1000);

  std::optional<std::uint64_t> best;
  auto consider = [&best](std::uint64_t t) {
    if (!best || t < *best) best = t;
  };

  // One pass over the links for every link candidate.
  bool any_channel = false;
  for (const auto& [id, l] : links) {
    if (l.phase.tag != link::LinkPhase::Tag::Established) consider(sat_add(l.phase.at_ms, l.establishment_timeout_ms()));
    if (l.state == LinkState::Active) {
      if (l.initiator) {
        if (!l.rtt_confirmed && l.rtt_attempts >= 1 && l.rtt_attempts <= 5 && l.rtt_sent_at_ms)
          consider(sat_add(*l.rtt_sent_at_ms, l.rtt_retry_interval_ms()));
        const std::uint64_t reference =
            l.last_keepalive_s != 0 ? l.last_keepalive_s : l.established_at_s.value_or(now_s);
        consider(sat_mul1000(sat_add(reference, l.keepalive_s)));
      }
      if (l.last_inbound_s != 0) consider(sat_mul1000(sat_add(l.last_inbound_s, l.stale_time_s)));
    } else if (l.state == LinkState::Stale) {
      consider(soon);
    }
    if (l.channel) any_channel = true;
    if (l.outgoing_resource || l.incoming_resource) {
      const std::uint64_t rtt = l.rtt_ms();
      if (l.outgoing_resource)
        if (auto t = l.outgoing_resource->next_deadline(rtt)) consider(*t);
      if (l.incoming_resource)
        if (auto t = l.incoming_resource->next_deadline(rtt)) consider(*t);
    }
  }
  if (any_channel) consider(soon);
  if (auto t = receipts.earliest_expiry()) consider(*t);
  for (const auto& [rid, req] : pending_requests) consider(sat_add(req.sent_at_ms, req.timeout_ms));
  if (auto t = unaccepted_links_deadline()) consider(*t);

  if (auto t = transport.next_deadline()) consider(*t);
  if (next_management_announce_ms) consider(*next_management_announce_ms);
  return best;
}

}  // namespace dadezaver_core::node

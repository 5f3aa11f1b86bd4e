// Keeping links up and ending them: keepalive answers, the peer's identification, close by the
// peer or by the application, and the removal of a link with everything that refers to it.
#include <algorithm>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/link_management/internal.hpp"

namespace dadezaver_core::node {

namespace lm = link_management;
using lm::detail::find_link;
using lm::detail::T;

namespace {
constexpr std::uint8_t KEEPALIVE_REQUEST = 0xFF;
constexpr std::size_t LINK_IDENTIFY_LEN = 128;
}  // namespace

void NodeCore::handle_keepalive(const LinkId& link_id, const packet::Packet& packet, std::uint64_t now_s) {
  auto* l = find_link(links, link_id);
  if (l == nullptr) return;
  l->last_inbound_s = now_s;
  const auto payload = packet.data.as_slice();
  const bool usable = l->state == link::LinkState::Active || l->state == link::LinkState::Stale;
  if (!usable || payload.size() != 1 || l->initiator || payload[0] != KEEPALIVE_REQUEST) return;
  if (auto reply = l->build_keepalive_packet()) route_link_packet(link_id, *reply);
}

void NodeCore::handle_link_identify(const LinkId& link_id, const packet::Packet& packet, std::uint64_t now_s) {
  auto* l = find_link(links, link_id);
  if (l == nullptr) return;
  if (l->initiator) {
    DZN_LOG(Debug, T, "LinkIdentify rejected: we are initiator", {{"link", link_id.to_string()}});
    return;
  }
  if (l->state != link::LinkState::Active) return;
  l->last_inbound_s = now_s;
  const auto payload = packet.data.as_slice();
  dadur_base::Bytes plain(payload.size());
  auto n = l->decrypt(payload, plain);
  if (!n) {
    DZN_LOG(Debug, T, "LinkIdentify decryption failed", {{"link", link_id.to_string()}});
    return;
  }
  plain.resize(*n);
  if (plain.size() != LINK_IDENTIFY_LEN) {
    DZN_LOG(Debug, T, "LinkIdentify rejected: wrong plaintext length", {{"link", link_id.to_string()}, {"len", plain.size()}});
    return;
  }
  const dadur_base::ByteView keys(plain.data(), 64);
  auto id = identity::Identity::from_public_key_bytes(keys);
  if (!id) {
    DZN_LOG(Debug, T, "LinkIdentify rejected: invalid public key",
            {{"link", link_id.to_string()}, {"e", identity::to_string(id.error())}});
    return;
  }
  dadur_base::Bytes signed_part(link_id.bytes.begin(), link_id.bytes.end());
  signed_part.insert(signed_part.end(), keys.begin(), keys.end());
  if (!id->verify(signed_part, dadur_base::ByteView(plain.data() + 64, 64))) {
    DZN_LOG(Debug, T, "LinkIdentify rejected: invalid signature", {{"link", link_id.to_string()}});
    return;
  }
  const auto identity_hash = id->hash();
  DZN_LOG(Debug, T, "Link peer identified",
          {{"link", link_id.to_string()}, {"identity", lm::detail::hx(identity_hash)}});
  l->set_remote_identity(std::move(*id));
  pending_events.emplace_back(event::LinkIdentified{link_id, identity_hash});
}

void NodeCore::handle_close_packet(const LinkId& link_id, const packet::Packet& packet) {
  auto* l = find_link(links, link_id);
  if (l == nullptr) return;
  if (!l->process_close(packet.data.as_slice())) return;
  DZN_LOG(Debug, T, fmt::format("Link <{}> closed by peer", link_id.to_string()));
  const bool initiator = l->initiator;
  const DestinationHash dest{l->destination_hash};
  remove_link(link_id);
  emit_link_closed(link_id, link::LinkCloseReason::PeerClosed, initiator, dest);
}

std::expected<NodeCore::TickOutput, link::LinkError> NodeCore::identify_link(const LinkId& requested_id) {
  using K = link::LinkError::Kind;
  auto alias = link_id_aliases.find(requested_id);
  const LinkId link_id = alias == link_id_aliases.end() ? requested_id : alias->second;
  const auto* l = find_link(links, link_id);
  if (l == nullptr) return std::unexpected(link::LinkError(K::NotFound));
  if (!l->initiator || l->state != link::LinkState::Active) return std::unexpected(link::LinkError(K::InvalidState));
  const identity::Identity& me = node_identity();
  const auto keys = me.public_key_bytes();
  dadur_base::Bytes plain(link_id.bytes.begin(), link_id.bytes.end());
  plain.insert(plain.end(), keys.begin(), keys.end());
  auto signature = me.sign(plain);
  if (!signature) return std::unexpected(link::LinkError(K::NoIdentity));
  plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(link_id.bytes.size()));
  plain.insert(plain.end(), signature->begin(), signature->end());
  auto packet = l->build_data_packet_with_context(plain, static_cast<std::uint8_t>(packet::PacketContext::LinkIdentify), rng);
  if (!packet) return std::unexpected(packet.error());
  route_link_packet(link_id, *packet);
  return process_events_and_actions();
}

NodeCore::TickOutput NodeCore::close_link(const LinkId& requested_id) {
  auto alias = link_id_aliases.find(requested_id);
  const LinkId link_id = alias == link_id_aliases.end() ? requested_id : alias->second;
  auto* l = find_link(links, link_id);
  if (l == nullptr) return process_events_and_actions();
  const bool initiator = l->initiator;
  const DestinationHash dest{l->destination_hash};
  auto close = l->build_close_packet(rng);
  l->state = link::LinkState::Closed;
  if (close) route_link_packet(link_id, *close);
  remove_link(link_id);
  emit_link_closed(link_id, link::LinkCloseReason::Normal, initiator, dest);
  return process_events_and_actions();
}

void NodeCore::remove_link(const LinkId& link_id) {
  links.erase(link_id);
  link_retries.erase(link_id);
  transport.local_destinations.erase(link_id.bytes);
  std::erase_if(link_id_aliases, [&](const auto& kv) { return kv.second == link_id; });
  incoming_link_arrivals.erase(link_id);
  resource_proof_order.erase(link_id);
}

void NodeCore::emit_link_closed(const LinkId& link_id, link::LinkCloseReason reason, bool is_initiator,
                                const DestinationHash& destination_hash) {
  LinkId reported = link_id;
  if (auto it = link_id_origins.find(link_id); it != link_id_origins.end()) {
    reported = it->second;
    link_id_origins.erase(it);
  }
  receipts.remove_for_link(link_id);
  if (reported != link_id) receipts.remove_for_link(reported);
  std::erase_if(pending_requests,
                [&](const auto& kv) { return kv.second.link_id == link_id || kv.second.link_id == reported; });
  if (reason == link::LinkCloseReason::Timeout && is_initiator && !transport.config().enable_transport) {
    transport.expire_path(destination_hash.bytes);
    const std::uint64_t now = now_ms();
    std::array<std::uint8_t, 16> tag{};
    for (int i = 0; i < 8; ++i) tag[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    std::copy_n(destination_hash.bytes.begin(), 8, tag.begin() + 8);
    if (auto r = transport.request_path(destination_hash.bytes, std::nullopt, tag); !r) {
      DZN_LOG(Debug, T, "path request failed (best-effort)", {{"e", r.error().to_string()}});
    }
  }
  pending_events.emplace_back(event::LinkClosed{reported, reason, is_initiator, destination_hash});
}

}  // namespace dadezaver_core::node

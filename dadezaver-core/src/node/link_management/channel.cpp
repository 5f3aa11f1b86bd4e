// The receiving side of a link's channel: messages put in order, delivered once, and proved.
#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/link_management/internal.hpp"

namespace dadezaver_core::node {

namespace lm = link_management;
using lm::detail::elapsed;
using lm::detail::find_link;
using lm::detail::hx;
using lm::detail::T;
using link::channel::ChannelError;
using link::channel::ReceiveOutcome;

namespace {
constexpr std::uint64_t RX_RING_WARN_SPACING_MS = 5'000;
}  // namespace

void NodeCore::handle_channel_packet(const LinkId& link_id, const packet::Packet& packet, dadur_base::ByteView raw,
                                     std::uint64_t now_ms) {
  auto* l = find_link(links, link_id);
  if (l == nullptr || l->state != link::LinkState::Active) {
    DZN_LOG(Trace, T, "Channel packet for non-active link, ignoring", {{"link", link_id.to_string()}});
    return;
  }
  l->last_inbound_s = now_ms / 1000;
  const auto payload = packet.data.as_slice();
  dadur_base::Bytes plain(payload.size());
  auto n = l->decrypt(payload, plain);
  if (!n) {
    DZN_LOG(Debug, T, "Channel packet decryption failed", {{"link", link_id.to_string()}});
    return;
  }
  plain.resize(*n);
  auto& channel = l->ensure_channel(l->rtt_ms());
  const auto hash = packet::packet_hash(raw);
  std::vector<dadur_base::Bytes> proofs;
  bool ring_full = false;

  auto received = channel.receive(plain, hash);
  if (received) {
    switch (received->kind) {
      case ReceiveOutcome::Kind::Delivered: {
        auto& env = *received->envelope;
        DZN_LOG(Debug, T, "link_mgr: channel message received (in-order)",
                {{"seq", env.sequence}, {"msgtype", env.msgtype}, {"len", env.data.size()}});
        pending_events.emplace_back(event::MessageReceived{link_id, env.msgtype, env.sequence, std::move(env.data)});
        if (auto proof = build_channel_proof_from_hash(*l, link_id, hash)) proofs.push_back(std::move(*proof));
        break;
      }
      case ReceiveOutcome::Kind::Buffered:
        DZN_LOG(Debug, T, "link_mgr: channel message buffered (out-of-order)");
        break;
      case ReceiveOutcome::Kind::AlreadyBuffered:
        break;
      case ReceiveOutcome::Kind::Duplicate:
        if (auto proof = build_channel_proof_from_hash(*l, link_id, hash)) proofs.push_back(std::move(*proof));
        break;
    }
  } else if (received.error().kind == ChannelError::Kind::RxRingFull) {
    ring_full = true;
  } else {
    DZN_LOG(Debug, T, "link_mgr: channel receive failed", {{"e", received.error().debug()}});
  }

  for (auto& entry : channel.drain_received()) {
    pending_events.emplace_back(
        event::MessageReceived{link_id, entry.envelope.msgtype, entry.envelope.sequence, std::move(entry.envelope.data)});
    if (auto proof = build_channel_proof_from_hash(*l, link_id, entry.packet_hash)) proofs.push_back(std::move(*proof));
  }
  if (ring_full) update_rx_ring_full(now_ms);
  for (const auto& proof : proofs) route_link_packet(link_id, proof);
}

std::optional<dadur_base::Bytes> NodeCore::build_channel_proof_from_hash(const link::Link& l, const LinkId& link_id,
                                                                         const std::array<std::uint8_t, 32>& hash) {
  const identity::Ed25519SigningKey* key = nullptr;
  if (l.dest_signing_key) {
    key = &*l.dest_signing_key;
  } else if (l.own_signing_key) {
    key = &*l.own_signing_key;
  }
  if (key == nullptr) {
    DZN_LOG(Warn, T, "link_mgr: channel proof skipped — no signing key", {{"link", link_id.to_string()}});
    return std::nullopt;
  }
  auto proof = l.build_data_proof_packet_with_signing_key(hash, *key);
  if (!proof) {
    DZN_LOG(Warn, T, "link_mgr: channel proof build failed",
            {{"hash", hx(hash)},
             {"link", link_id.to_string()},
             {"error", link::LinkError(link::LinkError::Kind::InvalidState).to_string()}});
    return std::nullopt;
  }
  DZN_LOG(Debug, T, "link_mgr: channel proof generated",
          {{"hash", hx(hash)}, {"link", link_id.to_string()}, {"proof_len", proof->size()}});
  return proof;
}

void NodeCore::update_rx_ring_full(std::uint64_t now_ms) {
  rx_ring_drops += 1;
  const std::uint64_t since = elapsed(now_ms, rx_ring_warned_at_ms);
  if (rx_ring_warned_at_ms != 0 && since < RX_RING_WARN_SPACING_MS) return;
  DZN_LOG(Warn, T,
          fmt::format("link_mgr: channel rx_ring full — {} messages dropped in last {}s (cap={})", rx_ring_drops,
                      since / 1000, link::channel::RX_RING_LIMIT));
  rx_ring_drops = 0;
  rx_ring_warned_at_ms = now_ms;
}

}  // namespace dadezaver_core::node

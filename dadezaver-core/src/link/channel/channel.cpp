#include "dadezaver-core/src/link/channel/channel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/src/log.hpp"

namespace dadezaver_core::link::channel {
namespace {

constexpr std::string_view LOG_TARGET = "dadezaver_core::link::channel";

std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string ChannelError::debug() const {
  switch (kind) {
    case Kind::InvalidMsgType: return "InvalidMsgType";
    case Kind::TooLarge: return "TooLarge";
    case Kind::EnvelopeTooShort: return "EnvelopeTooShort";
    case Kind::EnvelopeTruncated: return "EnvelopeTruncated";
    case Kind::InvalidStreamId: return "InvalidStreamId";
    case Kind::Busy: return "Busy";
    case Kind::PacingDelay: return fmt::format("PacingDelay {{ ready_at_ms: {} }}", ready_at_ms);
    case Kind::RxRingFull: return "RxRingFull";
  }
  return "InvalidMsgType";
}

RttTier tier_for_rtt(std::uint64_t rtt_ms) {
  if (rtt_ms < 180) return {16, 48};
  if (rtt_ms < 750) return {2, 12};
  if (rtt_ms < 2000) return {2, 5};
  return {1, 3};
}

void Channel::update_window_for_rtt(std::uint64_t rtt_ms) {
  const auto tier = tier_for_rtt(rtt_ms);
  window_min = tier.window_min;
  window_max = tier.window_max;
  window = std::min(std::max(window, window_min), window_max);
  if (rtt_ms >= 2000)
    dadur_base::log::debug(LOG_TARGET, "channel: VERY_SLOW tier (RTT >= 2s), window_max=3", {{"rtt_ms", rtt_ms}});
}

std::expected<ReceiveOutcome, ChannelError> Channel::receive(dadur_base::ByteView bytes,
                                                            const PacketHash& packet_hash) {
  using K = ChannelError::Kind;
  if (bytes.size() < envelope::ENVELOPE_HEADER_LEN) return std::unexpected(ChannelError{K::EnvelopeTooShort});
  const std::size_t len = (std::size_t{bytes[4]} << 8) | bytes[5];
  if (bytes.size() < envelope::ENVELOPE_HEADER_LEN + len) return std::unexpected(ChannelError{K::EnvelopeTruncated});
  Envelope env;
  env.msgtype = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  env.sequence = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  env.data.assign(bytes.begin() + 6, bytes.begin() + 6 + static_cast<std::ptrdiff_t>(len));

  const std::uint16_t s = env.sequence;
  if (s == next_rx) {
    ++next_rx;
    if (!rx_ring.empty()) rx_ring.pop_front();
    return ReceiveOutcome{ReceiveOutcome::Kind::Delivered, std::move(env)};
  }
  const std::uint16_t d = static_cast<std::uint16_t>(s - next_rx);
  if (d >= 0x8000) {
    dadur_base::log::debug(LOG_TARGET, "channel: duplicate/backward sequence, re-proving",
                           {{"seq", s}, {"next_rx", next_rx}});
    return ReceiveOutcome{ReceiveOutcome::Kind::Duplicate, std::nullopt};
  }
  if (d >= RX_RING_LIMIT) return std::unexpected(ChannelError{K::RxRingFull});
  while (rx_ring.size() < std::size_t{d} + 1) rx_ring.emplace_back();
  const bool occupied = rx_ring[d].has_value();
  rx_ring[d] = RxEntry{std::move(env), packet_hash};
  return ReceiveOutcome{occupied ? ReceiveOutcome::Kind::AlreadyBuffered : ReceiveOutcome::Kind::Buffered,
                        std::nullopt};
}

std::vector<RxEntry> Channel::drain_received() {
  std::vector<RxEntry> out;
  while (!rx_ring.empty() && rx_ring.front() && rx_ring.front()->envelope.sequence == next_rx) {
    out.push_back(std::move(*rx_ring.front()));
    rx_ring.pop_front();
    ++next_rx;
  }
  return out;
}

std::uint64_t Channel::effective_rtt(std::uint64_t rtt_ms) const {
  return srtt > 0.0 ? saturating_u64(srtt) : rtt_ms;
}

std::uint64_t Channel::timeout_ms(std::uint64_t e, std::uint64_t queue_depth, std::uint8_t tries) const {
  const double base = std::max(2.5 * static_cast<double>(e), 100.0);
  const double w = static_cast<double>(std::max<std::uint64_t>(window, 1));
  const double t = (static_cast<double>(e) / w * static_cast<double>(queue_depth) + base) *
                   std::pow(1.5, static_cast<double>(tries) - 1.0);
  return saturating_u64(t);
}

bool Channel::mark_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms) {
  auto it = std::find_if(tx_ring.begin(), tx_ring.end(),
                         [&](const TxEntry& e) { return e.envelope.sequence == sequence; });
  if (it == tx_ring.end()) {
    dadur_base::log::debug(LOG_TARGET, "channel: delivered — seq not found (duplicate ACK?)",
                           {{"seq", sequence}, {"tx_ring", tx_ring.size()}});
    return false;
  }
  if (now_ms > it->sent_at_ms && it->tries == 1) {
    const double sample = static_cast<double>(now_ms - it->sent_at_ms);
    if (srtt == 0.0) {
      srtt = sample;
      rttvar = sample / 2.0;
    } else {
      const double old = srtt;
      rttvar = 0.75 * rttvar + 0.25 * std::fabs(old - sample);
      srtt = 0.875 * old + 0.125 * sample;
    }
    dadur_base::log::debug(LOG_TARGET, "channel: srtt updated", {{"srtt", srtt}, {"rttvar", rttvar}});
  }
  tx_ring.erase(it);
  update_window_for_rtt(rtt_ms);
  if (window < window_max) ++window;
  if (rtt_ms != 0 && window != 0) pacing_ms = std::max<std::uint64_t>(rtt_ms / window, 1);
  const std::uint64_t e = srtt > 0.0 ? saturating_u64(srtt) : rtt_ms;
  if (window != 0 && e != 0) pacing_ms = std::max<std::uint64_t>(e / window, 1);
  dadur_base::log::debug(LOG_TARGET, "channel: delivered",
                         {{"seq", sequence}, {"tx_ring", tx_ring.size()}, {"window", window}, {"srtt", srtt}});
  return true;
}

std::vector<ChannelAction> Channel::poll(std::uint64_t now_ms, std::uint64_t rtt_ms) {
  const std::uint64_t e = effective_rtt(rtt_ms);
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < tx_ring.size(); ++i) {
    const auto& entry = tx_ring[i];
    if (entry.status != TX_STATUS_SENT) continue;
    const auto t = timeout_ms(e, entry.queue_depth, entry.tries);
    if (now_ms >= saturating_add(entry.sent_at_ms, t)) due.push_back(i);
  }
  std::vector<ChannelAction> actions;
  std::size_t processed = 0;
  std::uint64_t repeated = 0;
  for (std::size_t i : due) {
    auto& entry = tx_ring[i];
    ++processed;
    if (entry.tries >= max_tries) {
      dadur_base::log::debug(LOG_TARGET, "channel: max retries exceeded — tearing down link",
                             {{"seq", entry.envelope.sequence}, {"tries", entry.tries}, {"max_tries", max_tries}});
      entry.status = TX_STATUS_GIVEN_UP;
      actions.push_back(ChannelAction{ChannelAction::Kind::TearDown, {}, entry.envelope.sequence, entry.tries});
      break;
    }
    if (entry.tries >= 2) ++repeated;
    ++entry.tries;
    entry.sent_at_ms = now_ms;
    actions.push_back(
        ChannelAction{ChannelAction::Kind::Retransmit, entry.envelope.pack(), entry.envelope.sequence, entry.tries});
    dadur_base::log::debug(LOG_TARGET, "channel: retransmit",
                           {{"seq", entry.envelope.sequence},
                            {"tries", entry.tries},
                            {"tx_ring", tx_ring.size()},
                            {"timeout_ms", timeout_ms(e, tx_ring.size(), entry.tries)},
                            {"pacing_ms", pacing_ms}});
  }
  if (processed > 0) {
    for (std::size_t i = 0; i < processed; ++i) {
      update_window_for_rtt(rtt_ms);
      if (window > window_min) --window;
      if (rtt_ms != 0 && window != 0) pacing_ms = std::max<std::uint64_t>(rtt_ms / window, 1);
    }
    if (e != 0 && window != 0) pacing_ms = std::max<std::uint64_t>(e / window, 1);
  }
  if (repeated > 0 && pacing_ms != 0) {
    const std::uint64_t doublings = std::min<std::uint64_t>(repeated, 10);
    const std::uint64_t factor = std::uint64_t{1} << doublings;
    const std::uint64_t product = pacing_ms > std::numeric_limits<std::uint64_t>::max() / factor
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : pacing_ms * factor;
    pacing_ms = std::min(std::max<std::uint64_t>(e, 1), product);
    dadur_base::log::debug(LOG_TARGET, "channel: pacing backoff",
                           {{"pacing_ms", pacing_ms}, {"doublings", doublings}, {"eff_rtt", e}});
  }
  return actions;
}

std::expected<dadur_base::Bytes, ChannelError> Channel::send(std::uint16_t msgtype, dadur_base::ByteView data,
                                                            std::uint64_t now_ms, std::size_t link_mdu) {
  using K = ChannelError::Kind;
  if (data.size() > 0xFFFF || envelope::ENVELOPE_HEADER_LEN + data.size() > link_mdu)
    return std::unexpected(ChannelError{K::TooLarge});
  const auto waiting = static_cast<std::uint64_t>(std::count_if(
      tx_ring.begin(), tx_ring.end(), [](const TxEntry& e) { return e.status == TX_STATUS_SENT; }));
  if (waiting >= window) return std::unexpected(ChannelError{K::Busy});
  TxEntry entry;
  entry.envelope = Envelope{dadur_base::Bytes(data.begin(), data.end()), msgtype, next_tx};
  entry.sent_at_ms = now_ms;
  entry.status = TX_STATUS_SENT;
  entry.tries = 1;
  auto packed = entry.envelope.pack();
  tx_ring.push_back(std::move(entry));
  tx_ring.back().queue_depth = tx_ring.size();
  ++next_tx;
  return packed;
}

}  // namespace dadezaver_core::link::channel

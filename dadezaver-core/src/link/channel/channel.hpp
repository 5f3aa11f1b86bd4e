// Reliable, ordered delivery of small typed messages over a link: a receive ring that reorders
// by sequence number and a transmit ring that retransmits on RTT-derived time-outs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/link/channel/envelope.hpp"

namespace dadezaver_core::link::channel {

using envelope::Envelope;
using PacketHash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t RX_RING_LIMIT = 512;
inline constexpr std::uint8_t TX_STATUS_SENT = 1;
inline constexpr std::uint8_t TX_STATUS_GIVEN_UP = 3;

struct ChannelError {
  enum class Kind : std::uint8_t {
    InvalidMsgType = 0,
    TooLarge = 1,
    EnvelopeTooShort = 2,
    EnvelopeTruncated = 3,
    InvalidStreamId = 4,
    Busy = 5,
    PacingDelay = 6,
    RxRingFull = 7,
  };
  Kind kind;
  std::uint64_t ready_at_ms = 0;  // PacingDelay only

  // The variant name; PacingDelay { ready_at_ms: N }.
  std::string debug() const;
  bool operator==(const ChannelError&) const = default;
};

struct TxEntry {
  Envelope envelope;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t queue_depth = 0;
  std::uint8_t status = TX_STATUS_SENT;
  std::uint8_t tries = 1;
};

struct RxEntry {
  Envelope envelope;
  PacketHash packet_hash{};
};

struct ReceiveOutcome {
  enum class Kind : std::uint8_t { Delivered, Buffered, AlreadyBuffered, Duplicate };
  Kind kind;
  std::optional<Envelope> envelope;  // Delivered only
};

struct ChannelAction {
  enum class Kind : std::uint8_t { Retransmit, TearDown };
  Kind kind;
  dadur_base::Bytes packet;  // Retransmit: the packed envelope
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;
};

struct RttTier {
  std::uint64_t window_min;
  std::uint64_t window_max;
};
RttTier tier_for_rtt(std::uint64_t rtt_ms);

class Channel {
 public:
  std::expected<ReceiveOutcome, ChannelError> receive(dadur_base::ByteView bytes, const PacketHash& packet_hash);
  std::vector<RxEntry> drain_received();
  bool mark_delivered(std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms);
  std::vector<ChannelAction> poll(std::uint64_t now_ms, std::uint64_t rtt_ms);
  void update_window_for_rtt(std::uint64_t rtt_ms);

  // Queues a new message: the next sequence number (from 0, wrapping at 16 bits), status 1,
  // one try, sent now, queue depth the transmit ring's length with it. Returns the packed
  // envelope for a link data packet with context Channel. Busy while the unacknowledged entries
  // fill the window; TooLarge when the packed envelope exceeds the link MDU.
  std::expected<dadur_base::Bytes, ChannelError> send(std::uint16_t msgtype, dadur_base::ByteView data,
                                                      std::uint64_t now_ms, std::size_t link_mdu);

  // The effective RTT in ms: srtt truncated when there is a sample, else the link RTT.
  std::uint64_t effective_rtt(std::uint64_t rtt_ms) const;
  // The retransmit time-out of an entry with the given depth and try count.
  std::uint64_t timeout_ms(std::uint64_t eff_rtt, std::uint64_t queue_depth, std::uint8_t tries) const;

  std::deque<TxEntry> tx_ring;
  std::deque<std::optional<RxEntry>> rx_ring;
  std::uint64_t window = 2;
  std::uint64_t window_min = 2;
  std::uint64_t window_max = 5;
  std::uint64_t pacing_ms = 0;
  double srtt = 0.0;
  double rttvar = 0.0;
  std::uint16_t next_rx = 0;
  std::uint16_t next_tx = 0;
  std::uint8_t max_tries = 8;
};

}  // namespace dadezaver_core::link::channel

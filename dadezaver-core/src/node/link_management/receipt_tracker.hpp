// Delivery receipts of channel packets sent on links: each packet's hash is remembered with its
// link and channel sequence until the peer's data proof for it arrives, the receipt expires, a
// newer copy of the same message replaces it, or the link ends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/link/link.hpp"

namespace dadezaver_core::node::link_management {

inline constexpr std::uint64_t RECEIPT_TIMEOUT_MS = 30'000;

struct Receipt {
  std::array<std::uint8_t, 32> packet_hash{};
  std::array<std::uint8_t, 16> truncated_hash{};
  link::LinkId link_id;
  std::uint64_t sent_at_ms = 0;
  std::uint16_t sequence = 0;
};

class ReceiptTracker {
 public:
  // Records the packet just sent on `link_id` for channel message `sequence`, replacing the
  // receipt of an earlier copy of that message. ("register" itself is a reserved word.)
  void register_receipt(dadur_base::ByteView packet, const link::LinkId& link_id, std::uint16_t sequence,
                        std::uint64_t now_ms);

  // The link id and full packet hash of the first receipt with this truncated hash.
  std::optional<std::pair<link::LinkId, std::array<std::uint8_t, 32>>> lookup_receipt(
      const std::array<std::uint8_t, 16>& truncated_hash) const;

  // Removes the first receipt with this truncated hash (the last receipt takes its place) and
  // returns its sequence number.
  std::optional<std::uint16_t> confirm_delivery(const std::array<std::uint8_t, 16>& truncated_hash);

  // Drops every receipt of the link, keeping the order of the others.
  void remove_for_link(const link::LinkId& link_id);

  // Drops every receipt registered more than 30 s before `now_ms`.
  void expire(std::uint64_t now_ms);

  // The earliest registration time + 30 s (saturating), or nothing when empty.
  std::optional<std::uint64_t> earliest_expiry() const;

  std::size_t len() const { return receipts_.size(); }
  bool empty() const { return receipts_.empty(); }
  const std::vector<Receipt>& receipts() const { return receipts_; }

 private:
  std::vector<Receipt> receipts_;
};

}  // namespace dadezaver_core::node::link_management

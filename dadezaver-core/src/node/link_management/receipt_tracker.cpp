#include "dadezaver-core/src/node/link_management/receipt_tracker.hpp"

#include <algorithm>
#include <limits>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadezaver-core/src/packet.hpp"

namespace dadezaver_core::node::link_management {

namespace {
constexpr std::string_view kTarget = "dadezaver_core::node::link_management";
}

void ReceiptTracker::register_receipt(dadur_base::ByteView packet, const link::LinkId& link_id,
                                      std::uint16_t sequence, std::uint64_t now_ms) {
  std::erase_if(receipts_, [&](const Receipt& r) { return r.link_id == link_id && r.sequence == sequence; });
  Receipt r;
  r.packet_hash = packet::packet_hash(packet);
  std::copy_n(r.packet_hash.begin(), 16, r.truncated_hash.begin());
  r.link_id = link_id;
  r.sent_at_ms = now_ms;
  r.sequence = sequence;
  dadur_base::log::debug(kTarget, "link_mgr: registered channel receipt",
                         {{"hash", dadur_base::hex::encode(r.packet_hash)},
                          {"truncated", dadur_base::hex::encode(r.truncated_hash)},
                          {"link", link_id.to_string()}});
  receipts_.push_back(r);
}

std::optional<std::pair<link::LinkId, std::array<std::uint8_t, 32>>> ReceiptTracker::lookup_receipt(
    const std::array<std::uint8_t, 16>& truncated_hash) const {
  for (const auto& r : receipts_) {
    if (r.truncated_hash == truncated_hash) return std::pair{r.link_id, r.packet_hash};
  }
  return std::nullopt;
}

std::optional<std::uint16_t> ReceiptTracker::confirm_delivery(const std::array<std::uint8_t, 16>& truncated_hash) {
  for (std::size_t i = 0; i < receipts_.size(); ++i) {
    if (receipts_[i].truncated_hash != truncated_hash) continue;
    const std::uint16_t seq = receipts_[i].sequence;
    if (i + 1 != receipts_.size()) receipts_[i] = receipts_.back();
    receipts_.pop_back();
    return seq;
  }
  return std::nullopt;
}

void ReceiptTracker::remove_for_link(const link::LinkId& link_id) {
  std::erase_if(receipts_, [&](const Receipt& r) { return r.link_id == link_id; });
}

void ReceiptTracker::expire(std::uint64_t now_ms) {
  std::erase_if(receipts_, [&](const Receipt& r) {
    const std::uint64_t age = now_ms > r.sent_at_ms ? now_ms - r.sent_at_ms : 0;
    return age > RECEIPT_TIMEOUT_MS;
  });
}

std::optional<std::uint64_t> ReceiptTracker::earliest_expiry() const {
  std::optional<std::uint64_t> best;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const auto& r : receipts_) {
    const std::uint64_t at = r.sent_at_ms > kMax - RECEIPT_TIMEOUT_MS ? kMax : r.sent_at_ms + RECEIPT_TIMEOUT_MS;
    if (!best || at < *best) best = at;
  }
  return best;
}

}  // namespace dadezaver_core::node::link_management

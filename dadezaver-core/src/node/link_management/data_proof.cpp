// Proofs of packets sent on links: matched to their delivery receipt, checked against the
// peer's link key, and turned into a delivery of the channel message.
#include <algorithm>

#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/link_management/internal.hpp"

namespace dadezaver_core::node {

namespace lm = link_management;
using lm::detail::find_link;
using lm::detail::hx;
using lm::detail::link_id_of;
using lm::detail::T;

void NodeCore::handle_data_proof(const packet::Packet& packet) {
  const LinkId link_id = link_id_of(packet);
  const auto payload = packet.data.as_slice();
  std::array<std::uint8_t, 32> proof_hash{};
  std::copy_n(payload.begin(), 32, proof_hash.begin());
  std::array<std::uint8_t, 16> truncated{};
  std::copy_n(payload.begin(), 16, truncated.begin());
  DZN_LOG(Debug, T, "link_mgr: data proof received",
          {{"proof_hash", hx(proof_hash)},
           {"truncated", hx(truncated)},
           {"link", link_id.to_string()},
           {"receipts", receipts.len()}});
  auto receipt = receipts.lookup_receipt(truncated);
  if (!receipt) {
    DZN_LOG(Debug, T, "link_mgr: data proof — no matching receipt", {{"receipts", receipts.len()}});
    return;
  }
  if (receipt->first != link_id) {
    DZN_LOG(Debug, T, "link_mgr: data proof — link_id mismatch");
    return;
  }
  const auto* l = find_link(links, link_id);
  if (l == nullptr || !l->validate_data_proof(payload, receipt->second)) {
    DZN_LOG(Debug, T, "link_mgr: data proof — signature validation failed");
    return;
  }
  try_confirm_rtt(link_id);
  auto sequence = receipts.confirm_delivery(truncated);
  if (!sequence) return;
  DZN_LOG(Debug, T, "link_mgr: data proof validated — delivered", {{"receipts", receipts.len()}});
  if (auto* lm_link = find_link(links, link_id); lm_link != nullptr && lm_link->channel) {
    lm_link->channel->mark_delivered(*sequence, now_ms(), lm_link->rtt_ms());
  }
  pending_events.emplace_back(event::LinkDeliveryConfirmed{link_id, receipt->second});
}

}  // namespace dadezaver_core::node

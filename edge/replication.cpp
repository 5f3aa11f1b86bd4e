#include "edge/replication.hpp"

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"

namespace dadur_edge::replication {

namespace {
namespace json = dadur_base::json;
using json::field;
using json::Tag;
}  // namespace

inline auto json_record(Tag<FountainHoldingClaim>) {
  using C = FountainHoldingClaim;
  return json::record<C>("FountainHoldingClaim", field("peer_id", &C::peer_id), field("content_id", &C::content_id),
                         field("symbol_ids", &C::symbol_ids), field("observed_at_unix_ms", &C::observed_at_unix_ms),
                         field("claim_version", &C::claim_version), field("signature", &C::signature),
                         field("signature_ml_dsa_65", &C::signature_ml_dsa_65), field("pqc_key_id", &C::pqc_key_id));
}

void ObservedClaims::upsert(FountainHoldingClaim claim) {
  auto& slot = by_content_[claim.content_id];
  std::string peer = claim.peer_id;
  slot.insert_or_assign(std::move(peer), Observed{std::move(claim), std::chrono::steady_clock::now()});
}

boost::asio::awaitable<void> FountainSwarmRuntime::register_observed_claim(FountainHoldingClaim claim) {
  auto guard = co_await claims_lock_.write();
  claims_.upsert(std::move(claim));
}

boost::asio::awaitable<std::optional<FountainHoldingClaim>> FountainSwarmRuntime::observed_claim(std::string content_id,
                                                                                                std::string peer_id) {
  auto guard = co_await claims_lock_.read();
  const auto& by = claims_.by_content();
  auto c = by.find(content_id);
  if (c == by.end()) co_return std::nullopt;
  auto p = c->second.find(peer_id);
  if (p == c->second.end()) co_return std::nullopt;
  co_return p->second.claim;
}

}  // namespace dadur_edge::replication

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_edge::replication::FountainHoldingClaim)

// What the edge holds of replication and the fountain swarm: the coordinator registry its inbound
// loop routes replication frames through (edge/replication/), and the swarm runtime that takes
// the holding claims peers send.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/json/fwd.hpp"

#include "base/src/async/mutex.hpp"

namespace dadur_edge::replication {

namespace registry {
class ReplicationRegistry;
}
using registry::ReplicationRegistry;

// A peer's claim to hold symbols of a fountain-coded content.
struct FountainHoldingClaim {
  std::string peer_id;
  std::string content_id;
  std::vector<std::uint32_t> symbol_ids;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint32_t claim_version = 0;
  std::string signature;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  bool operator==(const FountainHoldingClaim&) const = default;
};

// The claims seen from peers, by content then peer; a later claim for the same pair replaces the
// earlier one.
class ObservedClaims {
 public:
  struct Observed {
    FountainHoldingClaim claim;
    std::chrono::steady_clock::time_point observed_at;
  };
  void upsert(FountainHoldingClaim claim);
  const std::map<std::string, std::map<std::string, Observed>>& by_content() const { return by_content_; }

 private:
  std::map<std::string, std::map<std::string, Observed>> by_content_;
};

// The running fountain swarm (held by the edge once installed).
class FountainSwarmRuntime {
 public:
  virtual ~FountainSwarmRuntime() = default;
  // Records a claim under the write side of the observed-claims lock.
  virtual boost::asio::awaitable<void> register_observed_claim(FountainHoldingClaim claim);
  // A copy of the claim of (content, peer), if one was observed.
  boost::asio::awaitable<std::optional<FountainHoldingClaim>> observed_claim(std::string content_id, std::string peer_id);

 private:
  dadur_base::async::AsyncRwLock claims_lock_;
  ObservedClaims claims_;
};

}  // namespace dadur_edge::replication

DADUR_JSON_DECLARE_CODEC(dadur_edge::replication::FountainHoldingClaim)

// Announce rooting: the only way a peer enters the transport's table of rooted peers. An
// announce roots its node when its app-data is an attestation, the directory roots the attested
// federation key at a steward bootstrap, the attestation verifies against the key the directory
// holds, the chain passes the hybrid policy and the attested transport key is the announcing
// identity's own. The peer is then addressed at the announce's destination.
//
//   RootingContext ctx{.directory = dir, .peers = peers, .event_bus = bus, .policy = policy};
//   RootingOutcome r = co_await root_announce(ctx, event.announce);
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/mutex.hpp"
#include "dadezaver-core/src/announce.hpp"
#include "edge/events.hpp"
#include "edge/inbound/rooting_directory.hpp"
#include "edge/reachability.hpp"

namespace boost::asio {
class thread_pool;
}

namespace dadur_edge::transport::dadezaver {

// How a provenance chain still waiting for its post-quantum half is treated when rooting. Only
// Strict refuses such a chain.
struct HybridPolicy {
  enum class Kind : std::uint8_t { Strict, SoftFreshness, Ed25519Fallback };
  Kind kind = Kind::Strict;
  std::chrono::seconds window{0};  // SoftFreshness only

  static HybridPolicy strict() { return {Kind::Strict, {}}; }
  static HybridPolicy soft_freshness(std::chrono::seconds window) { return {Kind::SoftFreshness, window}; }
  static HybridPolicy ed25519_fallback() { return {Kind::Ed25519Fallback, {}}; }

  // "Strict", "SoftFreshness { window: 60s }", "Ed25519Fallback".
  std::string debug() const;

  friend bool operator==(const HybridPolicy&, const HybridPolicy&) = default;
};

// A federation member whose announce was rooted.
struct RootedPeer {
  verify::ProvenanceChain provenance;                // as the directory returned it
  std::array<std::uint8_t, 32> transport_signing_key{};  // the attested transport Ed25519 key
  std::array<std::uint8_t, 16> destination_hash{};       // of the announce that rooted the peer
  std::uint64_t epoch = 0;
};

using PeerMap = std::unordered_map<std::string, RootedPeer>;

// The rooted peers by federation key id, behind their lock (held for one lookup or change).
struct PeerTable {
  dadur_base::async::AsyncMutex mutex;
  PeerMap map;
};

// What became of one announce.
enum class RootingOutcome : std::uint8_t {
  NoDirectory,        // no rooting directory: dropped
  NotAttestation,     // app-data is not an attestation (warning event)
  Deferred,           // the directory failed; the next announce is tried afresh
  Rejected,           // the directory refused the key
  SignatureRejected,  // the attestation does not verify against the directory's key
  HybridPending,      // the chain waits for its post-quantum half (Strict)
  KeyMalformed,       // the attested transport key does not decode
  KeyMismatch,        // the attested transport key is not the announcing identity's
  Stale,              // already rooted at this epoch with this key, or at a later epoch
  Rooted,             // stored (first time, a greater epoch, or a new key at the same epoch)
};
std::string_view to_string(RootingOutcome outcome);

// What rooting needs of the transport; the caller keeps it alive while rooting runs.
struct RootingContext {
  std::shared_ptr<const verify::RootingDirectory> directory;  // none: nothing is ever rooted
  // Where the blocking directory calls run; on the calling thread when null.
  boost::asio::thread_pool* blocking_pool = nullptr;
  std::shared_ptr<PeerTable> peers;  // required
  std::shared_ptr<events::EventBus> event_bus;
  std::shared_ptr<reachability::ReachabilityTracker> reachability;
  HybridPolicy policy;
};

// Roots (or refuses) one received announce. Logs one line per outcome (target
// "dadur_edge::transport::dadezaver"), publishes at most one announce event and records at most
// one reachability attempt. Holds the peer table's lock from the epoch check to the store.
boost::asio::awaitable<RootingOutcome> root_announce(const RootingContext& context,
                                                     const dadezaver_core::announce::ReceivedAnnounce& announce);

// True when any link of the chain lacks its ML-DSA-65 key or its post-quantum signature.
bool chain_is_hybrid_pending(const verify::ProvenanceChain& chain);

}  // namespace dadur_edge::transport::dadezaver

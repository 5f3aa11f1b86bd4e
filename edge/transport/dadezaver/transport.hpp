// The edge's transport over its own Dadezaver node. Construction loads the transport identity,
// signs the announce attestation that binds it to the federation key, builds and starts the
// node with the edge's inbound destination ("dadur" / "edge" of the transport identity, accepting
// links). `listen` announces that destination, roots announcing peers, accepts inbound links (at
// most `max_inbound_links` at a time) and hands every completed inbound resource to the edge;
// `send` carries one envelope per call as one resource over a link of its own, which it closes
// again on every exit.
//
// Boost.Asio stays out of this header (only <boost/asio/awaitable.hpp>).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/notify.hpp"
#include "base/src/bytes.hpp"
#include "edge/dadezaver_transport.hpp"
#include "edge/transport.hpp"
#include "edge/transport/dadezaver/config.hpp"
#include "edge/transport/dadezaver/rooting.hpp"
#include "edge/transport/dadezaver/stats.hpp"
#include "persist/federation/blackhole.hpp"

namespace dadezaver_std::driver {
class DadezaverNode;
}
namespace dadur_keyring {
class TransportIdentityKeystore;
}
namespace dadur_edge::identity {
class LocalSigner;
}
namespace dadur_edge::events {
class EventBus;
}
namespace dadur_edge::reachability {
class ReachabilityTracker;
}
namespace dadur_edge::verify {
class RootingDirectory;
}
namespace dadur_edge::transport::store_and_forward {
class StoreAndForward;
}

namespace dadur_edge::transport::dadezaver {

using LinkIdBytes = std::array<std::uint8_t, 16>;
using ResourceHash = std::array<std::uint8_t, 32>;
using RequestId = std::array<std::uint8_t, 16>;

// The transport id of this transport's frames, events and queue rows.
inline constexpr std::string_view TRANSPORT_ID = "dadezaver-native";
// The largest envelope `send` carries.
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 8'388'608;
// What the resource encoding adds to the data at most: 4 random bytes ahead of the data, then
// the link token around it (16-byte IV, up to 16 bytes of block padding, 32-byte MAC).
inline constexpr std::uint64_t RESOURCE_ENCODING_OVERHEAD = 4 + 16 + 16 + 32;
// The largest resource the node accepts from a peer: one envelope, encoded.
inline constexpr std::uint64_t MAX_INCOMING_RESOURCE_SIZE = MAX_ENVELOPE_BYTES + RESOURCE_ENCODING_OVERHEAD;

// A directory that addresses peers no announce has been heard from. No caller supplies one yet.
class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  // The peer's 64-byte Dadezaver public key (X25519 key, then Ed25519 key).
  virtual std::optional<std::array<std::uint8_t, 64>> dadezaver_public_key(std::string_view key_id) const = 0;
  // The peer's federation Ed25519 public key.
  virtual std::optional<std::array<std::uint8_t, 32>> federation_ed25519_key(std::string_view key_id) const = 0;
};

// The deny-list rule store as the send path reads it.
class BlackholeRuleStore : public dadur_edge::BlackholeRules {
 public:
  using Record = dadur_persist::federation::blackhole::BlackholeRecord;
  // Every rule in the store's order; the store's error text on failure.
  virtual boost::asio::awaitable<std::expected<std::vector<Record>, std::string>> blackhole_list() = 0;
  // Advances the hit counter of the rule of `identity_hash`.
  virtual boost::asio::awaitable<std::expected<void, std::string>> blackhole_record_hit(
      dadur_base::Bytes identity_hash) = 0;
};

// The second construction input. Only the signer is required.
struct DadezaverAuth {
  // Signs the announce attestation; not kept.
  std::shared_ptr<const dadur_edge::identity::LocalSigner> federation_signer;
  // Roots announcing peers; without one nobody is rooted.
  std::shared_ptr<const dadur_edge::verify::RootingDirectory> rooting_directory;
  std::shared_ptr<const PeerDirectory> peer_directory;
  std::shared_ptr<dadur_edge::events::EventBus> event_bus;
  std::shared_ptr<dadur_edge::reachability::ReachabilityTracker> reachability;
  std::shared_ptr<BlackholeRuleStore> blackhole_rules;
  // Selects the keystore variant of the transport identity; not kept.
  std::shared_ptr<const dadur_keyring::TransportIdentityKeystore> transport_keystore;
  HybridPolicy hybrid_policy;
};

// How long `send` waits for its link and its transfer, and how often it looks.
struct SendTimings {
  std::chrono::milliseconds link_timeout{30'000};
  std::chrono::milliseconds link_poll{50};
  std::chrono::milliseconds resource_timeout{120'000};
  std::chrono::milliseconds resource_poll{100};
};

// A value behind its own lock, held for one lookup or change at a time (never across a wait).
template <typename T>
class Locked {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using Clock = std::chrono::steady_clock;

// The link and resource tables the listen loop keeps and the send path waits on.
struct TransportTables {
  Locked<std::set<LinkIdBytes>> established_links;
  // Resources this node sent that the node reported complete, with when that was reported.
  Locked<std::map<ResourceHash, Clock::time_point>> completed_resources;
  // Unix seconds at which a link was established.
  Locked<std::map<LinkIdBytes, std::uint64_t>> link_established_at;
  // The rooted peer's key id behind an identified link.
  Locked<std::map<LinkIdBytes, std::string>> link_peers;
  struct Response {
    dadur_base::Bytes data;
    Clock::time_point at;
  };
  Locked<std::map<RequestId, Response>> request_responses;
  Locked<std::map<RequestId, Clock::time_point>> timed_out_requests;
  // Links this node accepted from peers and that have not closed yet.
  Locked<std::set<LinkIdBytes>> inbound_links;
  // Wakes the sends waiting now when a link is established or a sent resource completes; a
  // send still polls, so a wake-up it misses costs it one poll interval at most.
  dadur_base::async::Notify changed;

  // Drops completions, responses and time-outs recorded before `cutoff`; gives how many.
  std::size_t prune_older_than(Clock::time_point cutoff);
};

// Entry counts of the tables, for checks that nothing is left behind.
struct TableSizes {
  std::size_t established_links = 0;
  std::size_t completed_resources = 0;
  std::size_t link_established_at = 0;
  std::size_t link_peers = 0;
  std::size_t request_responses = 0;
  std::size_t timed_out_requests = 0;
  std::size_t inbound_links = 0;
  bool operator==(const TableSizes&) const = default;
};

class DadezaverTransport final : public dadur_edge::DadezaverTransport {
 public:
  // Builds and starts the transport's node. Blocks: it reads and writes the identity and the
  // node's storage directory, asks the signer, and starts the node's thread, so call it from a
  // plain thread or a blocking pool. Every failure is a configuration error except the node's
  // start (i/o error "dadezaver node start: {}"); nothing is left running after a failure.
  static std::expected<std::shared_ptr<DadezaverTransport>, TransportError> create(DadezaverTransportConfig config,
                                                                                   DadezaverAuth auth);
  ~DadezaverTransport() override;
  DadezaverTransport(const DadezaverTransport&) = delete;
  DadezaverTransport& operator=(const DadezaverTransport&) = delete;

  // Sends envelopes whose destination cannot be resolved to `store` (when `enabled`). Call it
  // before the transport is shared; a later call replaces the store.
  DadezaverTransport& with_store_and_forward(std::shared_ptr<store_and_forward::StoreAndForward> store, bool enabled);
  // Shorter waits, for tests. Call before the transport is shared.
  DadezaverTransport& with_send_timings(SendTimings timings);

  // Transport.
  boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> send(
      std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) override;
  // Runs until the node stops; a second call fails with "listen called twice".
  boost::asio::awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override;

  // dadur_edge::DadezaverTransport.
  std::array<std::uint8_t, 16> local_dest_hash() const override { return destination_hash_; }
  std::shared_ptr<dadur_edge::BlackholeRules> blackhole_rules() const override { return blackhole_rules_; }

  // The statistics of the interface registered at `index`.
  std::optional<TransportStats> transport_stats(std::size_t index) const;
  // The key id of a rooted peer whose destination hash is `dest_hash`.
  boost::asio::awaitable<std::optional<std::string>> peer_key_id_for_dest_hash(DestinationHash dest_hash) const;

  const DestinationHash& destination_hash() const { return destination_hash_; }
  // The transport identity's public key: X25519 key, then Ed25519 key.
  const std::array<std::uint8_t, 64>& identity_public_key() const { return identity_public_key_; }
  const dadur_base::Bytes& announce_app_data() const { return announce_app_data_; }
  // Announces this node's destination now; the node's error text on failure.
  std::expected<void, std::string> announce_now() const;
  // Asks the listen loop for one more announce, a little over a second from now (for a peer that
  // has just admitted this node). Safe from any thread; requests made meanwhile are one announce.
  void announce_soon() const { announce_requested_->store(true); }
  const DadezaverTransportConfig& config() const { return config_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  const HybridPolicy& hybrid_policy() const { return hybrid_policy_; }
  std::vector<RegisteredInterface> interface_specs() const;

  // Shared state, for the bindings and tests.
  const std::shared_ptr<dadezaver_std::driver::DadezaverNode>& node() const { return node_; }
  const std::shared_ptr<PeerTable>& peers() const { return peers_; }
  const std::shared_ptr<TransportTables>& tables() const { return tables_; }
  TableSizes table_sizes() const;

 private:
  struct Parts;
  explicit DadezaverTransport(Parts parts);
  struct ListenState;

  DadezaverTransportConfig config_;
  std::shared_ptr<dadezaver_std::driver::DadezaverNode> node_;
  dadur_base::Bytes announce_app_data_;
  std::shared_ptr<std::atomic<bool>> announce_requested_ = std::make_shared<std::atomic<bool>>(false);
  struct EventSlot;
  std::unique_ptr<EventSlot> events_;
  std::shared_ptr<PeerTable> peers_;
  std::shared_ptr<TransportTables> tables_;
  std::shared_ptr<const PeerDirectory> peer_directory_;
  std::shared_ptr<const dadur_edge::verify::RootingDirectory> rooting_directory_;
  // One thread for the directory's blocking lookups while an announce is rooted.
  std::unique_ptr<boost::asio::thread_pool> rooting_pool_;
  std::shared_ptr<dadur_edge::events::EventBus> event_bus_;
  std::shared_ptr<dadur_edge::reachability::ReachabilityTracker> reachability_;
  mutable std::mutex interface_specs_mutex_;
  std::vector<RegisteredInterface> interface_specs_;
  std::shared_ptr<BlackholeRuleStore> blackhole_rules_;
  std::shared_ptr<store_and_forward::StoreAndForward> store_and_forward_;
  DestinationHash destination_hash_{};
  std::array<std::uint8_t, 64> identity_public_key_{};
  std::chrono::steady_clock::time_point started_at_;
  HybridPolicy hybrid_policy_;
  bool store_and_forward_enabled_ = false;
  SendTimings send_timings_;
};

// The storage directory of the node: "dadezaver_storage" beside the identity file.
std::filesystem::path storage_directory_for(const std::filesystem::path& identity_path);

}  // namespace dadur_edge::transport::dadezaver

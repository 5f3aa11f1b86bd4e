// A selective forwarding hop for real-time audio/video: per stream a roster of subscribers,
// each with a transit key, a per-link sequence number and a layer policy. Given a chunk whose
// outer layer is already removed, it seals a fresh outer layer for every subscriber whose policy
// admits the chunk's layer. It never holds an epoch key, so it cannot open the media.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/secret_array.hpp"
#include "edge/transport/realtime_av.hpp"

namespace dadur_edge::transport::realtime_av_relay {

// The running mesh node and the relay's own address on it; the relay only holds them.
class DadezaverNode;
using DestinationHash = std::array<std::uint8_t, 16>;

struct StreamId {
  realtime_av::StreamIdBytes bytes{};
  // "StreamId([1, 2, ...])".
  std::string debug_string() const;
  bool operator==(const StreamId&) const = default;
  auto operator<=>(const StreamId&) const = default;
};

struct ReceiverLayerPolicy {
  std::array<std::uint8_t, 3> max{};
  bool admits(const std::array<std::uint8_t, 3>& layer) const {
    return layer[0] <= max[0] && layer[1] <= max[1] && layer[2] <= max[2];
  }
};

struct SubscriberState {
  std::vector<std::uint8_t> link_id;
  dadur_base::SecretArray<32> transit_key;
  std::uint64_t link_seq = 0;
  ReceiverLayerPolicy policy;
};

struct RelayForwardOut {
  std::string subscriber_key_id;
  realtime_av::SealedAvChunk chunk;
};

class RelayError {
 public:
  enum class Kind { NoRoster, NotSubscribed, NoTransitKey, OuterSeal, TransitKeyReused };
  static RelayError no_roster(const StreamId& s) { return RelayError(Kind::NoRoster, s, {}); }
  static RelayError not_subscribed(const StreamId& s, std::string sub) { return RelayError(Kind::NotSubscribed, s, std::move(sub)); }
  static RelayError no_transit_key(const StreamId& s, std::string sub) { return RelayError(Kind::NoTransitKey, s, std::move(sub)); }
  static RelayError outer_seal(realtime_av::RealtimeAvError e) {
    RelayError r(Kind::OuterSeal, {}, {});
    r.seal_text_ = e.to_string();
    return r;
  }
  static RelayError transit_key_reused(const StreamId& s, std::string sub) {
    return RelayError(Kind::TransitKeyReused, s, std::move(sub));
  }
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  RelayError(Kind k, StreamId s, std::string sub) : kind_(k), stream_(s), subscriber_(std::move(sub)) {}
  Kind kind_;
  StreamId stream_;
  std::string subscriber_;
  std::string seal_text_;
};

class RelayNode {
 public:
  RelayNode(std::shared_ptr<DadezaverNode> node, DestinationHash address)
      : node_(std::move(node)), address_(address) {}

  // Refuses a transit key this relay was already given for the same subscriber (on any stream,
  // or earlier on this one): the outer nonce covers the subscriber and its sequence, not the
  // stream, so a key given twice would seal different chunks under one (key, nonce).
  std::expected<void, RelayError> subscribe(const StreamId& stream_id, const std::string& subscriber_key_id,
                                            realtime_av::TransitKey transit_key, ReceiverLayerPolicy layer_policy);
  std::expected<void, RelayError> set_policy(const StreamId& stream_id, const std::string& subscriber_key_id,
                                             ReceiverLayerPolicy new_policy);
  std::expected<void, RelayError> unsubscribe(const StreamId& stream_id, const std::string& subscriber_key_id);
  std::expected<std::vector<RelayForwardOut>, RelayError> forward(const StreamId& stream_id,
                                                                  const realtime_av::SealedAvChunk& chunk);

  const DestinationHash& address() const { return address_; }

 private:
  std::shared_ptr<DadezaverNode> node_;
  DestinationHash address_;
  std::map<StreamId, std::set<std::string>> rosters_;
  std::map<std::pair<std::string, StreamId>, SubscriberState> subscribers_;
  // SHA-256 of every transit key given per subscriber, for the relay's life.
  std::map<std::string, std::set<std::array<std::uint8_t, 32>>> given_keys_;
};

}  // namespace dadur_edge::transport::realtime_av_relay

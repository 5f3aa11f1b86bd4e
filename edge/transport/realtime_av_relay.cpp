#include "edge/transport/realtime_av_relay.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dadur-crypto/src/sha256.hpp"

namespace dadur_edge::transport::realtime_av_relay {

std::string StreamId::debug_string() const { return fmt::format("StreamId([{}])", fmt::join(bytes, ", ")); }

std::string RelayError::to_string() const {
  switch (kind_) {
    case Kind::NoRoster: return fmt::format("stream {} has no subscriber roster", stream_.debug_string());
    case Kind::NotSubscribed:
      return fmt::format("subscriber {} not subscribed to stream {}", subscriber_, stream_.debug_string());
    case Kind::NoTransitKey:
      return fmt::format("no transit key for subscriber {} on stream {}", subscriber_, stream_.debug_string());
    case Kind::OuterSeal: return fmt::format("outer seal failed: {}", seal_text_);
    case Kind::TransitKeyReused:
      return fmt::format("transit key already given to this relay for subscriber {} (stream {}); a fresh key is required",
                         subscriber_, stream_.debug_string());
  }
  return {};
}

std::expected<void, RelayError> RelayNode::subscribe(const StreamId& stream_id, const std::string& subscriber_key_id,
                                                     realtime_av::TransitKey transit_key, ReceiverLayerPolicy layer_policy) {
  const auto fingerprint = dadur_crypto::sha256(transit_key);
  auto& given = given_keys_[subscriber_key_id];
  if (given.contains(fingerprint)) return std::unexpected(RelayError::transit_key_reused(stream_id, subscriber_key_id));
  given.insert(fingerprint);
  rosters_[stream_id].insert(subscriber_key_id);
  SubscriberState st;
  st.link_id.assign(subscriber_key_id.begin(), subscriber_key_id.end());
  st.transit_key = dadur_base::SecretArray<32>(transit_key);
  st.link_seq = 0;
  st.policy = layer_policy;
  subscribers_.insert_or_assign(std::make_pair(subscriber_key_id, stream_id), std::move(st));
  return {};
}

std::expected<void, RelayError> RelayNode::set_policy(const StreamId& stream_id, const std::string& subscriber_key_id,
                                                      ReceiverLayerPolicy new_policy) {
  auto it = subscribers_.find(std::make_pair(subscriber_key_id, stream_id));
  if (it == subscribers_.end()) return std::unexpected(RelayError::not_subscribed(stream_id, subscriber_key_id));
  it->second.policy = new_policy;
  return {};
}

std::expected<void, RelayError> RelayNode::unsubscribe(const StreamId& stream_id, const std::string& subscriber_key_id) {
  auto r = rosters_.find(stream_id);
  if (r == rosters_.end() || !r->second.contains(subscriber_key_id)) {
    return std::unexpected(RelayError::not_subscribed(stream_id, subscriber_key_id));
  }
  r->second.erase(subscriber_key_id);
  subscribers_.erase(std::make_pair(subscriber_key_id, stream_id));
  if (r->second.empty()) rosters_.erase(r);
  return {};
}

std::expected<std::vector<RelayForwardOut>, RelayError> RelayNode::forward(const StreamId& stream_id,
                                                                           const realtime_av::SealedAvChunk& chunk) {
  auto r = rosters_.find(stream_id);
  if (r == rosters_.end()) return std::unexpected(RelayError::no_roster(stream_id));
  std::vector<RelayForwardOut> out;
  out.reserve(r->second.size());
  for (const auto& sub : r->second) {
    auto it = subscribers_.find(std::make_pair(sub, stream_id));
    if (it == subscribers_.end()) return std::unexpected(RelayError::no_transit_key(stream_id, sub));
    auto& st = it->second;
    if (!st.policy.admits(chunk.layer)) continue;
    auto sealed = realtime_av::seal_outer(chunk.ciphertext, st.transit_key.span(), st.link_id, st.link_seq);
    if (!sealed) return std::unexpected(RelayError::outer_seal(sealed.error()));
    st.link_seq += 1;
    RelayForwardOut o;
    o.subscriber_key_id = sub;
    o.chunk.ciphertext = std::move(*sealed);
    o.chunk.stream_id = chunk.stream_id;
    o.chunk.epoch = chunk.epoch;
    o.chunk.chunk_seq = chunk.chunk_seq;
    o.chunk.codec_id = chunk.codec_id;
    o.chunk.layer = chunk.layer;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace dadur_edge::transport::realtime_av_relay

#include "edge/observability.hpp"

#include <mutex>

namespace dadur_edge::observability {

std::string_view as_str(VerifyErrorClass c) {
  static constexpr std::array<std::string_view, VERIFY_ERROR_CLASS_COUNT> kLabels = {
      "body_too_large",      "schema_invalid",          "unsupported_schema_version", "misrouted",
      "replay_detected",     "unknown_key",             "signature_mismatch",         "pqc_pending_strict_reject",
      "canonicalization_failed", "verify_unavailable", "content_integrity"};
  return kLabels[static_cast<std::size_t>(c)];
}

std::string_view as_str(DeliveryClass c) {
  switch (c) {
    case DeliveryClass::Ephemeral: return "ephemeral";
    case DeliveryClass::Durable: return "durable";
    case DeliveryClass::Mandatory: return "mandatory";
    case DeliveryClass::Federation: return "federation";
  }
  return "ephemeral";
}

namespace {

template <typename Map, typename Key, typename Value>
void add(Map& map, const Key& key, Value v) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(typename Map::key_type(key), v);
  } else {
    it->second += v;
  }
}

}  // namespace

void EdgeMetrics::inc_sent(MessageType type) {
  std::unique_lock lock(sent_lock_);
  ++sent_[type];
}

void EdgeMetrics::inc_received(MessageType type) {
  std::unique_lock lock(received_lock_);
  ++received_[type];
}

void EdgeMetrics::inc_send_failure(std::string_view transport_id, std::string_view error_class) {
  std::unique_lock lock(send_failures_lock_);
  add(send_failures_, std::pair<std::string_view, std::string_view>(transport_id, error_class), std::uint64_t{1});
}

void EdgeMetrics::inc_verify_failure(VerifyErrorClass c) {
  std::unique_lock lock(verify_failures_lock_);
  ++verify_failures_[c];
}

void EdgeMetrics::inc_durable_queue(DeliveryClass c) {
  std::unique_lock lock(durable_queue_lock_);
  ++durable_queue_[c];
}

void EdgeMetrics::add_bytes_in(std::string_view transport_id, std::uint64_t bytes) {
  std::unique_lock lock(bytes_in_lock_);
  add(bytes_in_, transport_id, bytes);
}

void EdgeMetrics::add_bytes_out(std::string_view transport_id, std::uint64_t bytes) {
  std::unique_lock lock(bytes_out_lock_);
  add(bytes_out_, transport_id, bytes);
}

void EdgeMetrics::set_peer_reachability(std::string_view peer_key_id, std::string_view medium, double ratio) {
  std::unique_lock lock(peer_reachability_lock_);
  const std::pair<std::string_view, std::string_view> key(peer_key_id, medium);
  auto it = peer_reachability_.find(key);
  if (it == peer_reachability_.end()) {
    peer_reachability_.emplace(TextPair(peer_key_id, medium), ratio);
  } else {
    it->second = ratio;
  }
}

EdgeMetricsBundle EdgeMetrics::snapshot() const {
  // Read locks in member order, released in reverse (destruction order).
  std::shared_lock l1(sent_lock_);
  std::shared_lock l2(received_lock_);
  std::shared_lock l3(send_failures_lock_);
  std::shared_lock l4(verify_failures_lock_);
  std::shared_lock l5(durable_queue_lock_);
  std::shared_lock l6(bytes_in_lock_);
  std::shared_lock l7(bytes_out_lock_);
  std::shared_lock l8(peer_reachability_lock_);
  EdgeMetricsBundle b;
  b.sent = sent_;
  b.received = received_;
  b.send_failures = send_failures_;
  b.verify_failures = verify_failures_;
  b.durable_queue = durable_queue_;
  b.bytes_in = bytes_in_;
  b.bytes_out = bytes_out_;
  b.peer_reachability = peer_reachability_;
  b.dropped_low_trust = dropped_low_trust.load();
  return b;
}

std::map<std::string, std::map<std::string, double>> EdgeMetricsBundle::exported() const {
  std::map<std::string, std::map<std::string, double>> out;
  auto& s = out[std::string(SENT_TOTAL)];
  for (const auto& [k, v] : sent) s[std::string(messages::message_type_str(k))] = static_cast<double>(v);
  auto& r = out[std::string(RECEIVED_TOTAL)];
  for (const auto& [k, v] : received) r[std::string(messages::message_type_str(k))] = static_cast<double>(v);
  auto& f = out[std::string(SEND_FAILURES_TOTAL)];
  for (const auto& [k, v] : send_failures) f[k.first + ":" + k.second] = static_cast<double>(v);
  auto& vf = out[std::string(VERIFY_FAILURES_TOTAL)];
  for (const auto& [k, v] : verify_failures) vf[std::string(as_str(k))] = static_cast<double>(v);
  auto& d = out[std::string(DURABLE_QUEUE_DEPTH)];
  for (const auto& [k, v] : durable_queue) d[std::string(as_str(k))] = static_cast<double>(v);
  auto& bi = out[std::string(BYTES_IN_TOTAL)];
  for (const auto& [k, v] : bytes_in) bi[k] = static_cast<double>(v);
  auto& bo = out[std::string(BYTES_OUT_TOTAL)];
  for (const auto& [k, v] : bytes_out) bo[k] = static_cast<double>(v);
  auto& pr = out[std::string(PEER_REACHABILITY_RATIO)];
  for (const auto& [k, v] : peer_reachability) pr[k.first + ":" + k.second] = v;
  out[std::string(DROPPED_LOW_TRUST_TOTAL)][""] = static_cast<double>(dropped_low_trust);
  return out;
}

}  // namespace dadur_edge::observability

// The edge's counters: envelopes sent and received by message type, send failures, verification
// failures by class, durable enqueues by delivery class, transport bytes in and out, the latest
// reachability ratio per peer and medium, and inbound envelopes dropped for low trust. Each map
// has its own reader-writer lock; only `snapshot` holds several, always as reader and in the
// order of the members below, so it gives one consistent cut.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edge/message_types.hpp"

namespace dadur_edge::observability {

using messages::MessageType;

enum class VerifyErrorClass : std::uint8_t {
  BodyTooLarge,
  SchemaInvalid,
  UnsupportedSchemaVersion,
  Misrouted,
  ReplayDetected,
  UnknownKey,
  SignatureMismatch,
  PqcPendingStrictReject,
  CanonicalizationFailed,
  VerifyUnavailable,
  ContentIntegrity,
};
inline constexpr std::size_t VERIFY_ERROR_CLASS_COUNT = 11;
// The label, e.g. "pqc_pending_strict_reject".
std::string_view as_str(VerifyErrorClass c);

enum class DeliveryClass : std::uint8_t { Ephemeral, Durable, Mandatory, Federation };
// "ephemeral", "durable", "mandatory", "federation".
std::string_view as_str(DeliveryClass c);

// Export names of the members.
inline constexpr std::string_view SENT_TOTAL = "envelopes_sent_total";
inline constexpr std::string_view RECEIVED_TOTAL = "envelopes_received_total";
inline constexpr std::string_view SEND_FAILURES_TOTAL = "send_failures_total";
inline constexpr std::string_view VERIFY_FAILURES_TOTAL = "verify_failures_total";
inline constexpr std::string_view DURABLE_QUEUE_DEPTH = "durable_queue_depth";
inline constexpr std::string_view BYTES_IN_TOTAL = "transport_bytes_in_total";
inline constexpr std::string_view BYTES_OUT_TOTAL = "transport_bytes_out_total";
inline constexpr std::string_view PEER_REACHABILITY_RATIO = "peer_reachability_ratio";
inline constexpr std::string_view DROPPED_LOW_TRUST_TOTAL = "inbound.dropped_low_trust_total";

using TextPair = std::pair<std::string, std::string>;

// Hash and equality that also take string views, so an increment of an existing key allocates
// nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct PairHash {
  using is_transparent = void;
  std::size_t operator()(std::pair<std::string_view, std::string_view> p) const {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  std::size_t operator()(const TextPair& p) const {
    return (*this)(std::pair<std::string_view, std::string_view>(p.first, p.second));
  }
};
struct PairEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

template <typename V>
using PairMap = std::unordered_map<TextPair, V, PairHash, PairEq>;
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct EdgeMetricsBundle {
  std::unordered_map<MessageType, std::uint64_t> sent;
  std::unordered_map<MessageType, std::uint64_t> received;
  PairMap<std::uint64_t> send_failures;
  std::unordered_map<VerifyErrorClass, std::uint64_t> verify_failures;
  std::unordered_map<DeliveryClass, std::uint64_t> durable_queue;
  TextMap<std::uint64_t> bytes_in;
  TextMap<std::uint64_t> bytes_out;
  PairMap<double> peer_reachability;
  std::uint64_t dropped_low_trust = 0;

  // The members as exported: export name -> (key text -> value), message types by debug name,
  // classes by label, pair keys joined by ":". The drop counter is under its own name with the
  // key "".
  std::map<std::string, std::map<std::string, double>> exported() const;
};

class EdgeMetrics {
 public:
  EdgeMetrics() = default;
  EdgeMetrics(const EdgeMetrics&) = delete;
  EdgeMetrics& operator=(const EdgeMetrics&) = delete;

  void inc_sent(MessageType type);
  void inc_received(MessageType type);
  void inc_send_failure(std::string_view transport_id, std::string_view error_class);
  void inc_verify_failure(VerifyErrorClass c);
  void inc_durable_queue(DeliveryClass c);
  void add_bytes_in(std::string_view transport_id, std::uint64_t bytes);
  void add_bytes_out(std::string_view transport_id, std::uint64_t bytes);
  void set_peer_reachability(std::string_view peer_key_id, std::string_view medium, double ratio);

  // Added to by the inbound trust short-circuit, one per dropped envelope.
  std::atomic<std::uint64_t> dropped_low_trust{0};

  EdgeMetricsBundle snapshot() const;

 private:
  mutable std::shared_mutex sent_lock_;
  std::unordered_map<MessageType, std::uint64_t> sent_;
  mutable std::shared_mutex received_lock_;
  std::unordered_map<MessageType, std::uint64_t> received_;
  mutable std::shared_mutex send_failures_lock_;
  PairMap<std::uint64_t> send_failures_;
  mutable std::shared_mutex verify_failures_lock_;
  std::unordered_map<VerifyErrorClass, std::uint64_t> verify_failures_;
  mutable std::shared_mutex durable_queue_lock_;
  std::unordered_map<DeliveryClass, std::uint64_t> durable_queue_;
  mutable std::shared_mutex bytes_in_lock_;
  TextMap<std::uint64_t> bytes_in_;
  mutable std::shared_mutex bytes_out_lock_;
  TextMap<std::uint64_t> bytes_out_;
  mutable std::shared_mutex peer_reachability_lock_;
  PairMap<double> peer_reachability_;
};

}  // namespace dadur_edge::observability

// Recent delivery attempts per peer and medium, summarised over a sliding window: attempts,
// successes, the latest success and attempt, and the reason of the latest failure. The medium is
// the transport id ("http", "dadezaver-native") or "other".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edge/observability.hpp"

namespace dadur_edge::reachability {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

inline constexpr std::size_t MAX_ATTEMPTS_PER_PAIR = 10'000;
inline constexpr std::uint64_t DEFAULT_WINDOW_SECONDS = 300;
// The largest window the date-time arithmetic accepts.
inline constexpr std::uint64_t MAX_WINDOW_SECONDS = 9'223'372'036'854'775ULL;

struct AttemptOutcome {
  enum class Kind : std::uint8_t { Sent, Failed, Delivered, Attested, Observed };
  Kind kind = Kind::Sent;
  std::string reason;  // Failed only

  static AttemptOutcome sent() { return {Kind::Sent, {}}; }
  static AttemptOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  static AttemptOutcome delivered() { return {Kind::Delivered, {}}; }
  static AttemptOutcome attested() { return {Kind::Attested, {}}; }
  static AttemptOutcome observed() { return {Kind::Observed, {}}; }
  bool is_success() const { return kind != Kind::Failed; }
};

struct PeerMediumReachability {
  std::string peer_key_id;
  std::optional<std::string> last_error;
  std::string medium;
  std::uint64_t window_seconds = 0;
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  std::optional<TimePoint> last_ok_at;
  std::optional<TimePoint> last_attempt_at;

  // successes / attempts, at most 1.0; 0.0 without attempts.
  double ratio() const;
};

struct Attempt {
  AttemptOutcome outcome;
  TimePoint at;
};

class AttemptRingBuffer {
 public:
  // Drops attempts older than `at` - window, keeps at most MAX_ATTEMPTS_PER_PAIR, appends.
  void record(AttemptOutcome outcome, TimePoint at, std::uint64_t window_seconds);
  PeerMediumReachability snapshot(std::string_view peer_key_id, std::string_view medium,
                                  std::uint64_t window_seconds, TimePoint now) const;
  std::size_t size() const { return attempts_.size(); }

 private:
  std::deque<Attempt> attempts_;
};

// The medium named by a delivery attestation's transport medium wire name: "dadezaver" ->
// "dadezaver-native", "tcp_tls" and "http_over_tls" -> "http", anything else -> "other".
std::string_view medium_for_attested_transport(std::string_view transport_medium_wire_name);

class ReachabilityTracker {
 public:
  explicit ReachabilityTracker(std::uint64_t window_seconds = DEFAULT_WINDOW_SECONDS);

  void record_attempt(std::string_view peer_key_id, std::string_view medium, AttemptOutcome outcome);
  void record_attempt_at(std::string_view peer_key_id, std::string_view medium, AttemptOutcome outcome,
                         TimePoint at);

  // The summaries of one peer, by medium; pairs with no attempt inside the window are left out.
  std::map<std::string, PeerMediumReachability> snapshot(std::string_view peer_key_id) const;
  std::map<std::string, PeerMediumReachability> snapshot_at(std::string_view peer_key_id, TimePoint now) const;
  // The summaries of every pair with an attempt inside the window, in no particular order.
  std::vector<PeerMediumReachability> snapshot_all() const;
  std::vector<PeerMediumReachability> snapshot_all_at(TimePoint now) const;

  std::uint64_t window_seconds() const { return window_seconds_; }

  // Sets every ratio of the tracker's summaries into the metrics (pairs no longer summarised keep
  // their last ratio there).
  void refresh_metrics(observability::EdgeMetrics& metrics) const;

 private:
  std::uint64_t window_seconds_;
  mutable std::shared_mutex lock_;
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const auto fa = std::string_view(a.first), fb = std::string_view(b.first);
      if (fa != fb) return fa < fb;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::map<std::pair<std::string, std::string>, AttemptRingBuffer, KeyLess> buffers_;
};

// Records at the current time when a tracker is given; otherwise drops the outcome.
void record_if_tracking(const std::shared_ptr<ReachabilityTracker>& tracker, std::string_view peer_key_id,
                        std::string_view medium, AttemptOutcome outcome);

}  // namespace dadur_edge::reachability

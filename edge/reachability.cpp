#include "edge/reachability.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace dadur_edge::reachability {

namespace {

std::chrono::nanoseconds window_span(std::uint64_t window_seconds) {
  // Bounded by MAX_WINDOW_SECONDS; anything larger behaves as the largest span.
  const std::uint64_t secs = std::min(window_seconds, MAX_WINDOW_SECONDS);
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

TimePoint cutoff_of(TimePoint at, std::uint64_t window_seconds) {
  const auto span = window_span(window_seconds);
  const auto min = TimePoint::min();
  if (at < min + span) return min;
  return at - span;
}

std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace

double PeerMediumReachability::ratio() const {
  if (attempts == 0) return 0.0;
  return std::min(1.0, static_cast<double>(successes) / static_cast<double>(attempts));
}

void AttemptRingBuffer::record(AttemptOutcome outcome, TimePoint at, std::uint64_t window_seconds) {
  const TimePoint cutoff = cutoff_of(at, window_seconds);
  while (!attempts_.empty() && attempts_.front().at < cutoff) attempts_.pop_front();
  while (attempts_.size() >= MAX_ATTEMPTS_PER_PAIR) attempts_.pop_front();
  attempts_.push_back(Attempt{std::move(outcome), at});
}

PeerMediumReachability AttemptRingBuffer::snapshot(std::string_view peer_key_id, std::string_view medium,
                                                   std::uint64_t window_seconds, TimePoint now) const {
  PeerMediumReachability r;
  r.peer_key_id = std::string(peer_key_id);
  r.medium = std::string(medium);
  r.window_seconds = window_seconds;
  const TimePoint cutoff = cutoff_of(now, window_seconds);
  std::optional<TimePoint> last_failure_at;
  for (const Attempt& a : attempts_) {
    if (a.at < cutoff) continue;
    r.attempts = saturating_inc(r.attempts);
    if (a.outcome.is_success()) {
      r.successes = saturating_inc(r.successes);
      if (!r.last_ok_at || a.at > *r.last_ok_at) r.last_ok_at = a.at;
    } else if (!last_failure_at || a.at > *last_failure_at) {
      last_failure_at = a.at;
      r.last_error = a.outcome.reason;
    }
    if (!r.last_attempt_at || a.at > *r.last_attempt_at) r.last_attempt_at = a.at;
  }
  return r;
}

std::string_view medium_for_attested_transport(std::string_view wire) {
  if (wire == "dadezaver") return "dadezaver-native";
  if (wire == "tcp_tls" || wire == "http_over_tls") return "http";
  return "other";
}

ReachabilityTracker::ReachabilityTracker(std::uint64_t window_seconds) : window_seconds_(window_seconds) {}

void ReachabilityTracker::record_attempt(std::string_view peer_key_id, std::string_view medium,
                                         AttemptOutcome outcome) {
  record_attempt_at(peer_key_id, medium, std::move(outcome), Clock::now());
}

void ReachabilityTracker::record_attempt_at(std::string_view peer_key_id, std::string_view medium,
                                            AttemptOutcome outcome, TimePoint at) {
  std::unique_lock lock(lock_);
  auto it = buffers_.find(std::pair<std::string_view, std::string_view>(peer_key_id, medium));
  if (it == buffers_.end()) {
    it = buffers_.emplace(std::pair<std::string, std::string>(peer_key_id, medium), AttemptRingBuffer{}).first;
  }
  it->second.record(std::move(outcome), at, window_seconds_);
}

std::map<std::string, PeerMediumReachability> ReachabilityTracker::snapshot(std::string_view peer_key_id) const {
  return snapshot_at(peer_key_id, Clock::now());
}

std::map<std::string, PeerMediumReachability> ReachabilityTracker::snapshot_at(std::string_view peer_key_id,
                                                                               TimePoint now) const {
  std::shared_lock lock(lock_);
  std::map<std::string, PeerMediumReachability> out;
  for (const auto& [key, buffer] : buffers_) {
    if (key.first != peer_key_id) continue;
    auto summary = buffer.snapshot(key.first, key.second, window_seconds_, now);
    if (summary.attempts > 0) out.emplace(key.second, std::move(summary));
  }
  return out;
}

std::vector<PeerMediumReachability> ReachabilityTracker::snapshot_all() const { return snapshot_all_at(Clock::now()); }

std::vector<PeerMediumReachability> ReachabilityTracker::snapshot_all_at(TimePoint now) const {
  std::shared_lock lock(lock_);
  std::vector<PeerMediumReachability> out;
  for (const auto& [key, buffer] : buffers_) {
    auto summary = buffer.snapshot(key.first, key.second, window_seconds_, now);
    if (summary.attempts > 0) out.push_back(std::move(summary));
  }
  return out;
}

void ReachabilityTracker::refresh_metrics(observability::EdgeMetrics& metrics) const {
  for (const auto& s : snapshot_all()) metrics.set_peer_reachability(s.peer_key_id, s.medium, s.ratio());
}

void record_if_tracking(const std::shared_ptr<ReachabilityTracker>& tracker, std::string_view peer_key_id,
                        std::string_view medium, AttemptOutcome outcome) {
  if (tracker) tracker->record_attempt(peer_key_id, medium, std::move(outcome));
}

}  // namespace dadur_edge::reachability

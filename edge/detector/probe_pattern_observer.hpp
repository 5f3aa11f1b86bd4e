// The probe-pattern detector and the sink of its detection events.
//
// The detector watches senders whose key the directory does not hold (unconsented external
// senders): per sender a sliding time window of arrivals and, once the window holds enough of
// them, three statistics (message-count z-score against a per-sender moving centroid, Shannon
// entropy of the message types, a Kolmogorov-Smirnov p-value of the gaps against an exponential
// law). A statistic past its threshold gives a verdict, stored through the admission sink or,
// without one, logged. It never changes what happens to an envelope.
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "edge/config.hpp"
#include "edge/envelope.hpp"
#include "edge/verify.hpp"
#include "persist/derived/derived.hpp"

namespace boost::asio {
class thread_pool;
}

namespace dadur_edge::detector {

// One stored edge detection, and the derived-records error of its write.
using EdgeDetectionEvent = dadur_persist::derived::types::EdgeDetectionEvent;
using DerivedError = dadur_persist::derived::Error;

// Stores the detector's events (idempotent on detection_id). Blocks on the store. Every derived
// schema serves it (persist/derived/derived.hpp; detection_admission.hpp).
class EdgeDetectionAdmission {
 public:
  virtual ~EdgeDetectionAdmission() = default;
  // The default stores nothing and fails with "backend: put_edge_detection_event not implemented".
  virtual std::expected<void, DerivedError> put_edge_detection_event(EdgeDetectionEvent event) const;
};

enum class ConsentRole : std::uint8_t { RegisteredKey, UnconsentedExternal };

struct ProbeArrival {
  std::string transport_id;
  std::chrono::system_clock::time_point at;
  messages::MessageType message_type = messages::MessageType::InlineText;
};

struct CohortCentroid {
  double mean = 0.0;
  double variance = 1.0;
};

struct ProbeVerdict {
  std::string subject_key_id;
  double shape_entropy = 0.0;
  double rate_zscore = 0.0;
  double ks_pvalue = 1.0;
  std::array<double, 16> features{};
  std::chrono::system_clock::time_point window_start;
  std::chrono::system_clock::time_point window_end;
  std::uint32_t message_count = 0;
};

using ProbeWindow = std::deque<ProbeArrival>;

// The bucket (0..11) of a message type in the feature vector.
std::size_t message_type_bucket(messages::MessageType type);
void per_message_type_buckets(const ProbeWindow& window, std::array<double, 12>& buckets);
// Natural-log entropy of the message types (0 for an empty or single-type window).
double shannon_entropy_over_message_types(const ProbeWindow& window);
// 2·exp(-2·m·D²) capped at 1 for the one-sided D of the gaps against an exponential law with
// their mean; 1 below two arrivals, 0 when every gap is under a millisecond.
double ks_pvalue_against_uniform_exponential(const ProbeWindow& window, std::uint64_t window_secs);
// The z-score of x against the subject's centroid (created at mean 0, variance 1), then the
// centroid's update.
double update_and_compute_rate_zscore(std::unordered_map<std::string, CohortCentroid>& centroids,
                                      const std::string& subject, double x);
// The evidence object of a verdict (keys in sorted order, non-finite numbers as null).
dadur_base::json::Value verdict_evidence(const ProbeVerdict& verdict);

struct ProbePatternState {
  std::unordered_map<std::string, ProbeWindow> windows;
  std::unordered_map<std::string, ConsentRole> consent_roles;
  std::unordered_map<std::string, CohortCentroid> centroids;

  // Removes arrivals strictly before `cutoff` from the subject's window; drops an emptied entry.
  void prune_window(const std::string& subject, std::chrono::system_clock::time_point cutoff);
};

class ProbePatternObserver {
 public:
  using Clock = std::chrono::system_clock;

  ProbePatternObserver(std::shared_ptr<verify::VerifyDirectory> directory, config::ProbePatternSettings settings)
      : directory_(std::move(directory)), settings_(std::move(settings)) {}

  void set_reporting_key_id(std::string key_id) {
    std::lock_guard lock(mutex_);
    reporting_key_id_ = std::move(key_id);
  }
  void set_sink(std::shared_ptr<EdgeDetectionAdmission> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  std::string reporting_key_id() const {
    std::lock_guard lock(mutex_);
    return reporting_key_id_;
  }
  std::shared_ptr<EdgeDetectionAdmission> sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
  }
  const config::ProbePatternSettings& settings() const { return settings_; }
  const std::string& tenant_id() const { return tenant_id_; }

  // The subject's role: cached once a directory lookup has answered; a failed lookup counts as
  // unconsented for this call only and is asked again next time.
  boost::asio::awaitable<ConsentRole> classify_consent_role(std::string key_id, boost::asio::thread_pool& pool);
  // Records the arrival when the sender is unconsented.
  boost::asio::awaitable<void> observe_inbound(const messages::EdgeEnvelope& envelope, std::string transport_id,
                                               boost::asio::thread_pool& pool);
  // The verdict of the subject's window, if one fires.
  boost::asio::awaitable<std::optional<ProbeVerdict>> check_for_detection(std::string subject,
                                                                          boost::asio::thread_pool& pool);
  // Stores the verdict through the sink (on `pool`), or logs it without one.
  boost::asio::awaitable<void> emit_verdict(ProbeVerdict verdict, boost::asio::thread_pool& pool);

  // The check over the state at `now` (no classification).
  std::optional<ProbeVerdict> check_at(const std::string& subject, Clock::time_point now);
  // Records an arrival at `at` (no classification).
  void record_at(const std::string& subject, std::string transport_id, messages::MessageType type, Clock::time_point at);
  // Copies of the subject's window and centroid (tests, diagnostics).
  ProbeWindow window_of(const std::string& subject);
  std::optional<CohortCentroid> centroid_of(const std::string& subject);
  std::optional<ConsentRole> cached_role(const std::string& subject);

 private:
  std::shared_ptr<verify::VerifyDirectory> directory_;
  config::ProbePatternSettings settings_;
  std::string tenant_id_ = "default";
  mutable std::mutex mutex_;  // guards the fields below; held for short sections only
  std::string reporting_key_id_ = "dadur-edge::probe-pattern-observer";
  std::shared_ptr<EdgeDetectionAdmission> sink_;
  ProbePatternState state_;
};

}  // namespace dadur_edge::detector

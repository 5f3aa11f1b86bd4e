#include "edge/detector/probe_pattern_observer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "edge/identity.hpp"
#include "persist/store/async.hpp"

namespace dadur_edge::detector {

namespace json = dadur_base::json;
using messages::MessageType;

namespace {
constexpr std::string_view kVerdictTarget = "edge::detector::verdict";

std::chrono::system_clock::time_point cutoff_of(std::chrono::system_clock::time_point now, std::uint64_t window_secs) {
  // Window lengths past what a time span holds are clamped; the detector never stops the edge.
  const auto secs = static_cast<std::int64_t>(std::min<std::uint64_t>(window_secs, 9'223'372'036LL));
  return now - std::chrono::seconds(secs);
}

std::string instant_text(std::chrono::system_clock::time_point t) {
  return dadur_base::rfc3339::format(dadur_base::rfc3339::Instant::from_sys(t));
}
}  // namespace

std::expected<void, DerivedError> EdgeDetectionAdmission::put_edge_detection_event(EdgeDetectionEvent) const {
  return std::unexpected(DerivedError::backend("put_edge_detection_event not implemented"));
}

std::size_t message_type_bucket(MessageType type) {
  switch (type) {
    case MessageType::RoririEventsBatch: return 0;
    case MessageType::FederationKeyDirectoryQuery: return 1;
    case MessageType::AttestationGossip: return 2;
    case MessageType::PublicKeyRegistration: return 3;
    case MessageType::ContentFetch: return 4;
    case MessageType::ContentBody: return 5;
    case MessageType::ContentMiss: return 6;
    case MessageType::InlineText: return 7;
    case MessageType::FederationAnnouncement: return 8;
    case MessageType::DeliveryAttestation: return 9;
    case MessageType::DeliveryRefusalAttestation: return 10;
    default: return 11;
  }
}

void per_message_type_buckets(const ProbeWindow& window, std::array<double, 12>& buckets) {
  for (const auto& a : window) buckets[message_type_bucket(a.message_type)] += 1.0;
}

double shannon_entropy_over_message_types(const ProbeWindow& window) {
  if (window.empty()) return 0.0;
  std::map<MessageType, std::size_t> counts;
  for (const auto& a : window) ++counts[a.message_type];
  const double n = static_cast<double>(window.size());
  double h = 0.0;
  for (const auto& [type, count] : counts) {
    const double p = static_cast<double>(count) / n;
    h -= p * std::log(p);
  }
  return h;
}

double ks_pvalue_against_uniform_exponential(const ProbeWindow& window, std::uint64_t /*window_secs*/) {
  if (window.size() < 2) return 1.0;
  std::vector<double> gaps;
  gaps.reserve(window.size() - 1);
  for (std::size_t i = 1; i < window.size(); ++i) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window[i].at - window[i - 1].at).count();
    gaps.push_back(std::max(static_cast<double>(ms) / 1000.0, 0.0));
  }
  const double m = static_cast<double>(gaps.size());
  double sum = 0.0;
  for (double g : gaps) sum += g;
  const double mean = sum / m;
  if (!(mean > 0.0)) return 0.0;
  std::sort(gaps.begin(), gaps.end());
  double d = 0.0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const double empirical = static_cast<double>(i + 1) / m;
    const double model = 1.0 - std::exp(-gaps[i] / mean);
    d = std::max(d, std::fabs(empirical - model));
  }
  return std::min(1.0, 2.0 * std::exp(-2.0 * m * d * d));
}

double update_and_compute_rate_zscore(std::unordered_map<std::string, CohortCentroid>& centroids,
                                      const std::string& subject, double x) {
  auto& c = centroids.try_emplace(subject).first->second;
  const double z = c.variance > 0.0 ? (x - c.mean) / std::sqrt(c.variance) : 0.0;
  const double mean = 0.2 * x + 0.8 * c.mean;
  const double dev = x - mean;
  c.variance = std::max(0.2 * dev * dev + 0.8 * c.variance, 1e-9);
  c.mean = mean;
  return z;
}

void ProbePatternState::prune_window(const std::string& subject, std::chrono::system_clock::time_point cutoff) {
  auto it = windows.find(subject);
  if (it == windows.end()) return;
  auto& q = it->second;
  while (!q.empty() && q.front().at < cutoff) q.pop_front();
  if (q.empty()) windows.erase(it);
}

json::Value verdict_evidence(const ProbeVerdict& v) {
  json::Array features;
  for (double f : v.features) features.push_back(json::Value::from_f64(f));
  return json::Object{{"features_16", std::move(features)},
                      {"ks_pvalue", json::Value::from_f64(v.ks_pvalue)},
                      {"message_count", static_cast<std::uint64_t>(v.message_count)},
                      {"rate_zscore", json::Value::from_f64(v.rate_zscore)},
                      {"shape_entropy", json::Value::from_f64(v.shape_entropy)},
                      {"window_end", instant_text(v.window_end)},
                      {"window_start", instant_text(v.window_start)}};
}

boost::asio::awaitable<ConsentRole> ProbePatternObserver::classify_consent_role(std::string key_id,
                                                                                 boost::asio::thread_pool& pool) {
  {
    std::lock_guard lock(mutex_);
    auto it = state_.consent_roles.find(key_id);
    if (it != state_.consent_roles.end()) co_return it->second;
  }
  auto directory = directory_;
  auto looked = co_await dadur_persist::store::run_blocking(pool, [&] { return directory->lookup_ed25519_key(key_id); });
  if (!looked) co_return ConsentRole::UnconsentedExternal;  // not cached: asked again next time
  const ConsentRole role = *looked ? ConsentRole::RegisteredKey : ConsentRole::UnconsentedExternal;
  std::lock_guard lock(mutex_);
  state_.consent_roles[key_id] = role;
  co_return role;
}

void ProbePatternObserver::record_at(const std::string& subject, std::string transport_id, MessageType type,
                                     Clock::time_point at) {
  std::lock_guard lock(mutex_);
  state_.prune_window(subject, cutoff_of(at, settings_.window_seconds));
  state_.windows[subject].push_back(ProbeArrival{std::move(transport_id), at, type});
}

boost::asio::awaitable<void> ProbePatternObserver::observe_inbound(const messages::EdgeEnvelope& envelope,
                                                                   std::string transport_id,
                                                                   boost::asio::thread_pool& pool) {
  const std::string subject = envelope.signing_key_id;
  const MessageType type = envelope.message_type;
  const ConsentRole role = co_await classify_consent_role(subject, pool);
  if (role != ConsentRole::UnconsentedExternal) co_return;
  record_at(subject, std::move(transport_id), type, Clock::now());
}

std::optional<ProbeVerdict> ProbePatternObserver::check_at(const std::string& subject, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_.prune_window(subject, cutoff_of(now, settings_.window_seconds));
  auto it = state_.windows.find(subject);
  if (it == state_.windows.end()) return std::nullopt;
  const auto& q = it->second;
  if (q.size() < settings_.min_samples) return std::nullopt;
  ProbeVerdict v;
  v.subject_key_id = subject;
  v.message_count = static_cast<std::uint32_t>(std::min<std::size_t>(q.size(), std::numeric_limits<std::uint32_t>::max()));
  v.window_start = q.front().at;
  v.window_end = q.back().at;
  v.shape_entropy = shannon_entropy_over_message_types(q);
  v.ks_pvalue = ks_pvalue_against_uniform_exponential(q, settings_.window_seconds);
  const double rate = static_cast<double>(v.message_count) / static_cast<double>(std::max<std::uint64_t>(settings_.window_seconds, 1));
  std::array<double, 12> buckets{};
  per_message_type_buckets(q, buckets);
  v.rate_zscore = update_and_compute_rate_zscore(state_.centroids, subject, static_cast<double>(v.message_count));
  const bool fires = v.shape_entropy < settings_.entropy_threshold || v.rate_zscore > settings_.rate_zscore_threshold ||
                     v.ks_pvalue < settings_.ks_pvalue_threshold;
  if (!fires) return std::nullopt;
  v.features[0] = rate;
  v.features[1] = v.shape_entropy;
  v.features[2] = v.rate_zscore;
  v.features[3] = v.ks_pvalue;
  std::copy(buckets.begin(), buckets.end(), v.features.begin() + 4);
  return v;
}

boost::asio::awaitable<std::optional<ProbeVerdict>> ProbePatternObserver::check_for_detection(
    std::string subject, boost::asio::thread_pool& pool) {
  const ConsentRole role = co_await classify_consent_role(subject, pool);
  if (role != ConsentRole::UnconsentedExternal) co_return std::nullopt;
  co_return check_at(subject, Clock::now());
}

boost::asio::awaitable<void> ProbePatternObserver::emit_verdict(ProbeVerdict verdict, boost::asio::thread_pool& pool) {
  auto sink = this->sink();
  if (!sink) {
    dadur_base::log::warn(kVerdictTarget,
                          "ProbePatternObserver detection verdict (DADUREdge#39); no derived-schema handle wired — "
                          "verdict logged only",
                          {{"detector_kind", "unconsented_external_probe"},
                           {"subject_key_id", verdict.subject_key_id},
                           {"observed_at", instant_text(verdict.window_end)},
                           {"message_count", static_cast<std::uint64_t>(verdict.message_count)},
                           {"shape_entropy", verdict.shape_entropy},
                           {"rate_zscore", verdict.rate_zscore},
                           {"ks_pvalue", verdict.ks_pvalue}});
    co_return;
  }
  EdgeDetectionEvent event;
  auto id = identity::random_uuid_text();
  if (!id) {
    dadur_base::log::warn(kVerdictTarget, "put_edge_detection_event failed; verdict dropped",
                          {{"error", "random detection_id: " + id.error()}, {"subject_key_id", verdict.subject_key_id}});
    co_return;
  }
  event.detection_id = std::move(*id);
  event.tenant_id = tenant_id_;
  event.detector_kind = "unconsented_external_probe";
  event.subject_key_id = verdict.subject_key_id;
  event.observed_at = dadur_base::rfc3339::Instant::from_sys(verdict.window_end);
  event.evidence = verdict_evidence(verdict);
  event.severity = "warn";
  event.signing_key_id = reporting_key_id();
  auto stored = co_await dadur_persist::store::run_blocking(
      pool, [&] { return sink->put_edge_detection_event(std::move(event)); });
  if (!stored) {
    dadur_base::log::warn(kVerdictTarget, "put_edge_detection_event failed; verdict dropped",
                          {{"error", stored.error().to_string()}, {"subject_key_id", verdict.subject_key_id}});
  }
}

ProbeWindow ProbePatternObserver::window_of(const std::string& subject) {
  std::lock_guard lock(mutex_);
  auto it = state_.windows.find(subject);
  return it == state_.windows.end() ? ProbeWindow{} : it->second;
}

std::optional<CohortCentroid> ProbePatternObserver::centroid_of(const std::string& subject) {
  std::lock_guard lock(mutex_);
  auto it = state_.centroids.find(subject);
  if (it == state_.centroids.end()) return std::nullopt;
  return it->second;
}

std::optional<ConsentRole> ProbePatternObserver::cached_role(const std::string& subject) {
  std::lock_guard lock(mutex_);
  auto it = state_.consent_roles.find(subject);
  if (it == state_.consent_roles.end()) return std::nullopt;
  return it->second;
}

}  // namespace dadur_edge::detector

#include "dadur-verify-core/src/reconsider_dos.hpp"

#include <algorithm>
#include <limits>

#include "base/src/json/record.hpp"

namespace dadur_verify_core::reconsider_dos {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<ActorBudgetExhausted>) {
  using json::field;
  return json::record<ActorBudgetExhausted>(
      "ActorBudgetExhausted", field("requester_id", &ActorBudgetExhausted::requester_id),
      field("used", &ActorBudgetExhausted::used), field("budget", &ActorBudgetExhausted::budget),
      field("window_ms", &ActorBudgetExhausted::window_ms));
}

inline auto json_record(json::Tag<EventRateLimited>) {
  using json::field;
  return json::record<EventRateLimited>("EventRateLimited", field("event_id", &EventRateLimited::event_id),
                                        field("active", &EventRateLimited::active),
                                        field("limit", &EventRateLimited::limit));
}

inline auto json_record(json::Tag<HarassmentClusterDetected>) {
  using json::field;
  return json::record<HarassmentClusterDetected>(
      "HarassmentClusterDetected", field("requester_id", &HarassmentClusterDetected::requester_id),
      field("target_id", &HarassmentClusterDetected::target_id),
      field("cluster_score", &HarassmentClusterDetected::cluster_score),
      field("threshold", &HarassmentClusterDetected::threshold));
}

}  // namespace dadur_verify_core::reconsider_dos

namespace dadur_base::json {
inline auto json_variant(Tag<dadur_verify_core::reconsider_dos::ReconsiderRejection>) {
  return externally_tagged<dadur_verify_core::reconsider_dos::ReconsiderRejection>(
      "ReconsiderRejection", {"ActorBudgetExhausted", "EventRateLimited", "HarassmentClusterDetected"});
}
}  // namespace dadur_base::json

namespace dadur_verify_core::reconsider_dos {

std::string to_json(const ReconsiderRejection& rejection) { return json::to_text(rejection); }

std::string verdict_json(const std::optional<ReconsiderRejection>& rejection) {
  if (!rejection) return R"({"admitted":true})";
  return R"({"admitted":false,"rejection":)" + to_json(*rejection) + "}";
}

std::optional<FilingOutcome> filing_outcome_from_str(std::string_view text) {
  if (text == "successful") return FilingOutcome::Successful;
  if (text == "rejected") return FilingOutcome::Rejected;
  if (text == "withdrawn") return FilingOutcome::Withdrawn;
  return std::nullopt;
}

namespace {

std::uint64_t cutoff_of(std::uint64_t now) { return now < WINDOW_MS ? 0 : now - WINDOW_MS; }

}  // namespace

std::optional<std::uint64_t> EventRateLimit::admit(const std::string& event_id) {
  auto& count = in_flight_[event_id];
  if (count < EVENT_MAX_IN_FLIGHT) {
    ++count;
    return std::nullopt;
  }
  return count;
}

void EventRateLimit::release(const std::string& event_id) {
  auto it = in_flight_.find(event_id);
  if (it == in_flight_.end()) return;
  if (it->second <= 1) {
    in_flight_.erase(it);
  } else {
    --it->second;
  }
}

std::optional<std::uint32_t> ActorBudget::admit(const std::string& requester_id, std::uint64_t now) {
  auto& times = times_[requester_id];
  const std::uint64_t cutoff = cutoff_of(now);
  std::erase_if(times, [&](std::uint64_t t) { return t < cutoff; });
  const auto used = static_cast<std::uint32_t>(
      std::min<std::size_t>(times.size(), std::numeric_limits<std::uint32_t>::max()));
  if (used >= ACTOR_BUDGET) return used;
  times.push_back(now);
  return std::nullopt;
}

void ActorBudget::refill_on_success(const std::string& requester_id) {
  auto it = times_.find(requester_id);
  if (it == times_.end()) return;
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) times_.erase(it);
}

void ActorBudget::forget_before(std::uint64_t cutoff) {
  std::erase_if(times_, [&](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(), [&](std::uint64_t t) { return t >= cutoff; });
  });
}

double HarassmentClusterSignal::score(const std::string& requester_id, const std::string& target_id,
                                      std::uint64_t now) const {
  auto it = events_.find({requester_id, target_id});
  if (it == events_.end()) return 0.0;
  const std::uint64_t cutoff = cutoff_of(now);
  const auto n = std::count_if(it->second.begin(), it->second.end(), [&](const auto& e) { return e.second >= cutoff; });
  return static_cast<double>(n);
}

std::optional<double> HarassmentClusterSignal::check(const std::string& requester_id, const std::string& target_id,
                                                     std::uint64_t now) const {
  const double s = score(requester_id, target_id, now);
  if (s >= HARASSMENT_THRESHOLD) return s;
  return std::nullopt;
}

void HarassmentClusterSignal::record(const std::string& requester_id, const std::string& target_id,
                                     const std::string& event_id, std::uint64_t now) {
  auto& events = events_[{requester_id, target_id}];
  const std::uint64_t cutoff = cutoff_of(now);
  std::erase_if(events, [&](const auto& e) { return e.second < cutoff; });
  events[event_id] = now;
}

void HarassmentClusterSignal::forget_before(std::uint64_t cutoff) {
  std::erase_if(events_, [&](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(), [&](const auto& e) { return e.second >= cutoff; });
  });
}

void ReconsiderDosGuard::sweep_if_due(std::uint64_t now) {
  const std::size_t entries = budget_.size() + cluster_.size();
  const bool grown = entries >= 2 * std::max<std::size_t>(entries_after_sweep_, 64);
  const bool window_passed = now >= last_sweep_ms_ && now - last_sweep_ms_ >= WINDOW_MS;
  if (!grown && !window_passed) return;
  const std::uint64_t cutoff = cutoff_of(now);
  budget_.forget_before(cutoff);
  cluster_.forget_before(cutoff);
  last_sweep_ms_ = now;
  entries_after_sweep_ = budget_.size() + cluster_.size();
}

std::optional<ReconsiderRejection> ReconsiderDosGuard::admit_filing(const std::string& event_id,
                                                                    const std::string& requester_id,
                                                                    const std::string& target_id, std::uint64_t now) {
  sweep_if_due(now);
  if (auto score = cluster_.check(requester_id, target_id, now))
    return HarassmentClusterDetected{requester_id, target_id, *score, HARASSMENT_THRESHOLD};
  if (auto used = budget_.admit(requester_id, now))
    return ActorBudgetExhausted{requester_id, *used, ACTOR_BUDGET, WINDOW_MS};
  if (auto active = events_.admit(event_id)) {
    budget_.refill_on_success(requester_id);
    return EventRateLimited{event_id, *active, EVENT_MAX_IN_FLIGHT};
  }
  cluster_.record(requester_id, target_id, event_id, now);
  return std::nullopt;
}

void ReconsiderDosGuard::record_outcome(const std::string& event_id, const std::string& requester_id,
                                        FilingOutcome outcome) {
  events_.release(event_id);
  if (outcome == FilingOutcome::Successful) budget_.refill_on_success(requester_id);
}

}  // namespace dadur_verify_core::reconsider_dos

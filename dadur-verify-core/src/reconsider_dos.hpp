// The reconsideration rate guard: every reconsideration filing (a requester asking about an event,
// directed at a target) passes through it before any work is done. It keeps three in-memory
// counters and answers admitted or one of three rejections:
// - a harassment signal per (requester, target): the number of different events the requester
//   filed about the target within the window (7 days); at 2.0 or more the filing is refused;
// - a budget per requester: 30 filings per rolling window of 7 days;
// - a limit per event: at most 10 filings in flight at once.
// Times are the caller's milliseconds; the guard never reads a clock. It has no lock: callers
// serialise access.
//
// Entries of requesters and pairs that never return are forgotten once their window has passed
// (checked whenever the tables have doubled since the last sweep, and at least once per window);
// in-flight counts are only ever released by record_outcome, never by time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_verify_core::reconsider_dos {

struct ActorBudgetExhausted {
  std::string requester_id;
  std::uint32_t used = 0;
  std::uint32_t budget = 0;
  std::uint64_t window_ms = 0;
  bool operator==(const ActorBudgetExhausted&) const = default;
};

struct EventRateLimited {
  std::string event_id;
  std::uint64_t active = 0;
  std::uint64_t limit = 0;
  bool operator==(const EventRateLimited&) const = default;
};

struct HarassmentClusterDetected {
  std::string requester_id;
  std::string target_id;
  double cluster_score = 0;
  double threshold = 0;
  bool operator==(const HarassmentClusterDetected&) const = default;
};

// Why a filing was refused. Written as compact JSON with one member named after the variant,
// holding the fields in order: {"ActorBudgetExhausted":{"requester_id":…,"used":…,…}}.
using ReconsiderRejection = std::variant<ActorBudgetExhausted, EventRateLimited, HarassmentClusterDetected>;

std::string to_json(const ReconsiderRejection& rejection);

// {"admitted":true}, or {"admitted":false,"rejection":{…}}.
std::string verdict_json(const std::optional<ReconsiderRejection>& rejection);

enum class FilingOutcome : std::uint8_t { Successful, Rejected, Withdrawn };

// "successful", "rejected" or "withdrawn".
std::optional<FilingOutcome> filing_outcome_from_str(std::string_view text);

inline constexpr std::uint64_t EVENT_MAX_IN_FLIGHT = 10;
inline constexpr std::uint32_t ACTOR_BUDGET = 30;
inline constexpr std::uint64_t WINDOW_MS = 604'800'000;
inline constexpr double HARASSMENT_THRESHOLD = 2.0;

// Filings in flight per event.
class EventRateLimit {
 public:
  // Takes a slot; the count held before when the event is full.
  std::optional<std::uint64_t> admit(const std::string& event_id);
  void release(const std::string& event_id);
  std::size_t size() const { return in_flight_.size(); }

 private:
  std::unordered_map<std::string, std::uint64_t> in_flight_;
};

// Admission times per requester in the rolling window.
class ActorBudget {
 public:
  // Records `now`; the number of filings already in the window when the budget is spent.
  std::optional<std::uint32_t> admit(const std::string& requester_id, std::uint64_t now);
  // Gives back the most recent unit.
  void refill_on_success(const std::string& requester_id);
  // Forgets requesters with no admission at or after `cutoff`.
  void forget_before(std::uint64_t cutoff);
  std::size_t size() const { return times_.size(); }

 private:
  std::unordered_map<std::string, std::vector<std::uint64_t>> times_;
};

// Events filed per (requester, target) in the rolling window.
class HarassmentClusterSignal {
 public:
  double score(const std::string& requester_id, const std::string& target_id, std::uint64_t now) const;
  // The score when it reaches the threshold.
  std::optional<double> check(const std::string& requester_id, const std::string& target_id, std::uint64_t now) const;
  void record(const std::string& requester_id, const std::string& target_id, const std::string& event_id,
              std::uint64_t now);
  // Forgets pairs with no filing at or after `cutoff`.
  void forget_before(std::uint64_t cutoff);
  std::size_t size() const { return events_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, std::unordered_map<std::string, std::uint64_t>> events_;
};

class ReconsiderDosGuard {
 public:
  ReconsiderDosGuard() = default;

  // Harassment check, then the requester's budget, then the event's in-flight limit (a budget
  // unit just taken is given back when the event is full); an admitted filing is recorded in the
  // harassment signal. Nothing when admitted.
  std::optional<ReconsiderRejection> admit_filing(const std::string& event_id, const std::string& requester_id,
                                                  const std::string& target_id, std::uint64_t now);

  // Releases the filing's in-flight slot; a Successful outcome also gives the budget unit back.
  void record_outcome(const std::string& event_id, const std::string& requester_id, FilingOutcome outcome);

  // Entries held, for tests and metrics.
  std::size_t tracked_requesters() const { return budget_.size(); }
  std::size_t tracked_pairs() const { return cluster_.size(); }
  std::size_t tracked_events() const { return events_.size(); }

 private:
  void sweep_if_due(std::uint64_t now);

  EventRateLimit events_;
  ActorBudget budget_;
  HarassmentClusterSignal cluster_;
  std::uint64_t last_sweep_ms_ = 0;
  std::size_t entries_after_sweep_ = 0;
};

}  // namespace dadur_verify_core::reconsider_dos

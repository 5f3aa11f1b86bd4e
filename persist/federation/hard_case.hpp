// Hard cases: audit events the directory records when something may later need review (a group
// membership change, a recipient left out of a re-keyed cohort, a witness equivocation). The
// directory stores one row per event_id (`FederationDirectory::record_hard_case`); an emitter
// builds its identifier from the kind, the keys involved and the whole second of the event, so
// emitting the same event again within that second stores nothing new.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/src/rfc3339.hpp"
#include "persist/witness/types.hpp"

namespace dadur_persist::federation::hard_case {

using HardCaseEvent = witness::types::HardCaseEvent;

inline constexpr std::string_view FAMILY_MEMBERSHIP_CHANGE = "family_membership_change";
inline constexpr std::string_view RECIPIENT_EXCLUDED = "recipient_excluded";

// "family_membership_change:{cohort}:{subject}:{unix seconds}" (the fraction dropped).
inline std::string membership_change_event_id(std::string_view cohort_key_id, std::string_view subject_key_id,
                                              const dadur_base::rfc3339::Instant& at) {
  return fmt::format("{}:{}:{}:{}", FAMILY_MEMBERSHIP_CHANGE, cohort_key_id, subject_key_id, at.unix_seconds);
}

// "recipient_excluded:{scope}:{recipient}:{unix seconds}" (the fraction dropped).
inline std::string recipient_excluded_event_id(std::string_view cohort_scope, std::string_view recipient_key_id,
                                               const dadur_base::rfc3339::Instant& at) {
  return fmt::format("{}:{}:{}:{}", RECIPIENT_EXCLUDED, cohort_scope, recipient_key_id, at.unix_seconds);
}

}  // namespace dadur_persist::federation::hard_case

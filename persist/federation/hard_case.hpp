// Hard cases: audit events the directory records when something may later need review (a group
// membership change, a recipient left out of a re-keyed cohort, a witness equivocation). The
// directory stores one row per event_id (`FederationDirectory::record_hard_case`); an emitter
// builds its identifier from the kind, the keys involved and the whole second of the event, so
// emitting the same event again within that second stores nothing new.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/witness/types.hpp"

namespace dadur_persist::federation::hard_case {

using HardCaseEvent = witness::types::HardCaseEvent;

inline constexpr std::string_view FAMILY_MEMBERSHIP_CHANGE = "family_membership_change";
inline constexpr std::string_view RECIPIENT_EXCLUDED = "recipient_excluded";
inline constexpr std::string_view COMMUNITY_MEMBERSHIP_CHANGE = "community_membership_change";

// "family_membership_change:{cohort}:{subject}:{unix seconds}" (the fraction dropped).
inline std::string membership_change_event_id(std::string_view cohort_key_id, std::string_view subject_key_id,
                                              const dadur_base::rfc3339::Instant& at) {
  return fmt::format("{}:{}:{}:{}", FAMILY_MEMBERSHIP_CHANGE, cohort_key_id, subject_key_id, at.unix_seconds);
}

// The event of a member's removal from a group: id "{kind}:removed:{group}:{member}:{unix
// seconds}", target the group, subject the member, emitted at the removal's effective time, with
// the detail {"change_kind": "removed", "cohort_key_id", "effective_at" (RFC 3339, "+00:00"),
// "subject_key_id"}.
inline HardCaseEvent membership_removed_event(std::string_view kind, std::string_view group_key_id,
                                              std::string_view removed_key_id,
                                              const dadur_base::rfc3339::Instant& effective_at) {
  namespace json = dadur_base::json;
  namespace rfc3339 = dadur_base::rfc3339;
  HardCaseEvent event;
  event.event_id = fmt::format("{}:removed:{}:{}:{}", kind, group_key_id, removed_key_id, effective_at.unix_seconds);
  event.kind = std::string(kind);
  event.target_key_id = std::string(group_key_id);
  event.subject_key_id = std::string(removed_key_id);
  event.detail = json::Value(json::Object{
      {"change_kind", json::Value("removed")},
      {"cohort_key_id", json::Value(group_key_id)},
      {"effective_at", json::Value(rfc3339::format(effective_at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero))},
      {"subject_key_id", json::Value(removed_key_id)},
  });
  event.emitted_at = effective_at;
  return event;
}

// "recipient_excluded:{scope}:{recipient}:{unix seconds}" (the fraction dropped).
inline std::string recipient_excluded_event_id(std::string_view cohort_scope, std::string_view recipient_key_id,
                                               const dadur_base::rfc3339::Instant& at) {
  return fmt::format("{}:{}:{}:{}", RECIPIENT_EXCLUDED, cohort_scope, recipient_key_id, at.unix_seconds);
}

}  // namespace dadur_persist::federation::hard_case

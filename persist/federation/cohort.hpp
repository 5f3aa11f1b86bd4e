// The kinds of group (cohorts) and one version of a family or community in its version chain,
// with their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::federation::cohort {

namespace json = dadur_base::json;
using Instant = dadur_base::rfc3339::Instant;

// "self" (an identity with its device occurrences), "family" or "community".
enum class Cohort : std::uint8_t { Self, Family, Community };
inline auto json_enum(json::Tag<Cohort>) {
  return json::enumeration<Cohort>(std::array<std::string_view, 3>{"self", "family", "community"});
}
// The cohort's token.
inline std::string_view cohort_token(Cohort c) {
  switch (c) {
    case Cohort::Self: return "self";
    case Cohort::Family: return "family";
    case Cohort::Community: return "community";
  }
  return "self";
}

// One version of a family or community: a superseded one carries when it was replaced and the
// authorization recorded with it; the live one is_current and carries neither.
struct GroupVersion {
  Cohort cohort = Cohort::Family;
  std::string group_key_id;
  std::uint32_t version = 0;
  json::Value snapshot;
  std::optional<json::Value> authorization;
  std::optional<Instant> superseded_at;
  bool is_current = false;
  bool operator==(const GroupVersion&) const = default;
};
inline auto json_record(json::Tag<GroupVersion>) {
  using json::field;
  using R = GroupVersion;
  return json::record<R>("GroupVersion", field("cohort", &R::cohort), field("group_key_id", &R::group_key_id),
                         field("version", &R::version), field("snapshot", &R::snapshot),
                         field("authorization", &R::authorization), field("superseded_at", &R::superseded_at),
                         field("is_current", &R::is_current));
}

}  // namespace dadur_persist::federation::cohort

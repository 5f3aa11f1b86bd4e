// The audience an envelope is meant for, and the scope an operator records for a peer in the
// "cohort_scope" member of its policy blob.
//
// JSON: an object tagged by "kind" ({"kind":"public"}, {"kind":"self"}, {"kind":"family"},
// {"kind":"cohort","cohort_id":"…"}), "kind" written first; read with the members in any order,
// other members ignored, or as the array ["cohort", "…"]. The kind texts are case-sensitive.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_edge::cohort_scope {

struct Public {
  bool operator==(const Public&) const = default;
};
struct SelfOnly {
  bool operator==(const SelfOnly&) const = default;
};
struct Family {
  bool operator==(const Family&) const = default;
};
struct Cohort {
  std::string cohort_id;
  bool operator==(const Cohort&) const = default;
};

// Two scopes are equal when they are the same variant and, for Cohort, have byte-equal ids.
using CohortScope = std::variant<Public, SelfOnly, Family, Cohort>;

// The debug form used in error texts: `Public`, `SelfOnly`, `Family` or
// `Cohort { cohort_id: "…" }` (the id quoted and escaped).
std::string debug_string(const CohortScope& scope);
// "None" or "Some(…)".
std::string debug_string(const std::optional<CohortScope>& scope);

// "public", "self", "family", "cohort".
std::string_view kind_text(const CohortScope& scope);

// Every variant but Public.
inline bool is_locality(const CohortScope& scope) { return !std::holds_alternative<Public>(scope); }

std::string to_json_text(const CohortScope& scope);
std::expected<CohortScope, dadur_base::json::Error> from_json_text(std::string_view text);
std::expected<CohortScope, dadur_base::json::Error> from_json_value(const dadur_base::json::Value& value);

// The scope recorded in a peer's policy blob: the blob's member "cohort_scope" read as a scope.
// Nothing when the blob is absent, not an object or has no such member; the reader's error when
// the member does not read.
std::expected<std::optional<CohortScope>, dadur_base::json::Error> recorded_scope_from_policy_blob(
    const std::optional<dadur_base::json::Value>& policy_blob);

}  // namespace dadur_edge::cohort_scope

namespace dadur_edge {
using cohort_scope::CohortScope;
}

DADUR_JSON_DECLARE_CODEC(dadur_edge::cohort_scope::CohortScope)

#include "edge/cohort_scope.hpp"

#include "base/src/debug_quote.hpp"
#include "base/src/json/record.hpp"

namespace dadur_edge::cohort_scope {

inline auto json_record(dadur_base::json::Tag<Cohort>) {
  return dadur_base::json::record<Cohort>("Cohort", dadur_base::json::field("cohort_id", &Cohort::cohort_id));
}

inline auto json_variant(dadur_base::json::Tag<CohortScope>) {
  return dadur_base::json::internally_tagged<CohortScope>("CohortScope", "kind",
                                                          {"public", "self", "family", "cohort"});
}

std::string debug_string(const CohortScope& scope) {
  switch (scope.index()) {
    case 0: return "Public";
    case 1: return "SelfOnly";
    case 2: return "Family";
    default: return "Cohort { cohort_id: " + dadur_base::debug_quote(std::get<Cohort>(scope).cohort_id) + " }";
  }
}

std::string debug_string(const std::optional<CohortScope>& scope) {
  if (!scope) return "None";
  return "Some(" + debug_string(*scope) + ")";
}

std::string_view kind_text(const CohortScope& scope) {
  static constexpr std::string_view KINDS[] = {"public", "self", "family", "cohort"};
  return KINDS[scope.index()];
}

std::string to_json_text(const CohortScope& scope) { return dadur_base::json::to_text(scope); }

std::expected<CohortScope, dadur_base::json::Error> from_json_text(std::string_view text) {
  return dadur_base::json::from_text<CohortScope>(text);
}

std::expected<CohortScope, dadur_base::json::Error> from_json_value(const dadur_base::json::Value& value) {
  return dadur_base::json::from_value<CohortScope>(value);
}

std::expected<std::optional<CohortScope>, dadur_base::json::Error> recorded_scope_from_policy_blob(
    const std::optional<dadur_base::json::Value>& policy_blob) {
  if (!policy_blob) return std::optional<CohortScope>();
  const auto* member = policy_blob->find("cohort_scope");
  if (member == nullptr) return std::optional<CohortScope>();
  auto scope = from_json_value(*member);
  if (!scope) return std::unexpected(scope.error());
  return std::optional<CohortScope>(std::move(*scope));
}

}  // namespace dadur_edge::cohort_scope

DADUR_JSON_DEFINE_VARIANT_CODEC(dadur_edge::cohort_scope::CohortScope)

#include "persist/ingest/admission.hpp"

#include <algorithm>
#include <array>

namespace dadur_persist::ingest {

namespace {

constexpr std::array<std::string_view, 7> KNOWN_SCOPES = {"self",    "family",    "community", "affiliations",
                                                          "species", "biosphere", "federation"};

bool member(const std::set<std::string, std::less<>>& ids, std::optional<std::string_view> target) {
  return target && ids.contains(*target);
}

}  // namespace

bool is_known_cohort_scope(std::string_view scope) {
  return std::find(KNOWN_SCOPES.begin(), KNOWN_SCOPES.end(), scope) != KNOWN_SCOPES.end();
}

std::expected<void, ScopeRefusalReason> DimensionAdmissionPolicy::check_write_cohort_scope(
    const CallerAdmission& admission, std::string_view scope, std::optional<std::string_view> target) {
  if (scope == "family") {
    if (member(admission.family_key_ids, target)) return {};
    return std::unexpected(ScopeRefusalReason::no_family_membership());
  }
  if (scope == "community") {
    if (member(admission.community_key_ids, target)) return {};
    return std::unexpected(ScopeRefusalReason::no_community_membership());
  }
  if (is_known_cohort_scope(scope)) return {};
  return std::unexpected(ScopeRefusalReason::invalid_cohort_scope(std::string(scope)));
}

}  // namespace dadur_persist::ingest

#include "persist/ingest/admission.hpp"

#include <algorithm>
#include <array>

#include "base/src/debug_quote.hpp"

namespace dadur_persist::ingest {

namespace {

constexpr std::array<std::string_view, 7> KNOWN_SCOPES = {"self",    "family",    "community", "affiliations",
                                                          "species", "biosphere", "federation"};

struct ReasonTexts {
  std::string_view code;
  std::string_view display;
  std::string_view name;
};

// By Kind, in declaration order.
constexpr std::array<ReasonTexts, 6> REASONS = {{
    {"scope_wrong_identity", "caller identity does not match emitter identity for self-scoped row", "WrongIdentity"},
    {"scope_no_family_membership",
     "caller's identity is not a member of any family containing the emitter's identity", "NoFamilyMembership"},
    {"scope_no_community_membership",
     "caller's identity is not a member of any community containing the emitter's identity", "NoCommunityMembership"},
    {"scope_boundary_auth_failed", "occurrence_key_id could not be resolved to an admission", "BoundaryAuthFailed"},
    {"scope_unauthenticated_suppressed_cohort",
     "unauthenticated caller cannot read structurally-invisible cohort scopes", "UnauthenticatedSuppressedCohort"},
    {"scope_invalid_cohort_scope", "cohort_scope label is not in the closed VUV vocabulary: ", "InvalidCohortScope"},
}};

const ReasonTexts& texts(ScopeRefusalReason::Kind kind) { return REASONS[static_cast<std::size_t>(kind)]; }

bool member(const std::set<std::string, std::less<>>& ids, std::optional<std::string_view> target) {
  return target && ids.contains(*target);
}

}  // namespace

bool is_known_cohort_scope(std::string_view scope) {
  return std::find(KNOWN_SCOPES.begin(), KNOWN_SCOPES.end(), scope) != KNOWN_SCOPES.end();
}

std::string_view ScopeRefusalReason::code() const { return texts(kind_).code; }

std::string ScopeRefusalReason::to_string() const {
  std::string out(texts(kind_).display);
  if (kind_ == Kind::InvalidCohortScope) out += scope_;
  return out;
}

std::string ScopeRefusalReason::debug_string() const {
  std::string out(texts(kind_).name);
  if (kind_ == Kind::InvalidCohortScope) out += "(" + dadur_base::debug_quote(scope_) + ")";
  return out;
}

CallerAdmission CallerAdmission::from_resolved(std::string caller_key, std::string identity_key_id,
                                               std::vector<std::string> family_key_ids,
                                               std::vector<std::string> community_key_ids) {
  CallerAdmission out{std::move(caller_key), std::move(identity_key_id), {}, {}};
  for (auto& id : family_key_ids) out.family_key_ids.insert(std::move(id));
  for (auto& id : community_key_ids) out.community_key_ids.insert(std::move(id));
  return out;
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

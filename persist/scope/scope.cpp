#include "persist/scope/scope.hpp"

#include <array>

#include "base/src/debug_quote.hpp"

namespace dadur_persist::scope {

namespace {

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

}  // namespace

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

}  // namespace dadur_persist::scope

// Why a scoped write or read is refused: a closed set of reasons, each with its display text, its
// debug form and the label under which refusals are counted. The read error, the ingest error
// and the directory error each carry one and print its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dadur_persist::scope {

class ScopeRefusalReason {
 public:
  // Declaration order is the reasons' order.
  enum class Kind : std::uint8_t {
    WrongIdentity,
    NoFamilyMembership,
    NoCommunityMembership,
    BoundaryAuthFailed,
    UnauthenticatedSuppressedCohort,
    InvalidCohortScope,  // carries the refused label
  };

  static ScopeRefusalReason wrong_identity() { return ScopeRefusalReason(Kind::WrongIdentity, {}); }
  static ScopeRefusalReason no_family_membership() { return ScopeRefusalReason(Kind::NoFamilyMembership, {}); }
  static ScopeRefusalReason no_community_membership() { return ScopeRefusalReason(Kind::NoCommunityMembership, {}); }
  static ScopeRefusalReason boundary_auth_failed() { return ScopeRefusalReason(Kind::BoundaryAuthFailed, {}); }
  static ScopeRefusalReason unauthenticated_suppressed_cohort() {
    return ScopeRefusalReason(Kind::UnauthenticatedSuppressedCohort, {});
  }
  static ScopeRefusalReason invalid_cohort_scope(std::string label) {
    return ScopeRefusalReason(Kind::InvalidCohortScope, std::move(label));
  }

  Kind kind() const { return kind_; }
  // The refused label of InvalidCohortScope; empty for the others.
  const std::string& scope() const { return scope_; }

  // The label under which refusals are counted: "scope_wrong_identity", ...,
  // "scope_invalid_cohort_scope".
  std::string_view code() const;
  // The display text, e.g. "caller's identity is not a member of any family containing the
  // emitter's identity"; InvalidCohortScope ends in its label.
  std::string to_string() const;
  // The variant name; InvalidCohortScope adds its label, quoted, in parentheses.
  std::string debug_string() const;

  bool operator==(const ScopeRefusalReason&) const = default;

 private:
  ScopeRefusalReason(Kind kind, std::string scope) : kind_(kind), scope_(std::move(scope)) {}
  Kind kind_;
  std::string scope_;
};

}  // namespace dadur_persist::scope

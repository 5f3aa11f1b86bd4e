// Who may write a row under a cohort scope: the writer's resolved scope (`CallerAdmission`), the
// reasons a scoped write is refused (`ScopeRefusalReason`) and the write-path rule
// (`DimensionAdmissionPolicy::check_write_cohort_scope`).
//
// These are the least forms that trace ingest needs of the read model's caller admission and of
// the admission policy; those subsystems take them over with the same names and behaviour.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dadur_persist::ingest {

// The scope texts every row may carry ("self", "family", "community", "affiliations",
// "species", "biosphere", "federation"), as the trace tables admit them.
bool is_known_cohort_scope(std::string_view scope);

// Why a scoped write or read is refused.
class ScopeRefusalReason {
 public:
  // Declaration order is the reasons' order.
  enum class Kind : std::uint8_t {
    WrongIdentity,
    NoFamilyMembership,
    NoCommunityMembership,
    BoundaryAuthFailed,
    UnauthenticatedSuppressedCohort,
    InvalidCohortScope,  // carries the refused scope text
  };

  static ScopeRefusalReason wrong_identity() { return ScopeRefusalReason(Kind::WrongIdentity, {}); }
  static ScopeRefusalReason no_family_membership() { return ScopeRefusalReason(Kind::NoFamilyMembership, {}); }
  static ScopeRefusalReason no_community_membership() { return ScopeRefusalReason(Kind::NoCommunityMembership, {}); }
  static ScopeRefusalReason boundary_auth_failed() { return ScopeRefusalReason(Kind::BoundaryAuthFailed, {}); }
  static ScopeRefusalReason unauthenticated_suppressed_cohort() {
    return ScopeRefusalReason(Kind::UnauthenticatedSuppressedCohort, {});
  }
  static ScopeRefusalReason invalid_cohort_scope(std::string scope) {
    return ScopeRefusalReason(Kind::InvalidCohortScope, std::move(scope));
  }

  Kind kind() const { return kind_; }
  // The refused scope text of InvalidCohortScope; empty for the others.
  const std::string& scope() const { return scope_; }

  // The label under which refusals are counted: "scope_wrong_identity", ...,
  // "scope_invalid_cohort_scope".
  std::string_view code() const;
  // The display text, e.g. "caller's identity is not a member of any family containing the
  // emitter's identity".
  std::string to_string() const;
  // The variant name, with the quoted scope text for InvalidCohortScope.
  std::string debug_string() const;

  bool operator==(const ScopeRefusalReason&) const = default;

 private:
  ScopeRefusalReason(Kind kind, std::string scope) : kind_(kind), scope_(std::move(scope)) {}
  Kind kind_;
  std::string scope_;
};

// The resolved scope of a caller: its key, the identity behind it and the families and
// communities that identity belongs to, as ordered sets.
struct CallerAdmission {
  std::string caller_key;
  std::string identity_key_id;
  std::set<std::string, std::less<>> family_key_ids;
  std::set<std::string, std::less<>> community_key_ids;

  // Takes the four values over; duplicates in the lists collapse. Never fails.
  static CallerAdmission from_resolved(std::string caller_key, std::string identity_key_id,
                                       std::vector<std::string> family_key_ids,
                                       std::vector<std::string> community_key_ids);

  bool operator==(const CallerAdmission&) const = default;
};

struct DimensionAdmissionPolicy {
  // Whether `admission` may write a row under `scope` (compared byte for byte) with the given
  // target: "self", "species", "biosphere", "federation" and "affiliations" always; "family"
  // and "community" only with a target among the admission's families or communities
  // (NoFamilyMembership, NoCommunityMembership otherwise); any other text is
  // InvalidCohortScope. Pure: no I/O, no logging.
  static std::expected<void, ScopeRefusalReason> check_write_cohort_scope(const CallerAdmission& admission,
                                                                          std::string_view scope,
                                                                          std::optional<std::string_view> target);
};

}  // namespace dadur_persist::ingest

// Who may write a row under a cohort scope: the write-path rule
// (`DimensionAdmissionPolicy::check_write_cohort_scope`) over the writer's resolved scope
// (`scope::CallerAdmission`), answering with a `scope::ScopeRefusalReason` when it refuses.
//
// This is the least form that trace ingest needs of the admission policy; that subsystem takes
// it over with the same names and behaviour.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "persist/scope/admission.hpp"

namespace dadur_persist::ingest {

// The scope texts every row may carry ("self", "family", "community", "affiliations",
// "species", "biosphere", "federation"), as the trace tables admit them.
bool is_known_cohort_scope(std::string_view scope);

using scope::CallerAdmission;
using scope::ScopeRefusalReason;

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

// The directory's write-path cohort-scope check and the default group listings.
#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "persist/federation/directory.hpp"
#include "persist/ingest/admission.hpp"

namespace dadur_persist::federation {

namespace {

using ingest::CallerAdmission;
using ingest::DimensionAdmissionPolicy;

constexpr std::string_view LOG_TARGET = "dadur_persist::federation";

std::string debug_optional(std::optional<std::string_view> text) {
  return text ? "Some(" + dadur_base::debug_quote(*text) + ")" : "None";
}

template <class Group>
std::vector<std::string> group_key_ids(const std::vector<Group>& groups, std::string Group::*key) {
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  for (const auto& g : groups) ids.push_back(g.*key);
  return ids;
}

}  // namespace

Result<std::vector<Family>> FederationDirectory::list_families_for_member(std::string_view) const {
  return std::unexpected(backend("list_families_for_member: not available on this directory"));
}

Result<std::vector<Community>> FederationDirectory::list_communities_for_member(std::string_view) const {
  return std::unexpected(backend("list_communities_for_member: not available on this directory"));
}

Result<void> FederationDirectory::check_write_cohort_scope_for(std::string_view writer_key_id,
                                                               std::string_view write_path,
                                                               std::string_view cohort_scope,
                                                               std::optional<std::string_view> target) const {
  CallerAdmission admission{std::string(writer_key_id), std::string(writer_key_id), {}, {}};
  if (cohort_scope == "family" || cohort_scope == "community") {
    auto occurrence = lookup_identity_for_occurrence(writer_key_id);
    if (!occurrence) return std::unexpected(std::move(occurrence.error()));
    std::string identity = *occurrence ? std::move((*occurrence)->identity_key_id) : std::string(writer_key_id);
    auto families = list_families_for_member(identity);
    if (!families) return std::unexpected(std::move(families.error()));
    auto communities = list_communities_for_member(identity);
    if (!communities) return std::unexpected(std::move(communities.error()));
    admission = CallerAdmission::from_resolved(std::string(writer_key_id), std::move(identity),
                                               group_key_ids(*families, &Family::family_key_id),
                                               group_key_ids(*communities, &Community::community_key_id));
  }
  auto admitted = DimensionAdmissionPolicy::check_write_cohort_scope(admission, cohort_scope, target);
  if (admitted) return {};
  dadur_base::log::warn(LOG_TARGET, "dadur-persist: write-path cohort_scope refused (AV-45)",
                        {{"metric", "persist_refused_write_scope_total"},
                         {"write_path", write_path},
                         {"scope", cohort_scope},
                         {"reason", admitted.error().code()},
                         {"target", debug_optional(target)}});
  return std::unexpected(Error(Error::WriteScopeRefused{std::move(admitted.error())}));
}

}  // namespace dadur_persist::federation

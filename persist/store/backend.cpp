#include "persist/store/backend.hpp"

namespace dadur_persist::store::backend {

Result<std::optional<std::string>> Backend::resolve_identity_for_occurrence(std::string_view) const {
  return std::unexpected(not_implemented("resolve_identity_for_occurrence"));
}

Result<std::vector<std::string>> Backend::admission_family_key_ids(std::string_view) const {
  return std::unexpected(not_implemented("admission_family_key_ids"));
}

Result<std::vector<std::string>> Backend::admission_community_key_ids(std::string_view) const {
  return std::unexpected(not_implemented("admission_community_key_ids"));
}

Result<void> Backend::update_features_batch(std::span<const FeaturesUpdate>) const { return {}; }

Result<AgentErasure> Backend::delete_traces_for_agent(std::string_view, std::string_view, bool) const {
  return std::unexpected(not_implemented("delete_traces_for_agent"));
}

Result<AgentIdHashErasure> Backend::delete_traces_for_agent_id_hash(std::string_view) const {
  return std::unexpected(not_implemented("delete_traces_for_agent_id_hash"));
}

}  // namespace dadur_persist::store::backend

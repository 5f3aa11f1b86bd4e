#include "persist/federation/directory.hpp"

#include <unordered_set>

namespace dadur_persist::federation {

namespace {

template <class Write>
std::expected<std::vector<std::string>, BatchError> write_each(std::vector<LocalAttestationInput> inputs, Write write) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = write(std::move(input));
    if (!id) return std::unexpected(BatchError{std::move(id.error()), std::move(ids)});
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

Result<std::vector<IdentityOccurrence>> FederationDirectory::list_identity_occurrences_active(
    std::string_view identity_key_id) const {
  auto revocations = list_identity_occurrence_revocations_for(identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto now = dadur_base::rfc3339::Instant::now();
  std::unordered_set<std::string> revoked;
  for (const auto& r : *revocations) {
    if (r.effective_at <= now) revoked.insert(r.occurrence_key_id);
  }
  auto occurrences = list_identity_occurrences_for(identity_key_id);
  if (!occurrences) return std::unexpected(std::move(occurrences.error()));
  std::vector<IdentityOccurrence> active;
  active.reserve(occurrences->size());
  for (auto& o : *occurrences) {
    if (!revoked.contains(o.occurrence_key_id)) active.push_back(std::move(o));
  }
  return active;
}

Result<void> FederationDirectory::record_hard_case(hard_case::HardCaseEvent) const {
  return std::unexpected(backend("record_hard_case: not available on this directory"));
}

Result<std::string> FederationDirectory::attestation_upsert_local(LocalAttestationInput) const {
  return std::unexpected(backend("attestation_upsert_local: not available on this directory"));
}

Result<std::string> FederationDirectory::attestation_insert_local(LocalAttestationInput) const {
  return std::unexpected(backend("attestation_insert_local: not available on this directory"));
}

std::expected<std::vector<std::string>, BatchError> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return write_each(std::move(inputs), [this](LocalAttestationInput in) { return attestation_upsert_local(std::move(in)); });
}

std::expected<std::vector<std::string>, BatchError> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return write_each(std::move(inputs), [this](LocalAttestationInput in) { return attestation_insert_local(std::move(in)); });
}

}  // namespace dadur_persist::federation

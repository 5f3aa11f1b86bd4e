#include "persist/federation/directory.hpp"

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

#include "edge/inbound/directory_adapter.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/backend.hpp"
#include "persist/store/current_keys.hpp"

namespace dadur_edge::verify {

namespace kd = dadur_persist::verify::key_directory;

std::expected<std::optional<kd::KeyRecord>, kd::DirectoryError> FederationVerifyDirectory::lookup_public_key(
    std::string_view key_id) const {
  return dadur_persist::store::current_key_directory(store_).lookup_public_key(key_id);
}

std::expected<std::vector<RoririHolderKey>, VerifyError> FederationVerifyDirectory::list_roriri_holders() const {
  auto records = directory_->list_keys_by_identity_type("roriri_holder");
  if (!records) {
    return std::unexpected(VerifyError::substrate_unavailable("list_keys_by_identity_type: " + records.error().to_string()));
  }
  std::vector<RoririHolderKey> out;
  out.reserve(records->size());
  for (const auto& record : *records) {
    auto decoded = dadur_base::base64::decode(record.pubkey_ed25519_base64);
    if (!decoded) {
      return std::unexpected(VerifyError::substrate_unavailable(fmt::format(
          "roriri-holder pubkey base64 decode for key_id={}: {}", record.key_id, decoded.error().to_string())));
    }
    if (decoded->size() != 32) {
      return std::unexpected(VerifyError::substrate_unavailable(
          fmt::format("roriri-holder pubkey length != 32 for key_id={} (got {})", record.key_id, decoded->size())));
    }
    auto current = store_->lookup_current_federation_key(record.key_id);
    if (!current) {
      return std::unexpected(VerifyError::substrate_unavailable("list_keys_by_identity_type: " + current.error().to_string()));
    }
    if (!*current || (*current)->pubkey_ed25519_base64 != record.pubkey_ed25519_base64) continue;
    RoririHolderKey holder{record.key_id, record.identity_ref, {}};
    std::copy(decoded->begin(), decoded->end(), holder.pubkey_ed25519.begin());
    out.push_back(std::move(holder));
  }
  return out;
}

}  // namespace dadur_edge::verify

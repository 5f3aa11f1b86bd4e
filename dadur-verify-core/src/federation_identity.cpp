#include "dadur-verify-core/src/federation_identity.hpp"

#include "base/src/base64.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/sealed_mldsa65.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "dadur-verify-core/src/self_at_login.hpp"

namespace dadur_verify_core::federation_identity {

VerifyError keyring_err(dadur_keyring::KeyringError error) {
  return VerifyError::integrity("hardware signer fault: " + error.to_string());
}

std::expected<CreatedIdentity, VerifyError> create_federation_identity(
    std::shared_ptr<dadur_keyring::HardwareSigner> signer, std::string_view identity_type,
    std::optional<std::string> key_id, std::optional<std::string> name, std::string_view valid_from,
    std::optional<std::string> sealed_name) {
  auto pubkey = signer->public_key();
  if (!pubkey) return std::unexpected(keyring_err(std::move(pubkey.error())));
  const std::string id = key_id ? *key_id : fedcode::derive_key_id(name ? *name : std::string("id"), *pubkey);
  auto pqc = dadur_keyring::get_platform_sealed_mldsa65_signer(sealed_name ? *sealed_name : id,
                                                              vuv_outbox::keys_dir());
  if (!pqc) return std::unexpected(keyring_err(std::move(pqc.error())));
  std::shared_ptr<dadur_keyring::PqcSigner> pqc_half = std::move(*pqc);
  auto identity = self_at_login::HardwareRootedIdentity::create(id, std::move(signer), std::move(pqc_half));
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto record = federation_self_record::produce_self_key_record(*identity, identity_type, valid_from);
  if (!record) return std::unexpected(std::move(record.error()));
  auto object = vuv_outbox::SignedVuvObject::create("federation_key_record", id, valid_from,
                                                    federation_self_record::to_value(*record));
  std::uint8_t kind = 0;
  if (identity_type == "node") {
    kind = 2;
  } else if (identity_type == "agent") {
    kind = 1;
  }
  fedcode::FedCode code{id, dadur_base::base64::encode(*pubkey), std::nullopt, name, std::nullopt, kind};
  auto text = fedcode::encode(code);
  if (!text) return std::unexpected(VerifyError::integrity("encode fedcode: " + text.error().to_string()));
  return CreatedIdentity{id, std::move(*text), std::move(*record), std::move(object)};
}

}  // namespace dadur_verify_core::federation_identity

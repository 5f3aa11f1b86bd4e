#include "dadur-keyring/src/user_identity.hpp"

#include "dadur-keyring/src/platform/factory.hpp"
#include "dadur-keyring/src/sealed_ed25519.hpp"

namespace dadur_keyring {

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> get_user_identity_signer(
    const UserIdentityConfig& config) {
  if (const auto* token = std::get_if<Pkcs11Token>(&config.backend))
    return open_pkcs11_signer(config.alias, token->config);
  if (std::holds_alternative<SoftwareKey>(config.backend))
    return platform::factory::create_software_signer(config.alias);
  return open_sealed_ed25519_signer(config.alias, config.storage_dir);
}

}  // namespace dadur_keyring

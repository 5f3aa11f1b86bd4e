#include "dadur-verify-core/src/federation_identity.hpp"

namespace dadur_verify_core::federation_identity {

VerifyError keyring_err(dadur_keyring::KeyringError error) {
  return VerifyError::integrity("hardware signer fault: " + error.to_string());
}

}  // namespace dadur_verify_core::federation_identity

// How a keyring failure surfaces from the verification core's identities.
#pragma once

#include "dadur-keyring/src/error.hpp"
#include "dadur-verify-core/src/error.hpp"

namespace dadur_verify_core::federation_identity {

// IntegrityError "hardware signer fault: {}" around the keyring error's display text.
VerifyError keyring_err(dadur_keyring::KeyringError error);

}  // namespace dadur_verify_core::federation_identity

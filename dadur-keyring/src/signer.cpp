#include "dadur-keyring/src/signer.hpp"

namespace dadur_keyring {

std::expected<PlatformAttestation, KeyringError> HardwareSigner::attestation_with_nonce(ByteView) const {
  return attestation();
}

}  // namespace dadur_keyring

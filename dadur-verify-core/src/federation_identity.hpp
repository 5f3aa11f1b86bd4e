// Federation identities held on a hardware Ed25519 key: how a keyring failure surfaces from the
// verification core, and the creation of an identity's self-signed key record, outbox object and
// federation code.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dadur-keyring/src/error.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "dadur-verify-core/src/federation_self_record.hpp"
#include "dadur-verify-core/src/vuv_outbox.hpp"

namespace dadur_keyring {
class HardwareSigner;
}

namespace dadur_verify_core::federation_identity {

// IntegrityError "hardware signer fault: {}" around the keyring error's display text.
VerifyError keyring_err(dadur_keyring::KeyringError error);

struct CreatedIdentity {
  std::string key_id;
  std::string fedcode;
  federation_self_record::SignedKeyRecord key_record;
  vuv_outbox::SignedVuvObject outbox_object;
};

// The identity of an Ed25519 hardware key and its ML-DSA-65 half, sealed under `sealed_name`
// (the key id when none) in the keys directory and created there on first use. Without a key id
// one is derived from `name` ("id" when none) and the Ed25519 public key. Produces the self-signed
// key record of `identity_type` valid from `valid_from`, wraps it as a "federation_key_record"
// outbox object (written by the caller) and encodes the fedcode: `name` as its second hint, the
// kind from the identity type ("node", "agent", anything else a user). Blocks on the signers.
std::expected<CreatedIdentity, VerifyError> create_federation_identity(
    std::shared_ptr<dadur_keyring::HardwareSigner> signer, std::string_view identity_type,
    std::optional<std::string> key_id, std::optional<std::string> name, std::string_view valid_from,
    std::optional<std::string> sealed_name);

}  // namespace dadur_verify_core::federation_identity

// Turning a stored Ed25519 key column (`pubkey_ed25519_base64`) into a usable public key.
#pragma once

#include <string_view>

#include "persist/store/backend.hpp"

namespace dadur_persist::store {

// Standard base64 with canonical padding (no whitespace trimmed), exactly 32 bytes, a valid
// compressed Edwards point. Failures are Backend errors: "public_key_base64 decode: {}",
// "public_key_base64 wrong length: got {}, expected 32", "public_key parse: {}".
Result<backend::Ed25519PublicKey> decode_ed25519_b64(std::string_view text);

// The ML-DSA-65 key column (`pubkey_ml_dsa_65_base64`): standard base64 of 1952 bytes.
// Failures: "pubkey_ml_dsa_65_base64 decode: {}", "pubkey_ml_dsa_65_base64 wrong length: got {},
// expected 1952".
Result<dadur_base::Bytes> decode_ml_dsa_65_b64(std::string_view text);

}  // namespace dadur_persist::store

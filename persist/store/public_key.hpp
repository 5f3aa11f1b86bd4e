// Turning a stored Ed25519 key column (`pubkey_ed25519_base64`) into a usable public key.
#pragma once

#include <string_view>

#include "persist/store/backend.hpp"

namespace dadur_persist::store {

// Standard base64 with canonical padding (no whitespace trimmed), exactly 32 bytes, a valid
// compressed Edwards point that is not of small order (check_ed25519_key). Failures are Backend
// errors: "public_key_base64 decode: {}", "public_key_base64 wrong length: got {}, expected 32",
// "public_key parse: {}".
Result<backend::Ed25519PublicKey> decode_ed25519_b64(std::string_view text);

// Refuses a key that no signer may use: a point of small order, under which forged signatures
// verify for every message (with the identity as key, R = identity and S = 0). Backend error
// "public_key parse: Ed25519 public key has small order". Every key read from the directory
// passes here, whichever back end or caller read it.
Result<void> check_ed25519_key(const backend::Ed25519PublicKey& key);

// The ML-DSA-65 key column (`pubkey_ml_dsa_65_base64`): standard base64 of 1952 bytes.
// Failures: "pubkey_ml_dsa_65_base64 decode: {}", "pubkey_ml_dsa_65_base64 wrong length: got {},
// expected 1952".
Result<dadur_base::Bytes> decode_ml_dsa_65_b64(std::string_view text);

}  // namespace dadur_persist::store

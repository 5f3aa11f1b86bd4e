// The checks a directory makes on key rows before it writes them, the same on both back ends.
#pragma once

#include <expected>
#include <string_view>

#include "base/src/bytes.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::store::federation_keys {

// The ML-DSA-65 half a completion attaches: standard base64 of the exact lengths.
std::expected<void, federation::Error> check_pqc_half(std::string_view pubkey, std::string_view signature);
// The signature alone (attestation and revocation rows carry no key).
std::expected<void, federation::Error> check_pqc_signature(std::string_view signature);

// The bytes a registration stores for its `original_content_hash` (hex), once the record's
// algorithm is "hybrid" and its Ed25519 key is not of small order; InvalidArgument otherwise.
std::expected<dadur_base::Bytes, federation::Error> registration_content_hash(const federation::types::KeyRecord& record);

}  // namespace dadur_persist::store::federation_keys

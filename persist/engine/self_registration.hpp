// The record by which the engine registers its own local key in the federation directory.
//
// The record is self-signed (scrub_key_id == key_id == the local signer's derived key id) by the
// same convention as every key record: original_content_hash is the SHA-256 of the envelope's
// RFC 8785 bytes and scrub_signature_classical the local Ed25519 signature of those bytes. The
// ML-DSA-65 half is left for the cold path (the row is stored hybrid-pending); once it is
// attached the row passes the registration gate and rooting like any other record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_persist::engine {

struct SelfRegistrationError {
  enum class Kind { InvalidEnvelope, Sign } kind;
  std::string text;
};

// The envelope of the local key: {"algorithm":"hybrid","identity_type","key_id",
// "pubkey_ed25519_base64","pubkey_ml_dsa_65_base64" (only with an ML-DSA-65 half),
// "purpose":"federation-peering","valid_from"}. A given envelope must be an object naming the
// local key id and public keys (InvalidEnvelope otherwise). `now` is cut to whole microseconds
// and used for valid_from and scrub_timestamp. Blocks on the signer.
std::expected<federation::types::KeyRecord, SelfRegistrationError> build_self_key_record(
    const signing::LocalSigner& signer, std::string identity_type, std::string identity_ref,
    std::optional<dadur_base::rfc3339::Instant> valid_until, std::optional<dadur_base::json::Value> envelope,
    std::vector<std::string> roles, dadur_base::rfc3339::Instant now);

}  // namespace dadur_persist::engine

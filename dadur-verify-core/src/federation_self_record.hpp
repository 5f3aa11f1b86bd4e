// The self-signed key record: an identity registers its own public keys in the federation
// directory with a record that carries its own bound hybrid signature over a registration
// envelope, so that no other authority is needed to check it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"

namespace dadur_verify_core::self_at_login {
class SelfSigner;
}

namespace dadur_verify_core::federation_self_record {

// The key record; members written in this order, absent optionals left out.
struct KeyRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string algorithm;
  std::string identity_type;
  std::string identity_ref;
  std::string valid_from;
  std::optional<std::string> valid_until;
  dadur_base::json::Value registration_envelope;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  std::string scrub_timestamp;
  std::optional<std::string> pqc_completed_at;
  std::string persist_row_hash;
  std::vector<std::string> roles;

  bool operator==(const KeyRecord&) const = default;
};

// {"record": <KeyRecord>}.
struct SignedKeyRecord {
  KeyRecord record;

  bool operator==(const SignedKeyRecord&) const = default;
};

// Builds the registration envelope {"algorithm":"hybrid","identity_type","key_id",
// "pubkey_ed25519_base64","pubkey_ml_dsa_65_base64","purpose":"federation-peering","valid_from"},
// hashes its RFC 8785 bytes (SHA-256, lowercase hex) and signs those bytes with the signer's bound
// hybrid signature. `valid_from` is used unchanged (the node's services pass the current UTC time
// in RFC 3339 form). The first failure is returned; nothing is written or kept.
std::expected<SignedKeyRecord, VerifyError> produce_self_key_record(const self_at_login::SelfSigner& signer,
                                                                    std::string_view identity_type,
                                                                    std::string_view valid_from);

// The JSON value of a record (an object; its text lists members by name) and the compact text in
// field order.
dadur_base::json::Value to_value(const SignedKeyRecord& record);
std::string to_text(const SignedKeyRecord& record);

}  // namespace dadur_verify_core::federation_self_record

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::federation_self_record::KeyRecord)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::federation_self_record::SignedKeyRecord)

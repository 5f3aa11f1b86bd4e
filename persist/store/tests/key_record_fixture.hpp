// A registered user key for directory tests and benchmarks: a fixed Ed25519 text, valid from
// 2025-01-01, no post-quantum half yet.
#pragma once

#include <string>

#include "base/src/base64.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::store::store_testing {

inline federation::types::KeyRecord user_key_record(const std::string& id) {
  federation::types::KeyRecord k;
  k.key_id = id;
  k.pubkey_ed25519_base64 = dadur_base::base64::encode(dadur_base::Bytes(32, 7));
  k.algorithm = "hybrid";
  k.identity_type = "user";
  k.identity_ref = "ref-" + id;
  k.valid_from = dadur_base::rfc3339::Instant{1'735'689'600, 0};  // 2025-01-01T00:00:00Z
  k.registration_envelope = dadur_base::json::Object{};
  k.original_content_hash = "00ab";
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = id;
  k.scrub_timestamp = k.valid_from;
  return k;
}

}  // namespace dadur_persist::store::store_testing

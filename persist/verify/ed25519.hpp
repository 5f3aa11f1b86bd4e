// The signed payload of an agent's complete trace and the checks of its signatures.
//
// The payload's shape follows the trace's schema version:
//   "2.7.legacy"        legacy: trace_level and the components' own objects, stripped of
//                       empty values
//   "2.7.0"             nine fields: the trace's identifiers, times, level and version, and
//                       components of exactly four members
//   "2.7.9", "3.0.0"    the nine fields with each component's agent_id_hash (the trace's when
//                       the component has none) and the deployment profile when present
// Any other version text is refused. The byte form follows the major version: RFC 8785 from
// major version 3 on, the Python-dump form below it (canon_version_for_trace_schema).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"
#include "persist/verify/verify.hpp"

namespace dadur_base::json {
class Value;
}
namespace dadur_persist::schema::trace {
struct CompleteTrace;
}

namespace dadur_persist::verify::ed25519 {

using dadur_base::json::Value;
using dadur_persist::schema::trace::CompleteTrace;

// An agent's Ed25519 public key.
using VerifyingKey = std::array<std::uint8_t, 32>;

enum class CanonVersion : std::uint8_t { PythonJsonDumps, Jcs };

// "3.0.0", "4.1", "+3.x" select Jcs; "2.7.9", "3" (no point), "rel-3.0" and "" select
// PythonJsonDumps.
CanonVersion canon_version_for_trace_schema(std::string_view version);
// PYTHON_CANON or JCS_CANON.
const canonical::Canonicalizer& canonicalizer_for(CanonVersion version);

// The nine-field payload.
Value canonical_payload_value(const CompleteTrace& trace);
// The nine-field payload with per-component agent_id_hash and the deployment profile.
Value canonical_payload_value_v279(const CompleteTrace& trace);
// The legacy payload.
Value canonical_payload_value_legacy(const CompleteTrace& trace);

// Removes null, "", [] and {} from arrays and objects, children first, so a container emptied
// by its children goes too. The value itself is never removed, only stripped.
void strip_empty(Value& value);

// The payload of the trace's version, or UnsupportedSchemaVersion.
std::expected<Value, Error> signed_payload(const CompleteTrace& trace);

// The key directory through which trace verification finds an agent's Ed25519 key.
struct LookupError {
  std::string text;
  const std::string& to_string() const { return text; }
};

class PublicKeyDirectory {
 public:
  virtual ~PublicKeyDirectory() = default;
  // The verifying key registered under `key_id`, nothing when the id is unknown.
  virtual std::expected<std::optional<VerifyingKey>, LookupError> lookup(std::string_view key_id) const = 0;
};

// The Ed25519 signature of the trace (standard base64, else URL-safe without and with
// padding), checked over the payload in the byte form of its version, refusing small-order
// keys and signatures.
std::expected<void, Error> verify_trace(const CompleteTrace& trace, const VerifyingKey& key);

// verify_trace with the key registered under the trace's signature_key_id.
std::expected<void, Error> verify_trace_via_directory(const CompleteTrace& trace, const PublicKeyDirectory& directory);

// The hybrid check of a trace: its Ed25519 signature against `ed25519_pubkey_b64` and, when the
// trace carries them, its ML-DSA-65 signature. With `registered_ml_dsa_65_pubkey_b64` (the key
// the directory holds for the signer) the ML-DSA-65 half is checked against that key, and a
// trace carrying another key is refused; without one, the trace's own key serves.
std::expected<hybrid::HybridOutcome, hybrid::VerifyError> verify_trace_hybrid(
    const CompleteTrace& trace, const canonical::Canonicalizer& canonicalizer, std::string_view ed25519_pubkey_b64,
    const hybrid::HybridPolicy& policy, std::optional<std::string_view> registered_ml_dsa_65_pubkey_b64 = std::nullopt);

// The digests of the nine-field and the legacy payload bytes, for finding drift between an
// agent's canonical bytes and the node's.
struct PayloadDigests {
  std::string nine_field_sha256_hex;
  std::string legacy_sha256_hex;
  dadur_base::Bytes nine_field_bytes;
  dadur_base::Bytes legacy_bytes;
};
std::expected<PayloadDigests, Error> canonical_payload_sha256s(const CompleteTrace& trace,
                                                               const canonical::Canonicalizer& canonicalizer);

}  // namespace dadur_persist::verify::ed25519

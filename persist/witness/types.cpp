#include "persist/witness/types.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"

namespace dadur_persist::witness::types {

WitnessAdmitError WitnessAdmitError::unsupported_version(std::uint16_t got, std::uint16_t supported) {
  WitnessAdmitError e(Kind::UnsupportedVersion);
  e.got_ = got;
  e.supported_ = supported;
  return e;
}

std::string WitnessAdmitError::to_string() const {
  switch (kind_) {
    case Kind::HybridRequired:
      return "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) \u2014 \u00a719.0 hard cut";
    case Kind::HybridVerify: return "wholeness witness hybrid verify failed: " + text_;
    case Kind::NamespaceInvalid:
      return "wholeness witness namespace invalid (empty or names self/anonymous) \u2014 WW-2";
    case Kind::RootMismatch:
      return "wholeness witness root mismatch (signed root != recompute over disclosed leaves)";
    case Kind::MalformedKey: return "wholeness witness malformed producer key: " + text_;
    case Kind::MalformedSignature: return "wholeness witness malformed signature: " + text_;
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported wholeness witness_version {} (this build supports {})", got_, supported_);
    case Kind::MalformedRoot: return "wholeness witness malformed merkle_root (not 64 hex chars)";
  }
  return {};
}

std::string_view WitnessAdmitError::kind_token() const {
  switch (kind_) {
    case Kind::HybridRequired: return "witness_admit_hybrid_required";
    case Kind::HybridVerify: return "witness_admit_hybrid_verify";
    case Kind::NamespaceInvalid: return "witness_admit_namespace_invalid";
    case Kind::RootMismatch: return "witness_admit_root_mismatch";
    case Kind::MalformedKey: return "witness_admit_malformed_key";
    case Kind::MalformedSignature: return "witness_admit_malformed_signature";
    case Kind::UnsupportedVersion: return "witness_admit_unsupported_version";
    case Kind::MalformedRoot: return "witness_admit_malformed_root";
  }
  return {};
}

std::string encode_root_hex(const Hash32& root) { return dadur_verify_core::hex32(root); }

std::expected<WholenessWitness, WitnessAdmitError> StoredWitness::as_verify_witness() const {
  Hash32 root{};
  if (!dadur_base::hex::decode_into(merkle_root, root)) return std::unexpected(WitnessAdmitError::malformed_root());
  return WholenessWitness{peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, root, leaf_count, witness_version};
}

}  // namespace dadur_persist::witness::types

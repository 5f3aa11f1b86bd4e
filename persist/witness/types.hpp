// Wholeness witnesses as the persistence layer keeps them: only witnesses that passed the
// admission gate are stored, so a stored row is a verified row and no flag says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-verify-core/src/holonomic/wholeness_witness.hpp"

namespace dadur_persist::witness::types {

using dadur_verify_core::Hash32;
using dadur_verify_core::holonomic::wholeness_witness::Equivocation;
using dadur_verify_core::holonomic::wholeness_witness::WholenessWitness;

// How many witnesses the store keeps per peer: after each insert it deletes the peer's rows
// beyond the newest 8 (by observed_at_unix_ms, then epoch_id, both descending).
inline constexpr std::size_t WITNESS_RETENTION_PER_PEER = 8;

// The only witness_version in use.
inline constexpr std::uint16_t WITNESS_VERSION_V1 = 1;

class WitnessAdmitError {
 public:
  // Declaration order fixes the kind tokens.
  enum class Kind : std::uint8_t {
    HybridRequired,
    HybridVerify,
    NamespaceInvalid,
    RootMismatch,
    MalformedKey,
    MalformedSignature,
    UnsupportedVersion,
    MalformedRoot,
  };

  static WitnessAdmitError hybrid_required() { return WitnessAdmitError(Kind::HybridRequired); }
  static WitnessAdmitError hybrid_verify(std::string text) { return WitnessAdmitError(Kind::HybridVerify, std::move(text)); }
  static WitnessAdmitError namespace_invalid() { return WitnessAdmitError(Kind::NamespaceInvalid); }
  static WitnessAdmitError root_mismatch() { return WitnessAdmitError(Kind::RootMismatch); }
  static WitnessAdmitError malformed_key(std::string text) { return WitnessAdmitError(Kind::MalformedKey, std::move(text)); }
  static WitnessAdmitError malformed_signature(std::string text) {
    return WitnessAdmitError(Kind::MalformedSignature, std::move(text));
  }
  static WitnessAdmitError unsupported_version(std::uint16_t got, std::uint16_t supported);
  static WitnessAdmitError malformed_root() { return WitnessAdmitError(Kind::MalformedRoot); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint16_t got() const { return got_; }
  std::uint16_t supported() const { return supported_; }

  std::string to_string() const;
  // "witness_admit_hybrid_required", ...
  std::string_view kind_token() const;

  bool operator==(const WitnessAdmitError&) const = default;

 private:
  explicit WitnessAdmitError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t got_ = 0;
  std::uint16_t supported_ = 0;
};

// 32 bytes as 64 lowercase hex characters.
std::string encode_root_hex(const Hash32& root);

// What the store writes for one admitted witness (besides its own admission time).
struct StoredWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;  // as received: not sorted, duplicates kept
  std::string merkle_root;                    // 64 lowercase hex characters
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = WITNESS_VERSION_V1;
  std::string signature;            // Ed25519, base64 as received
  std::string signature_ml_dsa_65;  // ML-DSA-65, base64 as received
  std::string pqc_key_id;

  // The witness of a stored row; a root that is not 64 hex digits (either case) is MalformedRoot.
  std::expected<WholenessWitness, WitnessAdmitError> as_verify_witness() const;

  bool operator==(const StoredWitness&) const = default;
};

// The verdict on a peer's stored witnesses.
struct WitnessReconcileAction {
  enum class Kind : std::uint8_t { Consistent, Divergent, Equivocating };
  Kind kind = Kind::Consistent;
  std::vector<Equivocation> equivocations;  // Equivocating only

  bool operator==(const WitnessReconcileAction&) const = default;
};

// The hard-case audit record the federation directory stores (one row per event_id in
// hard_case_events; recording an event_id already stored changes nothing).
struct HardCaseEvent {
  std::string event_id;
  std::string kind;
  std::optional<std::string> target_key_id;
  std::optional<std::string> subject_key_id;
  dadur_base::json::Value detail;
  dadur_base::rfc3339::Instant emitted_at;

  bool operator==(const HardCaseEvent&) const = default;
};

}  // namespace dadur_persist::witness::types

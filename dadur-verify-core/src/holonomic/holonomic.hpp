// Holonomic records (wholeness witnesses, aggregation meta records) are signed over byte
// preimages rather than canonical JSON: a 16-byte ASCII domain tag padded with zero bytes, then
// the fields in a fixed order, integers big-endian, texts and byte strings each preceded by a
// 4-byte big-endian length. Their signatures are bound hybrid signatures.
#pragma once

#include <cstdint>
#include <string>

namespace dadur_verify_core::holonomic {

// Why a holonomic signature or record was refused.
class HolonomicError {
 public:
  enum class Kind : std::uint8_t {
    ClassicalInvalid,  // the Ed25519 half does not verify
    PqcInvalid,        // the ML-DSA-65 half is missing or does not verify
    MalformedEdKey,    // the Ed25519 public key is not 32 bytes
    Refused,           // refused for the reason given
  };

  static HolonomicError classical_invalid() { return HolonomicError(Kind::ClassicalInvalid, {}); }
  static HolonomicError pqc_invalid() { return HolonomicError(Kind::PqcInvalid, {}); }
  static HolonomicError malformed_ed_key() { return HolonomicError(Kind::MalformedEdKey, {}); }
  static HolonomicError refused(std::string reason) { return HolonomicError(Kind::Refused, std::move(reason)); }

  Kind kind() const { return kind_; }
  // The reason of a refusal ("ww_namespace", "ww_root_mismatch", ...); empty otherwise.
  const std::string& reason() const { return reason_; }

  // "classical signature invalid", "post-quantum signature missing or invalid",
  // "malformed Ed25519 public key", "refused: {reason}".
  std::string to_string() const;

  bool operator==(const HolonomicError&) const = default;

 private:
  HolonomicError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

}  // namespace dadur_verify_core::holonomic

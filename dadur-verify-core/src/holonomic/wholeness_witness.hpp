// Wholeness witnesses: a peer's signed statement of what it holds at one epoch (for a set of
// claim namespaces, the Merkle root over its leaves, their number and when it looked), and the
// comparison that finds equivocation (two roots for the same peer, epoch and namespace set).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/src/holonomic/holonomic.hpp"
#include "dadur-verify-core/src/holonomic/preimage.hpp"

namespace dadur_verify_core::holonomic::wholeness_witness {

struct WholenessWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  Hash32 merkle_root{};
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 1;

  // "WW-PREIMAGE-v1" padded to 16 bytes, lp(peer_id), epoch_id (8), merkle_root (32),
  // leaf_count (4), the number of namespaces (4), each namespace lp() in ascending byte order
  // (duplicates kept), observed_at_unix_ms (8), witness_version (2).
  Bytes canonical_preimage() const;

  bool operator==(const WholenessWitness&) const = default;
};

struct Equivocation {
  std::string peer_id;
  std::vector<std::string> claim_namespaces;  // sorted, without duplicates
  std::uint64_t epoch_id = 0;
  Hash32 root_a{};  // the smaller root
  Hash32 root_b{};  // the next larger distinct root

  bool operator==(const Equivocation&) const = default;
};

struct WitnessComparison {
  enum class Kind : std::uint8_t {
    Consistent,    // no disagreement and at most one distinct root overall
    Divergent,     // no disagreement, but several roots (other epochs or namespace sets)
    Equivocating,  // some peer, epoch and namespace set has several roots
  };
  Kind kind = Kind::Consistent;
  std::vector<Equivocation> equivocations;  // Equivocating only, in group order then root order

  bool operator==(const WitnessComparison&) const = default;
};

// SHA-256 over the concatenation of the parts.
Hash32 sha256(std::span<const ByteView> parts);

// The root of SHA-256("WW-v1-empty") for no leaves; otherwise the leaves sorted by bytes
// (duplicates kept), each hashed with SHA-256, then paired level by level into SHA-256(left ||
// right) with an odd last node paired with itself.
Hash32 compute_merkle_root(std::span<const std::string> leaves);

// Refuses an empty namespace list or a namespace that contains "anonymous" or "self" (ASCII
// case-insensitively) with Refused "ww_namespace"; then the bound hybrid signature over
// `message` (callers pass the canonical preimage); then, when leaves are disclosed, their root
// against merkle_root (Refused "ww_root_mismatch"). leaf_count and witness_version are not
// compared.
std::expected<void, HolonomicError> verify_witness(const WholenessWitness& witness, ByteView message,
                                                   const preimage::BoundSignatureBytes& signature,
                                                   ByteView ed25519_public_key, ByteView ml_dsa_65_public_key,
                                                   std::optional<std::span<const std::string>> leaves);

WitnessComparison compare_witnesses(std::span<const WholenessWitness> witnesses);

}  // namespace dadur_verify_core::holonomic::wholeness_witness

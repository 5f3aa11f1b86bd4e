// Aggregation commitments: the evidence recorded when an aggregator folds N source content units
// of one corpus into one composite. The member commitment is the wholeness-witness Merkle root
// over the sources' content ids; the meta record is signed by the aggregator over its byte
// preimage with a bound hybrid signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadur-verify-core/src/digest.hpp"

namespace dadur_verify_core::holonomic::aggregation {

struct AggregationMetaV1 {
  std::uint32_t version = 1;
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  Hash32 member_commitment{};
  std::string noise_floor_descriptor;

  // "AGG-META-v1" padded to 16 bytes, version (4), lp(content_id), lp(corpus_kind), tier (4),
  // lp(aggregation_algorithm_id), source_count (4), member_commitment (32, no prefix),
  // lp(noise_floor_descriptor): 76 bytes plus the four texts.
  Bytes signing_preimage() const;

  bool operator==(const AggregationMetaV1&) const = default;
};

// True only when the bound hybrid signature over the preimage verifies in both halves (the
// caller cannot tell which half failed; a classical-only signature never passes).
bool verify_aggregation_meta(const AggregationMetaV1& meta, ByteView ed25519_signature, ByteView ml_dsa_65_signature,
                             ByteView ed25519_public_key, ByteView ml_dsa_65_public_key);

// The Merkle root of the wholeness witnesses over the member ids (order does not matter).
Hash32 member_commitment(std::span<const std::string> member_ids);
bool verify_member_commitment(const AggregationMetaV1& meta, std::span<const std::string> member_ids);

// A sorted copy (byte order, duplicates side by side): the order in which sources are visited.
std::vector<std::string> descend_order(std::span<const std::string> member_ids);

}  // namespace dadur_verify_core::holonomic::aggregation

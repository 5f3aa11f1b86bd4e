#include "dadur-verify-core/src/holonomic/aggregation.hpp"

#include <algorithm>

#include "dadur-verify-core/src/holonomic/preimage.hpp"
#include "dadur-verify-core/src/holonomic/wholeness_witness.hpp"

namespace dadur_verify_core::holonomic::aggregation {

Bytes AggregationMetaV1::signing_preimage() const {
  using preimage::Preimage;
  Preimage p("AGG-META-v1");
  p.u32(version);
  p = Preimage::lp(Preimage::lp(std::move(p), content_id), corpus_kind);
  p.u32(tier);
  p = Preimage::lp(std::move(p), aggregation_algorithm_id);
  p.u32(source_count).raw(member_commitment);
  p = Preimage::lp(std::move(p), noise_floor_descriptor);
  return std::move(p).take();
}

bool verify_aggregation_meta(const AggregationMetaV1& meta, ByteView ed25519_signature, ByteView ml_dsa_65_signature,
                             ByteView ed25519_public_key, ByteView ml_dsa_65_public_key) {
  const Bytes message = meta.signing_preimage();
  return preimage::verify_bound_hybrid(message, preimage::BoundSignatureBytes{ed25519_signature, ml_dsa_65_signature},
                                       ed25519_public_key, ml_dsa_65_public_key)
      .has_value();
}

Hash32 member_commitment(std::span<const std::string> member_ids) {
  return wholeness_witness::compute_merkle_root(member_ids);
}

bool verify_member_commitment(const AggregationMetaV1& meta, std::span<const std::string> member_ids) {
  return member_commitment(member_ids) == meta.member_commitment;
}

std::vector<std::string> descend_order(std::span<const std::string> member_ids) {
  std::vector<std::string> out(member_ids.begin(), member_ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dadur_verify_core::holonomic::aggregation

#include "dadur-verify-core/src/transparency.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"

namespace dadur_verify_core::transparency {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<WitnessConsistencyProof>) {
  using json::field;
  return json::record<WitnessConsistencyProof>(
      "WitnessConsistencyProof", field("prior_tree_size", &WitnessConsistencyProof::prior_tree_size),
      field("prior_root_hash", &WitnessConsistencyProof::prior_root_hash),
      field("consistency_path", &WitnessConsistencyProof::consistency_path));
}

inline auto json_record(json::Tag<WitnessSignature>) {
  using json::field;
  return json::record<WitnessSignature>("WitnessSignature", field("witness_id", &WitnessSignature::witness_id),
                                        field("signature", &WitnessSignature::signature),
                                        field("consistency_proof", &WitnessSignature::consistency_proof));
}

inline auto json_record(json::Tag<SignedTreeHead>) {
  using json::field;
  return json::record<SignedTreeHead>("SignedTreeHead", field("log_id", &SignedTreeHead::log_id),
                                      field("tree_size", &SignedTreeHead::tree_size),
                                      field("root_hash", &SignedTreeHead::root_hash),
                                      field("timestamp", &SignedTreeHead::timestamp),
                                      field("signature", &SignedTreeHead::signature),
                                      field("witness_signatures", &SignedTreeHead::witness_signatures).or_default());
}

inline auto json_record(json::Tag<MerkleProof>) {
  using json::field;
  return json::record<MerkleProof>("MerkleProof", field("entry_index", &MerkleProof::entry_index),
                                   field("leaf_hash", &MerkleProof::leaf_hash), field("siblings", &MerkleProof::siblings),
                                   field("root", &MerkleProof::root));
}

inline auto json_record(json::Tag<ConsistencyProof>) {
  using json::field;
  return json::record<ConsistencyProof>("ConsistencyProof", field("old_tree_size", &ConsistencyProof::old_tree_size),
                                        field("new_tree_size", &ConsistencyProof::new_tree_size),
                                        field("proof_hashes", &ConsistencyProof::proof_hashes));
}

}  // namespace dadur_verify_core::transparency

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::transparency::WitnessConsistencyProof)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::transparency::WitnessSignature)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::transparency::SignedTreeHead)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::transparency::MerkleProof)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::transparency::ConsistencyProof)

namespace dadur_verify_core::transparency {

namespace {

void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The largest power of two strictly below n (n >= 2).
std::uint64_t split_point(std::uint64_t n) { return std::bit_floor(n - 1); }

}  // namespace

Bytes SignedTreeHead::signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash32& root_hash,
                                    const dadur_base::rfc3339::Instant& timestamp) {
  Bytes out;
  out.reserve(56 + log_id.size());
  const std::uint64_t len = log_id.size() > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                                     : log_id.size();
  put_le(out, len, 4);
  out.insert(out.end(), log_id.begin(), log_id.end());
  put_le(out, tree_size, 8);
  out.insert(out.end(), root_hash.begin(), root_hash.end());
  put_le(out, static_cast<std::uint64_t>(timestamp.unix_seconds), 8);
  put_le(out, timestamp.nanos, 4);
  return out;
}

Bytes SignedTreeHead::signing_bytes_of(const SignedTreeHead& head) {
  return signing_bytes(head.log_id, head.tree_size, head.root_hash, head.timestamp);
}

TransparencyError TransparencyError::index_out_of_range(std::uint64_t index, std::uint64_t tree_size) {
  TransparencyError e(Kind::IndexOutOfRange, {});
  e.a_ = index;
  e.b_ = tree_size;
  return e;
}

TransparencyError TransparencyError::invalid_consistency_range(std::uint64_t from, std::uint64_t to, std::uint64_t tree_size) {
  TransparencyError e(Kind::InvalidConsistencyRange, {});
  e.a_ = from;
  e.b_ = to;
  e.c_ = tree_size;
  return e;
}

std::string TransparencyError::to_string() const {
  switch (kind_) {
    case Kind::Storage: return "transparency storage error: " + message_;
    case Kind::LeafSerialization: return "leaf serialization failed: " + message_;
    case Kind::IndexOutOfRange: return fmt::format("index {} out of range (tree_size={})", a_, b_);
    case Kind::InvalidConsistencyRange:
      return fmt::format("invalid consistency-proof range: from={} to={} (tree_size={})", a_, b_, c_);
    case Kind::Signing: return "STH signing failed: " + message_;
    case Kind::WitnessConsistency: return "witness consistency proof invalid: " + message_;
  }
  return {};
}

Hash32 hash_leaf(ByteView data) {
  const std::uint8_t prefix = 0x00;
  return sha256_concat({ByteView(&prefix, 1), data});
}

Hash32 hash_node(const Hash32& left, const Hash32& right) {
  const std::uint8_t prefix = 0x01;
  return sha256_concat({ByteView(&prefix, 1), left, right});
}

void append_leaf_to_levels(Levels& levels, const Hash32& leaf_hash) {
  if (levels.empty()) levels.emplace_back();
  levels[0].push_back(leaf_hash);
  for (std::size_t k = 0;; ++k) {
    const std::size_t len = levels[k].size();
    if (len < 2) {
      levels.resize(k + 1);
      return;
    }
    if (levels.size() == k + 1) levels.emplace_back();
    std::size_t position;
    Hash32 value;
    if (len % 2 == 0) {
      position = len / 2 - 1;
      value = hash_node(levels[k][len - 2], levels[k][len - 1]);
    } else {
      position = (len - 1) / 2;
      value = levels[k][len - 1];
    }
    auto& above = levels[k + 1];
    above.resize(std::min(above.size(), position));
    above.push_back(value);
  }
}

Hash32 range_root(const Levels& levels, std::uint64_t start, std::uint64_t count) {
  if (count == 0) return Hash32{};
  if (count == 1) return levels[0][start];
  if (std::has_single_bit(count) && start % count == 0) {
    const auto b = static_cast<std::size_t>(std::countr_zero(count));
    if (b < levels.size() && start + count <= levels[0].size() && (start >> b) < levels[b].size())
      return levels[b][start >> b];
  }
  const std::uint64_t k = split_point(count);
  return hash_node(range_root(levels, start, k), range_root(levels, start + k, count - k));
}

std::vector<AuditStep> inclusion_path_from_levels(const Levels& levels, std::uint64_t index) {
  std::vector<AuditStep> path;
  for (std::size_t level = 0; level + 1 < levels.size(); ++level) {
    const std::uint64_t i = index >> level;
    const std::uint64_t sibling = i ^ 1;
    if (sibling < levels[level].size()) path.emplace_back(i % 2 == 0, levels[level][sibling]);
  }
  return path;
}

void subproof_from_levels(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete_subtree,
                          const Levels& levels, std::vector<Hash32>& out) {
  if (m == n) {
    if (!complete_subtree) out.push_back(range_root(levels, start, m));
    return;
  }
  const std::uint64_t k = split_point(n);
  if (m <= k) {
    subproof_from_levels(m, start, k, complete_subtree, levels, out);
    out.push_back(range_root(levels, start + k, n - k));
  } else {
    subproof_from_levels(m - k, start + k, n - k, false, levels, out);
    out.push_back(range_root(levels, start, k));
  }
}

std::expected<SignedTreeHead, json::Error> signed_tree_head_from_text(std::string_view text) {
  return json::from_text<SignedTreeHead>(text);
}
std::expected<std::vector<WitnessSignature>, json::Error> witness_signatures_from_text(std::string_view text) {
  return json::from_text<std::vector<WitnessSignature>>(text);
}
std::string to_text(const SignedTreeHead& head) { return json::to_text(head); }
std::string to_text(const MerkleProof& proof) { return json::to_text(proof); }
std::string to_text(const ConsistencyProof& proof) { return json::to_text(proof); }
std::string to_text(const WitnessSignature& signature) { return json::to_text(signature); }
std::string to_text(const std::vector<WitnessSignature>& signatures) { return json::to_text(signatures); }
std::string to_text(const WitnessConsistencyProof& proof) { return json::to_text(proof); }

}  // namespace dadur_verify_core::transparency

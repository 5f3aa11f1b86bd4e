#include "persist/federation/stream_sth.hpp"

#include <bit>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"

namespace dadur_persist::federation::stream_sth {

namespace {

constexpr std::string_view STREAM_PREFIX = "stream:";

std::string hex_of(const Sha256& sha) { return dadur_base::hex::encode(dadur_base::ByteView(sha)); }

std::vector<Sha256> prefix(const std::vector<Sha256>& hashes, std::uint64_t n) {
  return std::vector<Sha256>(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

Sha256 StreamLog::root() const {
  if (levels.empty()) return Sha256{};
  return levels.back().front();
}

std::expected<std::string_view, BlobError> parse_stream_id(std::string_view log_id) {
  if (!log_id.starts_with(STREAM_PREFIX)) {
    return std::unexpected(BlobError::invalid_argument(fmt::format(
        "put_stream_sth: log_id {} is not a stream log (expected `stream:<id>`)", dadur_base::debug_quote(log_id))));
  }
  if (log_id.size() == STREAM_PREFIX.size()) {
    return std::unexpected(BlobError::invalid_argument("put_stream_sth: empty stream_id in log_id"));
  }
  return log_id.substr(STREAM_PREFIX.size());
}

StreamLog build_store(const std::vector<Sha256>& chunk_hashes) {
  StreamLog log;
  log.entries.reserve(chunk_hashes.size());
  if (!chunk_hashes.empty()) log.levels.reserve(2 + std::bit_width(chunk_hashes.size()));
  for (const auto& sha : chunk_hashes) {
    log.entries.push_back(StreamChunkLeaf{sha});
    transparency::append_leaf_to_levels(log.levels, transparency::hash_leaf(dadur_base::ByteView(sha)));
  }
  return log;
}

std::expected<std::optional<transparency::MerkleProof>, BlobError> inclusion_proof(
    const std::vector<Sha256>& chunk_hashes, std::uint64_t leaf_index, std::uint64_t tree_size) {
  if (chunk_hashes.size() < tree_size || leaf_index >= tree_size) return std::nullopt;
  const StreamLog log = build_store(prefix(chunk_hashes, tree_size));
  transparency::MerkleProof proof;
  proof.entry_index = leaf_index;
  proof.leaf_hash = log.levels[0][leaf_index];
  proof.siblings = transparency::inclusion_path_from_levels(log.levels, leaf_index);
  proof.root = log.root();
  return proof;
}

std::expected<std::optional<transparency::ConsistencyProof>, BlobError> consistency_proof(
    const std::vector<Sha256>& chunk_hashes, std::uint64_t from_size, std::uint64_t to_size) {
  if (chunk_hashes.size() < to_size) return std::nullopt;
  const StreamLog log = build_store(prefix(chunk_hashes, to_size));
  if (from_size == 0 || from_size > to_size || log.size() < to_size) {
    return std::unexpected(BlobError::backend(
        "stream consistency_proof: " +
        transparency::TransparencyError::invalid_consistency_range(from_size, to_size, log.size()).to_string()));
  }
  transparency::ConsistencyProof proof;
  proof.old_tree_size = from_size;
  proof.new_tree_size = to_size;
  if (from_size < to_size) transparency::subproof_from_levels(from_size, 0, to_size, true, log.levels, proof.proof_hashes);
  return proof;
}

std::expected<void, BlobError> recompute_and_assert_root(const transparency::SignedTreeHead& head,
                                                         const std::vector<Sha256>& chunk_hashes) {
  const std::uint64_t held = chunk_hashes.size();
  if (held < head.tree_size) {
    return std::unexpected(BlobError::invalid_argument(fmt::format(
        "put_stream_sth: STH claims tree_size {} but persist holds only {} chunks for the stream", head.tree_size, held)));
  }
  const Sha256 computed = build_store(prefix(chunk_hashes, head.tree_size)).root();
  if (computed != head.root_hash) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_stream_sth: root mismatch — STH claims {} but persist's {} chunks reproduce {} "
                    "(anti-equivocation gate)",
                    hex_of(head.root_hash), head.tree_size, hex_of(computed))));
  }
  return {};
}

dadur_base::Bytes serialize_signature(const dadur_crypto::HybridSignature& signature) {
  const std::string text = dadur_crypto::to_json(signature);
  return dadur_base::Bytes(text.begin(), text.end());
}

std::expected<dadur_crypto::HybridSignature, BlobError> deserialize_signature(dadur_base::ByteView bytes) {
  auto signature = dadur_crypto::hybrid_signature_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!signature) return std::unexpected(BlobError::backend("stream-sth signature deserialize: " + signature.error().to_string()));
  return std::move(*signature);
}

std::string serialize_witness_signatures(const std::vector<transparency::WitnessSignature>& signatures) {
  return transparency::to_text(signatures);
}

std::expected<std::vector<transparency::WitnessSignature>, BlobError> deserialize_witness_signatures(
    std::string_view text) {
  auto signatures = transparency::witness_signatures_from_text(text);
  if (!signatures) {
    return std::unexpected(BlobError::backend("stream-sth witness sigs deserialize: " + signatures.error().to_string()));
  }
  return std::move(*signatures);
}

std::expected<Sha256, BlobError> root_hash_from_bytes(dadur_base::ByteView bytes) {
  if (bytes.size() != 32) {
    return std::unexpected(
        BlobError::backend(fmt::format("stream-sth root_hash column expected 32 bytes, got {}", bytes.size())));
  }
  Sha256 root;
  std::copy(bytes.begin(), bytes.end(), root.begin());
  return root;
}

}  // namespace dadur_persist::federation::stream_sth

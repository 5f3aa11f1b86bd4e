// A live stream's transparency log: the log over the stream's chunk hashes (in sequence order,
// leaf data the 32 raw hash bytes), rebuilt in memory on every use; its inclusion and consistency
// proofs; the gate that refuses a producer's tree head whose size or root disagrees with the
// chunks held here; and the stored forms of a head's signature, witness signatures and root.
// Pure computations over memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/types.hpp"
#include "dadur-verify-core/src/transparency.hpp"
#include "persist/federation/blobs.hpp"

namespace dadur_persist::federation::stream_sth {

using blobs::BlobError;
using blobs::Sha256;
namespace transparency = dadur_verify_core::transparency;

// One entry of a stream log: the chunk's SHA-256 content address.
struct StreamChunkLeaf {
  Sha256 chunk_sha{};
  bool operator==(const StreamChunkLeaf&) const = default;
};

// A log rebuilt in memory over exactly the given leaves.
struct StreamLog {
  std::vector<StreamChunkLeaf> entries;
  transparency::Levels levels;

  std::uint64_t size() const { return entries.size(); }
  // The RFC 6962 root; 32 zero bytes for the empty log.
  Sha256 root() const;
};

// The stream id of a log id "stream:<id>" (a slice of `log_id`).
std::expected<std::string_view, BlobError> parse_stream_id(std::string_view log_id);

StreamLog build_store(const std::vector<Sha256>& chunk_hashes);

// Nothing when the list holds fewer than `tree_size` hashes or `leaf_index` >= `tree_size`.
std::expected<std::optional<transparency::MerkleProof>, BlobError> inclusion_proof(
    const std::vector<Sha256>& chunk_hashes, std::uint64_t leaf_index, std::uint64_t tree_size);

// Nothing when the list holds fewer than `to_size` hashes; 1 <= from_size <= to_size or a
// Backend error.
std::expected<std::optional<transparency::ConsistencyProof>, BlobError> consistency_proof(
    const std::vector<Sha256>& chunk_hashes, std::uint64_t from_size, std::uint64_t to_size);

// The anti-equivocation gate: the head's tree_size must not exceed the held chunks, and the root
// over the first tree_size of them must equal the head's root_hash.
std::expected<void, BlobError> recompute_and_assert_root(const transparency::SignedTreeHead& head,
                                                         const std::vector<Sha256>& chunk_hashes);

dadur_base::Bytes serialize_signature(const dadur_crypto::HybridSignature& signature);
std::expected<dadur_crypto::HybridSignature, BlobError> deserialize_signature(dadur_base::ByteView bytes);
std::string serialize_witness_signatures(const std::vector<transparency::WitnessSignature>& signatures);
std::expected<std::vector<transparency::WitnessSignature>, BlobError> deserialize_witness_signatures(
    std::string_view text);
// Exactly 32 bytes, else "stream-sth root_hash column expected 32 bytes, got {}".
std::expected<Sha256, BlobError> root_hash_from_bytes(dadur_base::ByteView bytes);

}  // namespace dadur_persist::federation::stream_sth

// Live streams on both back ends: chunk appends, sealing into one chunk-graph blob, the
// producer's signed tree heads (gated against the chunks held here), inclusion and consistency
// proofs over the chunks held, and subscribers' delivery receipts (accepted only against a
// published head).
//
// Work on one stream is serialised: an append, a seal and a head's gate-and-insert run one at a
// time per stream (PostgreSQL: a transaction-scoped advisory lock on the stream id; SQLite: one
// hold of the connection). Once a head of size T is stored, an append whose `seq` would land
// among the first T chunks is refused, so stored heads, proofs and receipts keep matching.
// Signatures (producers, subscribers) are checked against the signer's current key: an expired
// or revoked key reads as unknown. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadur-verify-core/src/transparency.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/federation/stream_receipt.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blob_store {

using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::Sha256;
using federation::stream_receipt::DeliveryReceipt;
namespace transparency = dadur_verify_core::transparency;

// Chunk rows one (stream, epoch) may hold.
inline constexpr std::uint64_t MAX_CHUNKS_PER_EPOCH = 16777216;

// Appends one inline chunk at `seq`: its blob row (first write wins) and its index row, in one
// transaction. Refused: a non-inline body or one over the inline cap, `seq`/`epoch` of 2^63 or
// more, a full epoch, a `seq` already used ("stream {} seq {} already exists"), a `seq` inside the
// largest stored head ("put_blob_chunk: seq {} falls inside the published tree head of size {} of
// stream {}"). Returns the chunk's SHA-256.
std::expected<Sha256, BlobError> put_blob_chunk(const BackendDispatch& backend, const std::string& stream_id,
                                                std::uint64_t seq, const BlobBody& body, std::uint64_t epoch);

// Writes the stream's manifest (its chunks in `seq` order) as a "chunk_dag" blob row and stamps
// `sealed_at` on every chunk row, in one transaction; returns the manifest's SHA-256. A stream
// without chunks is "stream {} has no chunks".
std::expected<Sha256, BlobError> seal_stream(const BackendDispatch& backend, const std::string& stream_id);

// The stream's chunk hashes in ascending `seq` (the leaves of its log).
std::expected<std::vector<Sha256>, BlobError> load_stream_chunk_hashes(const BackendDispatch& backend,
                                                                       const std::string& stream_id);

// Stores a producer's tree head after, in order: the log id ("stream:<id>"), the producer's
// hybrid signature (Strict; the producer's current key), the size range, then, under the stream's
// lock, the root over the first `tree_size` chunks held. A second head at a stored size must carry
// the stored root (equivocation otherwise); an identical re-put changes nothing.
std::expected<void, BlobError> put_stream_sth(const BackendDispatch& backend, transparency::SignedTreeHead sth,
                                              const std::string& producer_key_id);

// The stored head of the largest size, its timestamp rebuilt to the nanosecond; none without heads.
std::expected<std::optional<transparency::SignedTreeHead>, BlobError> latest_stream_sth(
    const BackendDispatch& backend, const std::string& stream_id);

// Proofs over the chunks held; none when fewer chunks are held than the size asked for (and, for
// inclusion, when `leaf_index` >= `tree_size`). A consistency range with from_size 0 or above
// to_size is a Backend error.
std::expected<std::optional<transparency::MerkleProof>, BlobError> stream_inclusion_proof(
    const BackendDispatch& backend, const std::string& stream_id, std::uint64_t leaf_index, std::uint64_t tree_size);
std::expected<std::optional<transparency::ConsistencyProof>, BlobError> stream_consistency_proof(
    const BackendDispatch& backend, const std::string& stream_id, std::uint64_t from_size, std::uint64_t to_size);

// Stores a subscriber's receipt after its signature (the subscriber's current key), the range
// checks and the published-root gate (a stored head of the stream with this root at a size of at
// least k). An identical re-put changes nothing; another root for the same slot is equivocation.
std::expected<void, BlobError> put_delivery_receipt(const BackendDispatch& backend, DeliveryReceipt receipt);

// At most `limit` receipts of the stream, ascending (k, subscriber_key_id).
std::expected<std::vector<DeliveryReceipt>, BlobError> list_delivery_receipts_for(const BackendDispatch& backend,
                                                                                 const std::string& stream_id,
                                                                                 std::int64_t limit);

}  // namespace blob_store
}  // namespace dadur_persist::engine

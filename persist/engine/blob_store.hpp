// The blob-table operations the engine needs, on both back ends: reading a blob (counted as an
// access), its local holders, deleting it, the table's byte total and the eviction candidates.
// Blocking: run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/federation/blobs.hpp"

namespace dadur_persist::federation::replication::eviction {

struct EvictionCandidate {
  blobs::Sha256 sha256{};
  std::uint64_t size_bytes = 0;
  std::uint64_t access_count = 0;
  dadur_base::rfc3339::Instant last_accessed_at;
};

}  // namespace dadur_persist::federation::replication::eviction

namespace dadur_persist::federation {
class FederationDirectory;
}
namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blob_store {

using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::Sha256;
using federation::replication::eviction::EvictionCandidate;
using federation::blobs::EvictActorReport;

// The body, or none when no row exists; a read adds 1 to access_count and stamps
// last_accessed_at.
std::expected<std::optional<BlobBody>, BlobError> get_blob(const BackendDispatch& backend, const Sha256& sha256);

// Whether a row exists; a yes counts as an access (access_count + 1, last_accessed_at now).
std::expected<bool, BlobError> has_blob(const BackendDispatch& backend, const Sha256& sha256);

// The keys holding the blob: a holding attestation of the blob's type ("holds_bytes:sha256:" and
// its first 8 hex digits) with the blob hex among its "evidence_refs" strings, that the same key
// has not withdrawn (a "withdraws" whose "references_attestation_id" names it). Each key once, at
// its first row, in the database's row order. Local view: empty unless this node holds the blob.
std::expected<std::vector<std::string>, BlobError> list_local_holders(const BackendDispatch& backend,
                                                                      const Sha256& sha256);
// The directory view: as the local view when the blob is held here; otherwise only holdings
// asserted less than 24 hours ago.
std::expected<std::vector<std::string>, BlobError> list_holders(const BackendDispatch& backend, const Sha256& sha256);

// The digests the key says it holds: its holding attestations asserted less than 24 hours ago
// and not withdrawn by itself, each digest once (the first "evidence_refs" entry, 64 hex digits
// of either case). The blob table is not consulted.
std::expected<std::vector<Sha256>, BlobError> list_held_by(const BackendDispatch& backend,
                                                           const std::string& attesting_key_id);

// The digest a holding envelope names: its first "evidence_refs" element, 64 hex digits.
std::optional<Sha256> held_digest(const dadur_base::json::Value& envelope);

// For each of the key's holding attestations (tier federation, newest first) that names a digest:
// a withdraws attestation signed by `signer` and stored through `directory`, then delete_blob.
// A failed withdraws is counted and logged and the run goes on; a failed delete ends it.
std::expected<EvictActorReport, BlobError> evict_actor(const BackendDispatch& backend,
                                                       const federation::FederationDirectory& directory,
                                                       const signing::LocalSigner& signer,
                                                       const std::string& attesting_key_id,
                                                       const dadur_base::rfc3339::Instant& now);

// Bytes `start` to `end_inclusive` of a stored blob (the end clamped to its size), counted as an
// access of the blob; none for an unknown address. Inline blobs are cut by the database; a chunk
// graph is assembled from the chunks the range covers, each read with get_blob (counted too) and
// checked against its manifest entry; an external blob gives its reference and the clamped range.
// Failures: "range_start > range_end" (nothing touched), RangeNotSatisfiable for a start at or
// past the end (the access stays counted), "get_blob_range: {}" and the assembly's errors.
std::expected<std::optional<federation::blobs::BlobRange>, BlobError> get_blob_range(const BackendDispatch& backend,
                                                                                    const Sha256& sha256,
                                                                                    std::uint64_t start,
                                                                                    std::uint64_t end_inclusive);

// The chunk-graph part of get_blob_range, on both back ends: only chunks that overlap `start` to
// `end` (inclusive, already clamped) are read; the output grows as their bytes arrive.
std::expected<federation::blobs::BlobRange, BlobError> assemble_chunk_dag_range(const BackendDispatch& backend,
                                                                                dadur_base::ByteView manifest_bytes,
                                                                                std::uint64_t start, std::uint64_t end);

// True when a row was deleted.
std::expected<bool, BlobError> delete_blob(const BackendDispatch& backend, const Sha256& sha256);

// SUM(size_bytes) of federation_blobs; a negative sum reads as 0.
std::expected<std::uint64_t, BlobError> federation_blob_bytes(const BackendDispatch& backend);

// At most `limit` candidates in the dialect's order (SQLite: oldest last_accessed_at, then
// fewest reads; PostgreSQL: lowest decayed score computed by the server).
std::expected<std::vector<EvictionCandidate>, BlobError> sweep_candidates(const BackendDispatch& backend,
                                                                          std::int64_t limit, double half_life_days);

// Stores a blob row as the blob store writes one (access_count 0, last_accessed_at now); for the
// engine's tests and benchmarks.
std::expected<void, BlobError> put_inline_blob(const BackendDispatch& backend, const Sha256& sha256,
                                               const dadur_base::Bytes& bytes);

}  // namespace blob_store
}  // namespace dadur_persist::engine

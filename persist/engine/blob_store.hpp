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

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blob_store {

using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::Sha256;
using federation::replication::eviction::EvictionCandidate;

// The body, or none when no row exists; a read adds 1 to access_count and stamps
// last_accessed_at.
std::expected<std::optional<BlobBody>, BlobError> get_blob(const BackendDispatch& backend, const Sha256& sha256);

// The keys whose holds_bytes attestation lists the digest in its "evidence_refs" and that have
// not withdrawn it (a withdraws of the same key referencing it), first occurrence kept, in the
// order of the attestations' assertion. Empty when the blob has no row.
std::expected<std::vector<std::string>, BlobError> list_local_holders(const BackendDispatch& backend,
                                                                      const Sha256& sha256);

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

// The blob table's writes on both back ends: a blob admitted together with the attestation that
// its holder holds the bytes (one transaction), and a chunked blob written as its chunk rows
// plus one manifest row (one transaction). Every check runs before the database is touched, so
// a refused write leaves nothing behind. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/engine/blobs.hpp"

namespace dadur_persist::federation::blobs {

// The holder attestation a blob admission writes beside the blob: the holder's signed
// statement, as it was signed elsewhere. The digest's type and envelope are derived here.
struct PutBlobAttestation {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  dadur_base::rfc3339::Instant scrub_timestamp;
};

// One entry of a chunk manifest.
struct ChunkRef {
  Sha256 sha{};
  std::uint32_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

// A one-level chunk manifest.
struct ChunkManifest {
  std::uint32_t v = 1;
  std::uint64_t total_size = 0;
  std::vector<ChunkRef> chunks;

  // Compact JSON {"chunks":[{"sha":hex,"size":n},...],"total_size":n,"v":n}, members in that
  // order, digests as 64 lowercase hex digits.
  dadur_base::Bytes to_jcs_bytes() const;
  bool operator==(const ChunkManifest&) const = default;
};

// {"evidence_refs":[64 lowercase hex digits],"kind":"holds_bytes"}.
dadur_base::json::Value holds_bytes_attestation_envelope(const Sha256& sha256);

// The kind a body is stored as: "inline", "chunk_dag", or for a reference "s3" when it begins
// exactly with "s3://" and "external_url" otherwise.
std::string_view storage_kind(const BlobBody& body);

// One prepared row of federation_blobs.
struct PreparedBlobRow {
  Sha256 sha256{};
  std::string storage_kind;
  std::optional<dadur_base::Bytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
};

// Checks the supplied chunk bodies against the manifest and prepares the rows to write: the
// chunks in manifest order, then the manifest row (kind "chunk_dag", its canonical bytes, their
// SHA-256, size = total_size). `cap` bounds inline chunks and the manifest bytes.
std::expected<std::vector<PreparedBlobRow>, BlobError> prepare_chunk_rows(
    const ChunkManifest& manifest, const std::vector<std::pair<Sha256, BlobBody>>& chunks, std::size_t cap);

}  // namespace dadur_persist::federation::blobs

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blob_store {

using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::ChunkManifest;
using federation::blobs::Sha256;
using federation::blobs::PutBlobAttestation;

// Admits a blob with its holder attestation. Checks, in order: a non-empty attesting key; the
// back end's admission gate, when one is installed (trust of the attesting key); the body (no
// chunk manifest, an inline body within the back end's inline cap whose SHA-256 is `sha256`);
// on PostgreSQL a UUID attestation id; a hex content hash; a size that fits the table. Then the
// blob row (first write wins) and the attestation row in one transaction. A key that is not
// registered or a repeated attestation id is AttestationEmissionFailed.
std::expected<void, BlobError> put_blob(const BackendDispatch& backend, const Sha256& sha256, BlobBody body,
                                        const std::optional<std::string>& media_type, PutBlobAttestation attestation);

// Writes a chunked blob: every chunk row and the manifest row in one transaction, rows already
// stored left as they are. No attestation is written and no gate consulted.
std::expected<void, BlobError> put_blob_chunks(const BackendDispatch& backend, const ChunkManifest& manifest,
                                               std::vector<std::pair<Sha256, BlobBody>> chunks);

}  // namespace blob_store
}  // namespace dadur_persist::engine

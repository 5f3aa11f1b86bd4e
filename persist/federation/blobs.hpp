// The blob layer's shared model: the body of a content-addressed blob (its bytes, a reference to
// bytes held elsewhere, or a one-level chunk manifest), the manifest's canonical bytes and
// reader, the rows the SQL back ends insert for uploads, live stream chunks and sealed streams,
// the blob layer's error, the report of an actor eviction, and the attestation shapes that
// announce and withdraw holding a blob. Everything here is a pure computation over memory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_persist::federation::blobs {

using Sha256 = std::array<std::uint8_t, 32>;

// The largest chunk a manifest can name: 2^32 - 1 bytes.
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 4294967295ULL;

// Content held elsewhere; the system never fetches it. An "s3://" prefix marks an object-store
// location. JSON form (the codec below): {"uri":...,"size_bytes":n,"media_type":...}; the
// reader requires "uri" and a non-negative integer "size_bytes", takes "media_type" as optional
// (missing or null: absent) and ignores other keys; written as a value, the keys are sorted and
// an absent "media_type" is left out.
struct ExternalRef {
  std::string uri;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> media_type;
  bool operator==(const ExternalRef&) const = default;
};


// One entry of a chunk manifest: the chunk's SHA-256 (its own blob address) and length.
struct ChunkRef {
  Sha256 sha{};
  std::uint32_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

class BlobError;

// A one-level chunk manifest.
struct ChunkManifest {
  std::vector<ChunkRef> chunks;
  std::uint64_t total_size = 0;
  std::uint32_t v = 1;

  // Compact JSON {"chunks":[{"sha":hex,"size":n},...],"total_size":n,"v":n}, members in that
  // order, digests as 64 lowercase hex digits, numbers in plain decimal.
  dadur_base::Bytes to_jcs_bytes() const;
  // Reads the JSON form back: keys in any order, extra keys ignored, all five keys required,
  // hex in either case; a "sha" must decode to 32 bytes. Failures are Backend errors
  // ("chunk_dag manifest JSON parse: {}", "chunk_dag manifest chunk sha hex: {}",
  // "chunk_dag manifest chunk sha is {} bytes, expected 32").
  static std::expected<ChunkManifest, BlobError> from_manifest_bytes(dadur_base::ByteView bytes);
  bool operator==(const ChunkManifest&) const = default;
};

// The body of a blob.
struct BlobBody {
  struct Inline {
    dadur_base::Bytes bytes;
    bool operator==(const Inline&) const = default;
  };
  struct External {
    ExternalRef ref;
    bool operator==(const External&) const = default;
  };
  struct ChunkDag {
    ChunkManifest manifest;
    bool operator==(const ChunkDag&) const = default;
  };
  std::variant<Inline, External, ChunkDag> body;

  // "inline", "chunk_dag", or for a reference "s3" when its uri begins exactly with "s3://" and
  // "external_url" otherwise.
  std::string_view storage_kind() const;
  bool operator==(const BlobBody&) const = default;
};

// A byte range read from a stored blob: the bytes (inline and chunk-graph blobs), or for an
// external blob its reference and the range clamped to the blob's size (never fetched).
struct BlobRange {
  struct Bytes {
    dadur_base::Bytes bytes;
    bool operator==(const Bytes&) const = default;
  };
  struct External {
    std::string uri;
    std::optional<std::string> media_type;
    std::uint64_t size_bytes = 0;
    std::uint64_t range_start = 0;
    std::uint64_t range_end_inclusive = 0;
    bool operator==(const External&) const = default;
  };
  std::variant<Bytes, External> value;
  bool operator==(const BlobRange&) const = default;
};

// Every failure of the blob layer. Each kind has a display text and a stable token.
class BlobError {
 public:
  // Declaration order is the variants' order.
  enum class Kind : std::uint8_t {
    HashMismatch,
    InlineSizeExceeded,
    InvalidArgument,
    AttestationEmissionFailed,
    TrustBelowThreshold,
    HashMatchedKnownBad,
    RangeNotSatisfiable,
    RangeSpansExternalChunk,
    NotGranted,
    NotHeld,
    DiskPressureProxyRefused,
    Backend,
  };

  static BlobError hash_mismatch(const Sha256& expected, const Sha256& computed);
  static BlobError inline_size_exceeded(std::uint64_t size, std::uint64_t cap);
  static BlobError invalid_argument(std::string text) { return BlobError(Kind::InvalidArgument, std::move(text)); }
  static BlobError attestation_emission_failed(std::string text) {
    return BlobError(Kind::AttestationEmissionFailed, std::move(text));
  }
  static BlobError trust_below_threshold(double score, std::string_view key_id, double threshold);
  // `database`: the known-bad database's name.
  static BlobError hash_matched_known_bad(std::string_view database, double score, double threshold);
  static BlobError range_not_satisfiable(std::uint64_t start, std::uint64_t size);
  static BlobError range_spans_external_chunk(const Sha256& chunk);
  static BlobError not_granted(std::string viewer, std::string blob);
  static BlobError not_held(std::string blob) { return BlobError(Kind::NotHeld, std::move(blob)); }
  static BlobError disk_pressure_proxy_refused(std::string tier, std::string op);
  static BlobError backend(std::string text) { return BlobError(Kind::Backend, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text: the invalid-argument, emission or back-end text, the blob of NotHeld, the
  // tier of DiskPressureProxyRefused, the chunk of RangeSpansExternalChunk, the viewer of
  // NotGranted, the key of TrustBelowThreshold, the database of HashMatchedKnownBad.
  const std::string& text() const { return text_; }
  // The second text: the op of DiskPressureProxyRefused, the blob of NotGranted.
  const std::string& op() const { return op_; }
  // The snake_case token the Python interface reports ("blob_hash_mismatch", ...).
  std::string_view token() const;

  std::string to_string() const;
  bool operator==(const BlobError&) const = default;

 private:
  BlobError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string op_;
  // Numeric fields in the order of the kind's display: (expected, computed) digests are kept in
  // text_/op_; sizes and scores here.
  std::uint64_t n1_ = 0, n2_ = 0;
  double f1_ = 0.0, f2_ = 0.0;
};

// Success when SHA-256(bytes) equals `expected`, else HashMismatch.
std::expected<void, BlobError> verify_inline_hash(const Sha256& expected, dadur_base::ByteView bytes);

// One prepared row of federation_blobs.
struct PreparedBlobRow {
  std::optional<dadur_base::Bytes> bytes_inline;
  std::optional<std::string> external_ref;
  std::string storage_kind;
  Sha256 sha256{};
  std::int64_t size_bytes = 0;
  bool operator==(const PreparedBlobRow&) const = default;
};

// The rows of an atomic chunked upload: the chunks in manifest order, then the manifest row
// (kind "chunk_dag", its canonical bytes, their SHA-256, size = total_size). `cap` bounds inline
// chunks and the manifest bytes (a size equal to the cap is allowed).
std::expected<std::vector<PreparedBlobRow>, BlobError> prepare_chunk_rows(
    const ChunkManifest& manifest, const std::vector<std::pair<Sha256, BlobBody>>& chunks, std::uint64_t cap);

// The row of one chunk appended to a live stream (inline bodies only; its address is computed
// here from the bytes).
std::expected<PreparedBlobRow, BlobError> prepare_stream_chunk_row(const BlobBody& body, std::uint64_t cap);

// The manifest (version 1) and its "chunk_dag" row that seal a stream; `chunks` are the stream's
// (address, size) pairs in sequence order.
std::expected<std::pair<ChunkManifest, PreparedBlobRow>, BlobError> prepare_sealed_manifest_row(
    std::string_view stream_id, const std::vector<std::pair<Sha256, std::uint64_t>>& chunks, std::uint64_t cap);

// The community data-encryption key a scope-blob symbol was sealed under; the store keeps only
// the epoch.
struct GroupDekRef {
  std::string community_key_id;
  std::uint64_t epoch = 0;
  bool operator==(const GroupDekRef&) const = default;
};

// One caller-sealed fountain symbol of a scope blob, as stored (XChaCha20-Poly1305 nonce and tag).
struct ScopeBlobSymbol {
  std::uint16_t symbol_index = 0;
  std::array<std::uint8_t, 24> nonce{};
  dadur_base::Bytes ciphertext;
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t group_dek_epoch = 0;
  bool operator==(const ScopeBlobSymbol&) const = default;
};

// The outcome of evicting every blob held for one actor.
struct EvictActorReport {
  std::uint64_t blobs_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  // {"blobs_evicted":n,"withdraws_emitted":n,"withdraws_failed":n}
  std::string to_json() const;
  bool operator==(const EvictActorReport&) const = default;
};

// ---- content screening ----

// A hit in a known-bad database: the matcher's score reached its threshold.
struct MatchHit {
  std::string database;  // the HashDatabaseId's name
  double score = 0.0;
  double threshold = 0.0;
  bool operator==(const MatchHit&) const = default;
};

struct MatcherError {
  enum class Kind : std::uint8_t { Rejected, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string text;
  bool operator==(const MatcherError&) const = default;
};

enum class MatchMode : std::uint8_t { AlertOnly, Block };

// An optional plug-in of the back ends that screens inline bodies before a signed blob write.
// None is installed by the system. Blocks the calling thread.
class PerceptualHashMatcher {
 public:
  virtual ~PerceptualHashMatcher() = default;
  virtual std::expected<std::optional<MatchHit>, MatcherError> check(const Sha256& sha256,
                                                                    dadur_base::ByteView bytes) const = 0;
  virtual MatchMode mode() const = 0;
  // True when an unreachable matcher lets writes through.
  virtual bool fail_open() const = 0;
};

// "holds_bytes:sha256:" followed by the first 8 lowercase hex digits of the hash.
std::string holds_bytes_attestation_type(const Sha256& sha256);
// {"evidence_refs":[64 lowercase hex digits],"kind":"holds_bytes"}.
dadur_base::json::Value holds_bytes_attestation_envelope(const Sha256& sha256);

}  // namespace dadur_persist::federation::blobs

namespace dadur_persist::federation::replication {

// {"kind":"withdraws","references_attestation_id":id,"references_attestation_type":type}.
dadur_base::json::Value withdraws_attestation_envelope(std::string_view attestation_id,
                                                       std::string_view attestation_type);

}  // namespace dadur_persist::federation::replication

DADUR_JSON_DECLARE_CODEC(dadur_persist::federation::blobs::ExternalRef)

#include "persist/federation/blobs.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_persist::federation::blobs {

namespace json = dadur_base::json;

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string hex_of(const Sha256& sha) { return dadur_base::hex::encode(dadur_base::ByteView(sha)); }

// The manifest as read, before the digests are decoded.
struct ChunkRefWire {
  std::string sha;
  std::uint32_t size = 0;
};
inline auto json_record(json::Tag<ChunkRefWire>) {
  using json::field;
  return json::record<ChunkRefWire>("ChunkRef", field("sha", &ChunkRefWire::sha), field("size", &ChunkRefWire::size));
}

struct ChunkManifestWire {
  std::vector<ChunkRefWire> chunks;
  std::uint64_t total_size = 0;
  std::uint32_t v = 0;
};
inline auto json_record(json::Tag<ChunkManifestWire>) {
  using json::field;
  using R = ChunkManifestWire;
  return json::record<R>("ChunkManifest", field("chunks", &R::chunks), field("total_size", &R::total_size),
                         field("v", &R::v));
}

}  // namespace

// ---- ExternalRef ----

inline auto json_record(json::Tag<ExternalRef>) {
  using json::field;
  return json::record<ExternalRef>("ExternalRef", field("uri", &ExternalRef::uri),
                                   field("size_bytes", &ExternalRef::size_bytes),
                                   field("media_type", &ExternalRef::media_type));
}

// ---- ChunkManifest ----

dadur_base::Bytes ChunkManifest::to_jcs_bytes() const {
  std::string out = "{\"chunks\":[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{\"sha\":\"{}\",\"size\":{}}}", hex_of(chunks[i].sha), chunks[i].size);
  }
  out += fmt::format("],\"total_size\":{},\"v\":{}}}", total_size, v);
  return dadur_base::Bytes(out.begin(), out.end());
}

std::expected<ChunkManifest, BlobError> ChunkManifest::from_manifest_bytes(dadur_base::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto wire = json::from_text<ChunkManifestWire>(text);
  if (!wire) return std::unexpected(BlobError::backend("chunk_dag manifest JSON parse: " + wire.error().to_string()));
  ChunkManifest manifest;
  manifest.total_size = wire->total_size;
  manifest.v = wire->v;
  manifest.chunks.reserve(wire->chunks.size());
  for (const auto& chunk : wire->chunks) {
    auto sha = dadur_base::hex::decode(chunk.sha);
    if (!sha) return std::unexpected(BlobError::backend("chunk_dag manifest chunk sha hex: " + sha.error().to_string()));
    if (sha->size() != 32) {
      return std::unexpected(
          BlobError::backend(fmt::format("chunk_dag manifest chunk sha is {} bytes, expected 32", sha->size())));
    }
    ChunkRef ref;
    std::copy(sha->begin(), sha->end(), ref.sha.begin());
    ref.size = chunk.size;
    manifest.chunks.push_back(ref);
  }
  return manifest;
}

// ---- BlobBody ----

std::string_view BlobBody::storage_kind() const {
  struct Visit {
    std::string_view operator()(const Inline&) const { return "inline"; }
    std::string_view operator()(const ChunkDag&) const { return "chunk_dag"; }
    std::string_view operator()(const External& e) const {
      return e.ref.uri.starts_with("s3://") ? "s3" : "external_url";
    }
  };
  return std::visit(Visit{}, body);
}

// ---- BlobError ----

BlobError BlobError::hash_mismatch(const Sha256& expected, const Sha256& computed) {
  BlobError e(Kind::HashMismatch, hex_of(expected));
  e.op_ = hex_of(computed);
  return e;
}

BlobError BlobError::inline_size_exceeded(std::uint64_t size, std::uint64_t cap) {
  BlobError e(Kind::InlineSizeExceeded, {});
  e.n1_ = size;
  e.n2_ = cap;
  return e;
}

BlobError BlobError::trust_below_threshold(double score, std::string_view key_id, double threshold) {
  BlobError e(Kind::TrustBelowThreshold, std::string(key_id));
  e.f1_ = score;
  e.f2_ = threshold;
  return e;
}

BlobError BlobError::hash_matched_known_bad(std::string_view database, double score, double threshold) {
  BlobError e(Kind::HashMatchedKnownBad, std::string(database));
  e.f1_ = score;
  e.f2_ = threshold;
  return e;
}

BlobError BlobError::range_not_satisfiable(std::uint64_t start, std::uint64_t size) {
  BlobError e(Kind::RangeNotSatisfiable, {});
  e.n1_ = start;
  e.n2_ = size;
  return e;
}

BlobError BlobError::range_spans_external_chunk(const Sha256& chunk) {
  return BlobError(Kind::RangeSpansExternalChunk, hex_of(chunk));
}

BlobError BlobError::not_granted(std::string viewer, std::string blob) {
  BlobError e(Kind::NotGranted, std::move(viewer));
  e.op_ = std::move(blob);
  return e;
}

BlobError BlobError::disk_pressure_proxy_refused(std::string tier, std::string op) {
  BlobError e(Kind::DiskPressureProxyRefused, std::move(tier));
  e.op_ = std::move(op);
  return e;
}

std::string_view BlobError::token() const {
  static constexpr std::string_view TOKENS[] = {
      "blob_hash_mismatch",
      "blob_inline_size_exceeded",
      "blob_invalid_argument",
      "blob_attestation_emission_failed",
      "blob_trust_below_threshold",
      "blob_hash_matched_known_bad",
      "blob_range_not_satisfiable",
      "blob_range_spans_external_chunk",
      "blob_not_granted",
      "blob_not_held",
      "blob_disk_pressure_proxy_refused",
      "blob_backend",
  };
  return TOKENS[static_cast<std::size_t>(kind_)];
}

std::string BlobError::to_string() const {
  switch (kind_) {
    case Kind::HashMismatch: return fmt::format("blob hash mismatch: expected sha256={}, computed={}", text_, op_);
    case Kind::InlineSizeExceeded:
      return fmt::format(
          "inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads", n1_, n2_);
    case Kind::InvalidArgument: return "invalid argument: " + text_;
    case Kind::AttestationEmissionFailed: return "attestation emission failed: " + text_;
    case Kind::TrustBelowThreshold:
      return fmt::format("trust score {} for key_id={} is below threshold {}", f1_, text_, f2_);
    case Kind::HashMatchedKnownBad:
      return fmt::format("hash matched known-bad database HashDatabaseId({}) (score {} >= threshold {})",
                         dadur_base::debug_quote(text_), f1_, f2_);
    case Kind::RangeNotSatisfiable:
      return fmt::format("range start {} not satisfiable for blob of size {}", n1_, n2_);
    case Kind::RangeSpansExternalChunk:
      return fmt::format(
          "range spans an External chunk (sha256={}); persist cannot dereference it — fetch the chunk from its "
          "external ref directly",
          text_);
    case Kind::NotGranted: return fmt::format("viewer {} holds no key_grant for blob {}", text_, op_);
    case Kind::NotHeld: return fmt::format("blob {} is not held by this substrate", text_);
    case Kind::DiskPressureProxyRefused:
      return fmt::format(
          "disk pressure ({}): refusing to {} federation-proxied content; local + family content is unaffected — "
          "fetch from another holder",
          text_, op_);
    case Kind::Backend: return "backend: " + text_;
  }
  return text_;
}

std::expected<void, BlobError> verify_inline_hash(const Sha256& expected, dadur_base::ByteView bytes) {
  const Sha256 computed = dadur_crypto::sha256(bytes);
  if (computed != expected) return std::unexpected(BlobError::hash_mismatch(expected, computed));
  return {};
}

// ---- row preparation ----

std::expected<std::vector<PreparedBlobRow>, BlobError> prepare_chunk_rows(
    const ChunkManifest& manifest, const std::vector<std::pair<Sha256, BlobBody>>& chunks, std::uint64_t cap) {
  std::uint64_t sum = 0;
  for (const auto& c : manifest.chunks) sum += c.size;
  if (sum != manifest.total_size) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("chunk_dag manifest total_size {} != sum of chunk sizes {}", manifest.total_size, sum)));
  }
  if (chunks.size() != manifest.chunks.size()) {
    return std::unexpected(BlobError::invalid_argument(fmt::format(
        "put_blob_chunks: {} chunk bodies supplied but manifest names {} chunks", chunks.size(), manifest.chunks.size())));
  }
  std::vector<PreparedBlobRow> rows;
  rows.reserve(chunks.size() + 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& [sha, body] = chunks[i];
    const auto& entry = manifest.chunks[i];
    if (sha != entry.sha) {
      return std::unexpected(BlobError::invalid_argument(fmt::format(
          "put_blob_chunks: chunk[{}] sha {} does not match manifest entry {}", i, hex_of(sha), hex_of(entry.sha))));
    }
    PreparedBlobRow row;
    row.sha256 = sha;
    row.storage_kind = std::string(body.storage_kind());
    if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
      if (in->bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(in->bytes.size(), cap));
      if (auto ok = verify_inline_hash(entry.sha, in->bytes); !ok) return std::unexpected(std::move(ok.error()));
      if (in->bytes.size() != entry.size) {
        return std::unexpected(BlobError::invalid_argument(fmt::format(
            "put_blob_chunks: chunk[{}] is {} bytes but manifest size is {}", i, in->bytes.size(), entry.size)));
      }
      row.bytes_inline = in->bytes;
      row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
    } else if (const auto* ext = std::get_if<BlobBody::External>(&body.body)) {
      if (ext->ref.size_bytes > I64_MAX) {
        return std::unexpected(BlobError::invalid_argument("put_blob_chunks: chunk size_bytes exceeds i64"));
      }
      row.external_ref = ext->ref.uri;
      row.size_bytes = static_cast<std::int64_t>(ext->ref.size_bytes);
    } else {
      return std::unexpected(BlobError::invalid_argument(
          fmt::format("put_blob_chunks: chunk[{}] is itself a ChunkDag — one-level DAG only (no nesting)", i)));
    }
    rows.push_back(std::move(row));
  }
  auto manifest_bytes = manifest.to_jcs_bytes();
  if (manifest_bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(manifest_bytes.size(), cap));
  if (sum > I64_MAX) return std::unexpected(BlobError::invalid_argument("put_blob_chunks: total_size exceeds i64"));
  PreparedBlobRow top;
  top.sha256 = dadur_crypto::sha256(manifest_bytes);
  top.storage_kind = "chunk_dag";
  top.bytes_inline = std::move(manifest_bytes);
  top.size_bytes = static_cast<std::int64_t>(sum);
  rows.push_back(std::move(top));
  return rows;
}

std::expected<PreparedBlobRow, BlobError> prepare_stream_chunk_row(const BlobBody& body, std::uint64_t cap) {
  if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
    if (in->bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(in->bytes.size(), cap));
    PreparedBlobRow row;
    row.bytes_inline = in->bytes;
    row.storage_kind = "inline";
    row.sha256 = dadur_crypto::sha256(in->bytes);
    row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
    return row;
  }
  if (std::holds_alternative<BlobBody::ChunkDag>(body.body)) {
    return std::unexpected(
        BlobError::invalid_argument("put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk"));
  }
  return std::unexpected(BlobError::invalid_argument(
      "put_blob_chunk: External chunk body not supported in this cut — a live chunk's SHA is computed from its inline "
      "bytes (Cut C1a)"));
}

std::expected<std::pair<ChunkManifest, PreparedBlobRow>, BlobError> prepare_sealed_manifest_row(
    std::string_view stream_id, const std::vector<std::pair<Sha256, std::uint64_t>>& chunks, std::uint64_t cap) {
  if (chunks.empty()) return std::unexpected(BlobError::invalid_argument(fmt::format("stream {} has no chunks", stream_id)));
  ChunkManifest manifest;
  manifest.chunks.reserve(chunks.size());
  std::uint64_t total = 0;
  for (const auto& [sha, size] : chunks) {
    if (size > MAX_CHUNK_SIZE) {
      return std::unexpected(
          BlobError::invalid_argument(fmt::format("seal_stream: chunk size {} does not fit u32 (one-chunk cap)", size)));
    }
    if (total > std::numeric_limits<std::uint64_t>::max() - size) {
      return std::unexpected(BlobError::invalid_argument("seal_stream: total_size overflow"));
    }
    total += size;
    manifest.chunks.push_back(ChunkRef{sha, static_cast<std::uint32_t>(size)});
  }
  manifest.total_size = total;
  manifest.v = 1;
  auto bytes = manifest.to_jcs_bytes();
  if (bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(bytes.size(), cap));
  if (total > I64_MAX) return std::unexpected(BlobError::invalid_argument("seal_stream: total_size exceeds i64"));
  PreparedBlobRow row;
  row.sha256 = dadur_crypto::sha256(bytes);
  row.storage_kind = "chunk_dag";
  row.bytes_inline = std::move(bytes);
  row.size_bytes = static_cast<std::int64_t>(total);
  return std::pair{std::move(manifest), std::move(row)};
}

std::string EvictActorReport::to_json() const {
  return fmt::format("{{\"blobs_evicted\":{},\"withdraws_emitted\":{},\"withdraws_failed\":{}}}", blobs_evicted,
                     withdraws_emitted, withdraws_failed);
}

std::string holds_bytes_attestation_type(const Sha256& sha256) {
  return "holds_bytes:sha256:" + dadur_base::hex::encode(dadur_base::ByteView(sha256.data(), 4));
}

json::Value holds_bytes_attestation_envelope(const Sha256& sha256) {
  return json::Object{{"evidence_refs", json::Array{json::Value(hex_of(sha256))}}, {"kind", "holds_bytes"}};
}

}  // namespace dadur_persist::federation::blobs

namespace dadur_persist::federation::replication {

dadur_base::json::Value withdraws_attestation_envelope(std::string_view attestation_id,
                                                       std::string_view attestation_type) {
  return dadur_base::json::Object{{"kind", "withdraws"},
                                  {"references_attestation_id", attestation_id},
                                  {"references_attestation_type", attestation_type}};
}

}  // namespace dadur_persist::federation::replication

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::federation::blobs::ExternalRef)

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/blob_rows.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::blob_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
using federation::blobs::BlobRange;
using federation::blobs::ChunkManifest;

namespace {

std::string hex_of(const Sha256& sha) { return dadur_base::hex::encode(dadur_base::ByteView(sha)); }

// What the index read found, before any chunk is read.
struct IndexRead {
  enum class Kind : std::uint8_t { Missing, NotSatisfiable, Done, Manifest };
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
  std::uint64_t end = 0;
  std::optional<BlobRange> range;  // Done
  dadur_base::Bytes manifest;      // Manifest
};

std::uint64_t size_of(std::int64_t stored) { return stored > 0 ? static_cast<std::uint64_t>(stored) : 0; }

BlobRange external_range(std::optional<std::string> uri, std::optional<std::string> media, std::uint64_t size,
                         std::uint64_t start, std::uint64_t end) {
  return BlobRange{BlobRange::External{uri.value_or(""), std::move(media), size, start, end}};
}

std::expected<IndexRead, BlobError> sqlite_index_read(const store::sqlite::SqliteBackend& s, const Sha256& sha256,
                                                      std::uint64_t start, std::uint64_t end_inclusive) {
  const std::string now = rows::now_text();
  const dadur_base::Bytes key(sha256.begin(), sha256.end());
  return s.with_connection([&](sq::Connection& conn) -> std::expected<IndexRead, BlobError> {
    auto fail = [](const std::string& m) { return BlobError::backend("get_blob_range: " + m); };
    return sq::run_transaction(
        conn,
        [&]() -> std::expected<IndexRead, BlobError> {
          auto sel = conn.prepare(
              "SELECT storage_kind, size_bytes, external_ref, media_type FROM federation_blobs WHERE sha256 = ?1");
          if (!sel) return std::unexpected(fail(sel.error().message));
          if (auto b = sel->bind(1, sq::Value(key)); !b) return std::unexpected(fail(b.error().message));
          auto row = sel->step();
          if (!row) return std::unexpected(fail(row.error().message));
          if (!*row) return IndexRead{};
          const std::string kind = sel->column_text(0);
          const std::uint64_t size = size_of(sel->column_int64(1));
          std::optional<std::string> ext, media;
          if (!sel->column_is_null(2)) ext = sel->column_text(2);
          if (!sel->column_is_null(3)) media = sel->column_text(3);
          if (auto r = rows::sqlite_count_access(conn, key, now); !r) return std::unexpected(fail(r.error().message));
          IndexRead out;
          out.size = size;
          if (start >= size) {
            out.kind = IndexRead::Kind::NotSatisfiable;
            return out;
          }
          out.end = std::min(end_inclusive, size - 1);
          if (kind == "inline") {
            auto cut = conn.prepare("SELECT substr(bytes_inline, ?2, ?3) FROM federation_blobs WHERE sha256 = ?1");
            if (!cut) return std::unexpected(fail(cut.error().message));
            const sq::Value cut_params[] = {key, static_cast<std::int64_t>(start + 1),
                                            static_cast<std::int64_t>(out.end - start + 1)};
            if (auto b = sq::bind_all(*cut, cut_params); !b) return std::unexpected(fail(b.error().message));
            auto got = cut->step();
            if (!got) return std::unexpected(fail(got.error().message));
            dadur_base::Bytes bytes;
            if (*got && cut->column_storage(0) == sq::Storage::Blob) bytes = std::get<dadur_base::Bytes>(cut->column_value(0));
            out.kind = IndexRead::Kind::Done;
            out.range = BlobRange{BlobRange::Bytes{std::move(bytes)}};
            return out;
          }
          if (kind == "chunk_dag") {
            auto m = conn.prepare("SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1");
            if (!m) return std::unexpected(fail(m.error().message));
            if (auto b = m->bind(1, sq::Value(key)); !b) return std::unexpected(fail(b.error().message));
            auto got = m->step();
            if (!got) return std::unexpected(fail(got.error().message));
            if (*got && m->column_storage(0) == sq::Storage::Blob) out.manifest = std::get<dadur_base::Bytes>(m->column_value(0));
            out.kind = IndexRead::Kind::Manifest;
            return out;
          }
          out.kind = IndexRead::Kind::Done;
          out.range = external_range(std::move(ext), std::move(media), size, start, out.end);
          return out;
        },
        [&](sq::SqliteError e) { return fail(e.message); });
  });
}

std::expected<IndexRead, BlobError> postgres_index_read(const store::postgres::PostgresBackend& p, const Sha256& sha256,
                                                        std::uint64_t start, std::uint64_t end_inclusive) {
  const dadur_base::ByteView key(sha256);
  auto client = p.get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "UPDATE zuzadezuz.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE sha256 = $1 "
      "RETURNING storage_kind, size_bytes, external_ref, media_type",
      {pg::Param::bytea(key)});
  if (!rows) return std::unexpected(BlobError::backend("get_blob_range update+select: " + rows.error().message));
  if (rows->empty()) return IndexRead{};
  const auto row = rows->row(0);
  auto kind = pg::safe_get_with<std::string>(row, "storage_kind", BlobError::backend);
  auto size = pg::safe_get_with<std::int64_t>(row, "size_bytes", BlobError::backend);
  auto ext = pg::safe_get_with<std::optional<std::string>>(row, "external_ref", BlobError::backend);
  auto media = pg::safe_get_with<std::optional<std::string>>(row, "media_type", BlobError::backend);
  if (!kind) return std::unexpected(kind.error());
  if (!size) return std::unexpected(size.error());
  if (!ext) return std::unexpected(ext.error());
  if (!media) return std::unexpected(media.error());
  IndexRead out;
  out.size = size_of(*size);
  if (start >= out.size) {
    out.kind = IndexRead::Kind::NotSatisfiable;
    return out;
  }
  out.end = std::min(end_inclusive, out.size - 1);
  constexpr std::uint64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
  if (*kind == "inline") {
    if (start >= I32_MAX) return std::unexpected(BlobError::backend("range_start exceeds i32"));
    if (out.end - start + 1 > I32_MAX) return std::unexpected(BlobError::backend("range length exceeds i32"));
    auto cut = (*client)->query(
        "SELECT substring(bytes_inline FROM $2 FOR $3) AS slice FROM zuzadezuz.federation_blobs WHERE sha256 = $1",
        {pg::Param::bytea(key), pg::Param::int4(static_cast<std::int32_t>(start + 1)),
         pg::Param::int4(static_cast<std::int32_t>(out.end - start + 1))});
    if (!cut) return std::unexpected(BlobError::backend("get_blob_range substr: " + cut.error().message));
    dadur_base::Bytes bytes;
    if (!cut->empty()) {
      auto slice = pg::safe_get_with<std::optional<dadur_base::Bytes>>(cut->row(0), "slice", BlobError::backend);
      if (!slice) return std::unexpected(slice.error());
      bytes = slice->value_or(dadur_base::Bytes{});
    }
    out.kind = IndexRead::Kind::Done;
    out.range = BlobRange{BlobRange::Bytes{std::move(bytes)}};
    return out;
  }
  if (*kind == "chunk_dag") {
    auto m = (*client)->query("SELECT bytes_inline FROM zuzadezuz.federation_blobs WHERE sha256 = $1", {pg::Param::bytea(key)});
    if (!m) return std::unexpected(BlobError::backend("get_blob_range chunk_dag manifest fetch: " + m.error().message));
    if (!m->empty()) {
      auto bytes = pg::safe_get_with<std::optional<dadur_base::Bytes>>(m->row(0), "bytes_inline", BlobError::backend);
      if (!bytes) return std::unexpected(bytes.error());
      out.manifest = bytes->value_or(dadur_base::Bytes{});
    }
    out.kind = IndexRead::Kind::Manifest;
    return out;
  }
  if (*kind != "s3" && *kind != "external_url") {
    return std::unexpected(BlobError::backend(fmt::format("unknown storage_kind: {}", *kind)));
  }
  out.kind = IndexRead::Kind::Done;
  out.range = external_range(std::move(*ext), std::move(*media), out.size, start, out.end);
  return out;
}

}  // namespace

std::expected<BlobRange, BlobError> assemble_chunk_dag_range(const BackendDispatch& backend,
                                                             dadur_base::ByteView manifest_bytes, std::uint64_t start,
                                                             std::uint64_t end) {
  auto manifest = ChunkManifest::from_manifest_bytes(manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // The output grows as covering chunks arrive: a manifest may declare far more bytes than any
  // covering chunk holds, so nothing is reserved from the declared range alone.
  dadur_base::Bytes out;
  std::uint64_t cursor = 0;
  for (const auto& chunk : manifest->chunks) {
    if (chunk.size == 0) continue;
    const std::uint64_t last = cursor + chunk.size - 1;
    if (last < start) {
      cursor += chunk.size;
      continue;
    }
    if (cursor > end) break;
    auto body = get_blob(backend, chunk.sha);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) {
      return std::unexpected(BlobError::backend(
          fmt::format("chunk_dag covering chunk {} is missing from federation_blobs", hex_of(chunk.sha))));
    }
    if (std::holds_alternative<BlobBody::External>((*body)->body)) {
      return std::unexpected(BlobError::range_spans_external_chunk(chunk.sha));
    }
    if (std::holds_alternative<BlobBody::ChunkDag>((*body)->body)) {
      return std::unexpected(BlobError::backend(
          fmt::format("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", hex_of(chunk.sha))));
    }
    const auto& bytes = std::get<BlobBody::Inline>((*body)->body).bytes;
    if (auto ok = federation::blobs::verify_inline_hash(chunk.sha, bytes); !ok) return std::unexpected(std::move(ok.error()));
    if (bytes.size() != chunk.size) {
      return std::unexpected(BlobError::backend(fmt::format("chunk_dag chunk {} is {} bytes but manifest size is {}",
                                                            hex_of(chunk.sha), bytes.size(), chunk.size)));
    }
    const std::uint64_t a = start >= cursor ? start - cursor : 0;
    const std::uint64_t b = end < last ? end - cursor : chunk.size - 1;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(a), bytes.begin() + static_cast<std::ptrdiff_t>(b + 1));
    cursor = last + 1;
  }
  return BlobRange{BlobRange::Bytes{std::move(out)}};
}

std::expected<std::optional<BlobRange>, BlobError> get_blob_range(const BackendDispatch& backend, const Sha256& sha256,
                                                                  std::uint64_t start, std::uint64_t end_inclusive) {
  if (start > end_inclusive) return std::unexpected(BlobError::invalid_argument("range_start > range_end"));
  auto index = backend.sqlite() ? sqlite_index_read(*backend.sqlite(), sha256, start, end_inclusive)
                                : postgres_index_read(*backend.postgres(), sha256, start, end_inclusive);
  if (!index) return std::unexpected(std::move(index.error()));
  switch (index->kind) {
    case IndexRead::Kind::Missing: return std::optional<BlobRange>{};
    case IndexRead::Kind::NotSatisfiable: return std::unexpected(BlobError::range_not_satisfiable(start, index->size));
    case IndexRead::Kind::Done: return std::move(index->range);
    case IndexRead::Kind::Manifest: break;
  }
  auto assembled = assemble_chunk_dag_range(backend, index->manifest, start, index->end);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  return std::optional<BlobRange>(std::move(*assembled));
}

}  // namespace dadur_persist::engine::blob_store

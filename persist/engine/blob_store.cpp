#include "persist/engine/blob_store.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "persist/engine/blob_rows.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::blob_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;

namespace {

// The body a stored row reads as. An inline row gives its bytes; a chunk-graph row its parsed
// manifest; any other kind a reference (PostgreSQL: only the two external kinds, anything else
// is "unknown storage_kind: {}").
std::expected<BlobBody, BlobError> body_of(std::string_view kind, std::optional<dadur_base::Bytes> inline_bytes,
                                           std::optional<std::string> external_ref, std::int64_t size,
                                           std::optional<std::string> media_type, bool strict_kind) {
  if (kind == "inline") return BlobBody{BlobBody::Inline{inline_bytes.value_or(dadur_base::Bytes{})}};
  if (kind == "chunk_dag") {
    auto manifest = federation::blobs::ChunkManifest::from_manifest_bytes(inline_bytes.value_or(dadur_base::Bytes{}));
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    return BlobBody{BlobBody::ChunkDag{std::move(*manifest)}};
  }
  if (strict_kind && kind != "external_url" && kind != "s3") {
    return std::unexpected(BlobError::backend(fmt::format("unknown storage_kind: {}", kind)));
  }
  return BlobBody{BlobBody::External{federation::blobs::ExternalRef{
      external_ref.value_or(""), static_cast<std::uint64_t>(size < 0 ? 0 : size), std::move(media_type)}}};
}

EvictionCandidate candidate(const Sha256& sha, std::int64_t size, std::int64_t count, rfc3339::Instant at) {
  return EvictionCandidate{sha, static_cast<std::uint64_t>(size < 0 ? 0 : size),
                           static_cast<std::uint64_t>(count < 0 ? 0 : count), at};
}

std::optional<Sha256> as_sha(const dadur_base::Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  Sha256 s;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

}  // namespace

std::expected<std::optional<BlobBody>, BlobError> get_blob(const BackendDispatch& backend, const Sha256& sha256) {
  const dadur_base::ByteView key(sha256);
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<std::optional<BlobBody>, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("get_blob: " + m); };
      return sq::run_transaction(
          conn,
          [&]() -> std::expected<std::optional<BlobBody>, BlobError> {
            auto sel = conn.prepare(
                "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM federation_blobs WHERE "
                "sha256 = ?1");
            if (!sel) return std::unexpected(fail(sel.error().message));
            if (auto b = sel->bind(1, sq::Value(dadur_base::Bytes(key.begin(), key.end()))); !b) {
              return std::unexpected(fail(b.error().message));
            }
            auto row = sel->step();
            if (!row) return std::unexpected(fail(row.error().message));
            if (!*row) return std::optional<BlobBody>{};
            std::optional<dadur_base::Bytes> inline_bytes;
            if (sel->column_storage(1) == sq::Storage::Blob) {
              inline_bytes = std::get<dadur_base::Bytes>(sel->column_value(1));
            }
            std::optional<std::string> ext, media;
            if (!sel->column_is_null(2)) ext = sel->column_text(2);
            if (!sel->column_is_null(4)) media = sel->column_text(4);
            auto body = body_of(sel->column_text(0), std::move(inline_bytes), std::move(ext), sel->column_int64(3),
                                std::move(media), false);
            if (!body) return std::unexpected(std::move(body.error()));
            if (auto r = rows::sqlite_count_access(conn, dadur_base::Bytes(key.begin(), key.end()), rows::now_text()); !r) {
              return std::unexpected(fail(r.error().message));
            }
            return std::optional<BlobBody>(std::move(*body));
          },
          [&](sq::SqliteError e) { return fail(e.message); });
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "UPDATE zuzadezuz.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE sha256 = $1 "
      "RETURNING storage_kind, bytes_inline, external_ref, size_bytes, media_type",
      {pg::Param::bytea(key)});
  if (!rows) return std::unexpected(BlobError::backend("get_blob update+select: " + rows.error().message));
  if (rows->empty()) return std::optional<BlobBody>{};
  const auto row = rows->row(0);
  auto kind = pg::safe_get_with<std::string>(row, "storage_kind", BlobError::backend);
  auto bytes = pg::safe_get_with<std::optional<dadur_base::Bytes>>(row, "bytes_inline", BlobError::backend);
  auto ext = pg::safe_get_with<std::optional<std::string>>(row, "external_ref", BlobError::backend);
  auto size = pg::safe_get_with<std::int64_t>(row, "size_bytes", BlobError::backend);
  auto media = pg::safe_get_with<std::optional<std::string>>(row, "media_type", BlobError::backend);
  if (!kind) return std::unexpected(kind.error());
  if (!bytes) return std::unexpected(bytes.error());
  if (!ext) return std::unexpected(ext.error());
  if (!size) return std::unexpected(size.error());
  if (!media) return std::unexpected(media.error());
  auto body = body_of(*kind, std::move(*bytes), std::move(*ext), *size, std::move(*media), true);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::optional<BlobBody>(std::move(*body));
}

std::expected<bool, BlobError> delete_blob(const BackendDispatch& backend, const Sha256& sha256) {
  const dadur_base::Bytes key(sha256.begin(), sha256.end());
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<bool, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("delete_blob: " + m); };
      auto stmt = conn.prepare("DELETE FROM federation_blobs WHERE sha256 = ?1");
      if (!stmt) return std::unexpected(fail(stmt.error().message));
      if (auto b = stmt->bind(1, sq::Value(key)); !b) return std::unexpected(fail(b.error().message));
      if (auto r = stmt->step(); !r) return std::unexpected(fail(r.error().message));
      return conn.changes() > 0;
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend("pool get: " + client.error().to_string()));
  auto n = (*client)->execute("DELETE FROM zuzadezuz.federation_blobs WHERE sha256 = $1", {pg::Param::bytea(key)});
  if (!n) return std::unexpected(BlobError::backend("delete_blob: " + n.error().message));
  return *n > 0;
}

std::expected<bool, BlobError> has_blob(const BackendDispatch& backend, const Sha256& sha256) {
  const dadur_base::Bytes key(sha256.begin(), sha256.end());
  if (const auto* s = backend.sqlite()) {
    const std::string now = rows::now_text();
    return s->with_connection([&](sq::Connection& conn) -> std::expected<bool, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("has_blob: " + m); };
      return sq::run_transaction(
          conn,
          [&]() -> std::expected<bool, BlobError> {
            auto count = conn.prepare("SELECT COUNT(*) FROM federation_blobs WHERE sha256 = ?1");
            if (!count) return std::unexpected(fail(count.error().message));
            if (auto b = count->bind(1, sq::Value(key)); !b) return std::unexpected(fail(b.error().message));
            auto row = count->step();
            if (!row) return std::unexpected(fail(row.error().message));
            if (!*row || count->column_int64(0) <= 0) return false;
            if (auto r = rows::sqlite_count_access(conn, key, now); !r) return std::unexpected(fail(r.error().message));
            return true;
          },
          [&](sq::SqliteError e) { return fail(e.message); });
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "UPDATE zuzadezuz.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE sha256 = $1 "
      "RETURNING 1::int4 AS one",
      {pg::Param::bytea(key)});
  if (!rows) return std::unexpected(BlobError::backend("has_blob query: " + rows.error().message));
  return !rows->empty();
}

std::expected<std::uint64_t, BlobError> federation_blob_bytes(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<std::uint64_t, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("federation_blob_bytes: " + m); };
      auto stmt = conn.prepare("SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs");
      if (!stmt) return std::unexpected(fail(stmt.error().message));
      auto total = sq::query_one_column<std::int64_t>(*stmt, {});
      if (!total) return std::unexpected(fail(total.error().message));
      return static_cast<std::uint64_t>(*total < 0 ? 0 : *total);
    });
  }
  auto client = backend.postgres()->checkout();
  if (!client) return std::unexpected(BlobError::backend("pool get: " + client.error().message));
  auto rows = (*client)->query("SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM zuzadezuz.federation_blobs");
  if (!rows) return std::unexpected(BlobError::backend("federation_blob_bytes: " + rows.error().message));
  if (rows->size() != 1) return std::unexpected(BlobError::backend("federation_blob_bytes: expected one row"));
  auto total = pg::safe_get_with<std::int64_t>(rows->row(0), "total", BlobError::backend);
  if (!total) return std::unexpected(total.error());
  return static_cast<std::uint64_t>(*total < 0 ? 0 : *total);
}

std::expected<std::vector<EvictionCandidate>, BlobError> sweep_candidates(const BackendDispatch& backend,
                                                                          std::int64_t limit, double half_life_days) {
  std::vector<EvictionCandidate> out;
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<std::vector<EvictionCandidate>, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("sweep_candidates: " + m); };
      auto stmt = conn.prepare(
          "SELECT sha256, size_bytes, access_count, last_accessed_at FROM federation_blobs ORDER BY last_accessed_at "
          "ASC, access_count ASC LIMIT ?1");
      if (!stmt) return std::unexpected(fail(stmt.error().message));
      if (auto b = stmt->bind(1, limit); !b) return std::unexpected(fail(b.error().message));
      for (;;) {
        auto r = stmt->step();
        if (!r) return std::unexpected(fail(r.error().message));
        if (!*r) break;
        const sq::Storage want[] = {sq::Storage::Blob, sq::Storage::Integer, sq::Storage::Integer, sq::Storage::Text};
        for (int c = 0; c < 4; ++c) {
          if (stmt->column_storage(c) != want[c]) {
            return std::unexpected(fail(sq::invalid_column_type(c, stmt->column_name(c),
                                                                sq::to_string(stmt->column_storage(c)))
                                            .message));
          }
        }
        auto sha = as_sha(std::get<dadur_base::Bytes>(stmt->column_value(0)));
        if (!sha) continue;
        // An unreadable time ranks the row as just read.
        const auto parsed = rfc3339::parse_strict(stmt->column_text_view(3));
        const auto at = parsed ? parsed->instant : rfc3339::Instant::now();
        out.push_back(candidate(*sha, stmt->column_int64(1), stmt->column_int64(2), at));
      }
      return std::move(out);
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend("pool get: " + client.error().to_string()));
  const double h = (half_life_days > 0.0) ? half_life_days : 2.220446049250313e-16;
  auto rows = (*client)->query(
      "SELECT sha256, size_bytes, access_count, last_accessed_at FROM zuzadezuz.federation_blobs ORDER BY (access_count "
      "+ 1)::float8 * exp(-ln(2.0) * EXTRACT(EPOCH FROM (NOW() - last_accessed_at))::float8 / $1::float8) ASC, "
      "last_accessed_at ASC LIMIT $2",
      {pg::Param::float8(h * 86400.0), pg::Param::int8(limit)});
  if (!rows) return std::unexpected(BlobError::backend("sweep_candidates query: " + rows.error().message));
  for (int i = 0; i < rows->size(); ++i) {
    const auto row = rows->row(i);
    auto sha = pg::safe_get_with<dadur_base::Bytes>(row, "sha256", BlobError::backend);
    auto size = pg::safe_get_with<std::int64_t>(row, "size_bytes", BlobError::backend);
    auto count = pg::safe_get_with<std::int64_t>(row, "access_count", BlobError::backend);
    auto at = pg::safe_get_with<rfc3339::Instant>(row, "last_accessed_at", BlobError::backend);
    if (!sha) return std::unexpected(sha.error());
    if (!size) return std::unexpected(size.error());
    if (!count) return std::unexpected(count.error());
    if (!at) return std::unexpected(at.error());
    if (auto s = as_sha(*sha)) out.push_back(candidate(*s, *size, *count, *at));
  }
  return out;
}

std::expected<void, BlobError> put_inline_blob(const BackendDispatch& backend, const Sha256& sha256,
                                               const dadur_base::Bytes& bytes) {
  const dadur_base::Bytes key(sha256.begin(), sha256.end());
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("put_blob: " + m); };
      auto stmt = conn.prepare(
          "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, last_accessed_at, access_count) "
          "VALUES (?1, 'inline', ?2, ?3, ?4, 0) ON CONFLICT (sha256) DO NOTHING");
      if (!stmt) return std::unexpected(fail(stmt.error().message));
      const sq::Value params[] = {key, bytes, static_cast<std::int64_t>(bytes.size()),
                                  rfc3339::format(rfc3339::Instant::now(), rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero)};
      if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(fail(b.error().message));
      if (auto r = stmt->step(); !r) return std::unexpected(fail(r.error().message));
      return {};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto n = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES ($1, 'inline', $2, "
      "$3) ON CONFLICT (sha256) DO NOTHING",
      {pg::Param::bytea(key), pg::Param::bytea(bytes), pg::Param::int8(static_cast<std::int64_t>(bytes.size()))});
  if (!n) return std::unexpected(BlobError::backend("put_blob: " + n.error().message));
  return {};
}

}  // namespace dadur_persist::engine::blob_store

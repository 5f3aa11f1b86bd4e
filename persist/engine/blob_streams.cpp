#include "persist/engine/blob_streams.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/write.hpp"
#include "base/src/json/parse.hpp"
#include "persist/engine/blob_rows.hpp"
#include "persist/engine/current_keys.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/stream_sth.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine::blob_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
namespace sth_model = federation::stream_sth;
using federation::blobs::PreparedBlobRow;

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The advisory-lock class of stream work ("strm" as a big-endian 32-bit integer); the object is
// hashtext(stream id). Two streams whose ids hash alike only wait for each other.
constexpr std::int32_t STREAM_LOCK_CLASS = 0x7374726d;

std::expected<void, BlobError> pg_lock_stream(pg::Client& client, const std::string& stream_id, std::string_view op) {
  auto locked = client.query("SELECT pg_advisory_xact_lock($1, hashtext($2))",
                             {pg::Param::int4(STREAM_LOCK_CLASS), pg::Param::text(stream_id)});
  if (!locked) return std::unexpected(BlobError::backend(fmt::format("{} stream lock: {}", op, locked.error().message)));
  return {};
}

dadur_base::Bytes bytes_of(const Sha256& sha) { return dadur_base::Bytes(sha.begin(), sha.end()); }

// Column readers of a SQLite row, failing on any other storage class.
std::expected<dadur_base::Bytes, std::string> sq_bytes(const sq::Statement& st, int column) {
  if (st.column_storage(column) != sq::Storage::Blob) {
    return std::unexpected(fmt::format("column {}: expected Blob, found {}", column, sq::to_string(st.column_storage(column))));
  }
  return std::get<dadur_base::Bytes>(st.column_value(column));
}
std::expected<std::int64_t, std::string> sq_int(const sq::Statement& st, int column) {
  if (st.column_storage(column) != sq::Storage::Integer) {
    return std::unexpected(
        fmt::format("column {}: expected Integer, found {}", column, sq::to_string(st.column_storage(column))));
  }
  return st.column_int64(column);
}
std::expected<std::string, std::string> sq_text(const sq::Statement& st, int column) {
  if (st.column_storage(column) != sq::Storage::Text) {
    return std::unexpected(fmt::format("column {}: expected Text, found {}", column, sq::to_string(st.column_storage(column))));
  }
  return st.column_text(column);
}

// Runs a one-row, one-integer statement (COUNT, MAX).
std::expected<std::int64_t, std::string> sq_scalar(sq::Connection& conn, std::string_view sql,
                                                   std::span<const sq::Value> params) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error().message);
  if (auto b = sq::bind_all(*st, params); !b) return std::unexpected(b.error().message);
  auto row = st->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::unexpected(std::string("no row"));
  return sq_int(*st, 0);
}
std::expected<std::int64_t, BlobError> pg_scalar(pg::Client& client, std::string_view sql, std::span<const pg::Param> params,
                                                  std::string_view failure) {
  auto rows = client.query(sql, params);
  if (!rows) return std::unexpected(BlobError::backend(fmt::format("{}: {}", failure, rows.error().message)));
  if (rows->size() != 1) return std::unexpected(BlobError::backend(fmt::format("{}: {} rows", failure, rows->size())));
  auto n = pg::safe_get_with<std::optional<std::int64_t>>(rows->row(0), 0, BlobError::backend);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

std::expected<Sha256, BlobError> chunk_hash_of(const dadur_base::Bytes& bytes) {
  // The same text as a stored head's root: the column is read through the root reader.
  return sth_model::root_hash_from_bytes(bytes);
}

std::expected<std::vector<Sha256>, BlobError> sqlite_chunk_hashes(sq::Connection& conn, const std::string& stream_id) {
  auto fail = [](const std::string& m) { return BlobError::backend("load stream chunk hashes: " + m); };
  auto st = conn.prepare("SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
  if (!st) return std::unexpected(fail(st.error().message));
  if (auto b = st->bind(1, std::string_view(stream_id)); !b) return std::unexpected(fail(b.error().message));
  std::vector<Sha256> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(fail(row.error().message));
    if (!*row) break;
    auto bytes = sq_bytes(*st, 0);
    if (!bytes) return std::unexpected(fail(bytes.error()));
    auto sha = chunk_hash_of(*bytes);
    if (!sha) return std::unexpected(sha.error());
    out.push_back(*sha);
  }
  return out;
}

std::expected<std::vector<Sha256>, BlobError> pg_chunk_hashes(pg::Client& client, const std::string& stream_id) {
  auto rows = client.query(
      "SELECT chunk_sha FROM zuzadezuz.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC",
      {pg::Param::text(stream_id)});
  if (!rows) return std::unexpected(BlobError::backend("load stream chunk hashes: " + rows.error().message));
  std::vector<Sha256> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto bytes = pg::safe_get_with<dadur_base::Bytes>(rows->row(i), "chunk_sha", BlobError::backend);
    if (!bytes) return std::unexpected(bytes.error());
    auto sha = chunk_hash_of(*bytes);
    if (!sha) return std::unexpected(sha.error());
    out.push_back(*sha);
  }
  return out;
}

// The signed timestamp of a stored head: the stored instant (PostgreSQL: rounded to the
// microsecond) with its sub-second part replaced by the kept nanoseconds, in the second that
// puts the result nearest the stored instant. No nanoseconds: the stored instant.
std::expected<rfc3339::Instant, BlobError> rebuild_signed_at(const rfc3339::Instant& stored,
                                                             std::optional<std::int64_t> nanos) {
  if (!nanos) return stored;
  if (*nanos < 0 || *nanos >= 2'000'000'000) {
    return std::unexpected(BlobError::backend(fmt::format("latest_stream_sth: signed_at_nanos {} out of range", *nanos)));
  }
  rfc3339::Instant best = stored;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t back = 0; back <= 2; ++back) {
    const std::int64_t distance = std::llabs(-back * 1'000'000'000 + *nanos - static_cast<std::int64_t>(stored.nanos));
    if (distance < best_distance) {
      best_distance = distance;
      best = rfc3339::Instant{stored.unix_seconds - back, static_cast<std::uint32_t>(*nanos)};
    }
  }
  return best;
}

std::string i64_text(std::string_view column, bool postgres) { return postgres ? fmt::format("{} is BIGINT", column) : fmt::format("{} is INTEGER", column); }

std::expected<void, BlobError> verify_producer(const BackendDispatch& backend, const transparency::SignedTreeHead& sth,
                                               const std::string& producer_key_id) {
  const CurrentKeyDirectory directory(backend);
  const auto message = transparency::SignedTreeHead::signing_bytes_of(sth);
  const std::string classical = dadur_base::base64::encode(sth.signature.classical.signature);
  std::optional<std::string> pqc;
  if (sth.signature.mode != dadur_crypto::SignatureMode::ClassicalOnly) {
    pqc = dadur_base::base64::encode(sth.signature.pqc.signature);
  }
  std::optional<std::string_view> pqc_view;
  if (pqc) pqc_view = *pqc;
  auto verified = verify::hybrid::verify_hybrid_via_directory(directory, message, producer_key_id, classical, pqc_view,
                                                              verify::hybrid::HybridPolicy::strict(), std::nullopt);
  if (!verified) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_stream_sth: producer signature verification failed for key_id={}: {}", producer_key_id,
                    verified.error().to_string())));
  }
  return {};
}

BlobError equivocation(const std::string& stream_id, std::uint64_t tree_size) {
  return BlobError::invalid_argument(fmt::format(
      "put_stream_sth: equivocation — an STH at stream={} tree_size={} already exists with a different root", stream_id,
      tree_size));
}

BlobError seq_inside_head(std::uint64_t seq, std::int64_t tree_size, const std::string& stream_id) {
  return BlobError::invalid_argument(
      fmt::format("put_blob_chunk: seq {} falls inside the published tree head of size {} of stream {}", seq, tree_size,
                  stream_id));
}

BlobError epoch_full_text_error(const std::string& stream_id, std::uint64_t epoch, bool postgres) {
  const std::string text = fmt::format(
      "put_blob_chunk: (stream_id={}, epoch={}) is at MAX_CHUNKS_PER_EPOCH ({}) — roll the epoch (STREAM-nonce counter "
      "exhaustion, VUV §10.5.3)",
      stream_id, epoch, MAX_CHUNKS_PER_EPOCH);
  return postgres ? BlobError::invalid_argument(text) : BlobError::backend("put_blob_chunk tx: " + text);
}

}  // namespace

std::expected<Sha256, BlobError> put_blob_chunk(const BackendDispatch& backend, const std::string& stream_id,
                                                std::uint64_t seq, const BlobBody& body, std::uint64_t epoch) {
  const bool postgres = backend.postgres() != nullptr;
  auto row = federation::blobs::prepare_stream_chunk_row(body, rows::inline_cap(backend));
  if (!row) return std::unexpected(std::move(row.error()));
  if (seq > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument(
        "put_blob_chunk: seq exceeds i64 — " + i64_text("federation_stream_chunks.seq", postgres)));
  }
  if (epoch > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument(
        "put_blob_chunk: epoch exceeds i64 — " + i64_text("federation_stream_chunks.epoch", postgres)));
  }
  const auto seq_i = static_cast<std::int64_t>(seq);
  const auto epoch_i = static_cast<std::int64_t>(epoch);
  const std::optional<std::string> no_media;

  if (const auto* s = backend.sqlite()) {
    const std::string now = rows::now_text();
    return s->with_connection([&](sq::Connection& conn) -> std::expected<Sha256, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("put_blob_chunk tx: " + m); };
      return sq::run_transaction(
          conn,
          [&]() -> std::expected<Sha256, BlobError> {
            if (auto r = rows::sqlite_insert_row(conn, *row, no_media, now); !r) return std::unexpected(fail(r.error().message));
            const sq::Value count_params[] = {stream_id, epoch_i};
            auto count = sq_scalar(conn, "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND epoch = ?2",
                                   count_params);
            if (!count) return std::unexpected(fail(count.error()));
            if (static_cast<std::uint64_t>(*count) >= MAX_CHUNKS_PER_EPOCH) {
              return std::unexpected(epoch_full_text_error(stream_id, epoch, false));
            }
            auto ins = conn.prepare(
                "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) VALUES "
                "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (stream_id, seq) DO NOTHING");
            if (!ins) return std::unexpected(fail(ins.error().message));
            const sq::Value params[] = {stream_id, seq_i, bytes_of(row->sha256), epoch_i, row->size_bytes, now};
            if (auto b = sq::bind_all(*ins, params); !b) return std::unexpected(fail(b.error().message));
            if (auto r = ins->step(); !r) return std::unexpected(fail(r.error().message));
            if (conn.changes() == 0) {
              return std::unexpected(BlobError::invalid_argument(fmt::format("stream {} seq {} already exists", stream_id, seq)));
            }
            const sq::Value head_params[] = {stream_id};
            auto head = sq_scalar(conn, "SELECT COALESCE(MAX(tree_size), 0) FROM federation_stream_sth WHERE stream_id = ?1",
                                  head_params);
            if (!head) return std::unexpected(fail(head.error()));
            if (*head > 0) {
              const sq::Value below_params[] = {stream_id, seq_i};
              auto below = sq_scalar(conn, "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND seq < ?2",
                                     below_params);
              if (!below) return std::unexpected(fail(below.error()));
              if (*below < *head) return std::unexpected(seq_inside_head(seq, *head, stream_id));
            }
            return row->sha256;
          },
          [&](sq::SqliteError e) { return fail(e.message); });
    });
  }

  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto& c = **client;
  auto tx = pg::Transaction::begin(c);
  if (!tx) return std::unexpected(BlobError::backend("begin tx: " + tx.error().message));
  if (auto locked = pg_lock_stream(c, stream_id, "put_blob_chunk"); !locked) return std::unexpected(locked.error());
  if (auto r = rows::pg_insert_row(c, *row, no_media); !r) {
    return std::unexpected(BlobError::backend("put_blob_chunk blob insert: " + r.error().message));
  }
  const pg::Param count_params[] = {pg::Param::text(stream_id), pg::Param::int8(epoch_i)};
  auto count = pg_scalar(c, "SELECT COUNT(*) FROM zuzadezuz.federation_stream_chunks WHERE stream_id = $1 AND epoch = $2",
                         count_params, "put_blob_chunk epoch count");
  if (!count) return std::unexpected(count.error());
  if (static_cast<std::uint64_t>(*count) >= MAX_CHUNKS_PER_EPOCH) {
    return std::unexpected(epoch_full_text_error(stream_id, epoch, true));
  }
  auto inserted = c.execute(
      "INSERT INTO zuzadezuz.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) VALUES ($1, $2, $3, "
      "$4, $5) ON CONFLICT (stream_id, seq) DO NOTHING",
      {pg::Param::text(stream_id), pg::Param::int8(seq_i), pg::Param::bytea(dadur_base::ByteView(row->sha256)),
       pg::Param::int8(epoch_i), pg::Param::int8(row->size_bytes)});
  if (!inserted) return std::unexpected(BlobError::backend("put_blob_chunk index insert: " + inserted.error().message));
  if (*inserted == 0) {
    return std::unexpected(BlobError::invalid_argument(fmt::format("stream {} seq {} already exists", stream_id, seq)));
  }
  const pg::Param head_params[] = {pg::Param::text(stream_id)};
  auto head = pg_scalar(c, "SELECT MAX(tree_size) FROM zuzadezuz.federation_stream_sth WHERE stream_id = $1", head_params,
                        "put_blob_chunk published head");
  if (!head) return std::unexpected(head.error());
  if (*head > 0) {
    const pg::Param below_params[] = {pg::Param::text(stream_id), pg::Param::int8(seq_i)};
    auto below = pg_scalar(c, "SELECT COUNT(*) FROM zuzadezuz.federation_stream_chunks WHERE stream_id = $1 AND seq < $2",
                           below_params, "put_blob_chunk published head");
    if (!below) return std::unexpected(below.error());
    if (*below < *head) return std::unexpected(seq_inside_head(seq, *head, stream_id));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(BlobError::backend("put_blob_chunk commit: " + done.error().message));
  return row->sha256;
}

std::expected<Sha256, BlobError> seal_stream(const BackendDispatch& backend, const std::string& stream_id) {
  const std::size_t cap = rows::inline_cap(backend);
  const std::optional<std::string> no_media;
  using Chunks = std::vector<std::pair<Sha256, std::uint64_t>>;
  auto chunk_of = [](const dadur_base::Bytes& sha, std::int64_t size) -> std::expected<std::pair<Sha256, std::uint64_t>, BlobError> {
    if (sha.size() != 32) {
      return std::unexpected(BlobError::backend(fmt::format("seal_stream: chunk_sha is {} bytes, expected 32", sha.size())));
    }
    Sha256 out;
    std::copy(sha.begin(), sha.end(), out.begin());
    return std::pair{out, static_cast<std::uint64_t>(size)};
  };

  if (const auto* s = backend.sqlite()) {
    const std::string now = rows::now_text();
    return s->with_connection([&](sq::Connection& conn) -> std::expected<Sha256, BlobError> {
      return sq::run_transaction(
          conn,
          [&]() -> std::expected<Sha256, BlobError> {
            auto st = conn.prepare("SELECT chunk_sha, size_bytes FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
            if (!st) return std::unexpected(BlobError::backend("seal_stream prepare: " + st.error().message));
            if (auto b = st->bind(1, std::string_view(stream_id)); !b) {
              return std::unexpected(BlobError::backend("seal_stream query: " + b.error().message));
            }
            Chunks chunks;
            for (;;) {
              auto r = st->step();
              if (!r) return std::unexpected(BlobError::backend("seal_stream row: " + r.error().message));
              if (!*r) break;
              auto sha = sq_bytes(*st, 0);
              if (!sha) return std::unexpected(BlobError::backend("seal_stream row: " + sha.error()));
              auto size = sq_int(*st, 1);
              if (!size) return std::unexpected(BlobError::backend("seal_stream row: " + size.error()));
              auto chunk = chunk_of(*sha, *size);
              if (!chunk) return std::unexpected(chunk.error());
              chunks.push_back(*chunk);
            }
            auto prepared = federation::blobs::prepare_sealed_manifest_row(stream_id, chunks, cap);
            if (!prepared) return std::unexpected(std::move(prepared.error()));
            const auto& manifest_row = prepared->second;
            if (auto r = rows::sqlite_insert_row(conn, manifest_row, no_media, now); !r) {
              return std::unexpected(BlobError::backend("seal_stream manifest insert: " + r.error().message));
            }
            auto upd = conn.prepare("UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1");
            if (!upd) return std::unexpected(BlobError::backend("seal_stream sealed_at: " + upd.error().message));
            const sq::Value params[] = {stream_id, now};
            if (auto b = sq::bind_all(*upd, params); !b) return std::unexpected(BlobError::backend("seal_stream sealed_at: " + b.error().message));
            if (auto r = upd->step(); !r) return std::unexpected(BlobError::backend("seal_stream sealed_at: " + r.error().message));
            return manifest_row.sha256;
          },
          [&](sq::SqliteError e) {
            // BEGIN fails before any work; COMMIT after it.
            return BlobError::backend((conn.in_transaction() ? "seal_stream commit: " : "seal_stream tx: ") + e.message);
          });
    });
  }

  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto& c = **client;
  auto tx = pg::Transaction::begin(c);
  if (!tx) return std::unexpected(BlobError::backend("begin tx: " + tx.error().message));
  if (auto locked = pg_lock_stream(c, stream_id, "seal_stream"); !locked) return std::unexpected(locked.error());
  auto rows_read = c.query(
      "SELECT chunk_sha, size_bytes FROM zuzadezuz.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC",
      {pg::Param::text(stream_id)});
  if (!rows_read) return std::unexpected(BlobError::backend("seal_stream index read: " + rows_read.error().message));
  Chunks chunks;
  for (int i = 0; i < rows_read->size(); ++i) {
    auto sha = pg::safe_get_with<dadur_base::Bytes>(rows_read->row(i), "chunk_sha", BlobError::backend);
    if (!sha) return std::unexpected(sha.error());
    auto size = pg::safe_get_with<std::int64_t>(rows_read->row(i), "size_bytes", BlobError::backend);
    if (!size) return std::unexpected(size.error());
    auto chunk = chunk_of(*sha, *size);
    if (!chunk) return std::unexpected(chunk.error());
    chunks.push_back(*chunk);
  }
  auto prepared = federation::blobs::prepare_sealed_manifest_row(stream_id, chunks, cap);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto& manifest_row = prepared->second;
  if (auto r = rows::pg_insert_row(c, manifest_row, no_media); !r) {
    return std::unexpected(BlobError::backend("seal_stream manifest insert: " + r.error().message));
  }
  if (auto r = c.execute("UPDATE zuzadezuz.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1",
                         {pg::Param::text(stream_id)});
      !r) {
    return std::unexpected(BlobError::backend("seal_stream sealed_at: " + r.error().message));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(BlobError::backend("seal_stream commit: " + done.error().message));
  return manifest_row.sha256;
}

std::expected<std::vector<Sha256>, BlobError> load_stream_chunk_hashes(const BackendDispatch& backend,
                                                                       const std::string& stream_id) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) { return sqlite_chunk_hashes(conn, stream_id); });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  return pg_chunk_hashes(**client, stream_id);
}

std::expected<void, BlobError> put_stream_sth(const BackendDispatch& backend, transparency::SignedTreeHead sth,
                                              const std::string& producer_key_id) {
  const bool postgres = backend.postgres() != nullptr;
  auto parsed = sth_model::parse_stream_id(sth.log_id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::string stream_id(*parsed);
  if (auto verified = verify_producer(backend, sth, producer_key_id); !verified) return std::unexpected(verified.error());
  if (sth.tree_size > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument(
        "put_stream_sth: tree_size exceeds i64 — " + i64_text("federation_stream_sth.tree_size", postgres)));
  }
  const auto size_i = static_cast<std::int64_t>(sth.tree_size);
  const dadur_base::Bytes signature = sth_model::serialize_signature(sth.signature);
  const std::string witnesses = sth_model::serialize_witness_signatures(sth.witness_signatures);
  const auto nanos = static_cast<std::int64_t>(sth.timestamp.nanos);

  if (const auto* s = backend.sqlite()) {
    const std::string signed_at = rfc3339::format(sth.timestamp, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      auto hashes = sqlite_chunk_hashes(conn, stream_id);
      if (!hashes) return std::unexpected(hashes.error());
      if (auto gate = sth_model::recompute_and_assert_root(sth, *hashes); !gate) return std::unexpected(gate.error());
      if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(BlobError::backend("put_stream_sth tx: " + begun.error().message));
      }
      auto result = [&]() -> std::expected<void, BlobError> {
        auto ins = conn.prepare(
            "INSERT INTO federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
            "signature_blob, witness_signatures, signed_at_nanos) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT "
            "(stream_id, tree_size) DO NOTHING");
        if (!ins) return std::unexpected(BlobError::backend("put_stream_sth insert: " + ins.error().message));
        const sq::Value params[] = {stream_id, size_i, bytes_of(sth.root_hash), signed_at, producer_key_id, signature,
                                    witnesses, nanos};
        if (auto b = sq::bind_all(*ins, params); !b) return std::unexpected(BlobError::backend("put_stream_sth insert: " + b.error().message));
        if (auto r = ins->step(); !r) return std::unexpected(BlobError::backend("put_stream_sth insert: " + r.error().message));
        if (conn.changes() == 1) {
          if (auto done = conn.execute_batch("COMMIT"); !done) {
            return std::unexpected(BlobError::backend("put_stream_sth commit: " + done.error().message));
          }
          return {};
        }
        auto sel = conn.prepare("SELECT root_hash FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2");
        if (!sel) return std::unexpected(BlobError::backend("put_stream_sth conflict re-read: " + sel.error().message));
        const sq::Value key[] = {stream_id, size_i};
        if (auto b = sq::bind_all(*sel, key); !b) return std::unexpected(BlobError::backend("put_stream_sth conflict re-read: " + b.error().message));
        auto row = sel->step();
        if (!row) return std::unexpected(BlobError::backend("put_stream_sth conflict re-read: " + row.error().message));
        if (!*row) return std::unexpected(BlobError::backend("put_stream_sth conflict re-read: no row"));
        auto stored = sq_bytes(*sel, 0);
        if (!stored) return std::unexpected(BlobError::backend("put_stream_sth conflict re-read: " + stored.error()));
        if (*stored == bytes_of(sth.root_hash)) return {};
        return std::unexpected(equivocation(stream_id, sth.tree_size));
      }();
      if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
      return result;
    });
  }

  auto witness_json = dadur_base::json::parse(witnesses);
  if (!witness_json) return std::unexpected(BlobError::backend("put_stream_sth witness json: " + witness_json.error().to_string()));
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto& c = **client;
  auto tx = pg::Transaction::begin(c);
  if (!tx) return std::unexpected(BlobError::backend("begin tx: " + tx.error().message));
  if (auto locked = pg_lock_stream(c, stream_id, "put_stream_sth"); !locked) return std::unexpected(locked.error());
  auto hashes = pg_chunk_hashes(c, stream_id);
  if (!hashes) return std::unexpected(hashes.error());
  if (auto gate = sth_model::recompute_and_assert_root(sth, *hashes); !gate) return std::unexpected(gate.error());
  auto inserted = c.execute(
      "INSERT INTO zuzadezuz.federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
      "signature_blob, witness_signatures, signed_at_nanos) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT "
      "(stream_id, tree_size) DO NOTHING",
      {pg::Param::text(stream_id), pg::Param::int8(size_i), pg::Param::int8(0),
       pg::Param::bytea(dadur_base::ByteView(sth.root_hash)), pg::Param::timestamptz(sth.timestamp),
       pg::Param::text(producer_key_id), pg::Param::bytea(signature),
       pg::Param::jsonb(dadur_base::json::to_text(*witness_json)), pg::Param::int8(nanos)});
  if (!inserted) return std::unexpected(BlobError::backend("put_stream_sth insert: " + inserted.error().message));
  if (*inserted == 0) {
    auto stored = c.query("SELECT root_hash FROM zuzadezuz.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2",
                          {pg::Param::text(stream_id), pg::Param::int8(size_i)});
    if (!stored) return std::unexpected(BlobError::backend("put_stream_sth conflict re-read: " + stored.error().message));
    if (stored->size() != 1) {
      return std::unexpected(BlobError::backend(fmt::format("put_stream_sth conflict re-read: {} rows", stored->size())));
    }
    auto root = pg::safe_get_with<dadur_base::Bytes>(stored->row(0), "root_hash", BlobError::backend);
    if (!root) return std::unexpected(root.error());
    if (*root != bytes_of(sth.root_hash)) return std::unexpected(equivocation(stream_id, sth.tree_size));
    return {};  // identical re-put: nothing to commit
  }
  if (auto done = tx->commit(); !done) return std::unexpected(BlobError::backend("put_stream_sth commit: " + done.error().message));
  return {};
}

std::expected<std::optional<transparency::SignedTreeHead>, BlobError> latest_stream_sth(const BackendDispatch& backend,
                                                                                         const std::string& stream_id) {
  std::int64_t tree_size = 0;
  dadur_base::Bytes root, signature;
  rfc3339::Instant stored_at;
  std::optional<std::int64_t> nanos;
  std::string witnesses;
  std::optional<std::string> signed_at_text;  // SQLite: parsed after the root check
  if (const auto* s = backend.sqlite()) {
    auto found = s->with_connection([&](sq::Connection& conn) -> std::expected<bool, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("latest_stream_sth query: " + m); };
      auto st = conn.prepare(
          "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures, signed_at_nanos FROM "
          "federation_stream_sth WHERE stream_id = ?1 ORDER BY tree_size DESC LIMIT 1");
      if (!st) return std::unexpected(fail(st.error().message));
      if (auto b = st->bind(1, std::string_view(stream_id)); !b) return std::unexpected(fail(b.error().message));
      auto row = st->step();
      if (!row) return std::unexpected(fail(row.error().message));
      if (!*row) return false;
      auto size = sq_int(*st, 0);
      auto r = sq_bytes(*st, 1);
      auto at = sq_text(*st, 2);
      auto sig = sq_bytes(*st, 3);
      auto wit = sq_text(*st, 4);
      if (!size) return std::unexpected(fail(size.error()));
      if (!r) return std::unexpected(fail(r.error()));
      if (!at) return std::unexpected(fail(at.error()));
      if (!sig) return std::unexpected(fail(sig.error()));
      if (!wit) return std::unexpected(fail(wit.error()));
      if (!st->column_is_null(5)) {
        auto n = sq_int(*st, 5);
        if (!n) return std::unexpected(fail(n.error()));
        nanos = *n;
      }
      tree_size = *size;
      root = std::move(*r);
      signed_at_text = std::move(*at);
      signature = std::move(*sig);
      witnesses = std::move(*wit);
      return true;
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<transparency::SignedTreeHead>{};
  } else {
    auto client = backend.postgres()->get_client();
    if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
    auto rows = (*client)->query(
        "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures, signed_at_nanos FROM "
        "zuzadezuz.federation_stream_sth WHERE stream_id = $1 ORDER BY tree_size DESC LIMIT 1",
        {pg::Param::text(stream_id)});
    if (!rows) return std::unexpected(BlobError::backend("latest_stream_sth select: " + rows.error().message));
    if (rows->empty()) return std::optional<transparency::SignedTreeHead>{};
    const auto row = rows->row(0);
    auto size = pg::safe_get_with<std::int64_t>(row, "tree_size", BlobError::backend);
    auto r = pg::safe_get_with<dadur_base::Bytes>(row, "root_hash", BlobError::backend);
    auto at = pg::safe_get_with<rfc3339::Instant>(row, "signed_at", BlobError::backend);
    auto sig = pg::safe_get_with<dadur_base::Bytes>(row, "signature_blob", BlobError::backend);
    auto wit = pg::safe_get_with<dadur_base::json::Value>(row, "witness_signatures", BlobError::backend);
    auto n = pg::safe_get_with<std::optional<std::int64_t>>(row, "signed_at_nanos", BlobError::backend);
    if (!size) return std::unexpected(size.error());
    if (!r) return std::unexpected(r.error());
    if (!at) return std::unexpected(at.error());
    if (!sig) return std::unexpected(sig.error());
    if (!wit) return std::unexpected(wit.error());
    if (!n) return std::unexpected(n.error());
    tree_size = *size;
    root = std::move(*r);
    stored_at = *at;
    signature = std::move(*sig);
    witnesses = dadur_base::json::to_text(*wit);
    nanos = *n;
  }
  if (tree_size < 0) return std::unexpected(BlobError::backend("latest_stream_sth: negative tree_size"));
  auto root_hash = sth_model::root_hash_from_bytes(root);
  if (!root_hash) return std::unexpected(root_hash.error());
  if (signed_at_text) {
    auto parsed = sq::parse_rfc3339(*signed_at_text);
    if (!parsed) return std::unexpected(BlobError::backend("latest_stream_sth signed_at parse: " + std::string(rfc3339::to_string(parsed.error()))));
    stored_at = *parsed;
  }
  auto timestamp = rebuild_signed_at(stored_at, nanos);
  if (!timestamp) return std::unexpected(timestamp.error());
  auto decoded_signature = sth_model::deserialize_signature(signature);
  if (!decoded_signature) return std::unexpected(decoded_signature.error());
  auto decoded_witnesses = sth_model::deserialize_witness_signatures(witnesses);
  if (!decoded_witnesses) return std::unexpected(decoded_witnesses.error());
  transparency::SignedTreeHead head;
  head.log_id = "stream:" + stream_id;
  head.tree_size = static_cast<std::uint64_t>(tree_size);
  head.root_hash = *root_hash;
  head.timestamp = *timestamp;
  head.signature = std::move(*decoded_signature);
  head.witness_signatures = std::move(*decoded_witnesses);
  return std::optional(std::move(head));
}

std::expected<std::optional<transparency::MerkleProof>, BlobError> stream_inclusion_proof(
    const BackendDispatch& backend, const std::string& stream_id, std::uint64_t leaf_index, std::uint64_t tree_size) {
  auto hashes = load_stream_chunk_hashes(backend, stream_id);
  if (!hashes) return std::unexpected(hashes.error());
  return sth_model::inclusion_proof(*hashes, leaf_index, tree_size);
}

std::expected<std::optional<transparency::ConsistencyProof>, BlobError> stream_consistency_proof(
    const BackendDispatch& backend, const std::string& stream_id, std::uint64_t from_size, std::uint64_t to_size) {
  auto hashes = load_stream_chunk_hashes(backend, stream_id);
  if (!hashes) return std::unexpected(hashes.error());
  return sth_model::consistency_proof(*hashes, from_size, to_size);
}

std::expected<void, BlobError> put_delivery_receipt(const BackendDispatch& backend, DeliveryReceipt receipt) {
  const bool postgres = backend.postgres() != nullptr;
  const CurrentKeyDirectory directory(backend);
  if (auto verified = federation::stream_receipt::verify_receipt_signature(directory, receipt); !verified) {
    return std::unexpected(verified.error());
  }
  if (receipt.k > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument(
        "put_delivery_receipt: k exceeds i64 — " + i64_text("federation_stream_delivery_receipts.k", postgres)));
  }
  if (receipt.epoch > I64_MAX) return std::unexpected(BlobError::invalid_argument("put_delivery_receipt: epoch exceeds i64"));
  const dadur_base::Bytes signature = sth_model::serialize_signature(receipt.signature);
  const auto received_at = rfc3339::Instant::now();
  const auto k = static_cast<std::int64_t>(receipt.k);
  const auto epoch = static_cast<std::int64_t>(receipt.epoch);
  const dadur_base::Bytes root = bytes_of(receipt.chunk_root);
  auto unpublished = [&] {
    return BlobError::invalid_argument(fmt::format(
        "put_delivery_receipt: no published STH for stream={} matches the acknowledged chunk_root at tree_size >= {} (a "
        "subscriber cannot acknowledge an unpublished root)",
        receipt.stream_id, receipt.k));
  };
  auto equivocated = [&] {
    return BlobError::invalid_argument(fmt::format(
        "put_delivery_receipt: subscriber equivocation — a receipt for stream={} subscriber={} k={} already exists with "
        "a different chunk_root",
        receipt.stream_id, receipt.subscriber_key_id, receipt.k));
  };

  if (const auto* s = backend.sqlite()) {
    const std::string received_text = rfc3339::format(received_at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) {
        return std::unexpected(BlobError::backend("put_delivery_receipt tx: " + begun.error().message));
      }
      auto result = [&]() -> std::expected<void, BlobError> {
        const sq::Value gate_params[] = {receipt.stream_id, root, k};
        auto count = sq_scalar(conn,
                               "SELECT COUNT(*) FROM federation_stream_sth WHERE stream_id = ?1 AND root_hash = ?2 AND "
                               "tree_size >= ?3",
                               gate_params);
        if (!count) return std::unexpected(BlobError::backend("put_delivery_receipt STH JOIN: " + count.error()));
        if (*count == 0) return std::unexpected(unpublished());
        auto ins = conn.prepare(
            "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
            "signature_blob, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (stream_id, subscriber_key_id, "
            "k) DO NOTHING");
        if (!ins) return std::unexpected(BlobError::backend("put_delivery_receipt insert: " + ins.error().message));
        const sq::Value params[] = {receipt.stream_id, receipt.subscriber_key_id, epoch, k, root, signature, received_text};
        if (auto b = sq::bind_all(*ins, params); !b) return std::unexpected(BlobError::backend("put_delivery_receipt insert: " + b.error().message));
        if (auto r = ins->step(); !r) return std::unexpected(BlobError::backend("put_delivery_receipt insert: " + r.error().message));
        if (conn.changes() == 1) {
          if (auto done = conn.execute_batch("COMMIT"); !done) {
            return std::unexpected(BlobError::backend("put_delivery_receipt commit: " + done.error().message));
          }
          return {};
        }
        auto fail = [](const std::string& m) { return BlobError::backend("put_delivery_receipt conflict re-read: " + m); };
        auto sel = conn.prepare(
            "SELECT chunk_root FROM federation_stream_delivery_receipts WHERE stream_id = ?1 AND subscriber_key_id = ?2 AND "
            "k = ?3");
        if (!sel) return std::unexpected(fail(sel.error().message));
        const sq::Value key[] = {receipt.stream_id, receipt.subscriber_key_id, k};
        if (auto b = sq::bind_all(*sel, key); !b) return std::unexpected(fail(b.error().message));
        auto row = sel->step();
        if (!row) return std::unexpected(fail(row.error().message));
        if (!*row) return std::unexpected(fail("no row"));
        auto stored = sq_bytes(*sel, 0);
        if (!stored) return std::unexpected(fail(stored.error()));
        if (*stored == root) return {};
        return std::unexpected(equivocated());
      }();
      if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
      return result;
    });
  }

  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto& c = **client;
  auto tx = pg::Transaction::begin(c);
  if (!tx) return std::unexpected(BlobError::backend("put_delivery_receipt tx: " + tx.error().message));
  const pg::Param gate_params[] = {pg::Param::text(receipt.stream_id), pg::Param::bytea(root), pg::Param::int8(k)};
  auto count = pg_scalar(c,
                         "SELECT COUNT(*) FROM zuzadezuz.federation_stream_sth WHERE stream_id = $1 AND root_hash = $2 AND "
                         "tree_size >= $3",
                         gate_params, "put_delivery_receipt STH JOIN");
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(unpublished());
  auto inserted = c.execute(
      "INSERT INTO zuzadezuz.federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
      "signature_blob, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (stream_id, subscriber_key_id, k) DO "
      "NOTHING",
      {pg::Param::text(receipt.stream_id), pg::Param::text(receipt.subscriber_key_id), pg::Param::int8(epoch),
       pg::Param::int8(k), pg::Param::bytea(root), pg::Param::bytea(signature), pg::Param::timestamptz(received_at)});
  if (!inserted) return std::unexpected(BlobError::backend("put_delivery_receipt insert: " + inserted.error().message));
  if (*inserted == 1) {
    if (auto done = tx->commit(); !done) {
      return std::unexpected(BlobError::backend("put_delivery_receipt commit: " + done.error().message));
    }
    return {};
  }
  auto stored = c.query(
      "SELECT chunk_root FROM zuzadezuz.federation_stream_delivery_receipts WHERE stream_id = $1 AND subscriber_key_id = "
      "$2 AND k = $3",
      {pg::Param::text(receipt.stream_id), pg::Param::text(receipt.subscriber_key_id), pg::Param::int8(k)});
  if (!stored) return std::unexpected(BlobError::backend("put_delivery_receipt conflict re-read: " + stored.error().message));
  if (stored->size() != 1) {
    return std::unexpected(BlobError::backend(fmt::format("put_delivery_receipt conflict re-read: {} rows", stored->size())));
  }
  auto stored_root = pg::safe_get_with<dadur_base::Bytes>(stored->row(0), "chunk_root", BlobError::backend);
  if (!stored_root) return std::unexpected(stored_root.error());
  if (*stored_root == root) return {};
  return std::unexpected(equivocated());
}

std::expected<std::vector<DeliveryReceipt>, BlobError> list_delivery_receipts_for(const BackendDispatch& backend,
                                                                                 const std::string& stream_id,
                                                                                 std::int64_t limit) {
  struct Raw {
    std::string subscriber;
    std::int64_t epoch = 0, k = 0;
    dadur_base::Bytes root, signature;
  };
  std::vector<Raw> raws;
  if (const auto* s = backend.sqlite()) {
    auto read = s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("list_delivery_receipts_for query: " + m); };
      auto st = conn.prepare(
          "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM federation_stream_delivery_receipts WHERE "
          "stream_id = ?1 ORDER BY k ASC, subscriber_key_id ASC LIMIT ?2");
      if (!st) return std::unexpected(fail(st.error().message));
      const sq::Value params[] = {stream_id, limit};
      if (auto b = sq::bind_all(*st, params); !b) return std::unexpected(fail(b.error().message));
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(fail(row.error().message));
        if (!*row) break;
        auto sub = sq_text(*st, 0);
        auto epoch = sq_int(*st, 1);
        auto k = sq_int(*st, 2);
        auto root = sq_bytes(*st, 3);
        auto sig = sq_bytes(*st, 4);
        if (!sub) return std::unexpected(fail(sub.error()));
        if (!epoch) return std::unexpected(fail(epoch.error()));
        if (!k) return std::unexpected(fail(k.error()));
        if (!root) return std::unexpected(fail(root.error()));
        if (!sig) return std::unexpected(fail(sig.error()));
        raws.push_back({std::move(*sub), *epoch, *k, std::move(*root), std::move(*sig)});
      }
      return {};
    });
    if (!read) return std::unexpected(read.error());
  } else {
    auto client = backend.postgres()->get_client();
    if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
    auto rows = (*client)->query(
        "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM zuzadezuz.federation_stream_delivery_receipts "
        "WHERE stream_id = $1 ORDER BY k ASC, subscriber_key_id ASC LIMIT $2",
        {pg::Param::text(stream_id), pg::Param::int8(limit)});
    if (!rows) return std::unexpected(BlobError::backend("list_delivery_receipts_for query: " + rows.error().message));
    for (int i = 0; i < rows->size(); ++i) {
      const auto row = rows->row(i);
      auto sub = pg::safe_get_with<std::string>(row, "subscriber_key_id", BlobError::backend);
      auto epoch = pg::safe_get_with<std::int64_t>(row, "epoch", BlobError::backend);
      auto k = pg::safe_get_with<std::int64_t>(row, "k", BlobError::backend);
      auto root = pg::safe_get_with<dadur_base::Bytes>(row, "chunk_root", BlobError::backend);
      auto sig = pg::safe_get_with<dadur_base::Bytes>(row, "signature_blob", BlobError::backend);
      if (!sub) return std::unexpected(sub.error());
      if (!epoch) return std::unexpected(epoch.error());
      if (!k) return std::unexpected(k.error());
      if (!root) return std::unexpected(root.error());
      if (!sig) return std::unexpected(sig.error());
      raws.push_back({std::move(*sub), *epoch, *k, std::move(*root), std::move(*sig)});
    }
  }
  std::vector<DeliveryReceipt> out;
  out.reserve(raws.size());
  for (auto& raw : raws) {
    auto root = sth_model::root_hash_from_bytes(raw.root);
    if (!root) return std::unexpected(root.error());
    auto signature = sth_model::deserialize_signature(raw.signature);
    if (!signature) return std::unexpected(signature.error());
    if (raw.epoch < 0) return std::unexpected(BlobError::backend("list_delivery_receipts_for: negative epoch"));
    if (raw.k < 0) return std::unexpected(BlobError::backend("list_delivery_receipts_for: negative k"));
    out.push_back(DeliveryReceipt{stream_id, std::move(raw.subscriber), static_cast<std::uint64_t>(raw.epoch),
                                  static_cast<std::uint64_t>(raw.k), *root, std::move(*signature)});
  }
  return out;
}

}  // namespace dadur_persist::engine::blob_store

#include "persist/engine/blob_writes.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/admission_gate.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/goal.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::federation::blobs {

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string hex_of(const Sha256& sha) { return dadur_base::hex::encode(dadur_base::ByteView(sha)); }

Sha256 digest_of(dadur_base::ByteView bytes) { return dadur_crypto::sha256(bytes); }

}  // namespace

dadur_base::Bytes ChunkManifest::to_jcs_bytes() const {
  std::string out = "{\"chunks\":[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{\"sha\":\"{}\",\"size\":{}}}", hex_of(chunks[i].sha), chunks[i].size);
  }
  out += fmt::format("],\"total_size\":{},\"v\":{}}}", total_size, v);
  return dadur_base::Bytes(out.begin(), out.end());
}

dadur_base::json::Value holds_bytes_attestation_envelope(const Sha256& sha256) {
  return dadur_base::json::Object{{"evidence_refs", dadur_base::json::Array{dadur_base::json::Value(hex_of(sha256))}},
                                  {"kind", "holds_bytes"}};
}

std::string_view storage_kind(const BlobBody& body) {
  struct Visit {
    std::string_view operator()(const BlobBody::Inline&) const { return "inline"; }
    std::string_view operator()(const BlobBody::ChunkManifest&) const { return "chunk_dag"; }
    std::string_view operator()(const BlobBody::External& e) const {
      return e.url.starts_with("s3://") ? "s3" : "external_url";
    }
    std::string_view operator()(const BlobBody::ObjectStore& o) const {
      return o.reference.starts_with("s3://") ? "s3" : "external_url";
    }
  };
  return std::visit(Visit{}, body.body);
}

BlobError BlobError::hash_mismatch(const Sha256& expected, const Sha256& computed) {
  return BlobError(Kind::HashMismatch,
                   fmt::format("blob hash mismatch: expected sha256={}, computed={}", hex_of(expected), hex_of(computed)));
}

BlobError BlobError::inline_size_exceeded(std::uint64_t size, std::uint64_t cap) {
  return BlobError(Kind::InlineSizeExceeded,
                   fmt::format("inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger "
                               "payloads",
                               size, cap));
}

BlobError BlobError::attestation_emission_failed(std::string text) {
  return BlobError(Kind::AttestationEmissionFailed, "attestation emission failed: " + text);
}

BlobError BlobError::trust_below_threshold(double score, std::string_view key_id, double threshold) {
  return BlobError(Kind::TrustBelowThreshold,
                   fmt::format("trust score {} for key_id={} is below threshold {}", score, key_id, threshold));
}

std::expected<std::vector<PreparedBlobRow>, BlobError> prepare_chunk_rows(
    const ChunkManifest& manifest, const std::vector<std::pair<Sha256, BlobBody>>& chunks, std::size_t cap) {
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
    row.storage_kind = std::string(storage_kind(body));
    if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
      if (in->bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(in->bytes.size(), cap));
      const Sha256 computed = digest_of(in->bytes);
      if (computed != entry.sha) return std::unexpected(BlobError::hash_mismatch(entry.sha, computed));
      if (in->bytes.size() != entry.size) {
        return std::unexpected(BlobError::invalid_argument(fmt::format(
            "put_blob_chunks: chunk[{}] is {} bytes but manifest size is {}", i, in->bytes.size(), entry.size)));
      }
      row.bytes_inline = in->bytes;
      row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
    } else if (std::holds_alternative<BlobBody::ChunkManifest>(body.body)) {
      return std::unexpected(BlobError::invalid_argument(
          fmt::format("put_blob_chunks: chunk[{}] is itself a ChunkDag — one-level DAG only (no nesting)", i)));
    } else {
      const auto* ext = std::get_if<BlobBody::External>(&body.body);
      const auto* obj = std::get_if<BlobBody::ObjectStore>(&body.body);
      const std::uint64_t declared = ext ? ext->size_bytes : obj->size_bytes;
      if (declared > I64_MAX) {
        return std::unexpected(BlobError::invalid_argument("put_blob_chunks: chunk size_bytes exceeds i64"));
      }
      row.external_ref = ext ? ext->url : obj->reference;
      row.size_bytes = static_cast<std::int64_t>(declared);
    }
    rows.push_back(std::move(row));
  }
  auto manifest_bytes = manifest.to_jcs_bytes();
  if (manifest_bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(manifest_bytes.size(), cap));
  if (manifest.total_size > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument("put_blob_chunks: total_size exceeds i64"));
  }
  PreparedBlobRow top;
  top.sha256 = digest_of(manifest_bytes);
  top.storage_kind = "chunk_dag";
  top.bytes_inline = std::move(manifest_bytes);
  top.size_bytes = static_cast<std::int64_t>(manifest.total_size);
  rows.push_back(std::move(top));
  return rows;
}

}  // namespace dadur_persist::federation::blobs

namespace dadur_persist::engine::blob_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
using federation::blobs::PreparedBlobRow;

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string now_text() { return rfc3339::format(rfc3339::Instant::now(), rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero); }

std::size_t inline_cap(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) return s->inline_blob_cap();
  return backend.postgres()->inline_blob_cap();
}

std::shared_ptr<const federation::replication::admission::AdmissionGate> gate_of(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) return s->admission_gate();
  return backend.postgres()->admission_gate();
}

// The gate's blob check: a threshold at or below 0 admits every key; otherwise the key's score
// must reach it.
std::expected<void, BlobError> check_blob(const federation::replication::admission::AdmissionGate& gate,
                                          std::string_view key_id) {
  if (gate.threshold() <= 0.0) return {};
  if (!gate.trust_scoring()) return std::unexpected(BlobError::backend("trust_scoring: no trust scorer installed"));
  auto score = gate.trust_scoring()->trust_score(key_id);
  if (!score) return std::unexpected(BlobError::backend("trust_scoring: " + score.error()));
  if (*score >= gate.threshold()) return {};
  return std::unexpected(BlobError::trust_below_threshold(*score, key_id, gate.threshold()));
}

// The blob row of a body admitted whole (not a chunk manifest).
PreparedBlobRow row_of(const Sha256& sha256, const BlobBody& body) {
  PreparedBlobRow row;
  row.sha256 = sha256;
  row.storage_kind = std::string(federation::blobs::storage_kind(body));
  if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
    row.bytes_inline = in->bytes;
    row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
  } else if (const auto* ext = std::get_if<BlobBody::External>(&body.body)) {
    row.external_ref = ext->url;
    row.size_bytes = static_cast<std::int64_t>(ext->size_bytes);
  } else if (const auto* obj = std::get_if<BlobBody::ObjectStore>(&body.body)) {
    row.external_ref = obj->reference;
    row.size_bytes = static_cast<std::int64_t>(obj->size_bytes);
  }
  return row;
}

std::uint64_t declared_size(const BlobBody& body) {
  if (const auto* ext = std::get_if<BlobBody::External>(&body.body)) return ext->size_bytes;
  if (const auto* obj = std::get_if<BlobBody::ObjectStore>(&body.body)) return obj->size_bytes;
  return 0;
}

sq::Value sqlite_blob(const Sha256& sha) { return sq::Value(dadur_base::Bytes(sha.begin(), sha.end())); }

std::expected<void, sq::SqliteError> sqlite_insert_row(sq::Connection& conn, const PreparedBlobRow& row,
                                                       const std::optional<std::string>& media_type,
                                                       const std::string& now) {
  auto stmt = conn.prepare(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
      "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (sha256) DO NOTHING");
  if (!stmt) return std::unexpected(stmt.error());
  const sq::Value params[] = {
      sqlite_blob(row.sha256),
      row.storage_kind,
      row.bytes_inline ? sq::Value(*row.bytes_inline) : sq::Value(),
      sq::opt_text(row.external_ref),
      row.size_bytes,
      sq::opt_text(media_type),
      now,
  };
  if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(b.error());
  if (auto r = stmt->step(); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, pg::PgError> pg_insert_row(pg::Client& client, const PreparedBlobRow& row,
                                               const std::optional<std::string>& media_type) {
  const pg::Param params[] = {
      pg::Param::bytea(dadur_base::ByteView(row.sha256)),
      pg::Param::text(row.storage_kind),
      row.bytes_inline ? pg::Param::bytea(*row.bytes_inline) : pg::Param::null(pg::oid::BYTEA),
      pg::Param::opt_text(row.external_ref),
      pg::Param::int8(row.size_bytes),
      pg::Param::opt_text(media_type),
  };
  auto n = client.execute(
      "INSERT INTO zuzadezuz.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
      "media_type) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO NOTHING",
      params);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

BlobError classify_sqlite_put(const std::string& message) {
  if (message.find("FOREIGN KEY") != std::string::npos) {
    return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + message);
  }
  if (message.find("UNIQUE constraint failed") != std::string::npos) {
    return BlobError::attestation_emission_failed("attestation_id collision: " + message);
  }
  return BlobError::backend("put_blob tx: " + message);
}

}  // namespace

std::expected<void, BlobError> put_blob(const BackendDispatch& backend, const Sha256& sha256, BlobBody body,
                                        const std::optional<std::string>& media_type, PutBlobAttestation attestation) {
  const bool postgres = backend.postgres() != nullptr;
  if (attestation.attesting_key_id.empty()) return std::unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  if (auto gate = gate_of(backend)) {
    if (auto admitted = check_blob(*gate, attestation.attesting_key_id); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  if (std::holds_alternative<BlobBody::ChunkManifest>(body.body)) {
    return std::unexpected(BlobError::invalid_argument("put_blob does not accept a ChunkDag body — use put_blob_chunks"));
  }
  if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
    const std::size_t cap = inline_cap(backend);
    if (in->bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(in->bytes.size(), cap));
    const Sha256 computed = dadur_crypto::sha256(in->bytes);
    if (computed != sha256) return std::unexpected(BlobError::hash_mismatch(sha256, computed));
  }
  if (postgres) {
    if (auto id = federation::goal::parse_uuid(attestation.attestation_id); !id) {
      return std::unexpected(BlobError::invalid_argument("attestation_id is not a valid UUID: " + id.error()));
    }
  }
  auto content_hash = dadur_base::hex::decode(attestation.original_content_hash_hex);
  if (!content_hash) {
    return std::unexpected(BlobError::invalid_argument("original_content_hash hex decode: " + content_hash.error().to_string()));
  }
  if (declared_size(body) > I64_MAX) {
    return std::unexpected(BlobError::invalid_argument(postgres
                                                           ? "size_bytes exceeds i64 — federation_blobs.size_bytes is BIGINT"
                                                           : "size_bytes exceeds i64 — federation_blobs.size_bytes is INTEGER"));
  }
  const PreparedBlobRow row = row_of(sha256, body);

  // The attestation row exactly as stored; its hash is taken over the stored instants.
  federation::types::Attestation record;
  record.attestation_id = attestation.attestation_id;
  record.attesting_key_id = attestation.attesting_key_id;
  record.attested_key_id = attestation.attesting_key_id;
  record.attestation_type = federation::blobs::holds_bytes_attestation_type(sha256);
  record.scrub_timestamp = store::attestation_rows::as_stored(attestation.scrub_timestamp, postgres);
  record.asserted_at = record.scrub_timestamp;
  record.attestation_envelope = federation::blobs::holds_bytes_attestation_envelope(sha256);
  record.original_content_hash = attestation.original_content_hash_hex;
  record.scrub_signature_classical = attestation.scrub_signature_classical;
  record.scrub_signature_pqc = attestation.scrub_signature_pqc;
  record.scrub_key_id = attestation.scrub_key_id;
  record.cohort_scope = "federation";
  record.tier = "federation";
  auto row_hash = federation::types::compute_persist_row_hash(record);
  if (!row_hash) return std::unexpected(BlobError::backend("persist_row_hash: " + row_hash.error().to_string()));
  const std::string envelope_text = dadur_base::json::to_text(record.attestation_envelope);

  if (const auto* s = backend.sqlite()) {
    const std::string now = now_text();
    const std::string stamp = rfc3339::format(record.scrub_timestamp, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      return sq::run_transaction(
          conn,
          [&]() -> std::expected<void, BlobError> {
            if (auto r = sqlite_insert_row(conn, row, media_type, now); !r) {
              return std::unexpected(classify_sqlite_put(r.error().message));
            }
            auto stmt = conn.prepare(
                "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
                "persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
            if (!stmt) return std::unexpected(classify_sqlite_put(stmt.error().message));
            const sq::Value params[] = {
                record.attestation_id,
                record.attesting_key_id,
                record.attested_key_id,
                record.attestation_type,
                sq::Value(),
                stamp,
                sq::Value(),
                envelope_text,
                *content_hash,
                record.scrub_signature_classical,
                sq::opt_text(record.scrub_signature_pqc),
                record.scrub_key_id,
                stamp,
                sq::Value(),
                *row_hash,
            };
            if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(classify_sqlite_put(b.error().message));
            if (auto r = stmt->step(); !r) return std::unexpected(classify_sqlite_put(r.error().message));
            return {};
          },
          [](sq::SqliteError e) { return classify_sqlite_put(e.message); });
    });
  }

  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto tx = pg::Transaction::begin(**client);
  if (!tx) return std::unexpected(BlobError::backend("begin tx: " + tx.error().message));
  if (auto r = pg_insert_row(**client, row, media_type); !r) {
    return std::unexpected(BlobError::backend("insert federation_blobs: " + r.error().message));
  }
  const pg::Param params[] = {
      pg::Param{pg::oid::UUID, record.attestation_id, false},
      pg::Param::text(record.attesting_key_id),
      pg::Param::text(record.attested_key_id),
      pg::Param::text(record.attestation_type),
      pg::Param::timestamptz(record.asserted_at),
      pg::Param::null(pg::oid::TIMESTAMPTZ),
      pg::Param::jsonb(envelope_text),
      pg::Param::bytea(*content_hash),
      pg::Param::text(record.scrub_signature_classical),
      pg::Param::opt_text(record.scrub_signature_pqc),
      pg::Param::text(record.scrub_key_id),
      pg::Param::timestamptz(record.scrub_timestamp),
      pg::Param::null(pg::oid::TIMESTAMPTZ),
      pg::Param::text(*row_hash),
  };
  auto n = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
      params);
  if (!n) {
    const std::string& m = n.error().message;
    if (m.find("foreign key") != std::string::npos) {
      return std::unexpected(BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + m));
    }
    if (m.find("duplicate key") != std::string::npos) {
      return std::unexpected(BlobError::attestation_emission_failed("attestation_id collision: " + m));
    }
    return std::unexpected(BlobError::backend("insert holds_bytes attestation: " + m));
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(BlobError::backend("commit blob+attestation: " + done.error().message));
  }
  return {};
}

std::expected<void, BlobError> put_blob_chunks(const BackendDispatch& backend, const ChunkManifest& manifest,
                                               std::vector<std::pair<Sha256, BlobBody>> chunks) {
  auto rows = federation::blobs::prepare_chunk_rows(manifest, chunks, inline_cap(backend));
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::optional<std::string> no_media;
  if (const auto* s = backend.sqlite()) {
    const std::string now = now_text();
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      auto fail = [](const sq::SqliteError& e) { return BlobError::backend("put_blob_chunks tx: " + e.message); };
      return sq::run_transaction(
          conn,
          [&]() -> std::expected<void, BlobError> {
            for (const auto& row : *rows) {
              if (auto r = sqlite_insert_row(conn, row, no_media, now); !r) return std::unexpected(fail(r.error()));
            }
            return {};
          },
          fail);
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto tx = pg::Transaction::begin(**client);
  if (!tx) return std::unexpected(BlobError::backend("begin tx: " + tx.error().message));
  for (const auto& row : *rows) {
    if (auto r = pg_insert_row(**client, row, no_media); !r) {
      return std::unexpected(BlobError::backend("put_blob_chunks insert: " + r.error().message));
    }
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(BlobError::backend("put_blob_chunks commit: " + done.error().message));
  }
  return {};
}

}  // namespace dadur_persist::engine::blob_store

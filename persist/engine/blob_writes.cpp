#include "persist/engine/blob_writes.hpp"

#include "persist/engine/blob_rows.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "dadur-verify-core/src/jcs.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/federation/replication/admission.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/goal.hpp"
#include "persist/signing/signing.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::blob_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
using federation::blobs::PreparedBlobRow;

namespace rows {

std::string now_text() { return rfc3339::format(rfc3339::Instant::now(), rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero); }

std::size_t inline_cap(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) return s->inline_blob_cap();
  return backend.postgres()->inline_blob_cap();
}

namespace {
sq::Value sqlite_blob(const Sha256& sha) { return sq::Value(dadur_base::Bytes(sha.begin(), sha.end())); }
}  // namespace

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

std::expected<void, sq::SqliteError> sqlite_count_access(sq::Connection& conn, const dadur_base::Bytes& key,
                                                         const std::string& now) {
  auto upd = conn.prepare("UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1");
  if (!upd) return std::unexpected(upd.error());
  const sq::Value params[] = {key, now};
  if (auto b = sq::bind_all(*upd, params); !b) return std::unexpected(b.error());
  if (auto r = upd->step(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace rows

using rows::inline_cap;
using rows::now_text;
using rows::pg_insert_row;
using rows::sqlite_insert_row;

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::shared_ptr<const federation::replication::admission::AdmissionGate> gate_of(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) return s->admission_gate();
  return backend.postgres()->admission_gate();
}

// The blob row of a body admitted whole (not a chunk manifest).
PreparedBlobRow row_of(const Sha256& sha256, const BlobBody& body) {
  PreparedBlobRow row;
  row.sha256 = sha256;
  row.storage_kind = std::string(body.storage_kind());
  if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
    row.bytes_inline = in->bytes;
    row.size_bytes = static_cast<std::int64_t>(in->bytes.size());
  } else if (const auto* ext = std::get_if<BlobBody::External>(&body.body)) {
    row.external_ref = ext->ref.uri;
    row.size_bytes = static_cast<std::int64_t>(ext->ref.size_bytes);
  }
  return row;
}

std::uint64_t declared_size(const BlobBody& body) {
  if (const auto* ext = std::get_if<BlobBody::External>(&body.body)) return ext->ref.size_bytes;
  return 0;
}

// The checks of a body stored whole (not a chunk manifest): no chunk graph; an inline body within
// the inline cap whose SHA-256 is `sha256`.
std::expected<void, BlobError> check_whole_body(const BackendDispatch& backend, const Sha256& sha256, const BlobBody& body,
                                                std::string_view op) {
  if (std::holds_alternative<BlobBody::ChunkDag>(body.body)) {
    return std::unexpected(
        BlobError::invalid_argument(fmt::format("{} does not accept a ChunkDag body — use put_blob_chunks", op)));
  }
  if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
    const std::size_t cap = inline_cap(backend);
    if (in->bytes.size() > cap) return std::unexpected(BlobError::inline_size_exceeded(in->bytes.size(), cap));
    return federation::blobs::verify_inline_hash(sha256, in->bytes);
  }
  return {};
}

// An external body's declared size must fit the table's signed 64-bit column.
std::expected<void, BlobError> check_declared_size(const BackendDispatch& backend, const BlobBody& body) {
  if (declared_size(body) <= I64_MAX) return {};
  return std::unexpected(BlobError::invalid_argument(backend.postgres() != nullptr
                                                         ? "size_bytes exceeds i64 — federation_blobs.size_bytes is BIGINT"
                                                         : "size_bytes exceeds i64 — federation_blobs.size_bytes is INTEGER"));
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
    if (auto admitted = gate->check_blob(attestation.attesting_key_id); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  if (auto ok = check_whole_body(backend, sha256, body, "put_blob"); !ok) return std::unexpected(std::move(ok.error()));
  if (postgres) {
    if (auto id = federation::goal::parse_uuid(attestation.attestation_id); !id) {
      return std::unexpected(BlobError::invalid_argument("attestation_id is not a valid UUID: " + id.error()));
    }
  }
  auto content_hash = dadur_base::hex::decode(attestation.original_content_hash_hex);
  if (!content_hash) {
    return std::unexpected(BlobError::invalid_argument("original_content_hash hex decode: " + content_hash.error().to_string()));
  }
  if (auto ok = check_declared_size(backend, body); !ok) return std::unexpected(std::move(ok.error()));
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

std::expected<void, BlobError> put_blob_signing(const BackendDispatch& backend, const Sha256& sha256, BlobBody body,
                                                const std::optional<std::string>& media_type,
                                                const std::string& attesting_key_id, const rfc3339::Instant& now,
                                                const std::string& attestation_id,
                                                const dadur_keyring::HardwareSigner& signer) {
  namespace blobs = federation::blobs;
  constexpr std::string_view TARGET = "dadur_persist::federation::blobs";
  if (attesting_key_id.empty()) return std::unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  const std::string prefix = dadur_base::hex::encode(dadur_base::ByteView(sha256)).substr(0, 16);

  // Screening: inline bodies only, with the matcher handle copied out of its slot.
  if (const auto* in = std::get_if<BlobBody::Inline>(&body.body)) {
    std::shared_ptr<const blobs::PerceptualHashMatcher> matcher =
        backend.sqlite() ? backend.sqlite()->components().perceptual_hash_matcher.read()
                         : backend.postgres()->components().perceptual_hash_matcher.read();
    if (matcher) {
      auto answer = matcher->check(sha256, in->bytes);
      if (answer && *answer) {
        const blobs::MatchHit& hit = **answer;
        if (matcher->mode() != blobs::MatchMode::AlertOnly) {
          return std::unexpected(BlobError::hash_matched_known_bad(hit.database, hit.score, hit.threshold));
        }
        dadur_base::log::warn(TARGET, "dadur-persist v3.6.0 perceptual_hash matcher hit (alert-only)",
                              {{"database", "HashDatabaseId(" + dadur_base::debug_quote(hit.database) + ")"},
                               {"score", fmt::format("{}", hit.score)},
                               {"threshold", fmt::format("{}", hit.threshold)},
                               {"sha256_prefix", prefix}});
      } else if (!answer) {
        if (answer.error().kind == blobs::MatcherError::Kind::Rejected) {
          return std::unexpected(BlobError::invalid_argument("perceptual_hash matcher rejected body: " + answer.error().text));
        }
        if (!matcher->fail_open()) {
          return std::unexpected(
              BlobError::backend("perceptual_hash matcher unreachable (fail-closed): " + answer.error().text));
        }
        dadur_base::log::warn(TARGET, "dadur-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)",
                              {{"detail", answer.error().text}, {"sha256_prefix", prefix}});
      }
    }
  }

  auto canonical = dadur_verify_core::jcs::canonicalize(blobs::holds_bytes_attestation_envelope(sha256));
  if (!canonical) {
    return std::unexpected(BlobError::invalid_argument("canonicalize holds_bytes envelope: " + canonical.error().to_string()));
  }
  // Holdings are signed by the node's federation key, an Ed25519 key that verifiers resolve by
  // its derived key id; a signature of any other algorithm would name no registered key.
  if (signer.algorithm() != dadur_keyring::ClassicalAlgorithm::Ed25519) {
    return std::unexpected(BlobError::attestation_emission_failed(
        fmt::format("holds_bytes signer must be Ed25519, got {}", dadur_keyring::to_string(signer.algorithm()))));
  }
  auto signature = signer.sign(*canonical);
  if (!signature) return std::unexpected(BlobError::attestation_emission_failed("signer.sign: " + signature.error().to_string()));
  auto public_key = signer.public_key();
  if (!public_key) {
    return std::unexpected(BlobError::attestation_emission_failed(
        "holds_bytes derive scrub_key_id (signer public_key): " + public_key.error().to_string()));
  }
  PutBlobAttestation attestation;
  attestation.attesting_key_id = attesting_key_id;
  attestation.attestation_id = attestation_id;
  attestation.original_content_hash_hex = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  attestation.scrub_signature_classical = dadur_base::base64::encode(*signature);
  attestation.scrub_key_id = dadur_verify_core::fedcode::derive_key_id(signer.current_alias(), *public_key);
  attestation.scrub_timestamp = now;
  return put_blob(backend, sha256, std::move(body), media_type, std::move(attestation));
}

std::expected<void, BlobError> emit_withdraws_attestation_helper(const federation::FederationDirectory& directory,
                                                                 const signing::LocalSigner& signer,
                                                                 const federation::types::Attestation& holding,
                                                                 const rfc3339::Instant& now) {
  const std::string key_id = signer.derived_key_id();
  auto envelope = federation::replication::withdraws_attestation_envelope(holding.attestation_id, holding.attestation_type);
  auto canonical = dadur_verify_core::jcs::canonicalize(envelope);
  if (!canonical) return std::unexpected(BlobError::backend("withdraws canonicalize: " + canonical.error().to_string()));
  auto signature = signer.sign_hybrid(*canonical);
  if (!signature) {
    return std::unexpected(BlobError::backend(
        "withdraws hybrid-sign: " + signature.error().to_string() +
        " — cannot emit a conformant federation-tier withdraws without a hybrid (Ed25519 + ML-DSA-65) signer (CC "
        "5.3.2.4.3.1)"));
  }
  auto id = store::attestation_rows::new_attestation_id();
  if (!id) return std::unexpected(BlobError::backend("withdraws put_attestation: " + id.error().to_string()));
  federation::types::Attestation record;
  record.attestation_id = std::move(*id);
  record.attesting_key_id = key_id;
  // The withdraws is about the same subject as the holding it ends: the directory refuses one
  // whose attested key differs from the withdrawn row's (a holding of another key could never be
  // withdrawn by the node otherwise). A holding without one is attested to the signer.
  record.attested_key_id = holding.attested_key_id.empty() ? key_id : holding.attested_key_id;
  record.attestation_type = "withdraws";
  record.asserted_at = now;
  record.attestation_envelope = std::move(envelope);
  record.original_content_hash = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  record.scrub_signature_classical = dadur_base::base64::encode(signature->classical.signature);
  record.scrub_signature_pqc = dadur_base::base64::encode(signature->pqc.signature);
  record.scrub_key_id = key_id;
  record.scrub_timestamp = now;
  record.pqc_completed_at = now;
  record.cohort_scope = "federation";
  record.tier = "federation";
  if (auto stored = directory.put_attestation(std::move(record)); !stored) {
    return std::unexpected(BlobError::backend("withdraws put_attestation: " + stored.error().to_string()));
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

std::expected<void, BlobError> store_blob_local(const BackendDispatch& backend, const Sha256& sha256, const BlobBody& body,
                                                const std::optional<std::string>& media_type) {
  if (auto ok = check_whole_body(backend, sha256, body, "store_blob_local"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_declared_size(backend, body); !ok) return std::unexpected(std::move(ok.error()));
  const PreparedBlobRow row = row_of(sha256, body);
  if (const auto* s = backend.sqlite()) {
    const std::string now = now_text();
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      if (auto r = sqlite_insert_row(conn, row, media_type, now); !r) {
        return std::unexpected(BlobError::backend("store_blob_local: " + r.error().message));
      }
      return {};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  if (auto r = pg_insert_row(**client, row, media_type); !r) {
    return std::unexpected(BlobError::backend("store_blob_local insert: " + r.error().message));
  }
  return {};
}

}  // namespace dadur_persist::engine::blob_store

#include "persist/engine/attestation_store.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine::attestation_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
using federation::Error;

namespace {

std::string time_text(const rfc3339::Instant& t) { return rfc3339::format(t, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero); }

std::string subjects_json(const std::vector<std::string>& subjects) {
  dadur_base::json::Array a;
  for (const auto& s : subjects) a.emplace_back(s);
  return dadur_base::json::to_text(dadur_base::json::Value(std::move(a)));
}

constexpr std::string_view kColumns =
    "attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, cohort_scope, tier, promoted_at";

std::optional<rfc3339::Instant> opt_time(const sq::Statement& s, int c) {
  if (s.column_is_null(c)) return std::nullopt;
  auto t = sq::parse_rfc3339(s.column_text_view(c));
  return t ? std::optional(*t) : std::nullopt;
}

Result<Attestation> sqlite_row(const sq::Statement& s) {
  Attestation a;
  a.attestation_id = s.column_text(0);
  a.attesting_key_id = s.column_text(1);
  a.attested_key_id = s.column_text(2);
  a.attestation_type = s.column_text(3);
  if (!s.column_is_null(4)) a.weight = s.column_double(4);
  auto asserted = sq::parse_rfc3339(s.column_text_view(5));
  if (!asserted) return std::unexpected(Error::backend(fmt::format("asserted_at: {}", rfc3339::to_string(asserted.error()))));
  a.asserted_at = *asserted;
  a.expires_at = opt_time(s, 6);
  auto env = dadur_base::json::parse(s.column_text_view(7));
  if (!env) return std::unexpected(Error::backend("attestation_envelope: " + env.error().to_string()));
  a.attestation_envelope = std::move(*env);
  if (s.column_storage(8) == sq::Storage::Blob) {
    a.original_content_hash = dadur_base::hex::encode(std::get<dadur_base::Bytes>(s.column_value(8)));
  }
  a.scrub_signature_classical = s.column_text(9);
  if (!s.column_is_null(10)) a.scrub_signature_pqc = s.column_text(10);
  a.scrub_key_id = s.column_text(11);
  if (auto t = opt_time(s, 12)) a.scrub_timestamp = *t;
  a.pqc_completed_at = opt_time(s, 13);
  a.persist_row_hash = s.column_text(14);
  a.cohort_scope = s.column_text(15);
  a.tier = s.column_text(16);
  a.promoted_at = opt_time(s, 17);
  return a;
}

Result<Attestation> pg_row(const pg::Row& row) {
  Attestation a;
  auto err = [](std::string m) { return Error::backend(std::move(m)); };
  auto read = [&](auto& field, const char* column) -> Result<void> {
    using T = std::decay_t<decltype(field)>;
    auto v = pg::safe_get_with<T>(row, column, err);
    if (!v) return std::unexpected(v.error());
    field = std::move(*v);
    return {};
  };
  dadur_base::Bytes hash;
  std::optional<std::string> weight_text;
  if (auto r = read(a.attestation_id, "attestation_id"); !r) return std::unexpected(r.error());
  if (auto r = read(a.attesting_key_id, "attesting_key_id"); !r) return std::unexpected(r.error());
  if (auto r = read(a.attested_key_id, "attested_key_id"); !r) return std::unexpected(r.error());
  if (auto r = read(a.attestation_type, "attestation_type"); !r) return std::unexpected(r.error());
  if (auto r = read(weight_text, "weight"); !r) return std::unexpected(r.error());
  if (weight_text) a.weight = std::stod(*weight_text);
  if (auto r = read(a.asserted_at, "asserted_at"); !r) return std::unexpected(r.error());
  if (auto r = read(a.expires_at, "expires_at"); !r) return std::unexpected(r.error());
  if (auto r = read(a.attestation_envelope, "attestation_envelope"); !r) return std::unexpected(r.error());
  if (auto r = read(hash, "original_content_hash"); !r) return std::unexpected(r.error());
  a.original_content_hash = dadur_base::hex::encode(hash);
  if (auto r = read(a.scrub_signature_classical, "scrub_signature_classical"); !r) return std::unexpected(r.error());
  if (auto r = read(a.scrub_signature_pqc, "scrub_signature_pqc"); !r) return std::unexpected(r.error());
  if (auto r = read(a.scrub_key_id, "scrub_key_id"); !r) return std::unexpected(r.error());
  if (auto r = read(a.scrub_timestamp, "scrub_timestamp"); !r) return std::unexpected(r.error());
  if (auto r = read(a.pqc_completed_at, "pqc_completed_at"); !r) return std::unexpected(r.error());
  if (auto r = read(a.persist_row_hash, "persist_row_hash"); !r) return std::unexpected(r.error());
  if (auto r = read(a.cohort_scope, "cohort_scope"); !r) return std::unexpected(r.error());
  if (auto r = read(a.tier, "tier"); !r) return std::unexpected(r.error());
  if (auto r = read(a.promoted_at, "promoted_at"); !r) return std::unexpected(r.error());
  return a;
}

}  // namespace

Result<std::optional<RegisteredKeys>> lookup_keys(const BackendDispatch& backend, std::string_view key_id) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> Result<std::optional<RegisteredKeys>> {
      auto fail = [](const sq::SqliteError& e) { return Error::backend("lookup federation_keys: " + e.message); };
      auto stmt = conn.prepare(
          "SELECT identity_type, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM federation_keys WHERE key_id = ?1");
      if (!stmt) return std::unexpected(fail(stmt.error()));
      if (auto b = stmt->bind(1, key_id); !b) return std::unexpected(fail(b.error()));
      auto r = stmt->step();
      if (!r) return std::unexpected(fail(r.error()));
      if (!*r) return std::optional<RegisteredKeys>{};
      RegisteredKeys k{stmt->column_text(0), stmt->column_text(1), std::nullopt};
      if (!stmt->column_is_null(2)) k.pubkey_ml_dsa_65_base64 = stmt->column_text(2);
      return std::optional(std::move(k));
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "SELECT identity_type, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM zuzadezuz.federation_keys WHERE key_id = "
      "$1",
      {pg::Param::text(key_id)});
  if (!rows) return std::unexpected(Error::backend("lookup federation_keys: " + rows.error().message));
  if (rows->empty()) return std::optional<RegisteredKeys>{};
  auto err = [](std::string m) { return Error::backend(std::move(m)); };
  auto t = pg::safe_get_with<std::string>(rows->row(0), "identity_type", err);
  auto e = pg::safe_get_with<std::string>(rows->row(0), "pubkey_ed25519_base64", err);
  auto m = pg::safe_get_with<std::optional<std::string>>(rows->row(0), "pubkey_ml_dsa_65_base64", err);
  if (!t) return std::unexpected(t.error());
  if (!e) return std::unexpected(e.error());
  if (!m) return std::unexpected(m.error());
  return std::optional(RegisteredKeys{std::move(*t), std::move(*e), std::move(*m)});
}

Result<void> put_attestation(const BackendDispatch& backend, Attestation row) {
  auto keys = lookup_keys(backend, row.attesting_key_id);
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
  }
  auto canonical = verify::canonical::vuv_produce_canonicalize(row.attestation_envelope);
  if (!canonical) return std::unexpected(Error::invalid_argument("attestation_envelope canonicalize: " + canonical.error().to_string()));
  const std::string computed = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  if (computed != row.original_content_hash) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "original_content_hash mismatch: envelope canonicalizes to {}, row declares {}", computed, row.original_content_hash)));
  }
  std::optional<std::string_view> pqc_sig, pqc_key;
  if (row.scrub_signature_pqc) pqc_sig = *row.scrub_signature_pqc;
  if ((*keys)->pubkey_ml_dsa_65_base64) pqc_key = *(*keys)->pubkey_ml_dsa_65_base64;
  auto verified = verify::hybrid::verify_hybrid(*canonical, row.scrub_signature_classical, pqc_sig,
                                                (*keys)->pubkey_ed25519_base64, pqc_key,
                                                verify::hybrid::HybridPolicy::strict(), std::nullopt);
  if (!verified) {
    return std::unexpected(Error::signature_invalid(
        fmt::format("hybrid-verify: {} ({})", verified.error().to_string(), verified.error().kind_code())));
  }
  row.persist_row_hash.clear();
  auto hash = federation::types::compute_persist_row_hash(row);
  if (!hash) return std::unexpected(hash.error());
  row.persist_row_hash = *hash;
  auto content_hash = dadur_base::hex::decode(row.original_content_hash);

  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> Result<void> {
      auto fail = [](const sq::SqliteError& e) { return Error::backend("put_attestation: " + e.message); };
      auto stmt = conn.prepare(
          "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
          "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
          "cohort_scope, tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
      if (!stmt) return std::unexpected(fail(stmt.error()));
      const sq::Value params[] = {
          row.attestation_id,
          row.attesting_key_id,
          row.attested_key_id,
          row.attestation_type,
          row.weight ? sq::Value(*row.weight) : sq::Value(),
          time_text(row.asserted_at),
          row.expires_at ? sq::Value(time_text(*row.expires_at)) : sq::Value(),
          dadur_base::json::to_text(row.attestation_envelope),
          *content_hash,
          row.scrub_signature_classical,
          sq::opt_text(row.scrub_signature_pqc),
          row.scrub_key_id,
          time_text(row.scrub_timestamp),
          row.pqc_completed_at ? sq::Value(time_text(*row.pqc_completed_at)) : sq::Value(),
          row.persist_row_hash,
          subjects_json(row.subject_key_ids),
          row.cohort_scope,
          row.tier,
      };
      if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(fail(b.error()));
      if (auto r = stmt->step(); !r) return std::unexpected(fail(r.error()));
      return {};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  const pg::Param params[] = {
      pg::Param::text(row.attestation_id),
      pg::Param::text(row.attesting_key_id),
      pg::Param::text(row.attested_key_id),
      pg::Param::text(row.attestation_type),
      row.weight ? pg::Param::float8(*row.weight) : pg::Param::null(pg::oid::FLOAT8),
      pg::Param::timestamptz(row.asserted_at),
      row.expires_at ? pg::Param::timestamptz(*row.expires_at) : pg::Param::null(pg::oid::TIMESTAMPTZ),
      pg::Param::jsonb(dadur_base::json::to_text(row.attestation_envelope)),
      pg::Param::bytea(*content_hash),
      pg::Param::text(row.scrub_signature_classical),
      pg::Param::opt_text(row.scrub_signature_pqc),
      pg::Param::text(row.scrub_key_id),
      pg::Param::timestamptz(row.scrub_timestamp),
      row.pqc_completed_at ? pg::Param::timestamptz(*row.pqc_completed_at) : pg::Param::null(pg::oid::TIMESTAMPTZ),
      pg::Param::text(row.persist_row_hash),
      pg::Param::jsonb(subjects_json(row.subject_key_ids)),
      pg::Param::text(row.cohort_scope),
      pg::Param::text(row.tier),
  };
  auto n = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash, subject_key_ids, cohort_scope, tier) VALUES ($1::text::uuid, $2, $3, $4, $5::float8::numeric, "
      "$6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18)",
      params);
  if (!n) return std::unexpected(Error::backend("put_attestation: " + n.error().message));
  return {};
}

namespace {

Result<std::vector<Attestation>> list_by_column(const BackendDispatch& backend, std::string_view column,
                                                std::string_view key_id, std::string_view context) {
  std::vector<Attestation> out;
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> Result<std::vector<Attestation>> {
      auto fail = [&](const sq::SqliteError& e) { return Error::backend(fmt::format("{}: {}", context, e.message)); };
      auto stmt = conn.prepare(fmt::format(
          "SELECT {} FROM federation_attestations WHERE {} = ?1 AND tier = 'federation' ORDER BY asserted_at DESC",
          kColumns, column));
      if (!stmt) return std::unexpected(fail(stmt.error()));
      if (auto b = stmt->bind(1, key_id); !b) return std::unexpected(fail(b.error()));
      for (;;) {
        auto r = stmt->step();
        if (!r) return std::unexpected(fail(r.error()));
        if (!*r) break;
        auto a = sqlite_row(*stmt);
        if (!a) return std::unexpected(a.error());
        out.push_back(std::move(*a));
      }
      return std::move(out);
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  auto rows = (*client)->query(fmt::format(
      "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
      "weight::text AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash, cohort_scope, tier, promoted_at FROM zuzadezuz.federation_attestations WHERE "
      "{} = $1 AND tier = 'federation' ORDER BY asserted_at DESC", column),
      {pg::Param::text(key_id)});
  if (!rows) return std::unexpected(Error::backend(fmt::format("{}: {}", context, rows.error().message)));
  for (int i = 0; i < rows->size(); ++i) {
    auto a = pg_row(rows->row(i));
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

Result<std::vector<Attestation>> list_attestations_by(const BackendDispatch& backend, std::string_view key_id) {
  return list_by_column(backend, "attesting_key_id", key_id, "list_attestations_by");
}

Result<std::vector<Attestation>> list_attestations_for(const BackendDispatch& backend, std::string_view key_id) {
  return list_by_column(backend, "attested_key_id", key_id, "list_attestations_for");
}

}  // namespace dadur_persist::engine::attestation_store

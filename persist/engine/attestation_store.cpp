#include "persist/engine/attestation_store.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/admission_gate.hpp"
#include "persist/engine/directory_rows.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/schema_resolver.hpp"
#include "persist/engine/pqc_completion.hpp"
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

// The gate's trust check of a federation record's signer: a threshold at or below 0 admits
// every key; otherwise the key's score must reach it.
Result<void> check_federation(const federation::replication::admission::AdmissionGate& gate, std::string_view key_id) {
  if (gate.threshold() <= 0.0) return {};
  if (!gate.trust_scoring()) return std::unexpected(Error::backend("trust_scoring: no trust scorer installed"));
  auto score = gate.trust_scoring()->trust_score(key_id);
  if (!score) return std::unexpected(Error::backend("trust_scoring: " + score.error()));
  if (*score >= gate.threshold()) return {};
  return std::unexpected(Error(Error::TrustBelowThreshold{std::string(key_id), *score, gate.threshold()}));
}

// The back end's envelope-schema resolver; an empty slot has no schema for any dimension.
std::shared_ptr<const federation::schema_resolver::SchemaResolver> installed_schema_resolver(
    const BackendDispatch& backend) {
  auto installed = backend.sqlite() ? backend.sqlite()->schema_resolver() : backend.postgres()->schema_resolver();
  if (installed) return installed;
  static const auto none = std::make_shared<const federation::schema_resolver::NoOpSchemaResolver>();
  return none;
}

}  // namespace

Result<bool> BackendGraph::has_structural_duplicate(std::string_view attestation_type, std::string_view attesting_key_id,
                                                    std::string_view referenced_attestation_id) const {
  if (const auto* s = backend_.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> Result<bool> {
      auto fail = [](const sq::SqliteError& e) { return Error::backend("dedup lookup structural composer: " + e.message); };
      auto stmt = conn.prepare(
          "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = "
          "?2");
      if (!stmt) return std::unexpected(fail(stmt.error()));
      if (auto b = stmt->bind(1, attestation_type); !b) return std::unexpected(fail(b.error()));
      if (auto b = stmt->bind(2, attesting_key_id); !b) return std::unexpected(fail(b.error()));
      for (;;) {
        auto r = stmt->step();
        if (!r) return std::unexpected(fail(r.error()));
        if (!*r) return false;
        auto envelope = dadur_base::json::parse(stmt->column_text_view(0));
        if (!envelope) continue;
        const auto* ref = envelope->find("references_attestation_id");
        if (ref == nullptr) continue;
        if (auto text = ref->as_string(); text && *text == referenced_attestation_id) return true;
      }
    });
  }
  auto client = backend_.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "SELECT 1 AS one FROM zuzadezuz.federation_attestations WHERE attestation_type = $1 AND attesting_key_id = $2 AND "
      "attestation_envelope->>'references_attestation_id' = $3 LIMIT 1",
      {pg::Param::text(attestation_type), pg::Param::text(attesting_key_id), pg::Param::text(referenced_attestation_id)});
  if (!rows) return std::unexpected(Error::backend("dedup lookup structural composer: " + rows.error().message));
  return !rows->empty();
}

Result<std::optional<std::string>> BackendGraph::identity_type_of(std::string_view key_id) const {
  auto keys = lookup_keys(backend_, key_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (!*keys) return std::optional<std::string>{};
  return std::optional((*keys)->identity_type);
}

Result<std::optional<Attestation>> BackendGraph::get_attestation(std::string_view attestation_id) const {
  return directory_rows::get_attestation(backend_, attestation_id);
}

Result<std::vector<Attestation>> BackendGraph::list_attestations_by(std::string_view key_id) const {
  return directory_rows::list_attestations_by(backend_, key_id);
}

Result<std::vector<Attestation>> BackendGraph::list_attestations_for(std::string_view key_id) const {
  return directory_rows::list_attestations_for(backend_, key_id);
}

Result<std::optional<std::string>> BackendGraph::identity_of_occurrence(std::string_view occurrence_key_id) const {
  auto occurrence = pqc::directory_of(backend_)->lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return std::unexpected(std::move(occurrence.error()));
  if (!*occurrence) return std::optional<std::string>{};
  return std::optional((*occurrence)->identity_key_id);
}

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
  if (!row.attesting_key_id.empty()) {
    const auto gate = backend.sqlite() ? backend.sqlite()->admission_gate() : backend.postgres()->admission_gate();
    if (gate) {
      if (auto trusted = check_federation(*gate, row.attesting_key_id); !trusted) return trusted;
    }
  }
  auto keys = lookup_keys(backend, row.attesting_key_id);
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
  }
  const auto policy = federation::admission::DimensionAdmissionPolicy::defaults();
  if (auto admitted = policy.check(row.attestation_type,
                                   federation::admission::envelope_dimension(row.attestation_envelope),
                                   (*keys)->identity_type);
      !admitted) {
    return admitted;
  }
  if (auto consent = federation::admission::check_consent_record_admission(row.attestation_type,
                                                                           row.attestation_envelope, row.tier);
      !consent) {
    return consent;
  }
  if (auto scoped = federation::admission::check_cohort_scope(row.cohort_scope); !scoped) return scoped;
  // Attestations name no cohort target: only the scopes that need none pass here.
  if (auto written = pqc::directory_of(backend)->check_write_cohort_scope_for(row.attesting_key_id, "put_attestation",
                                                                              row.cohort_scope, std::nullopt);
      !written) {
    return written;
  }
  const BackendGraph graph(backend);
  // A structural composer the attester already stored against the same attestation is a
  // duplicate: accepted, nothing written.
  if (const auto reference = federation::admission::structural_reference(row)) {
    auto found = graph.has_structural_duplicate(row.attestation_type, row.attesting_key_id, *reference);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return {};
  }
  if (auto schema = federation::admission::check_envelope_schema(*installed_schema_resolver(backend), row); !schema) {
    return schema;
  }
  if (auto admitted = federation::admission::admit_federation_attestation(graph, row); !admitted) {
    return std::unexpected(std::move(admitted.error()));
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
  row.tier = "federation";
  row.promoted_at.reset();
  const bool postgres = backend.postgres() != nullptr;
  row.asserted_at = directory_rows::as_stored(row.asserted_at, postgres);
  row.expires_at = directory_rows::as_stored(row.expires_at, postgres);
  row.scrub_timestamp = directory_rows::as_stored(row.scrub_timestamp, postgres);
  row.pqc_completed_at = directory_rows::as_stored(row.pqc_completed_at, postgres);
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
          "withdraws_admission_rule, cohort_scope, tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
          "?14, ?15, ?16, ?17, ?18, 'federation')");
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
          row.withdraws_admission_rule ? sq::Value(static_cast<std::int64_t>(*row.withdraws_admission_rule)) : sq::Value(),
          row.cohort_scope,
      };
      if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(fail(b.error()));
      if (auto r = stmt->step(); !r) {
        if (r.error().message.find("FOREIGN KEY") != std::string::npos) {
          return std::unexpected(
              Error::invalid_argument("FK constraint violated on attestation insert: " + r.error().message));
        }
        return std::unexpected(Error::backend("insert attestation: " + r.error().message));
      }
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
      row.withdraws_admission_rule ? pg::Param::int8(*row.withdraws_admission_rule) : pg::Param::null(pg::oid::INT8),
      pg::Param::text(row.cohort_scope),
  };
  auto n = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier) VALUES ($1::text::uuid, $2, $3, "
      "$4, $5::float8::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17::int8::smallint, $18, "
      "'federation')",
      params);
  if (!n) {
    if (n.error().message.find("foreign key") != std::string::npos) {
      return std::unexpected(Error::invalid_argument("FK constraint violated on attestation insert: " + n.error().message));
    }
    return std::unexpected(Error::backend("insert attestation: " + n.error().message));
  }
  return {};
}

Result<std::vector<Attestation>> list_attestations_by(const BackendDispatch& backend, std::string_view key_id) {
  return directory_rows::list_attestations_by(backend, key_id);
}

Result<std::vector<Attestation>> list_attestations_for(const BackendDispatch& backend, std::string_view key_id) {
  return directory_rows::list_attestations_for(backend, key_id);
}

}  // namespace dadur_persist::engine::attestation_store

#include "persist/store/federation_attestations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/federation/replication/admission.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/schema_resolver.hpp"
#include "persist/federation/tier_ingest.hpp"
#include "persist/store/dialect_rows.hpp"
#include "persist/store/federation_key_checks.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::store::attestation_rows {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
namespace json = dadur_base::json;
using federation::Error;
using rfc3339::Instant;

using namespace dialect_rows;  // NOLINT: the statement interface this file is written in

std::string attestation_select(bool postgres) {
  return fmt::format(
      "SELECT {id}, attesting_key_id, attested_key_id, attestation_type, {weight}, {asserted}, {expires}, "
      "{envelope}, {hash}, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, {scrub_ts}, {pqc_at}, "
      "persist_row_hash, {subjects}, {rule}, cohort_scope, tier, {promoted} FROM zuzadezuz.federation_attestations",
      fmt::arg("id", postgres ? "attestation_id::text" : "attestation_id"),
      fmt::arg("weight", postgres ? "weight::float8::text" : "CAST(weight AS TEXT)"),
      fmt::arg("asserted", time_column(postgres, "asserted_at")), fmt::arg("expires", time_column(postgres, "expires_at")),
      fmt::arg("envelope", postgres ? "attestation_envelope::text" : "attestation_envelope"),
      fmt::arg("hash", hash_column(postgres)), fmt::arg("scrub_ts", time_column(postgres, "scrub_timestamp")),
      fmt::arg("pqc_at", time_column(postgres, "pqc_completed_at")),
      fmt::arg("subjects", postgres ? "subject_key_ids::text" : "subject_key_ids"),
      fmt::arg("rule", postgres ? "withdraws_admission_rule::text" : "CAST(withdraws_admission_rule AS TEXT)"),
      fmt::arg("promoted", time_column(postgres, "promoted_at")));
}

Result<Attestation> read_attestation(const TextRow& r) {
  Attestation a;
  a.attestation_id = r[0].value_or("");
  a.attesting_key_id = r[1].value_or("");
  a.attested_key_id = r[2].value_or("");
  a.attestation_type = r[3].value_or("");
  if (r[4]) a.weight = std::stod(*r[4]);
  auto asserted = read_time(r[5], "asserted_at");
  if (!asserted) return std::unexpected(asserted.error());
  a.asserted_at = *asserted;
  auto expires = read_opt_time(r[6], "expires_at");
  if (!expires) return std::unexpected(expires.error());
  a.expires_at = *expires;
  auto envelope = read_json(r[7], "attestation_envelope");
  if (!envelope) return std::unexpected(envelope.error());
  a.attestation_envelope = std::move(*envelope);
  a.original_content_hash = r[8].value_or("");
  a.scrub_signature_classical = r[9].value_or("");
  a.scrub_signature_pqc = r[10];
  a.scrub_key_id = r[11].value_or("");
  auto scrub_ts = read_time(r[12], "scrub_timestamp");
  if (!scrub_ts) return std::unexpected(scrub_ts.error());
  a.scrub_timestamp = *scrub_ts;
  auto pqc_at = read_opt_time(r[13], "pqc_completed_at");
  if (!pqc_at) return std::unexpected(pqc_at.error());
  a.pqc_completed_at = *pqc_at;
  a.persist_row_hash = r[14].value_or("");
  if (r[15]) {
    auto subjects = read_json(r[15], "subject_key_ids");
    if (!subjects) return std::unexpected(subjects.error());
    if (const auto* arr = subjects->as_array()) {
      for (const auto& s : *arr) {
        if (auto t = s.as_string()) a.subject_key_ids.emplace_back(*t);
      }
    }
  }
  if (r[16]) a.withdraws_admission_rule = static_cast<std::uint8_t>(std::stoi(*r[16]));
  a.cohort_scope = r[17].value_or("federation");
  a.tier = r[18].value_or("federation");
  auto promoted = read_opt_time(r[19], "promoted_at");
  if (!promoted) return std::unexpected(promoted.error());
  a.promoted_at = *promoted;
  return a;
}

std::string revocation_select(bool postgres) {
  return fmt::format(
      "SELECT {id}, revoked_key_id, revoking_key_id, reason, {revoked}, {effective}, {envelope}, {hash}, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, {scrub_ts}, {pqc_at}, observed_region, "
      "persist_row_hash FROM zuzadezuz.federation_revocations",
      fmt::arg("id", postgres ? "revocation_id::text" : "revocation_id"),
      fmt::arg("revoked", time_column(postgres, "revoked_at")), fmt::arg("effective", time_column(postgres, "effective_at")),
      fmt::arg("envelope", postgres ? "revocation_envelope::text" : "revocation_envelope"),
      fmt::arg("hash", hash_column(postgres)), fmt::arg("scrub_ts", time_column(postgres, "scrub_timestamp")),
      fmt::arg("pqc_at", time_column(postgres, "pqc_completed_at")));
}

Result<Revocation> read_revocation(const TextRow& r) {
  Revocation v;
  v.revocation_id = r[0].value_or("");
  v.revoked_key_id = r[1].value_or("");
  v.revoking_key_id = r[2].value_or("");
  v.reason = r[3];
  auto revoked = read_time(r[4], "revoked_at");
  if (!revoked) return std::unexpected(revoked.error());
  v.revoked_at = *revoked;
  auto effective = read_time(r[5], "effective_at");
  if (!effective) return std::unexpected(effective.error());
  v.effective_at = *effective;
  auto envelope = read_json(r[6], "revocation_envelope");
  if (!envelope) return std::unexpected(envelope.error());
  v.revocation_envelope = std::move(*envelope);
  v.original_content_hash = r[7].value_or("");
  v.scrub_signature_classical = r[8].value_or("");
  v.scrub_signature_pqc = r[9];
  v.scrub_key_id = r[10].value_or("");
  auto scrub_ts = read_time(r[11], "scrub_timestamp");
  if (!scrub_ts) return std::unexpected(scrub_ts.error());
  v.scrub_timestamp = *scrub_ts;
  auto pqc_at = read_opt_time(r[12], "pqc_completed_at");
  if (!pqc_at) return std::unexpected(pqc_at.error());
  v.pqc_completed_at = *pqc_at;
  v.observed_region = r[13].value_or("us");
  v.persist_row_hash = r[14].value_or("");
  return v;
}

namespace {

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The id condition of a statement: PostgreSQL compares the UUID column as text.
std::string id_column(const Db& db, std::string_view column) {
  return db.postgres() ? fmt::format("{}::text", column) : std::string(column);
}

Result<std::optional<Attestation>> get_attestation_on(Db& db, std::string_view id) {
  auto rows = db.query(fmt::format("{} WHERE {} = $1", attestation_select(db.postgres()),
                                   id_column(db, "attestation_id")),
                       {Param::of_text(std::string(id))});
  if (!rows) return std::unexpected(db_backend("get_attestation", rows.error()));
  if (rows->empty()) return std::optional<Attestation>{};
  auto a = read_attestation(rows->front());
  if (!a) return std::unexpected(a.error());
  return std::optional(std::move(*a));
}

Result<std::optional<Revocation>> get_revocation_on(Db& db, std::string_view id) {
  auto rows = db.query(fmt::format("{} WHERE {} = $1", revocation_select(db.postgres()), id_column(db, "revocation_id")),
                       {Param::of_text(std::string(id))});
  if (!rows) return std::unexpected(db_backend("get_revocation", rows.error()));
  if (rows->empty()) return std::optional<Revocation>{};
  auto v = read_revocation(rows->front());
  if (!v) return std::unexpected(v.error());
  return std::optional(std::move(*v));
}


std::string subjects_json(const std::vector<std::string>& subjects) {
  json::Array a;
  for (const auto& s : subjects) a.emplace_back(s);
  return json::to_text(json::Value(std::move(a)));
}

Result<std::vector<HybridPendingRow>> list_pending(BackendRef backend, std::string_view table,
                                                   std::string_view id, std::string_view envelope,
                                                   std::string_view order, std::string_view extra,
                                                   std::int64_t limit, std::optional<std::string_view> signer,
                                                   std::string_view context) {
  return with_db<std::vector<HybridPendingRow>>(backend, [&](Db& db) -> Result<std::vector<HybridPendingRow>> {
    std::vector<Param> params{Param::of_int(limit)};
    std::string filter;
    if (signer) {
      params.push_back(Param::of_text(std::string(*signer)));
      filter = " AND scrub_key_id = $2";
    }
    auto rows = db.query(fmt::format("SELECT {}, {}, scrub_signature_classical FROM zuzadezuz.{} WHERE "
                                     "pqc_completed_at IS NULL{}{} ORDER BY {} ASC LIMIT $1",
                                     id_column(db, id), db.postgres() ? fmt::format("{}::text", envelope) : envelope,
                                     table, extra, filter, order),
                         params);
    if (!rows) return std::unexpected(db_backend(context, rows.error()));
    std::vector<HybridPendingRow> out;
    for (const auto& r : *rows) {
      auto env = read_json(r[1], envelope);
      if (!env) return std::unexpected(env.error());
      out.push_back(HybridPendingRow{r[0].value_or(""), std::move(*env), r[2].value_or("")});
    }
    return out;
  });
}

// The two signed tables whose rows a post-quantum signature completes.
template <class Row>
struct SignedTable {
  std::string_view table;      // "federation_attestations"
  std::string_view id_column;  // "attestation_id"
  std::string_view operation;  // "attach_attestation_pqc_signature"
  Result<std::optional<Row>> (*get)(Db&, std::string_view);
};
constexpr SignedTable<Attestation> kAttestationTable{"federation_attestations", "attestation_id",
                                                     "attach_attestation_pqc_signature", &get_attestation_on};
constexpr SignedTable<Revocation> kRevocationTable{"federation_revocations", "revocation_id",
                                                   "attach_revocation_pqc_signature", &get_revocation_on};

// Sets scrub_signature_pqc, pqc_completed_at and the renewed row hash of one hybrid-pending row,
// only while pqc_completed_at is unset.
template <class Row>
Result<void> attach_pqc_signature(BackendRef backend, const SignedTable<Row>& t, std::string_view id,
                                  std::string_view scrub_signature_pqc) {
  if (auto shaped = federation_keys::check_pqc_signature(scrub_signature_pqc); !shaped) {
    return std::unexpected(std::move(shaped.error()));
  }
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    if (db.postgres() && !is_uuid(id)) {
      return std::unexpected(Error::invalid_argument(fmt::format("{} uuid: {}", t.id_column, id)));
    }
    auto current = t.get(db, id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(Error::invalid_argument(fmt::format("{} row {} does not exist", t.table, id)));
    Row row = std::move(**current);
    if (row.scrub_signature_pqc && row.pqc_completed_at) {
      return std::unexpected(Error::conflict(fmt::format("{} row {} is already PQC-complete", t.table, id)));
    }
    const Instant now = as_stored(Instant::now(), db.postgres());
    row.scrub_signature_pqc = std::string(scrub_signature_pqc);
    row.pqc_completed_at = now;
    auto hash = federation::types::compute_persist_row_hash(row);
    if (!hash) return std::unexpected(hash.error());
    auto n = db.execute(fmt::format("UPDATE zuzadezuz.{} SET scrub_signature_pqc = $2, pqc_completed_at = $3, "
                                    "persist_row_hash = $4 WHERE {} = $1 AND pqc_completed_at IS NULL",
                                    t.table, id_column(db, t.id_column)),
                        {Param::of_text(std::string(id)), Param::of_text(std::string(scrub_signature_pqc)),
                         Param::of_time(now), Param::of_text(*hash)});
    if (!n) return std::unexpected(db_backend(t.operation, n.error()));
    if (*n == 0) return std::unexpected(Error::conflict(fmt::format("{} row {} was concurrently completed", t.table, id)));
    return {};
  });
}



// A listing of attestations by one statement tail, decoded in row order.
Result<std::vector<Attestation>> list_attestations(BackendRef backend, std::string_view tail,
                                                   const std::vector<Param>& params, std::string_view context) {
  return with_db<std::vector<Attestation>>(backend, [&](Db& db) -> Result<std::vector<Attestation>> {
    auto rows = db.query(fmt::format("{} {}", attestation_select(db.postgres()), tail), params);
    if (!rows) return std::unexpected(db_backend(context, rows.error()));
    std::vector<Attestation> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      auto a = read_attestation(r);
      if (!a) return std::unexpected(Error::backend(fmt::format("{}: {}", context, a.error().to_string())));
      out.push_back(std::move(*a));
    }
    return out;
  });
}

const ComponentHolder& components_of(BackendRef backend) {
  if (backend.sqlite != nullptr) return *backend.sqlite;
  return *backend.postgres;
}

Result<void> trust_gate(BackendRef backend, std::string_view key_id) {
  if (key_id.empty()) return {};
  const auto gate = components_of(backend).admission_gate();
  if (!gate) return {};
  return gate->check_federation(key_id);
}

// The back end's envelope-schema resolver; an empty slot has no schema for any dimension.
std::shared_ptr<const federation::schema_resolver::SchemaResolver> installed_schema_resolver(BackendRef backend) {
  if (auto installed = components_of(backend).schema_resolver()) return installed;
  static const auto none = std::make_shared<const federation::schema_resolver::NoOpSchemaResolver>();
  return none;
}

// Whether the attester already stored a structural composer of this type against `reference`
// (any tier). SQLite compares the parsed member; PostgreSQL lets the database compare.
Result<bool> has_structural_duplicate(BackendRef backend, const Attestation& record, std::string_view reference) {
  return with_db<bool>(backend, [&](Db& db) -> Result<bool> {
    if (db.postgres()) {
      auto rows = db.query(
          "SELECT 1 AS one FROM zuzadezuz.federation_attestations WHERE attestation_type = $1 AND attesting_key_id = $2 "
          "AND attestation_envelope->>'references_attestation_id' = $3 LIMIT 1",
          {Param::of_text(record.attestation_type), Param::of_text(record.attesting_key_id),
           Param::of_text(std::string(reference))});
      if (!rows) return std::unexpected(db_backend("dedup lookup structural composer", rows.error()));
      return !rows->empty();
    }
    auto rows = db.query(
        "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = $1 AND attesting_key_id = $2",
        {Param::of_text(record.attestation_type), Param::of_text(record.attesting_key_id)});
    if (!rows) return std::unexpected(db_backend("dedup lookup structural composer", rows.error()));
    for (const auto& r : *rows) {
      if (!r[0]) continue;
      auto envelope = json::parse(*r[0]);
      if (!envelope) continue;
      const auto* ref = envelope->find("references_attestation_id");
      const auto text = ref ? ref->as_string() : std::nullopt;
      if (text && *text == reference) return true;
    }
    return false;
  });
}

Error insert_failure(std::string_view what, const DbError& e) {
  if (e.foreign_key) return Error::invalid_argument(fmt::format("FK constraint violated on {} insert: {}", what, e.message));
  return Error::backend(fmt::format("insert {}: {}", what, e.message));
}

}  // namespace

Instant as_stored(const Instant& t, bool postgres) { return as_stored_instant(t, postgres); }

std::optional<Instant> as_stored(const std::optional<Instant>& t, bool postgres) { return as_stored_instant(t, postgres); }

Result<std::string> new_attestation_id() {
  auto b = dadur_crypto::random::bytes(16);
  if (!b) return std::unexpected(Error::backend("attestation_id rng: " + b.error().to_string()));
  auto& u = *b;
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  const std::string hex = dadur_base::hex::encode(u);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}


// ---- attestations ----------------------------------------------------------------------------------

Result<std::optional<Attestation>> get_attestation(BackendRef backend, std::string_view attestation_id) {
  if (backend.postgres != nullptr && !is_uuid(attestation_id)) return std::optional<Attestation>{};
  return with_db<std::optional<Attestation>>(backend, [&](Db& db) { return get_attestation_on(db, attestation_id); });
}

Result<std::vector<Attestation>> list_attestations_by(BackendRef backend, std::string_view attesting_key_id) {
  return list_attestations(backend, "WHERE attesting_key_id = $1 AND tier = 'federation' ORDER BY asserted_at DESC",
                           {Param::of_text(std::string(attesting_key_id))}, "list_attestations_by");
}

Result<std::vector<Attestation>> list_attestations_for(BackendRef backend, std::string_view attested_key_id) {
  return list_attestations(backend, "WHERE attested_key_id = $1 AND tier = 'federation' ORDER BY asserted_at DESC",
                           {Param::of_text(std::string(attested_key_id))}, "list_attestations_for");
}

Result<std::vector<Attestation>> attestations_binding_content(BackendRef backend, std::string_view content_hash) {
  const std::string hash(content_hash);
  if (backend.postgres != nullptr) {
    json::Array probe;
    probe.emplace_back(hash);
    return list_attestations(backend,
                             "WHERE attestation_type = 'scores' AND tier = 'federation' AND "
                             "attestation_envelope -> 'evidence_refs' @> $1 ORDER BY asserted_at DESC",
                             {Param::of_json(json::to_text(json::Value(std::move(probe))))},
                             "attestations_binding_content");
  }
  // LIKE is a coarse pre-filter on the envelope text; the exact test runs on the decoded rows.
  auto rows = list_attestations(backend,
                                "WHERE attestation_type = 'scores' AND tier = 'federation' AND attestation_envelope "
                                "LIKE $1 ORDER BY asserted_at DESC",
                                {Param::of_text("%" + hash + "%")}, "attestations_binding_content");
  if (!rows) return rows;
  std::erase_if(*rows, [&](const Attestation& a) {
    const auto* refs = a.attestation_envelope.find("evidence_refs");
    const auto* arr = refs ? refs->as_array() : nullptr;
    if (arr == nullptr) return true;
    return std::none_of(arr->begin(), arr->end(), [&](const json::Value& v) { return v.as_string() == hash; });
  });
  return rows;
}

Result<std::vector<Attestation>> list_consent_revocations(BackendRef backend, std::optional<Instant> since) {
  const bool postgres = backend.postgres != nullptr;
  std::string tail = fmt::format(
      "WHERE ((attestation_type = 'withdraws' AND withdraws_admission_rule IN (2, 3, 4)) OR {} LIKE "
      "'consent:state:revoked%')",
      postgres ? "(attestation_envelope->>'dimension')" : "json_extract(attestation_envelope, '$.dimension')");
  std::vector<Param> params;
  if (since) {
    tail += " AND asserted_at >= $1";
    params.push_back(Param::of_time(*since));
  }
  tail += " ORDER BY asserted_at DESC";
  return list_attestations(backend, tail, params, "list_consent_revocations");
}

Result<void> put_attestation(BackendRef backend, const federation::FederationDirectory& directory, Attestation record) {
  namespace admission = federation::admission;
  // Each database step below takes its own connection and gives it back before the next
  // directory read, so nested reads never wait on a connection this call holds.
  if (auto trusted = trust_gate(backend, record.attesting_key_id); !trusted) return trusted;
  auto identity = with_db<std::optional<std::string>>(backend, [&](Db& db) -> Result<std::optional<std::string>> {
    auto rows = db.query("SELECT identity_type FROM zuzadezuz.federation_keys WHERE key_id = $1",
                         {Param::of_text(record.attesting_key_id)});
    if (!rows) return std::unexpected(db_backend("lookup attesting identity_type", rows.error()));
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional(rows->front()[0].value_or(""));
  });
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("attesting_key_id {} does not exist in federation_keys", record.attesting_key_id)));
  }
  const auto dimension = admission::envelope_dimension(record.attestation_envelope);
  if (auto admitted = admission::DimensionAdmissionPolicy::defaults().check(record.attestation_type, dimension, **identity);
      !admitted) {
    return admitted;
  }
  if (auto consent = admission::check_consent_record_admission(record.attestation_type, record.attestation_envelope,
                                                               record.tier);
      !consent) {
    return consent;
  }
  if (auto scoped = admission::check_cohort_scope(record.cohort_scope); !scoped) return scoped;
  if (auto written = directory.check_write_cohort_scope_for(record.attesting_key_id, "put_attestation",
                                                            record.cohort_scope, std::nullopt);
      !written) {
    return written;
  }
  const admission::DirectoryGraph graph(directory);
  const auto reference = admission::structural_reference(record);
  std::optional<Attestation> target;
  if (record.attestation_type == "withdraws" && reference) {
    auto found = directory.get_attestation(*reference);
    if (!found) return std::unexpected(std::move(found.error()));
    target = std::move(*found);
  }
  if (auto bound = admission::check_envelope_binding(record, target); !bound) return bound;
  if (reference) {
    auto duplicate = has_structural_duplicate(backend, record, *reference);
    if (!duplicate) return std::unexpected(std::move(duplicate.error()));
    if (*duplicate) return {};
  }
  if (auto schema = admission::check_envelope_schema(*installed_schema_resolver(backend), record); !schema) {
    return schema;
  }
  if (auto admitted = admission::admit_federation_attestation(graph, record, &directory); !admitted) return admitted;
  if (auto verified = federation::tier_ingest::verify_federation_tier_ingest(directory, record); !verified) {
    return verified;
  }

  const bool postgres = backend.postgres != nullptr;
  record.tier = "federation";
  record.promoted_at.reset();
  record.asserted_at = as_stored(record.asserted_at, postgres);
  record.expires_at = as_stored(record.expires_at, postgres);
  record.scrub_timestamp = as_stored(record.scrub_timestamp, postgres);
  record.pqc_completed_at = as_stored(record.pqc_completed_at, postgres);
  record.persist_row_hash.clear();
  auto hash = federation::types::compute_persist_row_hash(record);
  if (!hash) return std::unexpected(hash.error());
  record.persist_row_hash = *hash;
  auto content = dadur_base::hex::decode(record.original_content_hash);
  if (!content) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("original_content_hash hex decode: {}", content.error().to_string())));
  }
  if (postgres && !is_uuid(record.attestation_id)) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("attestation_id is not a valid UUID: {}", record.attestation_id)));
  }
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    auto n = db.execute(
        fmt::format(
            "INSERT INTO zuzadezuz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
            "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
            "persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope) VALUES ({}, $2, $3, $4, {}, $6, "
            "$7, $8, $9, $10, $11, $12, $13, $14, $15, $16, {}, $18)",
            db.postgres() ? "$1::text::uuid" : "$1", db.postgres() ? "$5::float8::numeric" : "$5",
            db.postgres() ? "$17::int8::smallint" : "$17"),
        {Param::of_text(record.attestation_id), Param::of_text(record.attesting_key_id),
         Param::of_text(record.attested_key_id), Param::of_text(record.attestation_type),
         record.weight ? Param::of_real(*record.weight) : Param::null_of(Param::Kind::Real),
         Param::of_time(record.asserted_at), Param::of_opt_time(record.expires_at),
         Param::of_json(json::to_text(record.attestation_envelope)), Param::of_blob(*content),
         Param::of_text(record.scrub_signature_classical), Param::of_opt_text(record.scrub_signature_pqc),
         Param::of_text(record.scrub_key_id), Param::of_time(record.scrub_timestamp),
         Param::of_opt_time(record.pqc_completed_at), Param::of_text(record.persist_row_hash),
         Param::of_json(subjects_json(record.subject_key_ids)),
         record.withdraws_admission_rule ? Param::of_int(*record.withdraws_admission_rule)
                                         : Param::null_of(Param::Kind::Int),
         Param::of_text(record.cohort_scope)});
    if (!n) return std::unexpected(insert_failure("attestation", n.error()));
    return {};
  });
}

Result<std::string> write_local_attestation(BackendRef backend, LocalAttestationInput input, bool upsert) {
  const auto* envelope = input.attestation_envelope.as_object();
  const json::Value* dimension_value = envelope ? envelope->find("dimension") : nullptr;
  std::optional<std::string_view> dimension_text = dimension_value ? dimension_value->as_string() : std::nullopt;
  if (!dimension_text) {
    return std::unexpected(Error::invalid_argument("local attestation envelope must carry a \"dimension\" string"));
  }
  const std::string dimension(*dimension_text);
  if (auto eligible = federation::admission::check_local_tier_eligibility(
          input.attestation_type, dimension, input.attesting_key_id, input.subject_key_ids, input.cohort_scope);
      !eligible) {
    return std::unexpected(std::move(eligible.error()));
  }
  if (auto scoped = federation::admission::check_cohort_scope(input.cohort_scope); !scoped) {
    return std::unexpected(std::move(scoped.error()));
  }

  auto id = new_attestation_id();
  if (!id) return std::unexpected(id.error());
  const bool postgres = backend.postgres != nullptr;
  const Instant now = as_stored(Instant::now(), postgres);
  Attestation row;
  row.attestation_id = *id;
  row.attesting_key_id = input.attesting_key_id;
  row.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  row.attestation_type = std::move(input.attestation_type);
  row.weight = input.weight;
  row.asserted_at = now;
  row.expires_at = as_stored(input.expires_at, postgres);
  row.attestation_envelope = std::move(input.attestation_envelope);
  row.scrub_key_id = input.attesting_key_id;
  row.scrub_timestamp = now;
  row.subject_key_ids = std::move(input.subject_key_ids);
  row.cohort_scope = std::move(input.cohort_scope);
  row.tier = "local";
  auto hash = federation::types::compute_persist_row_hash(row);
  if (!hash) return std::unexpected(hash.error());
  row.persist_row_hash = *hash;

  return with_db<std::string>(backend, [&](Db& db) -> Result<std::string> {
    auto known = db.query("SELECT identity_type FROM zuzadezuz.federation_keys WHERE key_id = $1",
                          {Param::of_text(row.attesting_key_id)});
    if (!known) return std::unexpected(db_backend("lookup attesting identity_type", known.error()));
    if (known->empty()) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
    }
    const std::string identity_type = known->front().empty() ? std::string() : known->front()[0].value_or("");
    if (auto admitted = federation::admission::DimensionAdmissionPolicy::defaults().check(row.attestation_type, dimension,
                                                                                       identity_type);
        !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    return in_transaction<std::string>(db, "local attestation", [&]() -> Result<std::string> {
      if (upsert) {
        const std::string dimension_expr = db.postgres() ? "attestation_envelope->>'dimension'"
                                                         : "json_extract(attestation_envelope, '$.dimension')";
        auto deleted = db.execute(
            fmt::format("DELETE FROM zuzadezuz.federation_attestations WHERE tier = 'local' AND attesting_key_id = $1 "
                        "AND {} = $2",
                        db.postgres() ? dimension_expr : std::string("json_extract(attestation_envelope, '$.dimension')")),
            {Param::of_text(row.attesting_key_id), Param::of_text(dimension)});
        if (!deleted) return std::unexpected(db_backend("delete local attestation", deleted.error()));
      }
      const std::string sql =
          db.postgres()
              ? "INSERT INTO zuzadezuz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, subject_key_ids, "
                "cohort_scope, tier) VALUES ($1::text::uuid, $2, $3, $4, $5::float8::numeric, $6, $7, $8, "
                "'\\x'::bytea, '', $9, $10, $11, $12, $13, 'local')"
              : "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, subject_key_ids, "
                "cohort_scope, tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, X'', '', ?9, ?10, ?11, ?12, ?13, 'local')";
      auto inserted = db.execute(
          sql, {Param::of_text(row.attestation_id), Param::of_text(row.attesting_key_id),
                Param::of_text(row.attested_key_id), Param::of_text(row.attestation_type),
                row.weight ? Param::of_real(*row.weight) : Param::null_of(Param::Kind::Real),
                Param::of_time(row.asserted_at), Param::of_opt_time(row.expires_at),
                Param::of_json(json::to_text(row.attestation_envelope)),
                Param::of_text(row.scrub_key_id), Param::of_time(row.scrub_timestamp),
                Param::of_text(row.persist_row_hash), Param::of_json(subjects_json(row.subject_key_ids)),
                Param::of_text(row.cohort_scope)});
      if (!inserted) {
        if (inserted.error().foreign_key) {
          return std::unexpected(Error::invalid_argument(
              fmt::format("FK constraint violated on local attestation insert: {}", inserted.error().message)));
        }
        return std::unexpected(db_backend("insert local attestation", inserted.error()));
      }
      return row.attestation_id;
    });
  });
}

Result<bool> promote_attestation(BackendRef backend, std::string_view attestation_id,
                                 std::string scrub_signature_classical, std::optional<std::string> scrub_signature_pqc,
                                 std::string original_content_hash, std::string scrub_key_id, Instant now,
                                 std::optional<json::Value> envelope) {
  return with_db<bool>(backend, [&](Db& db) -> Result<bool> {
    now = as_stored(now, db.postgres());
    if (db.postgres() && !is_uuid(attestation_id)) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
    }
    auto current = get_attestation_on(db, attestation_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
    }
    Attestation row = std::move(**current);
    if (row.tier == "federation") return false;
    auto hash_bytes = dadur_base::hex::decode(original_content_hash);
    if (!hash_bytes) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("original_content_hash hex: {}", hash_bytes.error().to_string())));
    }
    row.original_content_hash = dadur_base::hex::encode(*hash_bytes);
    row.scrub_signature_classical = std::move(scrub_signature_classical);
    row.scrub_signature_pqc = std::move(scrub_signature_pqc);
    row.scrub_key_id = std::move(scrub_key_id);
    row.scrub_timestamp = now;
    row.promoted_at = now;
    if (row.scrub_signature_pqc) row.pqc_completed_at = now;
    row.tier = "federation";
    if (envelope) row.attestation_envelope = std::move(*envelope);
    auto hash = federation::types::compute_persist_row_hash(row);
    if (!hash) return std::unexpected(hash.error());
    row.persist_row_hash = *hash;
    std::vector<Param> params{Param::of_text(std::string(attestation_id)), Param::of_blob(*hash_bytes),
                              Param::of_text(row.scrub_signature_classical), Param::of_opt_text(row.scrub_signature_pqc),
                              Param::of_text(row.scrub_key_id), Param::of_time(now), Param::of_opt_time(row.pqc_completed_at),
                              Param::of_text(row.persist_row_hash), Param::of_json(json::to_text(row.attestation_envelope))};
    auto n = db.execute(
        fmt::format("UPDATE zuzadezuz.federation_attestations SET original_content_hash = $2, "
                    "scrub_signature_classical = $3, scrub_signature_pqc = $4, scrub_key_id = $5, scrub_timestamp = $6, "
                    "promoted_at = $6, pqc_completed_at = $7, persist_row_hash = $8, attestation_envelope = $9, "
                    "tier = 'federation' WHERE {} = $1 AND tier = 'local'",
                    id_column(db, "attestation_id")),
        std::move(params));
    if (!n) {
      if (n.error().foreign_key) {
        return std::unexpected(Error::invalid_argument(fmt::format("promote_attestation: {}", n.error().message)));
      }
      return std::unexpected(db_backend("promote_attestation", n.error()));
    }
    if (*n == 0) {
      return std::unexpected(
          Error::conflict(fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)));
    }
    return true;
  });
}

Result<void> attach_attestation_pqc_signature(BackendRef backend, std::string_view attestation_id,
                                              std::string_view scrub_signature_pqc) {
  return attach_pqc_signature(backend, kAttestationTable, attestation_id, scrub_signature_pqc);
}

Result<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(BackendRef backend,
                                                                       std::int64_t limit,
                                                                       std::optional<std::string_view> signer_key_id) {
  return list_pending(backend, "federation_attestations", "attestation_id", "attestation_envelope", "asserted_at",
                      " AND tier = 'federation'", limit, signer_key_id, "list_hybrid_pending_attestations");
}

// ---- revocations -----------------------------------------------------------------------------------

Result<void> put_revocation(BackendRef backend, const federation::FederationDirectory& directory, Revocation revocation) {
  if (auto trusted = trust_gate(backend, revocation.revoking_key_id); !trusted) return trusted;
  if (auto region = federation::admission::check_observed_region(revocation.observed_region); !region) return region;
  auto content = dadur_base::hex::decode(revocation.original_content_hash);
  if (!content) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("original_content_hash hex decode: {}", content.error().to_string())));
  }
  const auto engine_key = components_of(backend).components().engine_key_id.read();
  std::optional<std::string_view> engine_key_id;
  if (engine_key && !engine_key->empty()) engine_key_id = *engine_key;
  if (auto verified = federation::tier_ingest::verify_revocation(directory, revocation, engine_key_id); !verified) {
    return verified;
  }
  const bool postgres = backend.postgres != nullptr;
  if (postgres && !is_uuid(revocation.revocation_id)) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("revocation_id is not a valid UUID: {}", revocation.revocation_id)));
  }
  // The row hash covers the record as it is stored and read back: the digest in lowercase hex,
  // the times at the back end's precision.
  revocation.original_content_hash = dadur_base::hex::encode(*content);
  revocation.revoked_at = as_stored(revocation.revoked_at, postgres);
  revocation.effective_at = as_stored(revocation.effective_at, postgres);
  revocation.scrub_timestamp = as_stored(revocation.scrub_timestamp, postgres);
  revocation.pqc_completed_at = as_stored(revocation.pqc_completed_at, postgres);
  revocation.persist_row_hash.clear();
  auto hash = federation::types::compute_persist_row_hash(revocation);
  if (!hash) return std::unexpected(hash.error());
  revocation.persist_row_hash = *hash;

  // The anti-rollback read and the insert run in one transaction; racing writers of the same key
  // are serialised by SQLite's write lock (taken at BEGIN IMMEDIATE) and by a transaction
  // advisory lock on the revoked key in PostgreSQL.
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    return in_transaction<void>(db, "put_revocation", [&]() -> Result<void> {
      if (db.postgres()) {
        auto locked = db.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0)) IS NULL",
                               {Param::of_text(revocation.revoked_key_id)});
        if (!locked) return std::unexpected(db_backend("anti-rollback lock", locked.error()));
      }
      auto newest = db.query(fmt::format("SELECT {} FROM zuzadezuz.federation_revocations WHERE revoked_key_id = $1",
                                         time_column(db.postgres(), "scrub_timestamp")),
                             {Param::of_text(revocation.revoked_key_id)});
      if (!newest) return std::unexpected(db_backend("anti-rollback lookup", newest.error()));
      std::optional<Instant> latest;
      for (const auto& r : *newest) {
        auto t = read_time(r[0], "scrub_timestamp");
        if (!t) return std::unexpected(Error::backend("anti-rollback lookup: " + t.error().to_string()));
        if (!latest || *t > *latest) latest = *t;
      }
      if (latest && !(revocation.scrub_timestamp > *latest)) {
        return std::unexpected(
            Error(Error::RevocationRollback{revocation.revoked_key_id, *latest, revocation.scrub_timestamp}));
      }
      auto n = db.execute(
          fmt::format("INSERT INTO zuzadezuz.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
                      "reason, revoked_at, effective_at, revocation_envelope, original_content_hash, "
                      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
                      "observed_region, persist_row_hash) VALUES ({}, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                      "$13, $14, $15)",
                      db.postgres() ? "$1::text::uuid" : "$1"),
          {Param::of_text(revocation.revocation_id), Param::of_text(revocation.revoked_key_id),
           Param::of_text(revocation.revoking_key_id), Param::of_opt_text(revocation.reason),
           Param::of_time(revocation.revoked_at), Param::of_time(revocation.effective_at),
           Param::of_json(json::to_text(revocation.revocation_envelope)), Param::of_blob(*content),
           Param::of_text(revocation.scrub_signature_classical), Param::of_opt_text(revocation.scrub_signature_pqc),
           Param::of_text(revocation.scrub_key_id), Param::of_time(revocation.scrub_timestamp),
           Param::of_opt_time(revocation.pqc_completed_at), Param::of_text(revocation.observed_region),
           Param::of_text(revocation.persist_row_hash)});
      if (!n) return std::unexpected(insert_failure("revocation", n.error()));
      return {};
    });
  });
}

Result<std::vector<Revocation>> revocations_for(BackendRef backend, std::string_view revoked_key_id) {
  return with_db<std::vector<Revocation>>(backend, [&](Db& db) -> Result<std::vector<Revocation>> {
    auto rows = db.query(fmt::format("{} WHERE revoked_key_id = $1 ORDER BY effective_at DESC",
                                     revocation_select(db.postgres())),
                         {Param::of_text(std::string(revoked_key_id))});
    if (!rows) return std::unexpected(db_backend("revocations_for", rows.error()));
    std::vector<Revocation> out;
    for (const auto& r : *rows) {
      auto v = read_revocation(r);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  });
}

Result<std::optional<Revocation>> get_revocation(BackendRef backend, std::string_view revocation_id) {
  if (backend.postgres != nullptr && !is_uuid(revocation_id)) return std::optional<Revocation>{};
  return with_db<std::optional<Revocation>>(backend, [&](Db& db) { return get_revocation_on(db, revocation_id); });
}

Result<void> attach_revocation_pqc_signature(BackendRef backend, std::string_view revocation_id,
                                             std::string_view scrub_signature_pqc) {
  return attach_pqc_signature(backend, kRevocationTable, revocation_id, scrub_signature_pqc);
}

Result<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(BackendRef backend,
                                                                      std::int64_t limit,
                                                                      std::optional<std::string_view> signer_key_id) {
  return list_pending(backend, "federation_revocations", "revocation_id", "revocation_envelope", "revoked_at", "",
                      limit, signer_key_id, "list_hybrid_pending_revocations");
}

}  // namespace dadur_persist::store::attestation_rows

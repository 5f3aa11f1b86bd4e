#include "persist/store/federation_operational.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/operational.hpp"

namespace dadur_persist::store::operational_rows {

namespace {

using namespace dialect_rows;  // NOLINT: the statement interface this file is written in
using federation::Error;
namespace ops = federation::operational;

// ---- columns ---------------------------------------------------------------------------------

std::string organization_select(bool pg) {
  return fmt::format(
      "SELECT attestation_id, org_id, name, org_type, parent_org_id, partner_id, status, {}, {}, attesting_key_id, {}, "
      "ed25519_signature_base64, mldsa65_signature_base64, {}, persist_row_hash FROM zuzadezuz.federation_organizations",
      time_column(pg, "asserted_at"), time_column(pg, "valid_until"), json_column(pg, "signed_envelope"),
      time_column(pg, "withdrawn_at"));
}

std::string membership_select(bool pg) {
  return fmt::format(
      "SELECT attestation_id, user_id, org_id, role, status, {}, {}, attesting_key_id, {}, ed25519_signature_base64, "
      "mldsa65_signature_base64, {}, persist_row_hash FROM zuzadezuz.federation_org_memberships",
      time_column(pg, "asserted_at"), time_column(pg, "valid_until"), json_column(pg, "signed_envelope"),
      time_column(pg, "withdrawn_at"));
}

std::string partner_select(bool pg) {
  return fmt::format(
      "SELECT attestation_id, license_id, partner_id, org_id, license_type, max_autonomy_tier, {}, "
      "CAST(deployment_limit AS TEXT), CAST(offline_grace_hours AS TEXT), status, CAST(revision AS TEXT), {}, {}, {}, "
      "{}, {}, persist_row_hash, {}, CAST(threshold AS TEXT) FROM zuzadezuz.federation_partner_records",
      pg ? "CASE WHEN requires_supervisor THEN '1' ELSE '0' END" : "CAST(requires_supervisor AS TEXT)",
      time_column(pg, "issued_at"), time_column(pg, "expires_at"), time_column(pg, "asserted_at"),
      json_column(pg, "signed_envelope"), time_column(pg, "withdrawn_at"), json_column(pg, "steward_signatures"));
}

Result<std::int64_t> int_of(const TextRow& r, std::size_t i, std::string_view column) {
  try {
    return std::stoll(r[i].value_or(""));
  } catch (const std::exception&) {
    return std::unexpected(Error::backend(fmt::format("{} decode: {}", column, r[i].value_or("NULL"))));
  }
}

Result<Organization> read_organization(const TextRow& r) {
  Organization o;
  o.attestation_id = text_of(r, 0);
  o.org_id = text_of(r, 1);
  o.name = text_of(r, 2);
  o.org_type = text_of(r, 3);
  o.parent_org_id = r[4];
  o.partner_id = r[5];
  o.status = text_of(r, 6);
  o.asserted_at = DADUR_TRY(read_time(r[7], "asserted_at"));
  o.valid_until = DADUR_TRY(read_opt_time(r[8], "valid_until"));
  o.attesting_key_id = text_of(r, 9);
  o.signed_envelope = DADUR_TRY(read_json(r[10], "signed_envelope"));
  o.ed25519_signature_base64 = text_of(r, 11);
  o.mldsa65_signature_base64 = r[12];
  o.withdrawn_at = DADUR_TRY(read_opt_time(r[13], "withdrawn_at"));
  o.persist_row_hash = text_of(r, 14);
  return o;
}

Result<OrgMembership> read_membership(const TextRow& r) {
  OrgMembership m;
  m.attestation_id = text_of(r, 0);
  m.user_id = text_of(r, 1);
  m.org_id = text_of(r, 2);
  m.role = text_of(r, 3);
  m.status = text_of(r, 4);
  m.asserted_at = DADUR_TRY(read_time(r[5], "asserted_at"));
  m.valid_until = DADUR_TRY(read_opt_time(r[6], "valid_until"));
  m.attesting_key_id = text_of(r, 7);
  m.signed_envelope = DADUR_TRY(read_json(r[8], "signed_envelope"));
  m.ed25519_signature_base64 = text_of(r, 9);
  m.mldsa65_signature_base64 = r[10];
  m.withdrawn_at = DADUR_TRY(read_opt_time(r[11], "withdrawn_at"));
  m.persist_row_hash = text_of(r, 12);
  return m;
}

Result<PartnerRecord> read_partner(const TextRow& r) {
  PartnerRecord p;
  p.attestation_id = text_of(r, 0);
  p.license_id = text_of(r, 1);
  p.partner_id = text_of(r, 2);
  p.org_id = text_of(r, 3);
  p.license_type = text_of(r, 4);
  p.max_autonomy_tier = text_of(r, 5);
  p.requires_supervisor = DADUR_TRY(int_of(r, 6, "requires_supervisor")) != 0;
  p.deployment_limit = static_cast<std::uint32_t>(DADUR_TRY(int_of(r, 7, "deployment_limit")));
  p.offline_grace_hours = static_cast<std::uint32_t>(DADUR_TRY(int_of(r, 8, "offline_grace_hours")));
  p.status = text_of(r, 9);
  p.revision = static_cast<std::uint64_t>(DADUR_TRY(int_of(r, 10, "revision")));
  p.issued_at = DADUR_TRY(read_time(r[11], "issued_at"));
  p.expires_at = DADUR_TRY(read_time(r[12], "expires_at"));
  p.asserted_at = DADUR_TRY(read_time(r[13], "asserted_at"));
  p.signed_envelope = DADUR_TRY(read_json(r[14], "signed_envelope"));
  p.withdrawn_at = DADUR_TRY(read_opt_time(r[15], "withdrawn_at"));
  p.persist_row_hash = text_of(r, 16);
  return p;
}

Result<SignedPartnerRecord> read_signed_partner(const TextRow& r) {
  SignedPartnerRecord s;
  s.partner_record = DADUR_TRY(read_partner(r));
  s.steward_signatures = DADUR_TRY(read_json(r[17], "steward_signatures"));
  if (!s.steward_signatures.is_array()) return std::unexpected(Error::backend("deserialize steward signatures: not an array"));
  s.threshold = static_cast<std::uint32_t>(DADUR_TRY(int_of(r, 18, "threshold")));
  return s;
}

// Every row of one statement, decoded in order; any failure carries the operation's name.
template <class T, class Read>
Result<std::vector<T>> list(BackendRef backend, std::string_view sql, const std::vector<Param>& params,
                            std::string_view context, Read read) {
  return with_db<std::vector<T>>(backend, [&](Db& db) -> Result<std::vector<T>> {
    auto rows = db.query(sql, params);
    if (!rows) return std::unexpected(db_backend(context, rows.error()));
    std::vector<T> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      auto v = read(r);
      if (!v) return std::unexpected(Error::backend(fmt::format("{}: {}", context, v.error().to_string())));
      out.push_back(std::move(*v));
    }
    return out;
  });
}

bool is_postgres(BackendRef backend) { return backend.postgres != nullptr; }

// A replication page: rows after `since` in (asserted_at, attestation_id) order, never splitting
// one asserted_at across pages (see FederationDirectory::list_organizations_since).
template <class T, class Read, class AssertedAt>
Result<std::vector<T>> since_page(BackendRef backend, std::string_view select, std::optional<Instant> since,
                                  std::uint32_t limit, std::string_view context, Read read, AssertedAt asserted_at) {
  if (limit == 0) return std::vector<T>{};
  std::vector<Param> params;
  std::string where;
  if (since) {
    where = " WHERE asserted_at > $1";
    params.push_back(Param::of_time(*since));
  }
  params.push_back(Param::of_int(static_cast<std::int64_t>(limit) + 1));
  const std::string sql = fmt::format("{}{} ORDER BY asserted_at ASC, attestation_id ASC LIMIT ${}", select, where,
                                      params.size());
  auto rows = list<T>(backend, sql, params, context, read);
  if (!rows || rows->size() <= limit) return rows;
  const Instant last = asserted_at((*rows)[limit - 1]);
  if (asserted_at((*rows)[limit]) != last) {
    rows->resize(limit);
    return rows;
  }
  if (asserted_at(rows->front()) != last) {
    // The page would end inside an instant: it ends before it instead.
    rows->resize(limit);
    while (!rows->empty() && asserted_at(rows->back()) == last) rows->pop_back();
    return rows;
  }
  // One instant holds more rows than the page: the page is that instant, whole.
  return list<T>(backend, fmt::format("{} WHERE asserted_at = $1 ORDER BY attestation_id ASC", select),
                 {Param::of_time(last)}, context, read);
}

Error insert_failure(std::string_view label, const DbError& e) {
  if (e.foreign_key) return Error::invalid_argument(fmt::format("FK constraint violated on {} insert: {}", label, e.message));
  return Error::backend(fmt::format("insert {}: {}", label, e.message));
}

Result<void> insert(Db& db, std::string_view label, std::string_view sql, const std::vector<Param>& params) {
  auto n = db.execute(sql, params);
  if (!n) return std::unexpected(insert_failure(label, n.error()));
  return {};
}

// The instants of a row as the back end keeps them, so that a row read back matches its hash.
template <class Row>
void store_instants(Row& row, bool pg) {
  row.asserted_at = as_stored_instant(row.asserted_at, pg);
  row.valid_until = as_stored_instant(row.valid_until, pg);
  row.withdrawn_at = as_stored_instant(row.withdrawn_at, pg);
}

// The admission of an organisation or membership record, in order: the skew bound, the billing
// walk, the projection's binding, the signer's complete hybrid signature, then role authority
// over the organisation's stored memberships. On success the record holds its stored instants
// and its row hash.
template <class Row, class CheckProjection>
Result<void> admit_operational(BackendRef backend, const federation::FederationDirectory& directory, Row& record,
                               CheckProjection check_projection, std::span<const ThresholdMember> key_directory,
                               std::span<const std::string> root_stewards) {
  DADUR_TRY_VOID(ops::check_skew_bound(record.asserted_at, Instant::now()));
  DADUR_TRY_VOID(ops::reject_payment_processor_identifiers(record.signed_envelope));
  DADUR_TRY_VOID(check_projection(record));
  DADUR_TRY_VOID(ops::verify_signer(record.signed_envelope, record.attesting_key_id, record.ed25519_signature_base64,
                                    record.mldsa65_signature_base64, key_directory));
  const auto memberships = DADUR_TRY(directory.list_org_memberships_for(record.org_id));
  DADUR_TRY_VOID(ops::check_role_authority(record.attesting_key_id, record.org_id, memberships, key_directory,
                                           root_stewards));
  store_instants(record, is_postgres(backend));
  record.persist_row_hash.clear();
  record.persist_row_hash = DADUR_TRY(federation::types::compute_persist_row_hash(record));
  return {};
}

}  // namespace

Result<void> put_organization(BackendRef backend, const federation::FederationDirectory& directory,
                              Organization record, std::vector<ThresholdMember> key_directory,
                              std::vector<std::string> root_stewards) {
  DADUR_TRY_VOID(admit_operational(backend, directory, record, ops::check_organization_projection, key_directory,
                                    root_stewards));
  return with_db<void>(backend, [&](Db& db) {
    return insert(db, "organization",
                  "INSERT INTO zuzadezuz.federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, "
                  "partner_id, status, asserted_at, valid_until, attesting_key_id, signed_envelope, "
                  "ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, persist_row_hash) VALUES ($1, $2, "
                  "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) ON CONFLICT (attestation_id) DO NOTHING",
                  {Param::of_text(record.attestation_id), Param::of_text(record.org_id), Param::of_text(record.name),
                   Param::of_text(record.org_type), Param::of_opt_text(record.parent_org_id),
                   Param::of_opt_text(record.partner_id), Param::of_text(record.status),
                   Param::of_time(record.asserted_at), Param::of_opt_time(record.valid_until),
                   Param::of_text(record.attesting_key_id), Param::of_json(json::to_text(record.signed_envelope)),
                   Param::of_text(record.ed25519_signature_base64), Param::of_opt_text(record.mldsa65_signature_base64),
                   Param::of_opt_time(record.withdrawn_at), Param::of_text(record.persist_row_hash)});
  });
}

Result<void> put_org_membership(BackendRef backend, const federation::FederationDirectory& directory,
                                OrgMembership record, std::vector<ThresholdMember> key_directory,
                                std::vector<std::string> root_stewards) {
  DADUR_TRY_VOID(admit_operational(backend, directory, record, ops::check_membership_projection, key_directory,
                                    root_stewards));
  return with_db<void>(backend, [&](Db& db) {
    return insert(db, "org_membership",
                  "INSERT INTO zuzadezuz.federation_org_memberships (attestation_id, user_id, org_id, role, status, "
                  "asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
                  "mldsa65_signature_base64, withdrawn_at, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                  "$10, $11, $12, $13) ON CONFLICT (attestation_id) DO NOTHING",
                  {Param::of_text(record.attestation_id), Param::of_text(record.user_id), Param::of_text(record.org_id),
                   Param::of_text(record.role), Param::of_text(record.status), Param::of_time(record.asserted_at),
                   Param::of_opt_time(record.valid_until), Param::of_text(record.attesting_key_id),
                   Param::of_json(json::to_text(record.signed_envelope)),
                   Param::of_text(record.ed25519_signature_base64), Param::of_opt_text(record.mldsa65_signature_base64),
                   Param::of_opt_time(record.withdrawn_at), Param::of_text(record.persist_row_hash)});
  });
}

Result<void> put_partner_record(BackendRef backend, SignedPartnerRecord record,
                                std::vector<ThresholdMember> steward_roster) {
  PartnerRecord& p = record.partner_record;
  DADUR_TRY_VOID(ops::check_skew_bound(p.asserted_at, Instant::now()));
  DADUR_TRY_VOID(ops::reject_payment_processor_identifiers(p.signed_envelope));
  DADUR_TRY_VOID(ops::check_partner_projection(p));
  DADUR_TRY_VOID(ops::check_partner_set_and_quorum(record, steward_roster));
  const bool pg = is_postgres(backend);
  p.asserted_at = as_stored_instant(p.asserted_at, pg);
  p.issued_at = as_stored_instant(p.issued_at, pg);
  p.expires_at = as_stored_instant(p.expires_at, pg);
  p.withdrawn_at = as_stored_instant(p.withdrawn_at, pg);
  p.persist_row_hash.clear();
  p.persist_row_hash = DADUR_TRY(federation::types::compute_persist_row_hash(p));
  const std::string signatures = json::to_text(record.steward_signatures);
  // The revision rule and the insert in one transaction: SQLite's write lock, or a transaction
  // advisory lock on the licence in PostgreSQL, orders racing versions of one licence.
  return with_db<void>(backend, [&](Db& db) {
    return in_transaction<void>(db, "put_partner_record", [&]() -> Result<void> {
      if (db.postgres()) {
        auto locked = db.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 1)) IS NULL",
                               {Param::of_text(p.license_id)});
        if (!locked) return std::unexpected(db_backend("revision lock", locked.error()));
      }
      auto stored = db.query("SELECT CAST(revision AS TEXT) FROM zuzadezuz.federation_partner_records WHERE license_id = $1",
                             {Param::of_text(p.license_id)});
      if (!stored) return std::unexpected(db_backend("list_partner_records_for", stored.error()));
      std::optional<std::uint64_t> existing;
      for (const auto& r : *stored) {
        const auto revision = static_cast<std::uint64_t>(DADUR_TRY(int_of(r, 0, "revision")));
        existing = std::max(existing.value_or(0), revision);
      }
      if (existing && p.revision <= *existing) {
        return std::unexpected(Error(Error::PartnerRecordRollback{p.license_id, p.revision, *existing}));
      }
      return insert(
          db, "partner_record",
          "INSERT INTO zuzadezuz.federation_partner_records (attestation_id, license_id, partner_id, org_id, "
          "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, "
          "issued_at, expires_at, asserted_at, signed_envelope, withdrawn_at, persist_row_hash, steward_signatures, "
          "threshold) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
          + std::string(db.postgres() ? "$19::int8::int4" : "$19") + ") ON CONFLICT (attestation_id) DO NOTHING",
          {Param::of_text(p.attestation_id), Param::of_text(p.license_id), Param::of_text(p.partner_id),
           Param::of_text(p.org_id), Param::of_text(p.license_type), Param::of_text(p.max_autonomy_tier),
           Param::of_bool(p.requires_supervisor), Param::of_int(p.deployment_limit),
           Param::of_int(p.offline_grace_hours), Param::of_text(p.status),
           Param::of_int(static_cast<std::int64_t>(p.revision)), Param::of_time(p.issued_at),
           Param::of_time(p.expires_at), Param::of_time(p.asserted_at), Param::of_json(json::to_text(p.signed_envelope)),
           Param::of_opt_time(p.withdrawn_at), Param::of_text(p.persist_row_hash), Param::of_json(signatures),
           Param::of_int(static_cast<std::int32_t>(record.threshold))});
    });
  });
}

Result<std::vector<Organization>> list_organizations_for(BackendRef backend, std::string_view org_id) {
  return list<Organization>(backend,
                            organization_select(is_postgres(backend)) + " WHERE org_id = $1 ORDER BY attestation_id ASC",
                            {Param::of_text(std::string(org_id))}, "list_organizations_for", read_organization);
}

Result<std::vector<OrgMembership>> list_org_memberships_for(BackendRef backend, std::string_view org_id) {
  return list<OrgMembership>(backend,
                             membership_select(is_postgres(backend)) + " WHERE org_id = $1 ORDER BY attestation_id ASC",
                             {Param::of_text(std::string(org_id))}, "list_org_memberships_for", read_membership);
}

Result<std::vector<PartnerRecord>> list_partner_records_for(BackendRef backend, std::string_view license_id) {
  return list<PartnerRecord>(backend,
                             partner_select(is_postgres(backend)) + " WHERE license_id = $1 ORDER BY attestation_id ASC",
                             {Param::of_text(std::string(license_id))}, "list_partner_records_for", read_partner);
}

Result<std::vector<Organization>> list_organizations_since(BackendRef backend, std::optional<Instant> since,
                                                           std::uint32_t limit) {
  return since_page<Organization>(backend, organization_select(is_postgres(backend)), since, limit,
                                  "list_organizations_since", read_organization,
                                  [](const Organization& o) { return o.asserted_at; });
}

Result<std::vector<OrgMembership>> list_org_memberships_since(BackendRef backend, std::optional<Instant> since,
                                                              std::uint32_t limit) {
  return since_page<OrgMembership>(backend, membership_select(is_postgres(backend)), since, limit,
                                   "list_org_memberships_since", read_membership,
                                   [](const OrgMembership& m) { return m.asserted_at; });
}

Result<std::vector<PartnerRecord>> list_partner_records_since(BackendRef backend, std::optional<Instant> since,
                                                              std::uint32_t limit) {
  return since_page<PartnerRecord>(backend, partner_select(is_postgres(backend)), since, limit,
                                   "list_partner_records_since", read_partner,
                                   [](const PartnerRecord& p) { return p.asserted_at; });
}

Result<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(BackendRef backend,
                                                                          std::optional<Instant> since,
                                                                          std::uint32_t limit) {
  return since_page<SignedPartnerRecord>(backend, partner_select(is_postgres(backend)), since, limit,
                                         "list_signed_partner_records_since", read_signed_partner,
                                         [](const SignedPartnerRecord& s) { return s.partner_record.asserted_at; });
}

}  // namespace dadur_persist::store::operational_rows

// The SQLite directory's key rows: the three reads, registration, the hybrid-pending list and
// post-quantum completion, and the current-key read.
#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/hardware_attestation.hpp"
#include "persist/store/federation_key_checks.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/federation_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::Error;
using federation::KeyRecord;
using federation_rows::Columns;
using federation_rows::Read;

constexpr std::string_view KEY_COLUMNS =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";


// Reads every row of a bound statement with the key decoder.
Read<std::vector<KeyRecord>> collect_keys(Statement& stmt) {
  std::vector<KeyRecord> out;
  while (DADUR_TRY(stmt.step())) out.push_back(DADUR_TRY(sqlite_row_to_key_record(stmt)));
  return out;
}

federation::Result<std::vector<KeyRecord>> key_query(const SqliteBackend& backend, std::string_view where,
                                                     std::string_view argument, std::string_view label) {
  auto rows = backend.with_connection([&](Connection& conn) -> Read<std::vector<KeyRecord>> {
    auto stmt = DADUR_TRY(conn.prepare(fmt::format("SELECT {} FROM federation_keys {}", KEY_COLUMNS, where)));
    DADUR_TRY_VOID(stmt.bind(1, argument));
    return collect_keys(stmt);
  });
  if (!rows) return std::unexpected(federation::backend(fmt::format("{}: {}", label, rows.error().message)));
  return std::move(*rows);
}

std::string json_text(const json::Value& value) { return json::to_text(value); }

std::shared_ptr<const federation::hardware_attestation::HardwareAttestationPolicy> current_policy(
    const SqliteBackend& backend) {
  auto policy = backend.components().hardware_attestation_policy.read();
  if (!policy) {
    static const auto fallback = std::make_shared<const federation::hardware_attestation::HardwareAttestationPolicy>(
        federation::hardware_attestation::HardwareAttestationPolicy::default_policy());
    return fallback;
  }
  return policy;
}

}  // namespace

std::string sqlite_time_text(const rfc3339::Instant& at) {
  return rfc3339::format(at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
}

SqliteFederationDirectory::SqliteFederationDirectory(std::shared_ptr<const SqliteBackend> backend)
    : backend_(std::move(backend)) {
  auto& slot = backend_->components().hardware_attestation_policy;
  if (!slot.read()) {
    slot.replace(std::make_shared<const federation::hardware_attestation::HardwareAttestationPolicy>(
        federation::hardware_attestation::HardwareAttestationPolicy::default_policy()));
  }
}

std::expected<KeyRecord, SqliteError> sqlite_row_to_key_record(const Statement& row) {
  const Columns c(row);
  KeyRecord k;
  k.registration_envelope = DADUR_TRY(c.json("registration_envelope"));
  const auto hash = DADUR_TRY(c.blob("original_content_hash"));
  k.valid_from = DADUR_TRY(c.time("valid_from"));
  k.valid_until = DADUR_TRY(c.opt_time("valid_until"));
  k.scrub_timestamp = DADUR_TRY(c.time("scrub_timestamp"));
  k.pqc_completed_at = DADUR_TRY(c.opt_time("pqc_completed_at"));
  // Role tags and evidence are advisory: anything unreadable reads as none.
  if (auto i = row.column_index("roles"); i && row.column_storage(*i) == Storage::Text) {
    auto parsed = json::parse(row.column_text_view(*i));
    if (parsed && parsed->is_array()) {
      for (const auto& item : *parsed->as_array()) {
        if (auto s = item.as_string()) k.roles.emplace_back(*s);
      }
      if (k.roles.size() != parsed->as_array()->size()) k.roles.clear();
    }
  }
  if (auto i = row.column_index("attestation_evidence"); i && row.column_storage(*i) == Storage::Text) {
    auto parsed = json::parse(row.column_text_view(*i));
    if (parsed) k.attestation_evidence = std::move(*parsed);
  }
  k.key_id = DADUR_TRY(c.text("key_id"));
  k.pubkey_ed25519_base64 = DADUR_TRY(c.text("pubkey_ed25519_base64"));
  k.pubkey_ml_dsa_65_base64 = DADUR_TRY(c.opt_text("pubkey_ml_dsa_65_base64"));
  k.algorithm = DADUR_TRY(c.text("algorithm"));
  k.identity_type = DADUR_TRY(c.text("identity_type"));
  k.identity_ref = DADUR_TRY(c.text("identity_ref"));
  k.original_content_hash = dadur_base::hex::encode(hash);
  k.scrub_signature_classical = DADUR_TRY(c.text("scrub_signature_classical"));
  k.scrub_signature_pqc = DADUR_TRY(c.opt_text("scrub_signature_pqc"));
  k.scrub_key_id = DADUR_TRY(c.text("scrub_key_id"));
  k.persist_row_hash = DADUR_TRY(c.text("persist_row_hash"));
  return k;
}

SqliteFederationDirectory::~SqliteFederationDirectory() {
  if (lookup_statement_) backend_->with_connection([&](Connection&) { lookup_statement_.reset(); });
}

federation::Result<std::optional<KeyRecord>> SqliteFederationDirectory::lookup_public_key(std::string_view key_id) const {
  auto row = backend_->with_connection([&](Connection& conn) -> Read<std::optional<KeyRecord>> {
    if (!lookup_statement_) {
      auto prepared = DADUR_TRY(conn.prepare(fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", KEY_COLUMNS)));
      lookup_statement_ = std::make_unique<Statement>(std::move(prepared));
    }
    Statement& stmt = *lookup_statement_;
    // Reset on every path, so the statement never holds a read transaction open.
    struct Reset {
      Statement& s;
      ~Reset() { (void)s.reset(); }
    } reset{stmt};
    DADUR_TRY_VOID(stmt.bind(1, key_id));
    if (!DADUR_TRY(stmt.step())) return std::nullopt;
    return DADUR_TRY(sqlite_row_to_key_record(stmt));
  });
  if (!row) return std::unexpected(federation::backend(fmt::format("lookup federation_keys: {}", row.error().message)));
  return std::move(*row);
}

federation::Result<std::vector<KeyRecord>> SqliteFederationDirectory::lookup_keys_for_identity(
    std::string_view identity_ref) const {
  return key_query(*backend_, "WHERE identity_ref = ?1", identity_ref, "lookup_keys_for_identity");
}

federation::Result<std::vector<KeyRecord>> SqliteFederationDirectory::list_keys_by_identity_type(
    std::string_view identity_type) const {
  return key_query(*backend_, "WHERE identity_type = ?1 ORDER BY key_id", identity_type, "list_keys_by_identity_type");
}

federation::Result<void> SqliteFederationDirectory::put_public_key(KeyRecord record) const {
  if (record.identity_type == "roriri_holder") {
    const auto policy = current_policy(*backend_);
    DADUR_TRY_VOID(federation::hardware_attestation::HardwareAttestationPolicy::check(
        *policy, record.key_id, record.attestation_evidence, rfc3339::Instant::now()));
  }
  record.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(record));
  auto content_hash = DADUR_TRY(federation_keys::registration_content_hash(record));
  const std::string envelope = json_text(record.registration_envelope);
  const Value evidence = record.attestation_evidence ? Value(json_text(*record.attestation_evidence)) : Value();
  Value roles;
  if (!record.roles.empty()) {
    json::Array items;
    for (const auto& r : record.roles) items.emplace_back(r);
    roles = json_text(json::Value(std::move(items)));
  }
  const Value row[] = {record.key_id,
                       record.pubkey_ed25519_base64,
                       opt_text(record.pubkey_ml_dsa_65_base64),
                       record.algorithm,
                       record.identity_type,
                       record.identity_ref,
                       sqlite_time_text(record.valid_from),
                       record.valid_until ? Value(sqlite_time_text(*record.valid_until)) : Value(),
                       envelope,
                       std::move(content_hash),
                       record.scrub_signature_classical,
                       opt_text(record.scrub_signature_pqc),
                       record.scrub_key_id,
                       sqlite_time_text(record.scrub_timestamp),
                       record.pqc_completed_at ? Value(sqlite_time_text(*record.pqc_completed_at)) : Value(),
                       record.persist_row_hash,
                       roles,
                       evidence};

  // The existing-row check and the insert hold the connection together, so a registration of
  // the same content cannot land between them.
  struct Outcome {
    std::optional<std::string> stored_hash;
    std::optional<SqliteError> check_failed;
    std::optional<SqliteError> insert_failed;
  };
  const Outcome outcome = backend_->with_connection([&](Connection& conn) {
    Outcome o;
    auto check = [&]() -> Read<std::optional<std::string>> {
      auto stmt = DADUR_TRY(conn.prepare("SELECT persist_row_hash FROM federation_keys WHERE key_id = ?1"));
      DADUR_TRY_VOID(stmt.bind(1, std::string_view(record.key_id)));
      if (!DADUR_TRY(stmt.step())) return std::nullopt;
      return stmt.column_text(0);
    }();
    if (!check) {
      o.check_failed = std::move(check.error());
      return o;
    }
    if (*check) {
      o.stored_hash = std::move(*check);
      return o;
    }
    auto insert = [&]() -> Read<void> {
      auto stmt = DADUR_TRY(conn.prepare(fmt::format(
          "INSERT INTO federation_keys ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
          "?16, ?17, ?18)",
          KEY_COLUMNS)));
      DADUR_TRY_VOID(bind_all(stmt, row));
      DADUR_TRY(stmt.step());
      return {};
    }();
    if (!insert) o.insert_failed = std::move(insert.error());
    return o;
  });
  if (outcome.check_failed) {
    return std::unexpected(federation::backend(fmt::format("conflict check: {}", outcome.check_failed->message)));
  }
  if (outcome.stored_hash) {
    if (*outcome.stored_hash == record.persist_row_hash) return {};
    return std::unexpected(
        federation::Error::conflict(fmt::format("key_id {} already exists with different content", record.key_id)));
  }
  if (outcome.insert_failed) {
    return std::unexpected(
        federation::backend(fmt::format("insert federation_keys: {}", outcome.insert_failed->message)));
  }
  return {};
}

federation::Result<void> SqliteFederationDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                                             std::string_view pubkey_ml_dsa_65_base64,
                                                                             std::string_view scrub_signature_pqc) const {
  DADUR_TRY_VOID(federation_keys::check_pqc_half(pubkey_ml_dsa_65_base64, scrub_signature_pqc));
  auto current = DADUR_TRY(lookup_public_key(key_id));
  if (!current) {
    return std::unexpected(federation::invalid_argument(fmt::format("federation_keys row {} does not exist", key_id)));
  }
  if (current->pubkey_ml_dsa_65_base64 && current->scrub_signature_pqc && current->pqc_completed_at) {
    return std::unexpected(
        federation::Error::conflict(fmt::format("federation_keys row {} is already PQC-complete", key_id)));
  }
  if (current->pubkey_ml_dsa_65_base64 && *current->pubkey_ml_dsa_65_base64 != pubkey_ml_dsa_65_base64) {
    return std::unexpected(federation::Error::conflict(
        fmt::format("federation_keys row {} already holds a different ML-DSA-65 public key", key_id)));
  }
  const auto now = rfc3339::Instant::now();
  KeyRecord completed = std::move(*current);
  completed.pubkey_ml_dsa_65_base64 = std::string(pubkey_ml_dsa_65_base64);
  completed.scrub_signature_pqc = std::string(scrub_signature_pqc);
  completed.pqc_completed_at = now;
  completed.persist_row_hash.clear();
  const std::string hash = DADUR_TRY(types::compute_persist_row_hash(completed));
  const std::string now_text = sqlite_time_text(now);

  // The guard re-tests the key too, so a key attached in between is never replaced.
  auto changed = backend_->with_connection([&](Connection& conn) -> Read<std::int64_t> {
    auto stmt = DADUR_TRY(conn.prepare(
        "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = ?3, "
        "persist_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL "
        "AND (pubkey_ml_dsa_65_base64 IS NULL OR pubkey_ml_dsa_65_base64 = ?1)"));
    const Value params[] = {std::string(pubkey_ml_dsa_65_base64), std::string(scrub_signature_pqc), now_text, hash,
                            std::string(key_id)};
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    return conn.changes();
  });
  if (!changed) {
    return std::unexpected(federation::backend(fmt::format("attach_key_pqc_signature: {}", changed.error().message)));
  }
  if (*changed == 0) return std::unexpected(federation::Error::conflict("federation_keys row was concurrently completed"));
  return {};
}

federation::Result<std::vector<federation::HybridPendingRow>> SqliteFederationDirectory::list_hybrid_pending_keys(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  struct Raw {
    std::string key_id;
    std::string envelope;
    std::string signature;
  };
  auto raw = backend_->with_connection([&](Connection& conn) -> Read<std::vector<Raw>> {
    auto stmt = DADUR_TRY(conn.prepare(
        signer_key_id ? "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys "
                        "WHERE pqc_completed_at IS NULL AND key_id = ?2 AND scrub_key_id = ?2 "
                        "ORDER BY valid_from ASC LIMIT ?1"
                      : "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys "
                        "WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC LIMIT ?1"));
    DADUR_TRY_VOID(stmt.bind(1, limit));
    if (signer_key_id) DADUR_TRY_VOID(stmt.bind(2, *signer_key_id));
    std::vector<Raw> out;
    while (DADUR_TRY(stmt.step())) {
      for (int i = 0; i < 3; ++i) {
        if (stmt.column_storage(i) != Storage::Text) {
          return std::unexpected(invalid_column_type(i, stmt.column_name(i), to_string(stmt.column_storage(i))));
        }
      }
      out.push_back(Raw{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
    }
    return out;
  });
  if (!raw) return std::unexpected(federation::backend(fmt::format("list_hybrid_pending_keys: {}", raw.error().message)));
  std::vector<federation::HybridPendingRow> rows;
  rows.reserve(raw->size());
  for (auto& r : *raw) {
    auto envelope = json::parse(r.envelope);
    if (!envelope) {
      return std::unexpected(
          federation::backend(fmt::format("registration_envelope decode: {}", envelope.error().to_string())));
    }
    rows.push_back(federation::HybridPendingRow{std::move(r.key_id), std::move(*envelope), std::move(r.signature)});
  }
  return rows;
}

federation::Result<std::optional<KeyRecord>> lookup_current_federation_key(const SqliteBackend& backend,
                                                                           std::string_view key_id) {
  struct Found {
    KeyRecord key;
    std::vector<rfc3339::Instant> effective;
  };
  auto found = backend.with_read_connection([&](Connection& conn) -> Read<std::optional<Found>> {
    auto stmt = DADUR_TRY(conn.prepare(fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", KEY_COLUMNS)));
    DADUR_TRY_VOID(stmt.bind(1, key_id));
    if (!DADUR_TRY(stmt.step())) return std::nullopt;
    Found f{DADUR_TRY(sqlite_row_to_key_record(stmt)), {}};
    auto revs = DADUR_TRY(conn.prepare("SELECT effective_at FROM federation_revocations WHERE revoked_key_id = ?1"));
    DADUR_TRY_VOID(revs.bind(1, key_id));
    // A revocation whose effective_at does not read as an instant counts as in force: a damaged
    // row never brings a revoked key back.
    while (DADUR_TRY(revs.step())) {
      auto text = DADUR_TRY(Columns(revs).opt_text("effective_at"));
      auto at = text ? parse_rfc3339(*text) : std::unexpected(rfc3339::ParseError::Invalid);
      f.effective.push_back(at ? *at : rfc3339::Instant{});
    }
    return f;
  });
  if (!found) {
    return std::unexpected(federation::backend(fmt::format("lookup_current_federation_key: {}", found.error().message)));
  }
  if (!*found) return std::nullopt;
  const auto now = rfc3339::Instant::now();
  if ((*found)->key.valid_until && !(*(*found)->key.valid_until > now)) return std::nullopt;
  for (const auto& at : (*found)->effective) {
    if (at <= now) return std::nullopt;
  }
  return std::move((*found)->key);
}

Result<std::optional<KeyRecord>> SqliteBackend::lookup_current_federation_key(std::string_view key_id) const {
  auto record = sqlite::lookup_current_federation_key(*this, key_id);
  if (!record) {
    const auto* backend = record.error().get_if<federation::Error::Backend>();
    return std::unexpected(backend_error(backend ? backend->text : record.error().to_string()));
  }
  return std::move(*record);
}

}  // namespace dadur_persist::store::sqlite

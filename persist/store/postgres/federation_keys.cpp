// The PostgreSQL directory's key rows: the three reads, registration, the hybrid-pending list
// and post-quantum completion, and the current-key read.
#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/result.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/hardware_attestation.hpp"
#include "persist/store/federation_key_checks.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::Error;
using federation::KeyRecord;

constexpr std::string_view KEY_COLUMNS =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";


auto as_backend = [](std::string text) { return federation::backend(std::move(text)); };

template <class T>
federation::Result<T> col(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, as_backend);
}

federation::Result<std::vector<KeyRecord>> key_query(const PostgresFederationDirectory& dir, std::string_view where,
                                                     std::string_view argument, std::string_view label) {
  auto client = DADUR_TRY(dir.client());
  auto rows = client->query(fmt::format("SELECT {} FROM zuzadezuz.federation_keys {}", KEY_COLUMNS, where),
                            {Param::text(argument)});
  if (!rows) return std::unexpected(federation::backend(fmt::format("{}: {}", label, rows.error().message)));
  std::vector<KeyRecord> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(pg_row_to_key_record(rows->row(i))));
  return out;
}

}  // namespace

PostgresFederationDirectory::PostgresFederationDirectory(std::shared_ptr<const PostgresBackend> backend)
    : backend_(std::move(backend)) {
  auto& slot = backend_->components().hardware_attestation_policy;
  if (!slot.read()) {
    slot.replace(std::make_shared<const federation::hardware_attestation::HardwareAttestationPolicy>(
        federation::hardware_attestation::HardwareAttestationPolicy::default_policy()));
  }
}

federation::Result<PooledClient> PostgresFederationDirectory::client() const {
  auto client = backend_->get_client();
  if (!client) return std::unexpected(federation::backend(client.error().to_string()));
  return std::move(*client);
}

federation::Result<KeyRecord> pg_row_to_key_record(const Row& row) {
  KeyRecord k;
  const auto hash = DADUR_TRY(col<dadur_base::Bytes>(row, "original_content_hash"));
  // Role tags and evidence are advisory: a column that cannot be read reads as none.
  if (auto roles = read_column<std::optional<std::vector<std::string>>>(row, "roles"); roles && *roles) {
    k.roles = std::move(**roles);
  }
  if (auto evidence = read_column<std::optional<json::Value>>(row, "attestation_evidence"); evidence) {
    k.attestation_evidence = std::move(*evidence);
  }
  k.key_id = DADUR_TRY(col<std::string>(row, "key_id"));
  k.pubkey_ed25519_base64 = DADUR_TRY(col<std::string>(row, "pubkey_ed25519_base64"));
  k.pubkey_ml_dsa_65_base64 = DADUR_TRY(col<std::optional<std::string>>(row, "pubkey_ml_dsa_65_base64"));
  k.algorithm = DADUR_TRY(col<std::string>(row, "algorithm"));
  k.identity_type = DADUR_TRY(col<std::string>(row, "identity_type"));
  k.identity_ref = DADUR_TRY(col<std::string>(row, "identity_ref"));
  k.valid_from = DADUR_TRY(col<rfc3339::Instant>(row, "valid_from"));
  k.valid_until = DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "valid_until"));
  k.registration_envelope = DADUR_TRY(col<json::Value>(row, "registration_envelope"));
  k.original_content_hash = dadur_base::hex::encode(hash);
  k.scrub_signature_classical = DADUR_TRY(col<std::string>(row, "scrub_signature_classical"));
  k.scrub_signature_pqc = DADUR_TRY(col<std::optional<std::string>>(row, "scrub_signature_pqc"));
  k.scrub_key_id = DADUR_TRY(col<std::string>(row, "scrub_key_id"));
  k.scrub_timestamp = DADUR_TRY(col<rfc3339::Instant>(row, "scrub_timestamp"));
  k.pqc_completed_at = DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "pqc_completed_at"));
  k.persist_row_hash = DADUR_TRY(col<std::string>(row, "persist_row_hash"));
  return k;
}

federation::Result<std::optional<KeyRecord>> PostgresFederationDirectory::lookup_public_key(std::string_view key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(fmt::format("SELECT {} FROM zuzadezuz.federation_keys WHERE key_id = $1", KEY_COLUMNS),
                            {Param::text(key_id)});
  if (!rows) return std::unexpected(federation::backend(fmt::format("lookup federation_keys: {}", rows.error().message)));
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(pg_row_to_key_record(rows->row(0)));
}

federation::Result<std::vector<KeyRecord>> PostgresFederationDirectory::lookup_keys_for_identity(
    std::string_view identity_ref) const {
  return key_query(*this, "WHERE identity_ref = $1", identity_ref, "lookup_keys_for_identity");
}

federation::Result<std::vector<KeyRecord>> PostgresFederationDirectory::list_keys_by_identity_type(
    std::string_view identity_type) const {
  return key_query(*this, "WHERE identity_type = $1 ORDER BY key_id", identity_type, "list_keys_by_identity_type");
}

federation::Result<void> PostgresFederationDirectory::put_public_key(KeyRecord record) const {
  if (record.identity_type == "roriri_holder") {
    auto policy = backend_->components().hardware_attestation_policy.read();
    if (!policy) {
      policy = std::make_shared<const federation::hardware_attestation::HardwareAttestationPolicy>(
          federation::hardware_attestation::HardwareAttestationPolicy::default_policy());
    }
    DADUR_TRY_VOID(federation::hardware_attestation::HardwareAttestationPolicy::check(
        *policy, record.key_id, record.attestation_evidence, rfc3339::Instant::now()));
  }
  record.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(record));
  auto client = DADUR_TRY(this->client());
  auto content_hash = DADUR_TRY(federation_keys::registration_content_hash(record));
  const Param params[] = {
      Param::text(record.key_id),
      Param::text(record.pubkey_ed25519_base64),
      Param::opt_text(record.pubkey_ml_dsa_65_base64),
      Param::text(record.algorithm),
      Param::text(record.identity_type),
      Param::text(record.identity_ref),
      Param::timestamptz(record.valid_from),
      record.valid_until ? Param::timestamptz(*record.valid_until) : Param::null(oid::TIMESTAMPTZ),
      Param::jsonb(json::to_text(record.registration_envelope)),
      Param::bytea(content_hash),
      Param::text(record.scrub_signature_classical),
      Param::opt_text(record.scrub_signature_pqc),
      Param::text(record.scrub_key_id),
      Param::timestamptz(record.scrub_timestamp),
      record.pqc_completed_at ? Param::timestamptz(*record.pqc_completed_at) : Param::null(oid::TIMESTAMPTZ),
      Param::text(record.persist_row_hash),
      record.roles.empty() ? Param::null(oid::TEXT_ARRAY) : Param::text_array(record.roles),
      record.attestation_evidence ? Param::jsonb(json::to_text(*record.attestation_evidence)) : Param::null(oid::JSONB),
  };
  auto inserted = client->execute(
      fmt::format("INSERT INTO zuzadezuz.federation_keys ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                  "$13, $14, $15, $16, $17, $18) ON CONFLICT (key_id) DO NOTHING",
                  KEY_COLUMNS),
      params);
  if (!inserted) {
    return std::unexpected(federation::backend(fmt::format("insert federation_keys: {}", inserted.error().message)));
  }
  if (*inserted == 1) return {};
  auto stored = client->query("SELECT persist_row_hash FROM zuzadezuz.federation_keys WHERE key_id = $1",
                              {Param::text(record.key_id)});
  if (!stored) return std::unexpected(federation::backend(fmt::format("conflict check: {}", stored.error().message)));
  // A row deleted between the insert and the check: nothing to compare with, so nothing stored
  // conflicts; the caller may register again.
  if (stored->empty()) {
    return std::unexpected(federation::backend(
        fmt::format("conflict check: federation_keys row {} vanished during registration", record.key_id)));
  }
  const auto hash = DADUR_TRY(col<std::string>(stored->row(0), 0));
  if (hash == record.persist_row_hash) return {};
  return std::unexpected(
      federation::Error::conflict(fmt::format("key_id {} already exists with different content", record.key_id)));
}

federation::Result<void> PostgresFederationDirectory::attach_key_pqc_signature(std::string_view key_id,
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
  // Stored at the database's microsecond precision, hashed at the same value.
  auto now = rfc3339::Instant::now();
  now.nanos -= now.nanos % 1000;
  KeyRecord completed = std::move(*current);
  completed.pubkey_ml_dsa_65_base64 = std::string(pubkey_ml_dsa_65_base64);
  completed.scrub_signature_pqc = std::string(scrub_signature_pqc);
  completed.pqc_completed_at = now;
  completed.persist_row_hash.clear();
  const std::string hash = DADUR_TRY(types::compute_persist_row_hash(completed));
  auto client = DADUR_TRY(this->client());
  auto changed = client->execute(
      "UPDATE zuzadezuz.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, "
      "pqc_completed_at = $3, persist_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL "
      "AND (pubkey_ml_dsa_65_base64 IS NULL OR pubkey_ml_dsa_65_base64 = $1)",
      {Param::text(pubkey_ml_dsa_65_base64), Param::text(scrub_signature_pqc), Param::timestamptz(now), Param::text(hash),
       Param::text(key_id)});
  if (!changed) {
    return std::unexpected(federation::backend(fmt::format("attach_key_pqc_signature: {}", changed.error().message)));
  }
  if (*changed == 0) {
    return std::unexpected(
        federation::Error::conflict(fmt::format("federation_keys row {} was concurrently completed", key_id)));
  }
  return {};
}

federation::Result<std::vector<federation::HybridPendingRow>> PostgresFederationDirectory::list_hybrid_pending_keys(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = signer_key_id
                  ? client->query("SELECT key_id, registration_envelope, scrub_signature_classical FROM "
                                  "zuzadezuz.federation_keys WHERE pqc_completed_at IS NULL AND key_id = $2 AND "
                                  "scrub_key_id = $2 ORDER BY valid_from ASC LIMIT $1",
                                  {Param::int8(limit), Param::text(*signer_key_id)})
                  : client->query("SELECT key_id, registration_envelope, scrub_signature_classical FROM "
                                  "zuzadezuz.federation_keys WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC "
                                  "LIMIT $1",
                                  {Param::int8(limit)});
  if (!rows) return std::unexpected(federation::backend(fmt::format("list_hybrid_pending_keys: {}", rows.error().message)));
  std::vector<federation::HybridPendingRow> out;
  for (int i = 0; i < rows->size(); ++i) {
    const Row row = rows->row(i);
    federation::HybridPendingRow r;
    r.row_id = DADUR_TRY(col<std::string>(row, "key_id"));
    r.envelope = DADUR_TRY(col<json::Value>(row, "registration_envelope"));
    r.scrub_signature_classical = DADUR_TRY(col<std::string>(row, "scrub_signature_classical"));
    out.push_back(std::move(r));
  }
  return out;
}

federation::Result<std::optional<KeyRecord>> lookup_current_federation_key(Client& client, std::string_view key_id) {
  // Ingest asks this once per trace: a statement prepared once per connection.
  auto rows = client.query_prepared(
      fmt::format("SELECT {} FROM zuzadezuz.federation_keys k WHERE k.key_id = $1 "
                  "AND (k.valid_until IS NULL OR k.valid_until > NOW()) AND NOT EXISTS (SELECT 1 FROM "
                  "zuzadezuz.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= NOW())",
                  KEY_COLUMNS),
      {Param::text(key_id)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("lookup_current_federation_key: {}", rows.error().message)));
  }
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(pg_row_to_key_record(rows->row(0)));
}

Result<std::optional<KeyRecord>> PostgresBackend::lookup_current_federation_key(std::string_view key_id) const {
  auto client = get_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto record = postgres::lookup_current_federation_key(**client, key_id);
  if (!record) {
    const auto* backend = record.error().get_if<federation::Error::Backend>();
    return std::unexpected(backend_error(backend ? backend->text : record.error().to_string()));
  }
  return std::move(*record);
}

}  // namespace dadur_persist::store::postgres

// The PostgreSQL directory's identity occurrences and their revocations.
#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::IdentityOccurrence;
using federation::IdentityOccurrenceRevocation;

constexpr std::string_view OCCURRENCE_COLUMNS =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";
constexpr std::string_view REVOCATION_COLUMNS =
    "identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash";

auto as_backend = [](std::string text) { return federation::backend(std::move(text)); };

template <class T>
federation::Result<T> col(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, as_backend);
}

// The server's primary message without its severity ("ERROR: ").
std::string primary_message(const PgError& e) {
  if (!e.sqlstate) return e.message;
  const auto colon = e.message.find(": ");
  return colon == std::string::npos ? e.message : e.message.substr(colon + 2);
}

}  // namespace

federation::Result<std::vector<std::string>> pg_witness_set(const Row& row) {
  const json::Value value = DADUR_TRY(col<json::Value>(row, "witness_set"));
  const auto* items = value.as_array();
  if (items == nullptr) {
    return std::unexpected(federation::backend(fmt::format("witness_set deserialize: invalid type: {}, expected a sequence",
                                                           json::to_string(value.kind()))));
  }
  std::vector<std::string> out;
  for (const auto& item : *items) {
    auto s = item.as_string();
    if (!s) {
      return std::unexpected(federation::backend(fmt::format(
          "witness_set deserialize: invalid type: {}, expected a string", json::to_string(item.kind()))));
    }
    out.emplace_back(*s);
  }
  return out;
}

federation::Result<IdentityOccurrence> pg_row_to_identity_occurrence(const Row& row) {
  IdentityOccurrence o;
  auto x25519 = DADUR_TRY(col<std::optional<std::string>>(row, "pubkey_x25519_base64"));
  auto ml_kem = DADUR_TRY(col<std::optional<std::string>>(row, "pubkey_ml_kem_768_base64"));
  o.identity_key_id = DADUR_TRY(col<std::string>(row, "identity_key_id"));
  o.occurrence_key_id = DADUR_TRY(col<std::string>(row, "occurrence_key_id"));
  o.device_class = DADUR_TRY(col<std::string>(row, "device_class"));
  o.hardware_attestation = DADUR_TRY(col<std::optional<std::string>>(row, "hardware_attestation"));
  o.asserted_at = DADUR_TRY(col<rfc3339::Instant>(row, "asserted_at"));
  o.valid_until = DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "valid_until"));
  if (x25519 && ml_kem) o.encryption_pubkeys = types::EncryptionPubkeys{std::move(*x25519), std::move(*ml_kem)};
  o.persist_row_hash = DADUR_TRY(col<std::string>(row, "persist_row_hash"));
  return o;
}

federation::Result<IdentityOccurrenceRevocation> pg_row_to_identity_occurrence_revocation(const Row& row) {
  IdentityOccurrenceRevocation r;
  r.witness_set = DADUR_TRY(pg_witness_set(row));
  r.identity_key_id = DADUR_TRY(col<std::string>(row, "identity_key_id"));
  r.occurrence_key_id = DADUR_TRY(col<std::string>(row, "occurrence_key_id"));
  r.revoked_at = DADUR_TRY(col<rfc3339::Instant>(row, "revoked_at"));
  r.effective_at = DADUR_TRY(col<rfc3339::Instant>(row, "effective_at"));
  r.reason = DADUR_TRY(col<std::optional<std::string>>(row, "reason"));
  r.persist_row_hash = DADUR_TRY(col<std::string>(row, "persist_row_hash"));
  return r;
}

federation::Result<void> PostgresFederationDirectory::put_identity_occurrence(IdentityOccurrence occurrence) const {
  DADUR_TRY_VOID(federation::admission::check_device_class(occurrence.device_class));
  if (occurrence.encryption_pubkeys) {
    DADUR_TRY_VOID(federation::admission::check_encryption_pubkeys(*occurrence.encryption_pubkeys));
  }
  occurrence.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(occurrence));
  auto client = DADUR_TRY(this->client());
  const auto& keys = occurrence.encryption_pubkeys;
  const Param params[] = {
      Param::text(occurrence.identity_key_id),
      Param::text(occurrence.occurrence_key_id),
      Param::text(occurrence.device_class),
      Param::opt_text(occurrence.hardware_attestation),
      Param::timestamptz(occurrence.asserted_at),
      occurrence.valid_until ? Param::timestamptz(*occurrence.valid_until) : Param::null(oid::TIMESTAMPTZ),
      Param::text(occurrence.persist_row_hash),
      keys ? Param::text(keys->x25519_base64) : Param::null(oid::TEXT),
      keys ? Param::text(keys->ml_kem_768_base64) : Param::null(oid::TEXT),
  };
  auto done = client->execute(
      fmt::format("INSERT INTO zuzadezuz.federation_identity_occurrences ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                  OCCURRENCE_COLUMNS),
      params);
  if (!done) {
    if (done.error().message.find("foreign key") != std::string::npos) {
      return std::unexpected(federation::invalid_argument(
          fmt::format("FK constraint violated on identity_occurrence insert: {}", done.error().message)));
    }
    return std::unexpected(federation::backend(fmt::format("insert identity_occurrence: {}", done.error().message)));
  }
  return {};
}

federation::Result<std::vector<IdentityOccurrence>> PostgresFederationDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      fmt::format("SELECT {} FROM zuzadezuz.federation_identity_occurrences WHERE identity_key_id = $1 "
                  "ORDER BY occurrence_key_id ASC",
                  OCCURRENCE_COLUMNS),
      {Param::text(identity_key_id)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("list_identity_occurrences_for: {}", rows.error().message)));
  }
  std::vector<IdentityOccurrence> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(pg_row_to_identity_occurrence(rows->row(i))));
  return out;
}

federation::Result<std::optional<IdentityOccurrence>> PostgresFederationDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      fmt::format("SELECT {} FROM zuzadezuz.federation_identity_occurrences WHERE occurrence_key_id = $1 "
                  "ORDER BY identity_key_id ASC LIMIT 1",
                  OCCURRENCE_COLUMNS),
      {Param::text(occurrence_key_id)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("lookup_identity_for_occurrence: {}", rows.error().message)));
  }
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(pg_row_to_identity_occurrence(rows->row(0)));
}

federation::Result<void> PostgresFederationDirectory::put_identity_occurrence_revocation(
    IdentityOccurrenceRevocation revocation) const {
  revocation.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(revocation));
  json::Array witnesses;
  for (const auto& w : revocation.witness_set) witnesses.emplace_back(w);
  auto client = DADUR_TRY(this->client());
  const Param params[] = {Param::text(revocation.identity_key_id),
                          Param::text(revocation.occurrence_key_id),
                          Param::timestamptz(revocation.revoked_at),
                          Param::timestamptz(revocation.effective_at),
                          Param::opt_text(revocation.reason),
                          Param::jsonb(json::to_text(json::Value(std::move(witnesses)))),
                          Param::text(revocation.persist_row_hash)};
  auto done = client->execute(
      fmt::format("INSERT INTO zuzadezuz.federation_identity_occurrence_revocations ({}) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  REVOCATION_COLUMNS),
      params);
  if (!done) {
    constexpr std::string_view KIND = "identity_occurrence_revocation";
    const std::string detail = primary_message(done.error());
    if (done.error().sqlstate == "23503") {
      return std::unexpected(
          federation::invalid_argument(fmt::format("FK constraint violated on {} insert: {}", KIND, detail)));
    }
    return std::unexpected(federation::backend(fmt::format("insert {}: {}", KIND, detail)));
  }
  return {};
}

federation::Result<std::vector<IdentityOccurrenceRevocation>>
PostgresFederationDirectory::list_identity_occurrence_revocations_for(std::string_view identity_key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      fmt::format("SELECT {} FROM zuzadezuz.federation_identity_occurrence_revocations WHERE identity_key_id = $1 "
                  "ORDER BY occurrence_key_id ASC",
                  REVOCATION_COLUMNS),
      {Param::text(identity_key_id)});
  if (!rows) {
    return std::unexpected(
        federation::backend(fmt::format("list_identity_occurrence_revocations_for: {}", rows.error().message)));
  }
  std::vector<IdentityOccurrenceRevocation> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(pg_row_to_identity_occurrence_revocation(rows->row(i))));
  return out;
}

federation::Result<std::vector<directory_reads::OccurrenceBinding>> occurrence_bindings(const PostgresBackend& backend,
                                                                                      std::string_view occurrence_key_id) {
  using directory_reads::OccurrenceBinding;
  auto pooled = backend.get_client();
  if (!pooled) return std::unexpected(federation::backend(pooled.error().to_string()));
  auto& client = *pooled;
  auto rows = client->query(
      "SELECT o.identity_key_id, EXISTS (SELECT 1 FROM zuzadezuz.federation_identity_occurrence_revocations r "
      "WHERE r.identity_key_id = o.identity_key_id AND r.occurrence_key_id = o.occurrence_key_id "
      "AND r.effective_at <= NOW()) AS revoked FROM zuzadezuz.federation_identity_occurrences o "
      "WHERE o.occurrence_key_id = $1 ORDER BY revoked, o.identity_key_id",
      {Param::text(occurrence_key_id)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("lookup_identity_for_occurrence: {}", rows.error().message)));
  }
  std::vector<OccurrenceBinding> out;
  for (int i = 0; i < rows->size(); ++i) {
    OccurrenceBinding b;
    b.identity_key_id = DADUR_TRY(col<std::string>(rows->row(i), "identity_key_id"));
    b.revoked = DADUR_TRY(col<bool>(rows->row(i), "revoked"));
    out.push_back(std::move(b));
  }
  return out;
}

federation::Result<std::optional<federation::KeyRecord>> PostgresFederationDirectory::lookup_current_federation_key(
    std::string_view key_id) const {
  auto client = DADUR_TRY(this->client());
  return postgres::lookup_current_federation_key(*client, key_id);
}

federation::Result<std::optional<std::string>> PostgresFederationDirectory::live_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  auto bindings = occurrence_bindings(*backend_, occurrence_key_id);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  // Live bindings come first.
  if (bindings->empty() || bindings->front().revoked) return std::optional<std::string>{};
  return std::optional(std::move(bindings->front().identity_key_id));
}

}  // namespace dadur_persist::store::postgres

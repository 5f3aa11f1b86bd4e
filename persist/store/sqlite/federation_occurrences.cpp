// The SQLite directory's identity occurrences and their revocations.
#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/federation_rows.hpp"
#include "persist/store/sqlite/list_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::IdentityOccurrence;
using federation::IdentityOccurrenceRevocation;
using federation_rows::Columns;
using federation_rows::Read;

constexpr std::string_view OCCURRENCE_COLUMNS =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64";
constexpr std::string_view REVOCATION_COLUMNS =
    "identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash";

bool is_foreign_key_failure(const SqliteError& e) { return e.message.find("FOREIGN KEY") != std::string::npos; }

}  // namespace

std::optional<types::EncryptionPubkeys> encryption_pubkeys_from_cols(std::optional<std::string> x25519,
                                                                     std::optional<std::string> ml_kem_768) {
  if (!x25519 || !ml_kem_768) return std::nullopt;
  return types::EncryptionPubkeys{std::move(*x25519), std::move(*ml_kem_768)};
}

std::expected<std::vector<std::string>, SqliteError> decode_witness_set(std::string_view text, int index) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(conversion_failure(index, Storage::Text, parsed.error().to_string()));
  std::vector<std::string> out;
  const auto* items = parsed->as_array();
  if (items == nullptr) {
    return std::unexpected(conversion_failure(
        index, Storage::Text, fmt::format("invalid type: {}, expected a sequence", json::to_string(parsed->kind()))));
  }
  for (const auto& item : *items) {
    auto s = item.as_string();
    if (!s) {
      return std::unexpected(conversion_failure(
          index, Storage::Text, fmt::format("invalid type: {}, expected a string", json::to_string(item.kind()))));
    }
    out.emplace_back(*s);
  }
  return out;
}

std::expected<IdentityOccurrence, SqliteError> sqlite_row_to_identity_occurrence(const Statement& row) {
  const Columns c(row);
  IdentityOccurrence o;
  o.asserted_at = DADUR_TRY(c.time("asserted_at"));
  o.valid_until = DADUR_TRY(c.opt_time("valid_until"));
  auto x25519 = DADUR_TRY(c.opt_text("pubkey_x25519_base64"));
  auto ml_kem = DADUR_TRY(c.opt_text("pubkey_ml_kem_768_base64"));
  o.identity_key_id = DADUR_TRY(c.text("identity_key_id"));
  o.occurrence_key_id = DADUR_TRY(c.text("occurrence_key_id"));
  o.device_class = DADUR_TRY(c.text("device_class"));
  o.hardware_attestation = DADUR_TRY(c.opt_text("hardware_attestation"));
  o.encryption_pubkeys = encryption_pubkeys_from_cols(std::move(x25519), std::move(ml_kem));
  o.persist_row_hash = DADUR_TRY(c.text("persist_row_hash"));
  return o;
}

std::expected<IdentityOccurrenceRevocation, SqliteError> sqlite_row_to_identity_occurrence_revocation(
    const Statement& row) {
  const Columns c(row);
  IdentityOccurrenceRevocation r;
  r.revoked_at = DADUR_TRY(c.time("revoked_at"));
  r.effective_at = DADUR_TRY(c.time("effective_at"));
  const std::string witness_text = DADUR_TRY(c.text("witness_set"));
  r.identity_key_id = DADUR_TRY(c.text("identity_key_id"));
  r.occurrence_key_id = DADUR_TRY(c.text("occurrence_key_id"));
  r.reason = DADUR_TRY(c.opt_text("reason"));
  r.witness_set = DADUR_TRY(decode_witness_set(witness_text, DADUR_TRY(c.index("witness_set"))));
  r.persist_row_hash = DADUR_TRY(c.text("persist_row_hash"));
  return r;
}

federation::Result<void> SqliteFederationDirectory::put_identity_occurrence(IdentityOccurrence occurrence) const {
  DADUR_TRY_VOID(federation::admission::check_device_class(occurrence.device_class));
  if (occurrence.encryption_pubkeys) {
    DADUR_TRY_VOID(federation::admission::check_encryption_pubkeys(*occurrence.encryption_pubkeys));
  }
  occurrence.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(occurrence));
  const auto& keys = occurrence.encryption_pubkeys;
  const Value row[] = {occurrence.identity_key_id,
                       occurrence.occurrence_key_id,
                       occurrence.device_class,
                       opt_text(occurrence.hardware_attestation),
                       sqlite_time_text(occurrence.asserted_at),
                       occurrence.valid_until ? Value(sqlite_time_text(*occurrence.valid_until)) : Value(),
                       occurrence.persist_row_hash,
                       keys ? Value(keys->x25519_base64) : Value(),
                       keys ? Value(keys->ml_kem_768_base64) : Value()};
  auto done = backend_->with_connection([&](Connection& conn) -> Read<void> {
    auto stmt = DADUR_TRY(conn.prepare(fmt::format(
        "INSERT INTO federation_identity_occurrences ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", OCCURRENCE_COLUMNS)));
    DADUR_TRY_VOID(bind_all(stmt, row));
    DADUR_TRY(stmt.step());
    return {};
  });
  if (!done) {
    if (is_foreign_key_failure(done.error())) {
      return std::unexpected(federation::invalid_argument(
          fmt::format("FK constraint violated on identity_occurrence insert: {}", done.error().message)));
    }
    return std::unexpected(federation::backend(fmt::format("insert identity_occurrence: {}", done.error().message)));
  }
  return {};
}

federation::Result<std::vector<IdentityOccurrence>> SqliteFederationDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) const {
  return list_rows<IdentityOccurrence>(
      *backend_,
      fmt::format("SELECT {} FROM federation_identity_occurrences WHERE identity_key_id = ?1 ORDER BY occurrence_key_id ASC",
                  OCCURRENCE_COLUMNS),
      identity_key_id, "list_identity_occurrences_for", sqlite_row_to_identity_occurrence);
}

federation::Result<std::optional<IdentityOccurrence>> SqliteFederationDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  auto rows = list_rows<IdentityOccurrence>(
      *backend_,
      fmt::format("SELECT {} FROM federation_identity_occurrences WHERE occurrence_key_id = ?1 "
                  "ORDER BY identity_key_id ASC LIMIT 1",
                  OCCURRENCE_COLUMNS),
      occurrence_key_id, "lookup_identity_for_occurrence", sqlite_row_to_identity_occurrence);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

federation::Result<void> SqliteFederationDirectory::put_identity_occurrence_revocation(
    IdentityOccurrenceRevocation revocation) const {
  revocation.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(revocation));
  json::Array witnesses;
  for (const auto& w : revocation.witness_set) witnesses.emplace_back(w);
  const Value row[] = {revocation.identity_key_id,
                       revocation.occurrence_key_id,
                       sqlite_time_text(revocation.revoked_at),
                       sqlite_time_text(revocation.effective_at),
                       opt_text(revocation.reason),
                       json::to_text(json::Value(std::move(witnesses))),
                       revocation.persist_row_hash};
  auto done = backend_->with_connection([&](Connection& conn) -> Read<void> {
    auto stmt = DADUR_TRY(conn.prepare(fmt::format(
        "INSERT INTO federation_identity_occurrence_revocations ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        REVOCATION_COLUMNS)));
    DADUR_TRY_VOID(bind_all(stmt, row));
    DADUR_TRY(stmt.step());
    return {};
  });
  if (!done) {
    constexpr std::string_view KIND = "identity_occurrence_revocation";
    if (is_foreign_key_failure(done.error())) {
      return std::unexpected(federation::invalid_argument(
          fmt::format("FK constraint violated on {} insert: {}", KIND, done.error().message)));
    }
    return std::unexpected(federation::backend(fmt::format("insert {}: {}", KIND, done.error().message)));
  }
  return {};
}

federation::Result<std::vector<IdentityOccurrenceRevocation>>
SqliteFederationDirectory::list_identity_occurrence_revocations_for(std::string_view identity_key_id) const {
  return list_rows<IdentityOccurrenceRevocation>(
      *backend_,
      fmt::format("SELECT {} FROM federation_identity_occurrence_revocations WHERE identity_key_id = ?1 "
                  "ORDER BY occurrence_key_id ASC",
                  REVOCATION_COLUMNS),
      identity_key_id, "list_identity_occurrence_revocations_for", sqlite_row_to_identity_occurrence_revocation);
}

federation::Result<std::vector<directory_reads::OccurrenceBinding>> occurrence_bindings(const SqliteBackend& backend,
                                                                                      std::string_view occurrence_key_id) {
  using directory_reads::OccurrenceBinding;
  struct Raw {
    std::string identity;
    std::vector<rfc3339::Instant> effective;
  };
  auto raw = backend.with_read_connection([&](Connection& conn) -> Read<std::vector<Raw>> {
    auto stmt = DADUR_TRY(conn.prepare(
        "SELECT o.identity_key_id, r.effective_at FROM federation_identity_occurrences o "
        "LEFT JOIN federation_identity_occurrence_revocations r "
        "ON r.identity_key_id = o.identity_key_id AND r.occurrence_key_id = o.occurrence_key_id "
        "WHERE o.occurrence_key_id = ?1 ORDER BY o.identity_key_id ASC"));
    DADUR_TRY_VOID(stmt.bind(1, occurrence_key_id));
    std::vector<Raw> out;
    while (DADUR_TRY(stmt.step())) {
      const Columns c(stmt);
      std::string identity = DADUR_TRY(c.text("identity_key_id"));
      if (out.empty() || out.back().identity != identity) out.push_back(Raw{std::move(identity), {}});
      // A revocation whose effective_at does not read as an instant counts as in force.
      if (auto text = DADUR_TRY(c.opt_text("effective_at"))) {
        auto at = parse_rfc3339(*text);
        out.back().effective.push_back(at ? *at : rfc3339::Instant{});
      }
    }
    return out;
  });
  if (!raw) {
    return std::unexpected(federation::backend(fmt::format("lookup_identity_for_occurrence: {}", raw.error().message)));
  }
  const auto now = rfc3339::Instant::now();
  std::vector<OccurrenceBinding> live, revoked;
  for (auto& r : *raw) {
    bool in_force = false;
    for (const auto& at : r.effective) in_force = in_force || at <= now;
    (in_force ? revoked : live).push_back(OccurrenceBinding{std::move(r.identity), in_force});
  }
  for (auto& r : revoked) live.push_back(std::move(r));
  return live;
}

federation::Result<std::optional<federation::KeyRecord>> SqliteFederationDirectory::lookup_current_federation_key(
    std::string_view key_id) const {
  return sqlite::lookup_current_federation_key(*backend_, key_id);
}

federation::Result<std::optional<std::string>> SqliteFederationDirectory::live_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  auto bindings = occurrence_bindings(*backend_, occurrence_key_id);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  // Live bindings come first.
  if (bindings->empty() || bindings->front().revoked) return std::optional<std::string>{};
  return std::optional(std::move(bindings->front().identity_key_id));
}

}  // namespace dadur_persist::store::sqlite

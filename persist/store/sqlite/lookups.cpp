// The SQLite back end's ingest lookups of identities and groups (through the directory's reads,
// persist/store/directory_reads.hpp and persist/store/federation_groups.hpp), and the roriri
// public keys: their registration and the ingest lookup's fallback to them.
#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/federation_groups.hpp"
#include "persist/store/public_key.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;

}  // namespace

Result<std::optional<std::string>> SqliteBackend::resolve_identity_for_occurrence(std::string_view occurrence_key_id) const {
  auto bindings = occurrence_bindings(*this, occurrence_key_id);
  if (!bindings) {
    return std::unexpected(
        backend_error(fmt::format("resolve_identity_for_occurrence: {}", bindings.error().to_string())));
  }
  auto identity = directory_reads::resolve_identity(occurrence_key_id, *bindings);
  if (!identity) return std::unexpected(backend_error(std::move(identity.error())));
  return std::move(*identity);
}

Result<std::vector<std::string>> SqliteBackend::admission_family_key_ids(std::string_view identity_key_id) const {
  dialect_rows::BackendRef ref;
  ref.sqlite = this;
  return directory_reads::lookup_group_ids("admission_family_key_ids", group_rows::active_family_key_ids(ref, identity_key_id));
}

Result<std::vector<std::string>> SqliteBackend::admission_community_key_ids(std::string_view identity_key_id) const {
  dialect_rows::BackendRef ref;
  ref.sqlite = this;
  return directory_reads::lookup_group_ids("admission_community_key_ids", group_rows::active_community_key_ids(ref, identity_key_id));
}

Result<std::optional<backend::RegisteredPublicKey>> SqliteBackend::lookup_roriri_public_key(
    std::string_view key_id) const {
  // Times are compared as instants; a revoked_at or expires_at that does not read as a date-time
  // keeps the key out.
  auto text = with_read_connection([&](Connection& conn) -> std::expected<std::optional<std::string>, SqliteError> {
    auto stmt = DADUR_TRY(conn.prepare(
        "SELECT r.public_key_base64 FROM roriri_public_keys r WHERE r.key_id = ?1 AND r.algorithm = 'Ed25519' "
        "AND (r.revoked_at IS NULL OR julianday(r.revoked_at) > julianday('now')) "
        "AND (r.expires_at IS NULL OR julianday(r.expires_at) > julianday('now')) "
        "AND NOT EXISTS (SELECT 1 FROM federation_keys f WHERE f.key_id = ?1)"));
    DADUR_TRY_VOID(stmt.bind(1, key_id));
    if (!DADUR_TRY(stmt.step())) return std::nullopt;
    return stmt.column_text(0);
  });
  if (!text) return std::unexpected(backend_error(fmt::format("lookup_public_key: {}", text.error().message)));
  if (!*text) return std::nullopt;
  auto key = decode_ed25519_b64(**text);
  if (!key) return std::unexpected(std::move(key.error()));
  return backend::RegisteredPublicKey{*key, std::nullopt};
}

Result<KeyRegistrationOutcome> SqliteBackend::register_roriri_public_key(
    std::string_view key_id, std::string_view public_key_base64, std::string_view algorithm,
    std::optional<std::string_view> description, std::optional<rfc3339::Instant> expires_at,
    std::optional<std::string_view> added_by) const {
  const Value expires =
      expires_at ? Value(rfc3339::format(*expires_at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero)) : Value();
  auto outcome = with_connection([&](Connection& conn) -> std::expected<KeyRegistrationOutcome, SqliteError> {
    auto insert = DADUR_TRY(conn.prepare(
        "INSERT INTO roriri_public_keys (key_id, public_key_base64, algorithm, description, expires_at, added_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO NOTHING"));
    const Value row[] = {std::string(key_id), std::string(public_key_base64), std::string(algorithm),
                         opt_text(description),  expires,                         opt_text(added_by)};
    DADUR_TRY_VOID(bind_all(insert, row));
    DADUR_TRY(insert.step());
    if (conn.changes() == 1) return types::classify_key_registration(true, std::nullopt, public_key_base64);

    auto read = DADUR_TRY(conn.prepare("SELECT public_key_base64 FROM roriri_public_keys WHERE key_id = ?1"));
    const Value id[] = {std::string(key_id)};
    auto stored = query_one_column<std::string>(read, id);
    if (!stored && !is_no_rows(stored.error())) return std::unexpected(std::move(stored.error()));
    return types::classify_key_registration(false, stored ? std::optional(std::move(*stored)) : std::nullopt,
                                            public_key_base64);
  });
  if (!outcome) {
    return std::unexpected(backend_error(fmt::format("register_roriri_public_key: {}", outcome.error().message)));
  }
  return std::move(*outcome);
}

}  // namespace dadur_persist::store::sqlite

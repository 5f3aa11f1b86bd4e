// The SQLite back end's ingest lookups of identities (through the directory) and groups, read
// with the directory's statements (persist/store/directory_reads.hpp), and the roriri public keys:
// their registration and the ingest lookup's fallback to them.
#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/public_key.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;

// A revocation row of alias `r` in force now; an `effective_at` text that reads as no date-time
// counts as in force.
constexpr std::string_view IN_FORCE = "COALESCE(julianday(r.effective_at) > julianday('now'), 0) = 0";

// The key ids of the groups of one kind whose rosters hold the identity and from which it has
// not been removed, ascending.
Result<std::vector<std::string>> group_key_ids(const SqliteBackend& backend, const directory_reads::GroupKind& kind,
                                               std::string_view identity) {
  auto ids = backend.with_read_connection([&](Connection& conn) -> std::expected<std::vector<std::string>, SqliteError> {
    auto stmt = DADUR_TRY(conn.prepare(fmt::format(
        "SELECT {1} FROM {0} WHERE EXISTS ( SELECT 1 FROM json_each({0}.members) WHERE json_extract(value, '$.key_id') = ?1 ) "
        "AND NOT EXISTS (SELECT 1 FROM {2} r WHERE r.{1} = {0}.{1} AND r.removed_identity_key_id = ?1 AND {3}) "
        "ORDER BY {1} ASC",
        kind.table, kind.key_column, kind.revocations, IN_FORCE)));
    DADUR_TRY_VOID(stmt.bind(1, identity));
    return collect_text_column(stmt);
  });
  if (!ids) {
    return std::unexpected(
        backend_error(fmt::format("{}: {}", kind.lookup, directory_reads::directory_failure(kind.listing, ids.error().message))));
  }
  return std::move(*ids);
}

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
  return group_key_ids(*this, directory_reads::FAMILIES, identity_key_id);
}

Result<std::vector<std::string>> SqliteBackend::admission_community_key_ids(std::string_view identity_key_id) const {
  return group_key_ids(*this, directory_reads::COMMUNITIES, identity_key_id);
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

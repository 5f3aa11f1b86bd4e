// The PostgreSQL back end's ingest lookups of identities and groups (through the directory's
// reads, persist/store/directory_reads.hpp and persist/store/federation_groups.hpp), and the
// roriri public keys: their registration and the ingest lookup's fallback to them.
#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/federation_groups.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/public_key.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace rfc3339 = dadur_base::rfc3339;

}  // namespace

Result<std::optional<std::string>> PostgresBackend::resolve_identity_for_occurrence(std::string_view occurrence_key_id) const {
  auto bindings = occurrence_bindings(*this, occurrence_key_id);
  if (!bindings) {
    return std::unexpected(
        backend_error(fmt::format("resolve_identity_for_occurrence: {}", bindings.error().to_string())));
  }
  auto identity = directory_reads::resolve_identity(occurrence_key_id, *bindings);
  if (!identity) return std::unexpected(backend_error(std::move(identity.error())));
  return std::move(*identity);
}

Result<std::vector<std::string>> PostgresBackend::admission_family_key_ids(std::string_view identity_key_id) const {
  dialect_rows::BackendRef ref;
  ref.postgres = this;
  return directory_reads::lookup_group_ids("admission_family_key_ids", group_rows::active_family_key_ids(ref, identity_key_id));
}

Result<std::vector<std::string>> PostgresBackend::admission_community_key_ids(std::string_view identity_key_id) const {
  dialect_rows::BackendRef ref;
  ref.postgres = this;
  return directory_reads::lookup_group_ids("admission_community_key_ids", group_rows::active_community_key_ids(ref, identity_key_id));
}

Result<std::optional<backend::RegisteredPublicKey>> PostgresBackend::lookup_roriri_public_key(
    std::string_view key_id) const {
  auto client = DADUR_TRY(get_client());
  auto rows = client->query(
      "SELECT r.public_key_base64 FROM zuzadezuz.roriri_public_keys r WHERE r.key_id = $1 AND r.algorithm = 'Ed25519' "
      "AND (r.revoked_at IS NULL OR r.revoked_at > NOW()) AND (r.expires_at IS NULL OR r.expires_at > NOW()) "
      "AND NOT EXISTS (SELECT 1 FROM zuzadezuz.federation_keys f WHERE f.key_id = $1)",
      {Param::text(key_id)});
  if (!rows) return std::unexpected(backend_error(fmt::format("lookup_public_key: {}", rows.error().message)));
  if (rows->empty()) return std::nullopt;
  auto text = DADUR_TRY(safe_get_with<std::string>(rows->row(0), 0, backend_error));
  auto key = decode_ed25519_b64(text);
  if (!key) return std::unexpected(std::move(key.error()));
  return backend::RegisteredPublicKey{*key, std::nullopt};
}

Result<KeyRegistrationOutcome> PostgresBackend::register_roriri_public_key(
    std::string_view key_id, std::string_view public_key_base64, std::string_view algorithm,
    std::optional<std::string_view> description, std::optional<rfc3339::Instant> expires_at,
    std::optional<std::string_view> added_by) const {
  auto opt = [](std::optional<std::string_view> v) { return v ? Param::text(*v) : Param::null(oid::TEXT); };
  auto client = DADUR_TRY(get_client());
  auto inserted = client->execute(
      "INSERT INTO zuzadezuz.roriri_public_keys (key_id, public_key_base64, algorithm, description, expires_at, added_by) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING",
      {Param::text(key_id), Param::text(public_key_base64), Param::text(algorithm), opt(description),
       expires_at ? Param::timestamptz(*expires_at) : Param::null(oid::TIMESTAMPTZ), opt(added_by)});
  if (!inserted) return std::unexpected(backend_error(fmt::format("register insert: {}", inserted.error().message)));
  if (*inserted == 1) return types::classify_key_registration(true, std::nullopt, public_key_base64);

  auto rows = client->query("SELECT public_key_base64 FROM zuzadezuz.roriri_public_keys WHERE key_id = $1",
                            {Param::text(key_id)});
  if (!rows) return std::unexpected(backend_error(fmt::format("register read: {}", rows.error().message)));
  std::optional<std::string> stored;
  if (!rows->empty()) {
    stored = DADUR_TRY(safe_get_with<std::string>(
        rows->row(0), 0, [](const std::string& text) { return backend_error(fmt::format("register read col: {}", text)); }));
  }
  return types::classify_key_registration(false, stored, public_key_base64);
}

}  // namespace dadur_persist::store::postgres

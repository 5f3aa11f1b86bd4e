// The PostgreSQL directory's peer records: registration, the live peer's read, the one-field
// setters and removal, each write in one transaction. The setters and soft removal lock the
// row when they read it, so the hash they store matches the row after concurrent writes.
#include <variant>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/write.hpp"
#include "base/src/overloaded.hpp"
#include "base/src/result.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::Error;
using federation::PeerMetadataRow;

constexpr std::string_view KEY_COLUMNS =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";

auto as_backend = [](std::string text) { return federation::backend(std::move(text)); };

template <class T>
federation::Result<T> col(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, as_backend);
}

// The database keeps times to the microsecond: rows are hashed at the value they store.
rfc3339::Instant micros_now() {
  auto now = rfc3339::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

// One field of a peer row and its new value.
struct PgPeerUpdate {
  struct Alias { std::optional<std::string> value; };
  struct Trust { types::TrustClass value; };
  struct Notes { std::optional<std::string> value; };
  struct Policy { types::PeerPolicyBlob value; };
  std::variant<Alias, Trust, Notes, Policy> change;
};

federation::Result<void> pg_update_peer_field(const PostgresFederationDirectory& dir, std::string_view key_id,
                                              PgPeerUpdate update, std::string_view label) {
  auto client = DADUR_TRY(dir.client());
  auto tx = Transaction::begin(*client);
  if (!tx) return std::unexpected(federation::backend(fmt::format("begin tx: {}", tx.error().message)));
  auto rows = client->query(
      "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at "
      "FROM zuzadezuz.federation_peer_metadata WHERE key_id = $1 FOR UPDATE",
      {Param::text(key_id)});
  if (!rows) return std::unexpected(federation::backend(fmt::format("{} fetch: {}", label, rows.error().message)));
  if (rows->empty()) return std::unexpected(Error(Error::PeerNotFound{std::string(key_id)}));
  const Row row = rows->row(0);
  if (DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "removed_at"))) {
    return std::unexpected(Error(Error::PeerNotFound{std::string(key_id)}));
  }
  const auto inserted_at = DADUR_TRY(col<rfc3339::Instant>(row, "inserted_at"));
  const auto now = micros_now();
  PeerMetadataRow record = DADUR_TRY(pg_row_to_peer_metadata_for_hash(row, std::nullopt, now));
  record.removed_at = std::nullopt;
  record.inserted_at = inserted_at;

  std::string column;
  Param value;
  std::visit(dadur_base::Overloaded{
                 [&](PgPeerUpdate::Alias& a) {
                   record.alias = a.value;
                   column = "alias";
                   value = Param::opt_text(a.value);
                 },
                 [&](PgPeerUpdate::Trust& t) {
                   record.trust = t.value;
                   column = "trust";
                   value = Param::text(types::to_string(t.value));
                 },
                 [&](PgPeerUpdate::Notes& n) {
                   record.notes = n.value;
                   column = "notes";
                   value = Param::opt_text(n.value);
                 },
                 [&](PgPeerUpdate::Policy& p) {
                   value = Param::jsonb(json::to_text(p.value));
                   record.policy_blob = std::move(p.value);
                   column = "policy_blob";
                 },
             },
             update.change);
  const std::string hash = DADUR_TRY(types::compute_persist_row_hash(record));
  const Param params[] = {Param::text(key_id), value, Param::timestamptz(now), Param::text(hash)};
  auto done = client->execute(
      fmt::format("UPDATE zuzadezuz.federation_peer_metadata SET {} = $2, updated_at = $3, persist_row_hash = $4 "
                  "WHERE key_id = $1",
                  column),
      params);
  if (!done) return std::unexpected(federation::backend(fmt::format("{} update: {}", label, done.error().message)));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(federation::backend(fmt::format("commit tx: {}", committed.error().message)));
  }
  return {};
}

}  // namespace

federation::Result<PeerMetadataRow> pg_row_to_peer_metadata_for_hash(const Row& row,
                                                                     std::optional<rfc3339::Instant> removed_at,
                                                                     rfc3339::Instant updated_at) {
  PeerMetadataRow r;
  r.key_id = DADUR_TRY(col<std::string>(row, "key_id"));
  r.alias = DADUR_TRY(col<std::optional<std::string>>(row, "alias"));
  const std::string trust = DADUR_TRY(col<std::string>(row, "trust"));
  const auto parsed = types::parse_trust_class(trust);
  if (!parsed) {
    return std::unexpected(federation::backend(fmt::format(
        "federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass \u2014 direct SQL write?)",
        dadur_base::debug_quote(trust))));
  }
  r.trust = *parsed;
  r.notes = DADUR_TRY(col<std::optional<std::string>>(row, "notes"));
  r.policy_blob = DADUR_TRY(col<std::optional<json::Value>>(row, "policy_blob"));
  r.transport_identity = DADUR_TRY(col<std::optional<std::string>>(row, "transport_identity"));
  auto inserted = read_column<rfc3339::Instant>(row, "inserted_at");
  r.inserted_at = inserted ? *inserted : updated_at;
  if (removed_at) {
    r.removed_at = removed_at;
  } else if (auto stored = read_column<std::optional<rfc3339::Instant>>(row, "removed_at"); stored) {
    r.removed_at = *stored;
  }
  r.updated_at = updated_at;
  return r;
}

federation::Result<void> PostgresFederationDirectory::add_peer_record(std::string_view key_id,
                                                                      std::string_view pubkey_ed25519_base64,
                                                                      std::string_view identity_type,
                                                                      std::optional<std::string_view> transport_identity) const {
  if (key_id.empty()) return std::unexpected(federation::invalid_argument("key_id must be non-empty"));
  if (pubkey_ed25519_base64.empty()) {
    return std::unexpected(federation::invalid_argument("pubkey_ed25519_base64 must be non-empty"));
  }
  if (identity_type.empty()) return std::unexpected(federation::invalid_argument("identity_type must be non-empty"));
  const auto now = micros_now();

  federation::KeyRecord key;
  key.key_id = std::string(key_id);
  key.pubkey_ed25519_base64 = std::string(pubkey_ed25519_base64);
  key.algorithm = "hybrid";
  key.identity_type = std::string(identity_type);
  key.identity_ref = key.key_id;
  key.valid_from = now;
  key.registration_envelope = json::Value(json::Object{{"peer_added_by_operator", json::Value(true)}});
  key.original_content_hash = std::string(64, '0');
  key.scrub_key_id = key.key_id;
  key.scrub_timestamp = now;
  key.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(key));

  PeerMetadataRow peer;
  peer.key_id = key.key_id;
  if (transport_identity) peer.transport_identity = std::string(*transport_identity);
  peer.inserted_at = now;
  peer.updated_at = now;
  peer.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(peer));

  auto client = DADUR_TRY(this->client());
  auto tx = Transaction::begin(*client);
  if (!tx) return std::unexpected(federation::backend(fmt::format("begin tx: {}", tx.error().message)));
  const dadur_base::Bytes zero_hash(32, 0);
  const Param key_row[] = {Param::text(key.key_id),
                           Param::text(key.pubkey_ed25519_base64),
                           Param::null(oid::TEXT),
                           Param::text(key.algorithm),
                           Param::text(key.identity_type),
                           Param::text(key.identity_ref),
                           Param::timestamptz(now),
                           Param::null(oid::TIMESTAMPTZ),
                           Param::jsonb(json::to_text(key.registration_envelope)),
                           Param::bytea(zero_hash),
                           Param::text(key.scrub_signature_classical),
                           Param::null(oid::TEXT),
                           Param::text(key.scrub_key_id),
                           Param::timestamptz(now),
                           Param::null(oid::TIMESTAMPTZ),
                           Param::text(key.persist_row_hash),
                           Param::null(oid::TEXT_ARRAY),
                           Param::null(oid::JSONB)};
  if (auto inserted = client->execute(
          fmt::format("INSERT INTO zuzadezuz.federation_keys ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                      "$12, $13, $14, $15, $16, $17, $18) ON CONFLICT (key_id) DO NOTHING",
                      KEY_COLUMNS),
          key_row);
      !inserted) {
    return std::unexpected(federation::backend(fmt::format("add_peer_record federation_keys: {}", inserted.error().message)));
  }
  auto stored = client->query("SELECT pubkey_ed25519_base64 FROM zuzadezuz.federation_keys WHERE key_id = $1",
                              {Param::text(key.key_id)});
  if (!stored) {
    return std::unexpected(
        federation::backend(fmt::format("add_peer_record federation_keys conflict check: {}", stored.error().message)));
  }
  if (!stored->empty()) {
    const auto pubkey = DADUR_TRY(col<std::string>(stored->row(0), 0));
    if (pubkey != key.pubkey_ed25519_base64) {
      return std::unexpected(
          federation::Error::conflict(fmt::format("key_id {} already exists with different pubkey", key.key_id)));
    }
  }
  auto existing = client->query(
      "SELECT transport_identity, removed_at FROM zuzadezuz.federation_peer_metadata WHERE key_id = $1",
      {Param::text(key.key_id)});
  if (!existing) {
    return std::unexpected(
        federation::backend(fmt::format("add_peer_record peer_metadata existence: {}", existing.error().message)));
  }
  const Param peer_row[] = {Param::text(peer.key_id), Param::opt_text(peer.transport_identity), Param::timestamptz(now),
                            Param::text(peer.persist_row_hash)};
  if (existing->empty()) {
    auto inserted = client->execute(
        "INSERT INTO zuzadezuz.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, "
        "removed_at, inserted_at, updated_at, persist_row_hash) VALUES ($1, NULL, 'untrusted', NULL, NULL, $2, NULL, $3, "
        "$3, $4)",
        peer_row);
    if (!inserted) {
      return std::unexpected(
          federation::backend(fmt::format("add_peer_record peer_metadata insert: {}", inserted.error().message)));
    }
  } else {
    const Row row = existing->row(0);
    const auto stored_transport = DADUR_TRY(col<std::optional<std::string>>(row, "transport_identity"));
    const auto removed = DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "removed_at"));
    if (removed) {
      auto readded = client->execute(
          "UPDATE zuzadezuz.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, "
          "policy_blob = NULL, transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, "
          "persist_row_hash = $4 WHERE key_id = $1",
          peer_row);
      if (!readded) {
        return std::unexpected(
            federation::backend(fmt::format("add_peer_record peer_metadata re-add: {}", readded.error().message)));
      }
    } else if (stored_transport != peer.transport_identity) {
      return std::unexpected(federation::Error::conflict(fmt::format(
          "peer_metadata row for key_id {} already exists with different transport_identity", key.key_id)));
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(federation::backend(fmt::format("commit tx: {}", committed.error().message)));
  }
  return {};
}

federation::Result<std::optional<PeerMetadataRow>> PostgresFederationDirectory::peer_metadata_for(
    std::string_view key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
      "persist_row_hash FROM zuzadezuz.federation_peer_metadata WHERE key_id = $1",
      {Param::text(key_id)});
  if (!rows) return std::unexpected(federation::backend(fmt::format("peer_metadata_for: {}", rows.error().message)));
  if (rows->empty()) return std::nullopt;
  const Row row = rows->row(0);
  if (DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "removed_at"))) return std::nullopt;
  const auto inserted_at = DADUR_TRY(col<rfc3339::Instant>(row, "inserted_at"));
  const auto updated_at = DADUR_TRY(col<rfc3339::Instant>(row, "updated_at"));
  std::string hash = DADUR_TRY(col<std::string>(row, "persist_row_hash"));
  PeerMetadataRow record = DADUR_TRY(pg_row_to_peer_metadata_for_hash(row, std::nullopt, updated_at));
  record.inserted_at = inserted_at;
  record.persist_row_hash = std::move(hash);
  return record;
}

federation::Result<void> PostgresFederationDirectory::update_peer_alias(std::string_view key_id,
                                                                        std::optional<std::string_view> alias) const {
  PgPeerUpdate u{PgPeerUpdate::Alias{alias ? std::optional<std::string>(*alias) : std::nullopt}};
  return pg_update_peer_field(*this, key_id, std::move(u), "update_peer_alias");
}

federation::Result<void> PostgresFederationDirectory::update_peer_trust(std::string_view key_id,
                                                                        federation::TrustClass trust) const {
  return pg_update_peer_field(*this, key_id, PgPeerUpdate{PgPeerUpdate::Trust{trust}}, "update_peer_trust");
}

federation::Result<void> PostgresFederationDirectory::update_peer_notes(std::string_view key_id,
                                                                        std::optional<std::string_view> notes) const {
  PgPeerUpdate u{PgPeerUpdate::Notes{notes ? std::optional<std::string>(*notes) : std::nullopt}};
  return pg_update_peer_field(*this, key_id, std::move(u), "update_peer_notes");
}

federation::Result<void> PostgresFederationDirectory::update_peer_policy(std::string_view key_id,
                                                                         federation::PeerPolicyBlob policy) const {
  return pg_update_peer_field(*this, key_id, PgPeerUpdate{PgPeerUpdate::Policy{std::move(policy)}}, "update_peer_policy");
}

federation::Result<void> PostgresFederationDirectory::remove_peer_record(std::string_view key_id, bool hard) const {
  auto client = DADUR_TRY(this->client());
  auto tx = Transaction::begin(*client);
  if (!tx) return std::unexpected(federation::backend(fmt::format("begin tx: {}", tx.error().message)));
  auto live = client->query(
      "SELECT removed_at IS NULL FROM zuzadezuz.federation_peer_metadata WHERE key_id = $1 FOR UPDATE",
      {Param::text(key_id)});
  if (!live) return std::unexpected(federation::backend(fmt::format("remove_peer_record existence: {}", live.error().message)));
  if (live->empty() || !DADUR_TRY(col<bool>(live->row(0), 0))) {
    return std::unexpected(Error(Error::PeerNotFound{std::string(key_id)}));
  }
  if (hard) {
    auto count = client->query(
        "SELECT COUNT(*)::BIGINT FROM zuzadezuz.federation_attestations WHERE attesting_key_id = $1 OR "
        "attested_key_id = $1 OR scrub_key_id = $1",
        {Param::text(key_id)});
    if (!count) {
      return std::unexpected(
          federation::backend(fmt::format("remove_peer_record attestation count: {}", count.error().message)));
    }
    const auto n = DADUR_TRY(col<std::int64_t>(count->row(0), 0));
    if (n > 0) {
      return std::unexpected(
          Error(Error::HardRemoveWithActiveAttestations{std::string(key_id), static_cast<std::uint64_t>(n)}));
    }
    auto deleted = client->execute("DELETE FROM zuzadezuz.federation_keys WHERE key_id = $1", {Param::text(key_id)});
    if (!deleted) {
      return std::unexpected(
          federation::backend(fmt::format("remove_peer_record federation_keys delete: {}", deleted.error().message)));
    }
  } else {
    auto rows = client->query(
        "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at FROM "
        "zuzadezuz.federation_peer_metadata WHERE key_id = $1",
        {Param::text(key_id)});
    if (!rows || rows->empty()) {
      return std::unexpected(federation::backend(fmt::format("remove_peer_record peer_metadata fetch: {}",
                                                             rows ? std::string("no row") : rows.error().message)));
    }
    const auto now = micros_now();
    auto record = DADUR_TRY(pg_row_to_peer_metadata_for_hash(rows->row(0), now, now));
    const std::string hash = DADUR_TRY(types::compute_persist_row_hash(record));
    auto updated = client->execute(
        "UPDATE zuzadezuz.federation_peer_metadata SET removed_at = $2, updated_at = $2, persist_row_hash = $3 "
        "WHERE key_id = $1",
        {Param::text(key_id), Param::timestamptz(now), Param::text(hash)});
    if (!updated) {
      return std::unexpected(
          federation::backend(fmt::format("remove_peer_record peer_metadata update: {}", updated.error().message)));
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(federation::backend(fmt::format("commit tx: {}", committed.error().message)));
  }
  return {};
}

}  // namespace dadur_persist::store::postgres

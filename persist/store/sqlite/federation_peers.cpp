// The SQLite directory's peer records: registration, the live peer's read, the one-field
// setters and removal. Each write runs in one transaction from "BEGIN DEFERRED" to "COMMIT",
// rolled back on any failure.
#include <variant>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/overloaded.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/federation_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::Error;
using federation::PeerMetadataRow;
using federation_rows::Read;

template <class T>
using FedRead = std::expected<T, Error>;

constexpr std::string_view KEY_COLUMNS =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";

// One field of a peer row and its new value.
struct SqlitePeerUpdate {
  struct Alias { std::optional<std::string> value; };
  struct Trust { types::TrustClass value; };
  struct Notes { std::optional<std::string> value; };
  struct Policy { types::PeerPolicyBlob value; };
  std::variant<Alias, Trust, Notes, Policy> change;
};

// Reads the seven columns of a peer row as sqlite_row_tuple_to_peer_metadata takes them.
Read<PeerColumns> read_peer_columns(const Statement& stmt) {
  const federation_rows::Columns c(stmt);
  PeerColumns p;
  p.key_id = DADUR_TRY(c.text("key_id"));
  p.alias = DADUR_TRY(c.opt_text("alias"));
  p.trust = DADUR_TRY(c.text("trust"));
  p.notes = DADUR_TRY(c.opt_text("notes"));
  p.policy_blob = DADUR_TRY(c.opt_text("policy_blob"));
  p.transport_identity = DADUR_TRY(c.opt_text("transport_identity"));
  p.inserted_at = DADUR_TRY(c.text("inserted_at"));
  return p;
}

// Runs `work` in a transaction on the locked connection; SQLite failures of BEGIN and COMMIT
// become Backend "{label} sqlite: {}".
template <class F>
auto peer_transaction(const SqliteBackend& backend, std::string_view label, F&& work) {
  return backend.with_connection([&](Connection& conn) {
    return run_transaction(
        conn, [&] { return work(conn); },
        [&](SqliteError e) { return federation::backend(fmt::format("{} sqlite: {}", label, e.message)); });
  });
}

federation::Result<void> sqlite_update_peer_field(const SqliteBackend& backend, std::string_view key_id,
                                                  SqlitePeerUpdate update, std::string_view label) {
  const std::string id(key_id);
  const auto now = rfc3339::Instant::now();
  const std::string now_text = sqlite_time_text(now);
  auto sqlite_failure = [&](const SqliteError& e) { return federation::backend(fmt::format("{} sqlite: {}", label, e.message)); };
  return peer_transaction(backend, label, [&](Connection& conn) -> FedRead<void> {
    auto fetched = [&]() -> Read<std::optional<std::pair<PeerColumns, bool>>> {
      auto stmt = DADUR_TRY(conn.prepare(
          "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at, removed_at "
          "FROM federation_peer_metadata WHERE key_id = ?1"));
      DADUR_TRY_VOID(stmt.bind(1, std::string_view(id)));
      if (!DADUR_TRY(stmt.step())) return std::nullopt;
      const bool removed = !stmt.column_is_null(DADUR_TRY(federation_rows::Columns(stmt).index("removed_at")));
      return std::pair{DADUR_TRY(read_peer_columns(stmt)), removed};
    }();
    if (!fetched) return std::unexpected(sqlite_failure(fetched.error()));
    if (!*fetched || (*fetched)->second) return std::unexpected(Error(Error::PeerNotFound{id}));
    PeerMetadataRow record = DADUR_TRY(sqlite_row_tuple_to_peer_metadata(std::move((*fetched)->first), std::nullopt, now));

    std::string column;
    Value new_value;
    std::visit(dadur_base::Overloaded{
                   [&](SqlitePeerUpdate::Alias& a) {
                     record.alias = a.value;
                     column = "alias";
                     new_value = opt_text(a.value);
                   },
                   [&](SqlitePeerUpdate::Trust& t) {
                     record.trust = t.value;
                     column = "trust";
                     new_value = std::string(types::to_string(t.value));
                   },
                   [&](SqlitePeerUpdate::Notes& n) {
                     record.notes = n.value;
                     column = "notes";
                     new_value = opt_text(n.value);
                   },
                   [&](SqlitePeerUpdate::Policy& p) {
                     new_value = json::to_text(p.value);
                     record.policy_blob = std::move(p.value);
                     column = "policy_blob";
                   },
               },
               update.change);
    const std::string hash = DADUR_TRY(types::compute_persist_row_hash(record));
    auto updated = [&]() -> Read<void> {
      auto stmt = DADUR_TRY(conn.prepare(fmt::format(
          "UPDATE federation_peer_metadata SET {} = ?2, updated_at = ?3, persist_row_hash = ?4 WHERE key_id = ?1", column)));
      const Value params[] = {id, new_value, now_text, hash};
      DADUR_TRY_VOID(bind_all(stmt, params));
      DADUR_TRY(stmt.step());
      return {};
    }();
    if (!updated) return std::unexpected(sqlite_failure(updated.error()));
    return {};
  });
}

}  // namespace

federation::Result<PeerMetadataRow> sqlite_row_tuple_to_peer_metadata(PeerColumns columns,
                                                                      std::optional<rfc3339::Instant> removed_at,
                                                                      rfc3339::Instant updated_at) {
  PeerMetadataRow row;
  const auto trust = types::parse_trust_class(columns.trust);
  if (!trust) {
    return std::unexpected(federation::backend(fmt::format(
        "federation_peer_metadata.trust has unrecognized value {} (CHECK constraint bypass \u2014 direct SQL write?)",
        dadur_base::debug_quote(columns.trust))));
  }
  row.trust = *trust;
  if (columns.policy_blob) {
    auto blob = json::parse(*columns.policy_blob);
    if (!blob) return std::unexpected(federation::backend(fmt::format("policy_blob JSON decode: {}", blob.error().to_string())));
    row.policy_blob = std::move(*blob);
  }
  auto inserted = parse_rfc3339(columns.inserted_at);
  if (!inserted) {
    return std::unexpected(
        federation::backend(fmt::format("inserted_at parse: {}", rfc3339::to_string(inserted.error()))));
  }
  row.inserted_at = *inserted;
  row.removed_at = removed_at;
  row.updated_at = updated_at;
  row.key_id = std::move(columns.key_id);
  row.alias = std::move(columns.alias);
  row.notes = std::move(columns.notes);
  row.transport_identity = std::move(columns.transport_identity);
  return row;
}

federation::Result<void> SqliteFederationDirectory::add_peer_record(std::string_view key_id,
                                                                    std::string_view pubkey_ed25519_base64,
                                                                    std::string_view identity_type,
                                                                    std::optional<std::string_view> transport_identity) const {
  if (key_id.empty()) return std::unexpected(federation::invalid_argument("key_id must be non-empty"));
  if (pubkey_ed25519_base64.empty()) {
    return std::unexpected(federation::invalid_argument("pubkey_ed25519_base64 must be non-empty"));
  }
  if (identity_type.empty()) return std::unexpected(federation::invalid_argument("identity_type must be non-empty"));
  const auto now = rfc3339::Instant::now();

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

  const std::string now_text = sqlite_time_text(now);
  const Value key_row[] = {key.key_id,
                           key.pubkey_ed25519_base64,
                           Value(),
                           key.algorithm,
                           key.identity_type,
                           key.identity_ref,
                           now_text,
                           Value(),
                           json::to_text(key.registration_envelope),
                           dadur_base::Bytes(32, 0),
                           key.scrub_signature_classical,
                           Value(),
                           key.scrub_key_id,
                           now_text,
                           Value(),
                           key.persist_row_hash,
                           Value(),
                           Value()};
  const Value peer_row[] = {peer.key_id, opt_text(peer.transport_identity), now_text, peer.persist_row_hash};
  auto failure = [](const SqliteError& e) { return federation::backend(fmt::format("add_peer_record sqlite: {}", e.message)); };

  return peer_transaction(*backend_, "add_peer_record", [&](Connection& conn) -> FedRead<void> {
    auto stored_key = [&]() -> Read<std::optional<std::string>> {
      auto insert = DADUR_TRY(conn.prepare(fmt::format(
          "INSERT INTO federation_keys ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
          "?17, ?18) ON CONFLICT(key_id) DO NOTHING",
          KEY_COLUMNS)));
      DADUR_TRY_VOID(bind_all(insert, key_row));
      DADUR_TRY(insert.step());
      auto check = DADUR_TRY(conn.prepare("SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1"));
      DADUR_TRY_VOID(check.bind(1, std::string_view(key.key_id)));
      if (!DADUR_TRY(check.step())) return std::nullopt;
      return DADUR_TRY(federation_rows::Columns(check).text("pubkey_ed25519_base64"));
    }();
    if (!stored_key) return std::unexpected(failure(stored_key.error()));
    if (*stored_key && **stored_key != key.pubkey_ed25519_base64) {
      return std::unexpected(
          federation::Error::conflict(fmt::format("key_id {} already exists with different pubkey", key.key_id)));
    }

    struct Existing {
      std::optional<std::string> transport_identity;
      bool removed = false;
    };
    auto existing = [&]() -> Read<std::optional<Existing>> {
      auto stmt = DADUR_TRY(conn.prepare("SELECT transport_identity, removed_at FROM federation_peer_metadata WHERE key_id = ?1"));
      DADUR_TRY_VOID(stmt.bind(1, std::string_view(key.key_id)));
      if (!DADUR_TRY(stmt.step())) return std::nullopt;
      const federation_rows::Columns c(stmt);
      Existing e;
      e.transport_identity = DADUR_TRY(c.opt_text("transport_identity"));
      e.removed = !stmt.column_is_null(DADUR_TRY(c.index("removed_at")));
      return e;
    }();
    if (!existing) return std::unexpected(failure(existing.error()));

    std::string_view write_sql;
    if (!*existing) {
      write_sql =
          "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, "
          "inserted_at, updated_at, persist_row_hash) VALUES (?1, NULL, 'untrusted', NULL, NULL, ?2, NULL, ?3, ?3, ?4)";
    } else if ((*existing)->removed) {
      write_sql =
          "UPDATE federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob = NULL, "
          "transport_identity = ?2, removed_at = NULL, inserted_at = ?3, updated_at = ?3, persist_row_hash = ?4 "
          "WHERE key_id = ?1";
    } else {
      if ((*existing)->transport_identity == peer.transport_identity) return {};
      return std::unexpected(federation::Error::conflict(fmt::format(
          "peer_metadata row for key_id {} already exists with different transport_identity", key.key_id)));
    }
    auto written = [&]() -> Read<void> {
      auto stmt = DADUR_TRY(conn.prepare(write_sql));
      DADUR_TRY_VOID(bind_all(stmt, peer_row));
      DADUR_TRY(stmt.step());
      return {};
    }();
    if (!written) return std::unexpected(failure(written.error()));
    return {};
  });
}

federation::Result<std::optional<PeerMetadataRow>> SqliteFederationDirectory::peer_metadata_for(std::string_view key_id) const {
  struct Raw {
    PeerColumns columns;
    std::optional<std::string> removed_at;
    std::string updated_at;
    std::string persist_row_hash;
  };
  auto raw = backend_->with_connection([&](Connection& conn) -> Read<std::optional<Raw>> {
    auto stmt = DADUR_TRY(conn.prepare(
        "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
        "persist_row_hash FROM federation_peer_metadata WHERE key_id = ?1"));
    DADUR_TRY_VOID(stmt.bind(1, key_id));
    if (!DADUR_TRY(stmt.step())) return std::nullopt;
    const federation_rows::Columns c(stmt);
    Raw r{DADUR_TRY(read_peer_columns(stmt)), DADUR_TRY(c.opt_text("removed_at")), DADUR_TRY(c.text("updated_at")),
          DADUR_TRY(c.text("persist_row_hash"))};
    return r;
  });
  if (!raw) return std::unexpected(federation::backend(fmt::format("peer_metadata_for query: {}", raw.error().message)));
  if (!*raw || (*raw)->removed_at) return std::nullopt;
  auto updated = parse_rfc3339((*raw)->updated_at);
  if (!updated) {
    return std::unexpected(federation::backend(fmt::format("updated_at parse: {}", rfc3339::to_string(updated.error()))));
  }
  auto row = DADUR_TRY(sqlite_row_tuple_to_peer_metadata(std::move((*raw)->columns), std::nullopt, *updated));
  row.persist_row_hash = std::move((*raw)->persist_row_hash);
  return row;
}

federation::Result<void> SqliteFederationDirectory::update_peer_alias(std::string_view key_id,
                                                                      std::optional<std::string_view> alias) const {
  SqlitePeerUpdate u{SqlitePeerUpdate::Alias{alias ? std::optional<std::string>(*alias) : std::nullopt}};
  return sqlite_update_peer_field(*backend_, key_id, std::move(u), "update_peer_alias");
}

federation::Result<void> SqliteFederationDirectory::update_peer_trust(std::string_view key_id,
                                                                      federation::TrustClass trust) const {
  return sqlite_update_peer_field(*backend_, key_id, SqlitePeerUpdate{SqlitePeerUpdate::Trust{trust}}, "update_peer_trust");
}

federation::Result<void> SqliteFederationDirectory::update_peer_notes(std::string_view key_id,
                                                                      std::optional<std::string_view> notes) const {
  SqlitePeerUpdate u{SqlitePeerUpdate::Notes{notes ? std::optional<std::string>(*notes) : std::nullopt}};
  return sqlite_update_peer_field(*backend_, key_id, std::move(u), "update_peer_notes");
}

federation::Result<void> SqliteFederationDirectory::update_peer_policy(std::string_view key_id,
                                                                       federation::PeerPolicyBlob policy) const {
  return sqlite_update_peer_field(*backend_, key_id, SqlitePeerUpdate{SqlitePeerUpdate::Policy{std::move(policy)}},
                                  "update_peer_policy");
}

federation::Result<void> SqliteFederationDirectory::remove_peer_record(std::string_view key_id, bool hard) const {
  const std::string id(key_id);
  const auto now = rfc3339::Instant::now();
  const std::string now_text = sqlite_time_text(now);
  auto failure = [](std::string_view text) { return federation::backend(fmt::format("remove_peer_record sqlite: {}", text)); };
  return peer_transaction(*backend_, "remove_peer_record", [&](Connection& conn) -> FedRead<void> {
    auto live = [&]() -> Read<bool> {
      auto stmt = DADUR_TRY(conn.prepare("SELECT 1 FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL"));
      DADUR_TRY_VOID(stmt.bind(1, std::string_view(id)));
      return DADUR_TRY(stmt.step());
    }();
    if (!live) return std::unexpected(failure(live.error().message));
    if (!*live) return std::unexpected(Error(Error::PeerNotFound{id}));

    if (hard) {
      auto count = [&]() -> Read<std::int64_t> {
        auto stmt = DADUR_TRY(conn.prepare(
            "SELECT COUNT(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 "
            "OR scrub_key_id = ?1"));
        const Value params[] = {id};
        return query_one_column<std::int64_t>(stmt, params);
      }();
      if (!count) return std::unexpected(failure(count.error().message));
      if (*count > 0) {
        return std::unexpected(Error(Error::HardRemoveWithActiveAttestations{id, static_cast<std::uint64_t>(*count)}));
      }
      auto deleted = [&]() -> Read<void> {
        auto stmt = DADUR_TRY(conn.prepare("DELETE FROM federation_keys WHERE key_id = ?1"));
        DADUR_TRY_VOID(stmt.bind(1, std::string_view(id)));
        DADUR_TRY(stmt.step());
        return {};
      }();
      if (!deleted) return std::unexpected(failure(deleted.error().message));
      return {};
    }

    auto columns = [&]() -> Read<PeerColumns> {
      auto stmt = DADUR_TRY(conn.prepare(
          "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, inserted_at FROM federation_peer_metadata "
          "WHERE key_id = ?1"));
      DADUR_TRY_VOID(stmt.bind(1, std::string_view(id)));
      if (!DADUR_TRY(stmt.step())) return std::unexpected(no_rows());
      return read_peer_columns(stmt);
    }();
    if (!columns) return std::unexpected(failure(columns.error().message));
    auto record = sqlite_row_tuple_to_peer_metadata(std::move(*columns), now, now);
    if (!record) return std::unexpected(failure(record.error().to_string()));
    auto hash = types::compute_persist_row_hash(*record);
    if (!hash) return std::unexpected(failure(fmt::format("hash: {}", hash.error().to_string())));
    auto updated = [&]() -> Read<void> {
      auto stmt = DADUR_TRY(conn.prepare(
          "UPDATE federation_peer_metadata SET removed_at = ?2, updated_at = ?2, persist_row_hash = ?3 WHERE key_id = ?1"));
      const Value params[] = {id, now_text, *hash};
      DADUR_TRY_VOID(bind_all(stmt, params));
      DADUR_TRY(stmt.step());
      return {};
    }();
    if (!updated) return std::unexpected(failure(updated.error().message));
    return {};
  });
}

}  // namespace dadur_persist::store::sqlite

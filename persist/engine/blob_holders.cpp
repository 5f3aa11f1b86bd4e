// Who holds a blob, what a key holds, and evicting everything a key holds: read from the holding
// attestations ("holds_bytes:sha256:<8 hex>", the blob hex in "evidence_refs") and the same key's
// "withdraws" attestations naming them.
#include <unordered_set>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/blob_writes.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/precedence.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::blob_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
namespace json = dadur_base::json;

namespace {

constexpr std::int64_t HOLDING_WINDOW_SECONDS = 86'400;
constexpr std::string_view HOLDING_PREFIX = "holds_bytes:sha256:";

// Fresh: asserted_at + 24 h strictly later than now.
bool fresh(const rfc3339::Instant& asserted_at, const rfc3339::Instant& now) {
  return rfc3339::Instant{asserted_at.unix_seconds + HOLDING_WINDOW_SECONDS, asserted_at.nanos} > now;
}

rfc3339::Instant window_start(const rfc3339::Instant& now) {
  return rfc3339::Instant{now.unix_seconds - HOLDING_WINDOW_SECONDS, now.nanos};
}

// True when some element of the envelope's "evidence_refs" array is the string `hex`.
bool names_blob(const json::Value& envelope, std::string_view hex) {
  const auto* refs = envelope.find("evidence_refs");
  const auto* list = refs != nullptr ? refs->as_array() : nullptr;
  if (list == nullptr) return false;
  for (const auto& r : *list) {
    if (auto s = r.as_string(); s && *s == hex) return true;
  }
  return false;
}

// SQLite: whether `key` withdrew the attestation `attestation_id` (withdraws envelopes that do not
// parse are ignored).
std::expected<bool, std::string> sqlite_withdrawn(sq::Connection& conn, const std::string& key,
                                                  const std::string& attestation_id) {
  auto st = conn.prepare("SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2");
  if (!st) return std::unexpected(st.error().message);
  const sq::Value params[] = {std::string("withdraws"), key};
  if (auto b = sq::bind_all(*st, params); !b) return std::unexpected(b.error().message);
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return false;
    auto envelope = json::parse(st->column_text_view(0));
    if (!envelope) continue;
    auto ref = federation::precedence::references_attestation_id_from_envelope(*envelope);
    if (ref && *ref == attestation_id) return true;
  }
}

// SQLite: whether the blob row exists.
std::expected<bool, std::string> sqlite_holds(sq::Connection& conn, const Sha256& sha256) {
  auto probe = conn.prepare("SELECT 1 FROM federation_blobs WHERE sha256 = ?1");
  if (!probe) return std::unexpected(probe.error().message);
  if (auto b = probe->bind(1, sq::Value(dadur_base::Bytes(sha256.begin(), sha256.end()))); !b) {
    return std::unexpected(b.error().message);
  }
  auto row = probe->step();
  if (!row) return std::unexpected(row.error().message);
  return *row;
}

void add_once(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string key) {
  if (seen.insert(key).second) out.push_back(std::move(key));
}

// The holders of a blob. Local view (`directory_view` false): nothing unless the blob is held,
// then every unwithdrawn holding. Directory view: the same when held, else only holdings asserted
// within the last 24 hours.
std::expected<std::vector<std::string>, BlobError> holders(const BackendDispatch& backend, const Sha256& sha256,
                                                           bool directory_view) {
  const std::string hex = dadur_base::hex::encode(sha256);
  const std::string type = federation::blobs::holds_bytes_attestation_type(sha256);
  const std::string op = directory_view ? "list_holders" : "list_local_holders";
  const auto now = rfc3339::Instant::now();
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;

  if (const auto* s = backend.sqlite()) {
    auto done = s->with_connection([&](sq::Connection& conn) -> std::expected<void, std::string> {
      auto held = sqlite_holds(conn, sha256);
      if (!held) return std::unexpected(held.error());
      if (!*held && !directory_view) return {};
      auto st = conn.prepare(
          "SELECT attestation_id, attesting_key_id, attestation_envelope, asserted_at FROM federation_attestations WHERE "
          "attestation_type = ?1");
      if (!st) return std::unexpected(st.error().message);
      if (auto b = st->bind(1, std::string_view(type)); !b) return std::unexpected(b.error().message);
      struct Row {
        std::string id, key, envelope, asserted_at;
      };
      std::vector<Row> rows;
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
      }
      for (auto& r : rows) {
        auto envelope = json::parse(r.envelope);
        if (!envelope || !names_blob(*envelope, hex)) continue;
        if (directory_view) {
          auto at = sq::parse_rfc3339(r.asserted_at);
          if (!at) continue;
          if (!*held && !fresh(*at, now)) continue;
        }
        auto withdrawn = sqlite_withdrawn(conn, r.key, r.id);
        if (!withdrawn) return std::unexpected(withdrawn.error());
        if (!*withdrawn) add_once(out, seen, std::move(r.key));
      }
      return {};
    });
    if (!done) return std::unexpected(BlobError::backend(op + ": " + done.error()));
    return out;
  }

  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto probe = (*client)->query("SELECT 1 FROM zuzadezuz.federation_blobs WHERE sha256 = $1",
                                {pg::Param::bytea(dadur_base::ByteView(sha256))});
  if (!probe) {
    return std::unexpected(BlobError::backend(
        (directory_view ? "list_holders local-truth probe: " : "list_local_holders blob lookup: ") + probe.error().message));
  }
  const bool held = !probe->empty();
  if (!held && !directory_view) return out;
  constexpr std::string_view NOT_WITHDRAWN =
      " AND NOT EXISTS ( SELECT 1 FROM zuzadezuz.federation_attestations w WHERE w.attestation_type = $2 AND "
      "w.attesting_key_id = zuzadezuz.federation_attestations.attesting_key_id AND "
      "w.attestation_envelope->>'references_attestation_id' = zuzadezuz.federation_attestations.attestation_id::text )";
  const std::string select =
      "SELECT attestation_id::text, attesting_key_id, attestation_envelope FROM zuzadezuz.federation_attestations WHERE "
      "attestation_type = $1";
  auto rows = held ? (*client)->query(select + std::string(NOT_WITHDRAWN), {pg::Param::text(type), pg::Param::text("withdraws")})
                   : (*client)->query(select + " AND asserted_at > $3" + std::string(NOT_WITHDRAWN),
                                      {pg::Param::text(type), pg::Param::text("withdraws"),
                                       pg::Param::timestamptz(window_start(now))});
  if (!rows) return std::unexpected(BlobError::backend(op + " query: " + rows.error().message));
  for (int i = 0; i < rows->size(); ++i) {
    auto envelope = pg::safe_get_with<json::Value>(rows->row(i), "attestation_envelope", BlobError::backend);
    if (!envelope) return std::unexpected(envelope.error());
    if (!names_blob(*envelope, hex)) continue;
    auto key = pg::safe_get_with<std::string>(rows->row(i), "attesting_key_id", BlobError::backend);
    if (!key) return std::unexpected(key.error());
    add_once(out, seen, std::move(*key));
  }
  return out;
}

}  // namespace

std::optional<Sha256> held_digest(const json::Value& envelope) {
  const auto* refs = envelope.find("evidence_refs");
  const auto* list = refs != nullptr ? refs->as_array() : nullptr;
  if (list == nullptr || list->empty()) return std::nullopt;
  auto text = (*list)[0].as_string();
  if (!text || text->size() != 64) return std::nullopt;
  Sha256 digest{};
  if (!dadur_base::hex::decode_into(*text, digest)) return std::nullopt;
  return digest;
}

std::expected<std::vector<std::string>, BlobError> list_local_holders(const BackendDispatch& backend,
                                                                      const Sha256& sha256) {
  return holders(backend, sha256, false);
}

std::expected<std::vector<std::string>, BlobError> list_holders(const BackendDispatch& backend, const Sha256& sha256) {
  return holders(backend, sha256, true);
}

std::expected<std::vector<Sha256>, BlobError> list_held_by(const BackendDispatch& backend,
                                                           const std::string& attesting_key_id) {
  const auto now = rfc3339::Instant::now();
  const std::string pattern = std::string(HOLDING_PREFIX) + "%";
  std::vector<Sha256> out;
  auto add = [&](const Sha256& digest) {
    if (std::find(out.begin(), out.end(), digest) == out.end()) out.push_back(digest);
  };
  if (const auto* s = backend.sqlite()) {
    auto done = s->with_connection([&](sq::Connection& conn) -> std::expected<void, std::string> {
      auto st = conn.prepare(
          "SELECT attestation_id, attestation_envelope, asserted_at FROM federation_attestations WHERE attesting_key_id = "
          "?1 AND attestation_type LIKE ?2");
      if (!st) return std::unexpected(st.error().message);
      const sq::Value params[] = {attesting_key_id, pattern};
      if (auto b = sq::bind_all(*st, params); !b) return std::unexpected(b.error().message);
      struct Row {
        std::string id, envelope, asserted_at;
      };
      std::vector<Row> rows;
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
      }
      for (const auto& r : rows) {
        auto envelope = json::parse(r.envelope);
        if (!envelope) continue;
        auto digest = held_digest(*envelope);
        if (!digest) continue;
        auto at = sq::parse_rfc3339(r.asserted_at);
        if (!at || !fresh(*at, now)) continue;
        auto withdrawn = sqlite_withdrawn(conn, attesting_key_id, r.id);
        if (!withdrawn) return std::unexpected(withdrawn.error());
        if (!*withdrawn) add(*digest);
      }
      return {};
    });
    if (!done) return std::unexpected(BlobError::backend("list_held_by: " + done.error()));
    return out;
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "SELECT attestation_id::text, attestation_envelope FROM zuzadezuz.federation_attestations WHERE attesting_key_id = $1 "
      "AND attestation_type LIKE $2 AND asserted_at > $3 AND NOT EXISTS ( SELECT 1 FROM zuzadezuz.federation_attestations w "
      "WHERE w.attestation_type = $4 AND w.attesting_key_id = $1 AND w.attestation_envelope->>'references_attestation_id' "
      "= zuzadezuz.federation_attestations.attestation_id::text )",
      {pg::Param::text(attesting_key_id), pg::Param::text(pattern), pg::Param::timestamptz(window_start(now)),
       pg::Param::text("withdraws")});
  if (!rows) return std::unexpected(BlobError::backend("list_held_by query: " + rows.error().message));
  for (int i = 0; i < rows->size(); ++i) {
    auto envelope = pg::safe_get_with<json::Value>(rows->row(i), "attestation_envelope", BlobError::backend);
    if (!envelope) return std::unexpected(envelope.error());
    if (auto digest = held_digest(*envelope)) add(*digest);
  }
  return out;
}

std::expected<EvictActorReport, BlobError> evict_actor(const BackendDispatch& backend,
                                                       const federation::FederationDirectory& directory,
                                                       const signing::LocalSigner& signer,
                                                       const std::string& attesting_key_id, const rfc3339::Instant& now) {
  auto listed = directory.list_attestations_by(attesting_key_id);
  if (!listed) {
    return std::unexpected(BlobError::backend("evict_actor: list_attestations_by failed: " + listed.error().to_string()));
  }
  const std::string_view target = backend.postgres() ? "dadur_persist::store::postgres" : "dadur_persist::store::sqlite";
  EvictActorReport report;
  for (const auto& a : *listed) {
    if (!a.attestation_type.starts_with(HOLDING_PREFIX)) continue;
    auto digest = held_digest(a.attestation_envelope);
    if (!digest) continue;
    auto emitted = emit_withdraws_attestation_helper(directory, signer, a, now);
    auto deleted = delete_blob(backend, *digest);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) ++report.blobs_evicted;
    if (emitted) {
      ++report.withdraws_emitted;
    } else {
      ++report.withdraws_failed;
      dadur_base::log::warn(target, "dadur-persist v3.5.0 evict_actor: withdraws emission failed",
                            {{"error", emitted.error().to_string()},
                             {"actor", attesting_key_id},
                             {"sha256_prefix", dadur_base::hex::encode(*digest).substr(0, 16)}});
    }
  }
  return report;
}

}  // namespace dadur_persist::engine::blob_store

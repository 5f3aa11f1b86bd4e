#include "persist/engine/blackhole_store.hpp"

#include <fmt/format.h>

#include "persist/engine/engine.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::blackhole_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
using federation::Error;

namespace {

std::string text_of(const rfc3339::Instant& at) { return rfc3339::format(at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero); }

Result guard(dadur_base::ByteView identity_hash) {
  if (identity_hash.size() != IDENTITY_HASH_LEN) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("identity_hash must be {} bytes, got {}", IDENTITY_HASH_LEN, identity_hash.size())));
  }
  return {};
}

sq::Value blob(dadur_base::ByteView b) { return sq::Value(dadur_base::Bytes(b.begin(), b.end())); }

// A single statement on the SQLite connection; `fail` names the operation.
std::expected<std::int64_t, Error> sqlite_run(const sq::SqliteBackend& s, const char* sql, std::span<const sq::Value> params,
                                              std::string_view operation) {
  return s.with_connection([&](sq::Connection& conn) -> std::expected<std::int64_t, Error> {
    auto fail = [&](const std::string& m) { return Error::backend(fmt::format("{} sqlite: {}", operation, m)); };
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(fail(st.error().message));
    if (auto b = sq::bind_all(*st, params); !b) return std::unexpected(fail(b.error().message));
    if (auto r = st->step(); !r) return std::unexpected(fail(r.error().message));
    return conn.changes();
  });
}

}  // namespace

std::expected<std::vector<BlackholeRecord>, Error> blackhole_list(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<std::vector<BlackholeRecord>, Error> {
      auto fail = [](const std::string& m) { return Error::backend("blackhole_list sqlite: " + m); };
      auto st = conn.prepare(
          "SELECT identity_hash, until, reason, added_at, hits, persist_row_hash FROM blackhole_rules ORDER BY "
          "added_at ASC");
      if (!st) return std::unexpected(fail(st.error().message));
      std::vector<BlackholeRecord> out;
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(fail(row.error().message));
        if (!*row) break;
        BlackholeRecord r;
        if (st->column_storage(0) == sq::Storage::Blob) r.identity_hash = std::get<dadur_base::Bytes>(st->column_value(0));
        if (!st->column_is_null(1)) {
          auto until = sq::parse_rfc3339(st->column_text(1));
          if (!until) return std::unexpected(fail("decode column until: " + std::string(rfc3339::to_string(until.error()))));
          r.until = *until;
        }
        if (!st->column_is_null(2)) r.reason = st->column_text(2);
        auto added = sq::parse_rfc3339(st->column_text(3));
        if (!added) return std::unexpected(fail("decode column added_at: " + std::string(rfc3339::to_string(added.error()))));
        r.added_at = *added;
        r.hits = st->column_int64(4);
        r.persist_row_hash = st->column_text(5);
        out.push_back(std::move(r));
      }
      return out;
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "SELECT identity_hash, until, reason, added_at, hits, persist_row_hash FROM zuzadezuz.blackhole_rules ORDER BY "
      "added_at ASC");
  if (!rows) return std::unexpected(Error::backend("blackhole_list: " + rows.error().message));
  std::vector<BlackholeRecord> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    const auto row = rows->row(i);
    auto id = pg::safe_get_with<dadur_base::Bytes>(row, "identity_hash", Error::backend);
    auto until = pg::safe_get_with<std::optional<rfc3339::Instant>>(row, "until", Error::backend);
    auto reason = pg::safe_get_with<std::optional<std::string>>(row, "reason", Error::backend);
    auto added = pg::safe_get_with<rfc3339::Instant>(row, "added_at", Error::backend);
    auto hits = pg::safe_get_with<std::int64_t>(row, "hits", Error::backend);
    auto hash = pg::safe_get_with<std::string>(row, "persist_row_hash", Error::backend);
    if (!id) return std::unexpected(id.error());
    if (!until) return std::unexpected(until.error());
    if (!reason) return std::unexpected(reason.error());
    if (!added) return std::unexpected(added.error());
    if (!hits) return std::unexpected(hits.error());
    if (!hash) return std::unexpected(hash.error());
    out.push_back(BlackholeRecord{std::move(*id), *until, std::move(*reason), *added, *hits, std::move(*hash)});
  }
  return out;
}

Result blackhole_upsert(const BackendDispatch& backend, dadur_base::ByteView identity_hash,
                        const std::optional<rfc3339::Instant>& until, const std::optional<std::string>& reason) {
  if (auto ok = guard(identity_hash); !ok) return ok;
  // The instants as the dialect keeps them (PostgreSQL: microseconds), so the row hash covers what
  // is read back.
  const bool postgres = backend.postgres() != nullptr;
  const auto now = store::attestation_rows::as_stored(rfc3339::Instant::now(), postgres);
  BlackholeRecord rule;
  rule.identity_hash.assign(identity_hash.begin(), identity_hash.end());
  if (until) rule.until = store::attestation_rows::as_stored(*until, postgres);
  rule.reason = reason;
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> Result {
      auto fail = [](const std::string& m) { return Error::backend("blackhole_upsert sqlite: " + m); };
      return sq::run_transaction(
          conn,
          [&]() -> Result {
            auto st = conn.prepare("SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1");
            if (!st) return std::unexpected(fail(st.error().message));
            if (auto b = st->bind(1, blob(identity_hash)); !b) return std::unexpected(fail(b.error().message));
            auto row = st->step();
            if (!row) return std::unexpected(fail(row.error().message));
            const bool existing = *row;
            rule.added_at = now;
            if (existing) {
              auto stored = sq::parse_rfc3339(st->column_text(0));
              if (!stored) return std::unexpected(fail("decode column added_at: " + std::string(rfc3339::to_string(stored.error()))));
              rule.added_at = *stored;
            }
            const std::string hash = federation::blackhole::rule_row_hash(rule);
            const sq::Value until_text = rule.until ? sq::Value(text_of(*rule.until)) : sq::Value();
            if (existing) {
              auto up = conn.prepare(
                  "UPDATE blackhole_rules SET until = ?2, reason = ?3, persist_row_hash = ?4 WHERE identity_hash = ?1");
              if (!up) return std::unexpected(fail(up.error().message));
              const sq::Value params[] = {blob(identity_hash), until_text, sq::opt_text(reason), hash};
              if (auto b = sq::bind_all(*up, params); !b) return std::unexpected(fail(b.error().message));
              if (auto r = up->step(); !r) return std::unexpected(fail(r.error().message));
              return {};
            }
            auto ins = conn.prepare(
                "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, persist_row_hash) VALUES "
                "(?1, ?2, ?3, ?4, 0, ?5)");
            if (!ins) return std::unexpected(fail(ins.error().message));
            const sq::Value params[] = {blob(identity_hash), until_text, sq::opt_text(reason), text_of(rule.added_at), hash};
            if (auto b = sq::bind_all(*ins, params); !b) return std::unexpected(fail(b.error().message));
            if (auto r = ins->step(); !r) return std::unexpected(fail(r.error().message));
            return {};
          },
          [&](sq::SqliteError e) { return fail(e.message); });
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  auto tx = pg::Transaction::begin(**client);
  if (!tx) return std::unexpected(Error::backend("blackhole_upsert begin tx: " + tx.error().message));
  auto found = (*client)->query("SELECT added_at FROM zuzadezuz.blackhole_rules WHERE identity_hash = $1",
                                {pg::Param::bytea(identity_hash)});
  if (!found) return std::unexpected(Error::backend("blackhole_upsert existence: " + found.error().message));
  const bool existing = !found->empty();
  rule.added_at = now;
  if (existing) {
    auto stored = pg::safe_get_with<rfc3339::Instant>(found->row(0), "added_at", Error::backend);
    if (!stored) return std::unexpected(stored.error());
    rule.added_at = *stored;
  }
  const std::string hash = federation::blackhole::rule_row_hash(rule);
  const pg::Param until_param = rule.until ? pg::Param::timestamptz(*rule.until) : pg::Param::null(pg::oid::TIMESTAMPTZ);
  if (existing) {
    const pg::Param params[] = {pg::Param::bytea(identity_hash), until_param, pg::Param::opt_text(reason),
                                pg::Param::text(hash)};
    auto n = (*client)->execute(
        "UPDATE zuzadezuz.blackhole_rules SET until = $2, reason = $3, persist_row_hash = $4 WHERE identity_hash = $1",
        params);
    if (!n) return std::unexpected(Error::backend("blackhole_upsert update: " + n.error().message));
  } else {
    const pg::Param params[] = {pg::Param::bytea(identity_hash), until_param, pg::Param::opt_text(reason),
                                pg::Param::timestamptz(rule.added_at), pg::Param::text(hash)};
    auto n = (*client)->execute(
        "INSERT INTO zuzadezuz.blackhole_rules (identity_hash, until, reason, added_at, hits, persist_row_hash) VALUES "
        "($1, $2, $3, $4, 0, $5)",
        params);
    if (!n) return std::unexpected(Error::backend("blackhole_upsert insert: " + n.error().message));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(Error::backend("blackhole_upsert commit: " + done.error().message));
  return {};
}

Result blackhole_remove(const BackendDispatch& backend, dadur_base::ByteView identity_hash) {
  if (auto ok = guard(identity_hash); !ok) return ok;
  if (const auto* s = backend.sqlite()) {
    const sq::Value params[] = {blob(identity_hash)};
    auto n = sqlite_run(*s, "DELETE FROM blackhole_rules WHERE identity_hash = ?1", params, "blackhole_remove");
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  const pg::Param params[] = {pg::Param::bytea(identity_hash)};
  auto n = (*client)->execute("DELETE FROM zuzadezuz.blackhole_rules WHERE identity_hash = $1", params);
  if (!n) return std::unexpected(Error::backend("blackhole_remove: " + n.error().message));
  return {};
}

Result blackhole_record_hit(const BackendDispatch& backend, dadur_base::ByteView identity_hash) {
  if (auto ok = guard(identity_hash); !ok) return ok;
  if (const auto* s = backend.sqlite()) {
    const sq::Value params[] = {blob(identity_hash)};
    auto n = sqlite_run(*s, "UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1", params,
                        "blackhole_record_hit");
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  const pg::Param params[] = {pg::Param::bytea(identity_hash)};
  auto n = (*client)->execute("UPDATE zuzadezuz.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1", params);
  if (!n) return std::unexpected(Error::backend("blackhole_record_hit: " + n.error().message));
  return {};
}

std::expected<std::uint64_t, Error> blackhole_prune_expired(const BackendDispatch& backend, const rfc3339::Instant& now) {
  if (const auto* s = backend.sqlite()) {
    const sq::Value params[] = {text_of(now)};
    auto n = sqlite_run(*s, "DELETE FROM blackhole_rules WHERE until IS NOT NULL AND until < ?1", params,
                        "blackhole_prune_expired");
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint64_t>(*n);
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  const pg::Param params[] = {pg::Param::timestamptz(now)};
  auto n = (*client)->execute("DELETE FROM zuzadezuz.blackhole_rules WHERE until IS NOT NULL AND until < $1", params);
  if (!n) return std::unexpected(Error::backend("blackhole_prune_expired: " + n.error().message));
  return *n;
}

}  // namespace dadur_persist::engine::blackhole_store

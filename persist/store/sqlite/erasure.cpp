// The SQLite back end's two erasures, each one transaction under the connection mutex: all of an
// agent's traces (with detection-event tombstones and a "trace_erasure" audit event), and an
// agent's traces under one signing key (optionally with the agent's key row). Which model-call
// rows and detection events go with the agent is persist/store/erasure.hpp's rule.
#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/store/erasure.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using backend::DsarDeletionReport;
using backend::TraceErasureReport;

template <typename T>
using Sql = std::expected<T, SqliteError>;

// The trace ids of the erased rows, split by whether events of another agent (or without one)
// carry them too.
struct TraceIds {
  std::vector<std::string> exclusive;
  std::vector<std::string> shared;
  bool empty() const { return exclusive.empty() && shared.empty(); }
};

Sql<TraceIds> collect_trace_ids(Connection& conn, std::string_view select, std::span<const Value> params,
                                std::string_view agent_id_hash) {
  auto stmt = DADUR_TRY(conn.prepare(select));
  DADUR_TRY_VOID(bind_all(stmt, params));
  const std::vector<std::string> ids = DADUR_TRY(collect_text_column(stmt));
  TraceIds out;
  if (ids.empty()) return out;
  auto other = DADUR_TRY(
      conn.prepare("SELECT EXISTS (SELECT 1 FROM trace_events WHERE trace_id = ?1 AND agent_id_hash IS NOT ?2)"));
  for (const auto& id : ids) {
    const Value probe[] = {id, std::string(agent_id_hash)};
    (DADUR_TRY(query_one_column<std::int64_t>(other, probe)) != 0 ? out.shared : out.exclusive).push_back(id);
  }
  return out;
}

// Runs `sql` once per id (bound to ?1, `extra` to ?2 ...); the sum of the rows it changed.
Sql<std::uint64_t> change_per_id(Connection& conn, std::string_view sql, const std::vector<std::string>& ids,
                                 std::span<const Value> extra = {}) {
  if (ids.empty()) return 0;
  auto stmt = DADUR_TRY(conn.prepare(sql));
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    std::vector<Value> params{id};
    params.insert(params.end(), extra.begin(), extra.end());
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    total += static_cast<std::uint64_t>(conn.changes());
    DADUR_TRY_VOID(stmt.reset());
  }
  return total;
}

// The sum of a COUNT(*) statement run once per id (bound to ?1).
Sql<std::uint64_t> count_per_id(Connection& conn, std::string_view sql, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  auto stmt = DADUR_TRY(conn.prepare(sql));
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    const Value params[] = {id};
    total += static_cast<std::uint64_t>(DADUR_TRY(query_one_column<std::int64_t>(stmt, params)));
  }
  return total;
}

// Runs one statement with its parameters; the rows it changed.
Sql<std::uint64_t> change(Connection& conn, std::string_view sql, std::span<const Value> params) {
  auto stmt = DADUR_TRY(conn.prepare(sql));
  DADUR_TRY_VOID(bind_all(stmt, params));
  DADUR_TRY(stmt.step());
  return static_cast<std::uint64_t>(conn.changes());
}

// Deletes the model-call rows that go with the erased event rows (those `events` selects with
// `params`): a parent_event_id naming one of them, or no parent and a trace id that only this
// agent carries. Counts in `deleted`, and in `kept` those of shared traces.
Sql<void> delete_llm_calls(Connection& conn, const TraceIds& ids, std::string_view events, std::span<const Value> params,
                           std::uint64_t& deleted, std::uint64_t& kept) {
  deleted = DADUR_TRY(change(conn, fmt::format("DELETE FROM trace_llm_calls WHERE parent_event_id IN ({})", events), params));
  deleted += DADUR_TRY(
      change_per_id(conn, "DELETE FROM trace_llm_calls WHERE trace_id = ?1 AND parent_event_id IS NULL", ids.exclusive));
  kept = DADUR_TRY(
      count_per_id(conn, "SELECT COUNT(*) FROM trace_llm_calls WHERE trace_id = ?1 AND parent_event_id IS NULL", ids.shared));
  return {};
}

// The hourly scoring roll-up and its mark are emptied with the rows they counted: the next
// fold starts from scratch, so no erased row stays counted.
Sql<void> clear_factor_rollup(Connection& conn) {
  (void)DADUR_TRY(change(conn, "DELETE FROM trace_events_factor_rollup_1h", {}));
  (void)DADUR_TRY(change(conn, "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = NULL", {}));
  return {};
}

// The erasures read the ids they delete by before their first write. Their transaction takes
// the write lock first, waiting under the busy timeout as BEGIN IMMEDIATE would: a deferred
// transaction whose reads saw an older log than another writer's commit (another connection, or
// the checkpointer truncating the log) is refused at once with "database is locked" when it
// starts writing. A write that matches no row takes the lock and changes nothing.
Sql<void> take_write_lock(Connection& conn) {
  (void)DADUR_TRY(change(conn, "DELETE FROM hard_case_events WHERE 0", {}));
  return {};
}

}  // namespace

Result<backend::TraceErasureReport> SqliteBackend::delete_traces_for_agent_id_hash(std::string_view agent_id_hash) const {
  TraceErasureReport report;
  report.erased_at = rfc3339::Instant::now();
  const std::string erased_at = rfc3339::format(report.erased_at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
  std::string audit_event_id;
  std::uint64_t shared_trace_ids = 0;

  auto done = with_connection([&](Connection& conn) {
    return run_transaction(conn, [&]() -> Sql<void> {
      DADUR_TRY_VOID(take_write_lock(conn));
      const Value agent[] = {std::string(agent_id_hash)};
      const TraceIds ids = DADUR_TRY(
          collect_trace_ids(conn, "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1", agent, agent_id_hash));
      shared_trace_ids = ids.shared.size();
      if (!ids.empty()) {
        const Value stamp[] = {erased_at};
        report.detection_events_tombstoned = DADUR_TRY(change_per_id(
            conn,
            "UPDATE zuzadezuz_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, "
            "canonical_bytes = NULL, erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL",
            ids.exclusive, stamp));
        report.detection_events_kept_shared = DADUR_TRY(count_per_id(
            conn, "SELECT COUNT(*) FROM zuzadezuz_derived_detection_events WHERE trace_id = ?1 AND erased_at IS NULL",
            ids.shared));
        DADUR_TRY_VOID(delete_llm_calls(conn, ids, "SELECT event_id FROM trace_events WHERE agent_id_hash = ?1", agent,
                                        report.trace_llm_calls, report.trace_llm_calls_kept_shared));
      }
      report.trace_events = DADUR_TRY(change(conn, "DELETE FROM trace_events WHERE agent_id_hash = ?1", agent));
      if (report.trace_events != 0) DADUR_TRY_VOID(clear_factor_rollup(conn));

      if (report.trace_events != 0 || report.trace_llm_calls != 0 || report.detection_events_tombstoned != 0) {
        audit_event_id = erasure::new_event_id();
        const Value audit[] = {
            audit_event_id,
            std::string(erasure::TRACE_ERASURE_KIND),
            std::string(agent_id_hash),
            std::monostate{},
            dadur_base::json::to_text(erasure::trace_erasure_detail(agent_id_hash, report)),
            erased_at,
        };
        DADUR_TRY(change(conn,
                         "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING",
                         audit));
      }
      return {};
    });
  });
  if (!done) return std::unexpected(backend_error(fmt::format("erasure tx: {}", done.error().message)));
  erasure::log_kept_shared("delete_traces_for_agent_id_hash", audit_event_id, shared_trace_ids,
                           report.trace_llm_calls_kept_shared, report.detection_events_kept_shared);
  return report;
}

Result<backend::DsarDeletionReport> SqliteBackend::delete_traces_for_agent(std::string_view agent_id_hash,
                                                                           std::string_view signing_key_id,
                                                                           bool include_federation_key) const {
  DsarDeletionReport report;
  std::uint64_t shared_trace_ids = 0;
  auto done = with_connection([&](Connection& conn) {
    return run_transaction(conn, [&]() -> Sql<void> {
      DADUR_TRY_VOID(take_write_lock(conn));
      const Value pair[] = {std::string(agent_id_hash), std::string(signing_key_id)};
      const TraceIds ids = DADUR_TRY(collect_trace_ids(
          conn, "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2", pair,
          agent_id_hash));
      shared_trace_ids = ids.shared.size();
      if (!ids.empty()) {
        DADUR_TRY_VOID(delete_llm_calls(conn, ids,
                                        "SELECT event_id FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2",
                                        pair, report.trace_llm_calls_deleted, report.trace_llm_calls_kept_shared));
      }
      report.trace_events_deleted =
          DADUR_TRY(change(conn, "DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2", pair));
      if (report.trace_events_deleted != 0) DADUR_TRY_VOID(clear_factor_rollup(conn));

      if (!include_federation_key) return {};
      auto keys_stmt = DADUR_TRY(conn.prepare(
          "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND key_id = ?2"));
      DADUR_TRY_VOID(bind_all(keys_stmt, pair));
      const std::vector<std::string> keys = DADUR_TRY(collect_text_column(keys_stmt));
      if (keys.empty()) return {};
      // Revocations of other keys that this key issued or signed stay (deleting them would
      // un-revoke those keys), and with them the key row they refer to and its own revocations.
      const std::uint64_t revoking_others = DADUR_TRY(count_per_id(
          conn,
          "SELECT COUNT(*) FROM federation_revocations WHERE revoked_key_id <> ?1 "
          "AND (revoking_key_id = ?1 OR scrub_key_id = ?1)",
          keys));
      if (revoking_others > 0) {
        report.federation_revocations_kept = DADUR_TRY(count_per_id(
            conn,
            "SELECT COUNT(*) FROM federation_revocations WHERE revoked_key_id = ?1 OR revoking_key_id = ?1 "
            "OR scrub_key_id = ?1",
            keys));
      } else {
        report.federation_revocations_deleted = DADUR_TRY(change_per_id(
            conn,
            "DELETE FROM federation_revocations WHERE revoked_key_id = ?1 OR revoking_key_id = ?1 OR scrub_key_id    = ?1",
            keys));
      }
      report.federation_attestations_deleted = DADUR_TRY(change_per_id(
          conn,
          "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id  = ?1 OR scrub_key_id     = ?1",
          keys));
      if (revoking_others == 0) {
        report.federation_keys_deleted = DADUR_TRY(change_per_id(conn, "DELETE FROM federation_keys WHERE key_id = ?1", keys));
      }
      return {};
    });
  });
  if (!done) return std::unexpected(backend_error(fmt::format("dsar tx: {}", done.error().message)));
  report.deleted_at = rfc3339::Instant::now();
  erasure::log_kept_shared("delete_traces_for_agent", "", shared_trace_ids, report.trace_llm_calls_kept_shared, 0);
  erasure::log_key_kept(report.federation_revocations_kept);
  return report;
}

}  // namespace dadur_persist::store::sqlite

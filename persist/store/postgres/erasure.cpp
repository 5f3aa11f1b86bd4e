// The PostgreSQL back end's two erasures, each one transaction on one plain pool checkout (no
// retry): all of an agent's traces (with detection-event tombstones and a "trace_erasure" audit
// event), and an agent's traces under one signing key (optionally with the agent's key row).
// Which model-call rows and detection events go with the agent is persist/store/erasure.hpp's
// rule; id lists travel as one text-array parameter per statement.
#include <fmt/format.h>

#include <algorithm>

#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/store/erasure.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using backend::DsarDeletionReport;
using backend::TraceErasureReport;

struct TraceIds {
  std::vector<std::string> exclusive;
  std::vector<std::string> shared;
  bool empty() const { return exclusive.empty() && shared.empty(); }
};

// Runs a statement; `label: {}` on failure.
Result<Rows> run(Client& client, std::string_view label, std::string_view sql, std::span<const Param> params) {
  auto rows = client.query(sql, params);
  if (!rows) return std::unexpected(backend_error(fmt::format("{}: {}", label, rows.error().message)));
  return std::move(*rows);
}

Result<std::uint64_t> change(Client& client, std::string_view label, std::string_view sql, std::span<const Param> params) {
  return DADUR_TRY(run(client, label, sql, params)).affected_rows();
}

// The hourly scoring roll-up and its mark are emptied with the rows they counted: the next
// refresh folds from scratch, so no erased row stays counted.
Result<void> clear_factor_rollup(Client& client) {
  (void)DADUR_TRY(change(client, "clear factor rollup", "DELETE FROM zuzadezuz.trace_events_factor_rollup_1h", {}));
  (void)DADUR_TRY(change(client, "clear factor rollup",
                   "UPDATE zuzadezuz.trace_events_factor_rollup_meta SET last_refreshed_ts = NULL", {}));
  return {};
}

Result<std::uint64_t> count(Client& client, std::string_view label, std::string_view sql, std::span<const Param> params) {
  auto rows = DADUR_TRY(run(client, label, sql, params));
  return static_cast<std::uint64_t>(DADUR_TRY(safe_get_with<std::int64_t>(rows.row(0), 0, backend_error)));
}

// Column 0 of every row as text; a value that does not read as text is the column reader's error.
Result<std::vector<std::string>> texts(const Rows& rows) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) out.push_back(DADUR_TRY(safe_get_with<std::string>(rows.row(i), 0, backend_error)));
  return out;
}

// The trace ids that `select` collects, split by whether events of another agent (or without
// one) carry them too.
Result<TraceIds> collect_trace_ids(Client& client, std::string_view select, std::span<const Param> params,
                                   std::string_view agent_id_hash) {
  const std::vector<std::string> ids = DADUR_TRY(texts(DADUR_TRY(run(client, "collect trace_ids", select, params))));
  TraceIds out;
  if (ids.empty()) return out;
  const Param probe[] = {Param::text_array(ids), Param::text(agent_id_hash)};
  std::vector<std::string> shared = DADUR_TRY(texts(DADUR_TRY(run(
      client, "collect trace_ids",
      "SELECT DISTINCT trace_id FROM zuzadezuz.trace_events WHERE trace_id = ANY($1::text[]) "
      "AND agent_id_hash IS DISTINCT FROM $2",
      probe))));
  std::sort(shared.begin(), shared.end());
  for (const auto& id : ids) {
    (std::binary_search(shared.begin(), shared.end(), id) ? out.shared : out.exclusive).push_back(id);
  }
  return out;
}

// Deletes the model-call rows that go with the erased event rows (those `events` selects, with
// `events_params` from $2 on): a parent_event_id naming one of them, or no parent and a trace
// id that only this agent carries. Counts in `deleted`, and in `kept` those of shared traces.
Result<void> delete_llm_calls(Client& client, const TraceIds& ids, std::string_view events,
                              std::span<const Param> events_params, std::uint64_t& deleted, std::uint64_t& kept) {
  std::vector<Param> params{Param::text_array(ids.exclusive)};
  params.insert(params.end(), events_params.begin(), events_params.end());
  deleted = DADUR_TRY(change(client, "delete trace_llm_calls",
                             fmt::format("DELETE FROM zuzadezuz.trace_llm_calls WHERE parent_event_id IN ({}) "
                                         "OR (parent_event_id IS NULL AND trace_id = ANY($1::text[]))",
                                         events),
                             params));
  if (!ids.shared.empty()) {
    const Param shared[] = {Param::text_array(ids.shared)};
    kept = DADUR_TRY(count(client, "delete trace_llm_calls",
                           "SELECT COUNT(*) FROM zuzadezuz.trace_llm_calls WHERE parent_event_id IS NULL "
                           "AND trace_id = ANY($1::text[])",
                           shared));
  }
  return {};
}

}  // namespace

Result<backend::TraceErasureReport> PostgresBackend::delete_traces_for_agent_id_hash(std::string_view agent_id_hash) const {
  TraceErasureReport report;
  report.erased_at = rfc3339::Instant::now();
  auto client = checkout();
  if (!client) return std::unexpected(backend_error(fmt::format("pool: {}", client.error().message)));
  auto tx = Transaction::begin(**client);
  if (!tx) return std::unexpected(backend_error(fmt::format("begin erasure tx: {}", tx.error().message)));
  Client& c = **client;

  const Param agent[] = {Param::text(agent_id_hash)};
  const TraceIds ids = DADUR_TRY(collect_trace_ids(
      c, "SELECT DISTINCT trace_id FROM zuzadezuz.trace_events WHERE agent_id_hash = $1", agent, agent_id_hash));
  if (!ids.empty()) {
    const Param tombstone[] = {Param::text_array(ids.exclusive), Param::timestamptz(report.erased_at)};
    report.detection_events_tombstoned = DADUR_TRY(change(
        c, "tombstone detection_events",
        "UPDATE zuzadezuz_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
        "erased_at = $2 WHERE trace_id = ANY($1::text[]) AND erased_at IS NULL",
        tombstone));
    if (!ids.shared.empty()) {
      const Param shared[] = {Param::text_array(ids.shared)};
      report.detection_events_kept_shared = DADUR_TRY(
          count(c, "tombstone detection_events",
                "SELECT COUNT(*) FROM zuzadezuz_derived.detection_events WHERE trace_id = ANY($1::text[]) "
                "AND erased_at IS NULL",
                shared));
    }
    DADUR_TRY_VOID(delete_llm_calls(c, ids, "SELECT event_id FROM zuzadezuz.trace_events WHERE agent_id_hash = $2",
                                    agent, report.trace_llm_calls, report.trace_llm_calls_kept_shared));
  }
  report.trace_events =
      DADUR_TRY(change(c, "delete trace_events", "DELETE FROM zuzadezuz.trace_events WHERE agent_id_hash = $1", agent));
  if (report.trace_events != 0) DADUR_TRY_VOID(clear_factor_rollup(c));

  std::string audit_event_id;
  if (report.trace_events != 0 || report.trace_llm_calls != 0 || report.detection_events_tombstoned != 0) {
    audit_event_id = erasure::new_event_id();
    const Param audit[] = {
        Param::text(audit_event_id),
        Param::text(erasure::TRACE_ERASURE_KIND),
        Param::text(agent_id_hash),
        Param::null(oid::TEXT),
        Param::jsonb(dadur_base::json::to_text(erasure::trace_erasure_detail(agent_id_hash, report))),
        Param::timestamptz(report.erased_at),
    };
    DADUR_TRY(change(c, "emit trace_erasure audit",
                     "INSERT INTO zuzadezuz.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, "
                     "emitted_at) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING",
                     audit));
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(backend_error(fmt::format("commit erasure tx: {}", done.error().message)));
  }
  erasure::log_kept_shared("delete_traces_for_agent_id_hash", audit_event_id, ids.shared.size(),
                           report.trace_llm_calls_kept_shared, report.detection_events_kept_shared);
  return report;
}

Result<backend::DsarDeletionReport> PostgresBackend::delete_traces_for_agent(std::string_view agent_id_hash,
                                                                             std::string_view signing_key_id,
                                                                             bool include_federation_key) const {
  DsarDeletionReport report;
  auto client = checkout();
  if (!client) return std::unexpected(backend_error(fmt::format("pool: {}", client.error().message)));
  auto tx = Transaction::begin(**client);
  if (!tx) return std::unexpected(backend_error(fmt::format("begin tx: {}", tx.error().message)));
  Client& c = **client;

  const Param pair[] = {Param::text(agent_id_hash), Param::text(signing_key_id)};
  const TraceIds ids = DADUR_TRY(collect_trace_ids(
      c, "SELECT DISTINCT trace_id FROM zuzadezuz.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2", pair,
      agent_id_hash));
  if (!ids.empty()) {
    DADUR_TRY_VOID(delete_llm_calls(
        c, ids, "SELECT event_id FROM zuzadezuz.trace_events WHERE agent_id_hash = $2 AND signing_key_id = $3", pair,
        report.trace_llm_calls_deleted, report.trace_llm_calls_kept_shared));
  }
  report.trace_events_deleted = DADUR_TRY(change(
      c, "delete trace_events", "DELETE FROM zuzadezuz.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2", pair));
  if (report.trace_events_deleted != 0) DADUR_TRY_VOID(clear_factor_rollup(c));

  if (include_federation_key) {
    const std::vector<std::string> keys = DADUR_TRY(texts(DADUR_TRY(
        run(c, "collect target_key_ids",
            "SELECT key_id FROM zuzadezuz.federation_keys WHERE identity_type = 'agent' AND identity_ref = $1 AND key_id = $2",
            pair))));
    if (!keys.empty()) {
      const Param key_ids[] = {Param::text_array(keys)};
      // Revocations of other keys that this key issued or signed stay (deleting them would
      // un-revoke those keys), and with them the key row they refer to and its own revocations.
      const std::uint64_t revoking_others = DADUR_TRY(count(
          c, "delete federation_revocations",
          "SELECT COUNT(*) FROM zuzadezuz.federation_revocations WHERE revoked_key_id <> ALL($1::text[]) "
          "AND (revoking_key_id = ANY($1::text[]) OR scrub_key_id = ANY($1::text[]))",
          key_ids));
      if (revoking_others > 0) {
        report.federation_revocations_kept = DADUR_TRY(count(
            c, "delete federation_revocations",
            "SELECT COUNT(*) FROM zuzadezuz.federation_revocations WHERE revoked_key_id = ANY($1::text[]) "
            "OR revoking_key_id = ANY($1::text[]) OR scrub_key_id = ANY($1::text[])",
            key_ids));
      } else {
        report.federation_revocations_deleted = DADUR_TRY(change(
            c, "delete federation_revocations",
            "DELETE FROM zuzadezuz.federation_revocations WHERE revoked_key_id = ANY($1::text[]) OR "
            "revoking_key_id = ANY($1::text[]) OR scrub_key_id    = ANY($1::text[])",
            key_ids));
      }
      report.federation_attestations_deleted = DADUR_TRY(change(
          c, "delete federation_attestations",
          "DELETE FROM zuzadezuz.federation_attestations WHERE attesting_key_id = ANY($1::text[]) OR "
          "attested_key_id  = ANY($1::text[]) OR scrub_key_id     = ANY($1::text[])",
          key_ids));
      if (revoking_others == 0) {
        report.federation_keys_deleted = DADUR_TRY(change(
            c, "delete federation_keys", "DELETE FROM zuzadezuz.federation_keys WHERE key_id = ANY($1::text[])", key_ids));
      }
    }
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(backend_error(fmt::format("commit dsar tx: {}", done.error().message)));
  }
  report.deleted_at = rfc3339::Instant::now();
  erasure::log_kept_shared("delete_traces_for_agent", "", ids.shared.size(), report.trace_llm_calls_kept_shared, 0);
  erasure::log_key_kept(report.federation_revocations_kept);
  return report;
}

}  // namespace dadur_persist::store::postgres

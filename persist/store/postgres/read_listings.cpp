
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/pool.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/postgres/row_decoders.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/read_sql.hpp"

namespace dadur_persist::store::postgres {

namespace rfc3339 = dadur_base::rfc3339;
using read_sql::Dialect;
using read_sql::Fragment;
using vuv::Error;
using vuv::ReadResult;

constexpr std::string_view UNSUPPORTED = "unsupported; v0.5.5 ships v1";

std::vector<Param> pg_values(const std::vector<read_sql::BindValue>& values) {
  std::vector<Param> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) out.push_back(Param::text(x));
          else if constexpr (std::is_same_v<T, std::int64_t>) out.push_back(Param::int8(x));
          else if constexpr (std::is_same_v<T, read_sql::Int32>) out.push_back(Param::int4(x.value));
          else if constexpr (std::is_same_v<T, double>) out.push_back(Param::float8(x));
          else if constexpr (std::is_same_v<T, bool>) out.push_back(Param::boolean(x));
          else if constexpr (std::is_same_v<T, rfc3339::Instant>) out.push_back(Param::timestamptz(x));
          else out.push_back(Param::text_array(x));
        },
        v);
  }
  return out;
}

namespace {

constexpr const char* LOG_TARGET = "dadur_persist::store::postgres";


ReadResult<PooledClient> checkout(const PostgresBackend& backend) {
  auto client = backend.checkout();
  if (!client) return std::unexpected(Error::backend(fmt::format("pool: {}", client.error().message)));
  return std::move(*client);
}

ReadResult<Rows> run(Client& client, std::string_view context, const Fragment& f) {
  const auto params = pg_values(f.values);
  auto rows = client.query(f.sql, params);
  if (!rows) return std::unexpected(Error::backend(fmt::format("{}: {}", context, rows.error().message)));
  return std::move(*rows);
}

// Every row decoded; the decoder's error is returned as it is.
template <class T, class Decode>
ReadResult<std::vector<T>> decode_all(const Rows& rows, Decode&& decode) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) out.push_back(DADUR_TRY(decode(rows.row(i))));
  return out;
}

template <class T>
auto get(const Row& row, std::string_view column) {
  return safe_get_with<T>(row, column, vuv::backend_error);
}

Error from_store(const store::Error& e) { return Error::backend(e.to_string()); }

dialect_rows::TextRow text_row(const Row& row) {
  dialect_rows::TextRow out;
  const int n = row.result().column_count();
  for (int c = 0; c < n; ++c) {
    if (row.result().is_null(row.index(), c)) {
      out.emplace_back();
    } else {
      out.emplace_back(std::string(row.result().value(row.index(), c)));
    }
  }
  return out;
}

}  // namespace

ReadResult<vuv::TraceSummary> pg_row_to_trace_summary(const Row& row) {
  vuv::TraceSummary s;
  s.trace_id = DADUR_TRY(get<std::string>(row, "trace_id"));
  s.thought_id = DADUR_TRY(get<std::string>(row, "thought_id"));
  s.task_id = DADUR_TRY(get<std::optional<std::string>>(row, "task_id"));
  s.agent_id_hash = DADUR_TRY(get<std::string>(row, "agent_id_hash"));
  s.agent_name = DADUR_TRY(get<std::optional<std::string>>(row, "agent_name"));
  s.agent_role = DADUR_TRY(get<std::optional<std::string>>(row, "agent_role"));
  s.deployment_domain = DADUR_TRY(get<std::optional<std::string>>(row, "deployment_domain"));
  s.deployment_type = DADUR_TRY(get<std::optional<std::string>>(row, "deployment_type"));
  s.started_at = DADUR_TRY(get<rfc3339::Instant>(row, "started_at"));
  s.completed_at = DADUR_TRY(get<rfc3339::Instant>(row, "completed_at"));
  const auto level = DADUR_TRY(get<std::string>(row, "trace_level"));
  const auto known = schema::envelope::trace_level_from_wire_str(level);
  if (!known) {
    return std::unexpected(Error::backend(fmt::format(
        "trace_level decode: unknown variant `{}`, expected one of `generic`, `detailed`, `full_traces`", level)));
  }
  s.trace_level = *known;
  s.schema_version = DADUR_TRY(get<std::string>(row, "schema_version"));
  s.signature_verified = DADUR_TRY(get<std::optional<bool>>(row, "signature_verified")).value_or(false);
  s.cognitive_state = DADUR_TRY(get<std::optional<std::string>>(row, "cognitive_state"));
  s.thought_type = DADUR_TRY(get<std::optional<std::string>>(row, "thought_type"));
  s.thought_depth = DADUR_TRY(get<std::optional<std::int32_t>>(row, "thought_depth"));
  s.csdma_plausibility_score = DADUR_TRY(get<std::optional<double>>(row, "csdma_plausibility_score"));
  s.dsdma_domain_alignment = DADUR_TRY(get<std::optional<double>>(row, "dsdma_domain_alignment"));
  s.dsdma_domain = DADUR_TRY(get<std::optional<std::string>>(row, "dsdma_domain"));
  s.idma_k_eff = DADUR_TRY(get<std::optional<double>>(row, "idma_k_eff"));
  s.idma_correlation_risk = DADUR_TRY(get<std::optional<double>>(row, "idma_correlation_risk"));
  s.idma_fragility_flag = DADUR_TRY(get<std::optional<bool>>(row, "idma_fragility_flag"));
  s.idma_phase = DADUR_TRY(get<std::optional<std::string>>(row, "idma_phase"));
  s.conscience_passed = DADUR_TRY(get<std::optional<bool>>(row, "conscience_passed"));
  s.action_was_overridden = DADUR_TRY(get<std::optional<bool>>(row, "action_was_overridden"));
  s.entropy_passed = DADUR_TRY(get<std::optional<bool>>(row, "entropy_passed"));
  s.coherence_passed = DADUR_TRY(get<std::optional<bool>>(row, "coherence_passed"));
  s.optimization_veto_passed = DADUR_TRY(get<std::optional<bool>>(row, "optimization_veto_passed"));
  s.epistemic_humility_passed = DADUR_TRY(get<std::optional<bool>>(row, "epistemic_humility_passed"));
  s.selected_action = DADUR_TRY(get<std::optional<std::string>>(row, "selected_action"));
  s.action_success = DADUR_TRY(get<std::optional<bool>>(row, "action_success"));
  s.llm_calls = DADUR_TRY(get<std::optional<std::int32_t>>(row, "llm_calls"));
  s.tokens_total = DADUR_TRY(get<std::optional<std::int32_t>>(row, "tokens_total"));
  s.cost_usd = DADUR_TRY(get<std::optional<double>>(row, "cost_usd"));
  return s;
}

ReadResult<vuv::aggregates::repository::PerTraceRow> pg_row_to_per_trace(const Row& row) {
  vuv::aggregates::repository::PerTraceRow p;
  p.deployment_domain = DADUR_TRY(get<std::optional<std::string>>(row, "deployment_domain"));
  p.agent_id_hash = DADUR_TRY(get<std::optional<std::string>>(row, "agent_id_hash"));
  p.plausibility = DADUR_TRY(get<std::optional<double>>(row, "plausibility"));
  p.alignment = DADUR_TRY(get<std::optional<double>>(row, "alignment"));
  p.conscience_passed = DADUR_TRY(get<std::optional<bool>>(row, "conscience_passed"));
  p.action_was_overridden = DADUR_TRY(get<std::optional<bool>>(row, "action_was_overridden"));
  p.entropy_passed = DADUR_TRY(get<std::optional<bool>>(row, "entropy_passed"));
  p.coherence_passed = DADUR_TRY(get<std::optional<bool>>(row, "coherence_passed"));
  p.optimization_veto_passed = DADUR_TRY(get<std::optional<bool>>(row, "optimization_veto_passed"));
  p.epistemic_humility_passed = DADUR_TRY(get<std::optional<bool>>(row, "epistemic_humility_passed"));
  p.selected_action = DADUR_TRY(get<std::optional<std::string>>(row, "selected_action"));
  p.action_success = DADUR_TRY(get<std::optional<bool>>(row, "action_success"));
  p.fragility_flag = DADUR_TRY(get<std::optional<bool>>(row, "fragility_flag"));
  p.fragility_phase = DADUR_TRY(get<std::optional<std::string>>(row, "fragility_phase"));
  return p;
}

federation::Result<federation::types::Attestation> pg_row_to_attestation(const Row& row) {
  return attestation_rows::read_attestation(text_row(row));
}
federation::Result<federation::types::Revocation> pg_row_to_revocation(const Row& row) {
  return attestation_rows::read_revocation(text_row(row));
}

namespace {

template <class T, class Decode>
ReadResult<std::vector<T>> directory_rows(const Rows& rows, std::string_view record, Decode&& decode) {
  std::vector<T> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto item = decode(rows.row(i));
    if (!item) return std::unexpected(Error::backend(fmt::format("decode {}: {}", record, item.error().to_string())));
    out.push_back(std::move(*item));
  }
  return out;
}

ReadResult<vuv::AttestationListPage> attestation_page(const PostgresBackend& backend, std::string_view op,
                                                      const vuv::AttestationFilter& filter,
                                                      const std::optional<std::string>& target,
                                                      const std::optional<vuv::AttestationCursor>& cursor,
                                                      std::int64_t limit, const vuv::CallerScope& scope) {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  auto client = DADUR_TRY(checkout(backend));
  if (auto e = read_sql::cursor_version_error(cursor, "AttestationCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto f = read_sql::attestation_list_statement(Dialect::Postgres, filter, target, cursor, limit, scope);
  const auto rows = DADUR_TRY(run(*client, op, f));
  auto items = DADUR_TRY(directory_rows<federation::types::Attestation>(rows, "Attestation", pg_row_to_attestation));
  return read_sql::page_of<vuv::AttestationListPage>(std::move(items), limit, vuv::AttestationCursor::from_trailing);
}

}  // namespace

ReadResult<vuv::TraceListPage> PostgresReadEngine::list_trace_summaries(vuv::TraceFilter filter,
                                                                        std::optional<vuv::TraceCursor> cursor,
                                                                        std::int64_t limit, vuv::CallerScope scope) const {
  if (auto e = read_sql::trace_limit_error(limit)) return std::unexpected(*e);
  if (auto e = read_sql::cursor_version_error(cursor, "cursor", "not supported (expected v1)")) return std::unexpected(*e);
  auto client = DADUR_TRY(checkout(*backend_));
  const auto f = read_sql::trace_list_statement(Dialect::Postgres, filter, cursor, limit, scope);
  const auto rows = DADUR_TRY(run(*client, "list_trace_summaries", f));
  auto items = DADUR_TRY(decode_all<vuv::TraceSummary>(rows, pg_row_to_trace_summary));
  return read_sql::page_of<vuv::TraceListPage>(std::move(items), limit, [](const auto& last) {
    return vuv::TraceCursor::from_trailing(last.started_at, last.trace_id);
  });
}

ReadResult<std::optional<vuv::TraceSummary>> PostgresReadEngine::get_trace_summary(std::string trace_id,
                                                                                   vuv::CallerScope scope) const {
  auto client = DADUR_TRY(checkout(*backend_));
  const auto f = read_sql::trace_summary_statement(Dialect::Postgres, trace_id, scope);
  const auto rows = DADUR_TRY(run(*client, "get_trace_summary", f));
  if (rows.empty()) return std::nullopt;
  return std::optional(DADUR_TRY(pg_row_to_trace_summary(rows.row(0))));
}

ReadResult<std::optional<vuv::TraceDetail>> PostgresReadEngine::get_trace_detail(std::string trace_id,
                                                                                 vuv::CallerScope scope) const {
  auto client = DADUR_TRY(checkout(*backend_));
  vuv::TraceDetail detail;
  {
    const auto f = read_sql::trace_summary_statement(Dialect::Postgres, trace_id, scope);
    const auto rows = DADUR_TRY(run(*client, "get_trace_summary", f));
    if (rows.empty()) return std::nullopt;
    detail.summary = DADUR_TRY(pg_row_to_trace_summary(rows.row(0)));
  }
  const auto events_f = read_sql::trace_components_statement(Dialect::Postgres, trace_id, scope);
  const auto events = DADUR_TRY(run(*client, "get_trace_detail components", events_f));
  if (events.empty()) return std::nullopt;
  {
    const Row first = events.row(0);
    auto& env = detail.envelope;
    env.signature = DADUR_TRY(get<std::optional<std::string>>(first, "signature")).value_or("");
    env.signature_key_id = DADUR_TRY(get<std::optional<std::string>>(first, "signing_key_id")).value_or("");
    env.original_content_hash = DADUR_TRY(get<std::optional<std::string>>(first, "original_content_hash"));
    env.scrub_signature = DADUR_TRY(get<std::optional<std::string>>(first, "scrub_signature"));
    env.scrub_key_id = DADUR_TRY(get<std::optional<std::string>>(first, "scrub_key_id"));
    env.scrub_timestamp = DADUR_TRY(get<std::optional<rfc3339::Instant>>(first, "scrub_timestamp"));
    env.pii_scrubbed = DADUR_TRY(get<bool>(first, "pii_scrubbed"));
  }
  for (int i = 0; i < events.size(); ++i) {
    auto decoded = pg_row_to_event_row(events.row(i));
    if (!decoded) return std::unexpected(Error::backend(fmt::format("event row decode: {}", decoded.error().to_string())));
    auto& e = decoded->second;
    detail.components.push_back(
        vuv::list::traces::TraceComponentRow{std::move(e.step_point), e.event_type, e.attempt_index, e.ts, std::move(e.payload)});
  }
  const auto calls_f = read_sql::trace_llm_calls_statement(Dialect::Postgres, trace_id, scope);
  const auto calls = DADUR_TRY(run(*client, "get_trace_detail llm_calls", calls_f));
  for (int i = 0; i < calls.size(); ++i) {
    auto call = pg_row_to_llm_call_row(calls.row(i));
    if (!call) return std::unexpected(from_store(call.error()));
    detail.llm_calls.push_back(std::move(*call));
  }
  return std::optional(std::move(detail));
}

ReadResult<vuv::LlmCallListPage> PostgresReadEngine::list_llm_calls(vuv::LlmCallFilter filter,
                                                                    std::optional<vuv::LlmCallCursor> cursor,
                                                                    std::int64_t limit, vuv::CallerScope scope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  auto client = DADUR_TRY(checkout(*backend_));
  if (auto e = read_sql::cursor_version_error(cursor, "LlmCallCursor", UNSUPPORTED)) return std::unexpected(*e);
  if (cursor && cursor->last_attempt_index > 2147483647U) {
    return std::unexpected(Error::invalid_cursor(fmt::format("last_attempt_index {} out of i32 range", cursor->last_attempt_index)));
  }
  const auto f = read_sql::llm_list_statement(Dialect::Postgres, filter, cursor, limit, scope);
  const auto rows = DADUR_TRY(run(*client, "list_llm_calls", f));
  vuv::LlmCallListPage page;
  std::int64_t last_call_id = 0;
  for (int i = 0; i < rows.size(); ++i) {
    auto call = pg_row_to_llm_call_row(rows.row(i));
    if (!call) return std::unexpected(from_store(call.error()));
    last_call_id = DADUR_TRY(get<std::int64_t>(rows.row(i), "call_id"));
    page.items.push_back(std::move(*call));
  }
  if (static_cast<std::int64_t>(page.items.size()) == limit) {
    const auto& last = page.items.back();
    page.next_cursor = vuv::LlmCallCursor::from_trailing(last.ts, last.trace_id, last.attempt_index, last_call_id);
  }
  return page;
}

ReadResult<vuv::RepositoryStatistics> PostgresReadEngine::get_repository_statistics(vuv::RepositoryFilter filter,
                                                                                    vuv::CallerScope scope) const {
  return read_sql::cached_repository_statistics(
      backend_->components(), filter, scope,
      [&]() -> ReadResult<std::vector<vuv::aggregates::repository::PerTraceRow>> {
        auto client = DADUR_TRY(checkout(*backend_));
        const auto f = read_sql::repository_statement(Dialect::Postgres, filter, scope);
        const auto rows = DADUR_TRY(run(*client, "get_repository_statistics", f));
        std::vector<vuv::aggregates::repository::PerTraceRow> per_trace;
        std::int64_t malformed = 0;
        for (int i = 0; i < rows.size(); ++i) {
          per_trace.push_back(DADUR_TRY(pg_row_to_per_trace(rows.row(i))));
          malformed += DADUR_TRY(get<std::int64_t>(rows.row(i), "malformed_values"));
        }
        if (malformed > 0) {
          dadur_base::log::warn(LOG_TARGET,
                                "repository statistics left out payload values that read as no boolean or number",
                                {{"malformed_values", std::to_string(malformed)}});
        }
        return per_trace;
      });
}

ReadResult<vuv::ScrubAggregate> PostgresReadEngine::aggregate_scrub_stats(vuv::TimeWindow window,
                                                                          vuv::CallerScope scope) const {
  auto client = DADUR_TRY(checkout(*backend_));
  const auto f = read_sql::scrub_statement(Dialect::Postgres, window, scope);
  const auto rows = DADUR_TRY(run(*client, "aggregate_scrub_stats", f));
  if (rows.size() != 1) {
    return std::unexpected(Error::backend(fmt::format("aggregate_scrub_stats: query returned {} rows, expected one", rows.size())));
  }
  const Row row = rows.row(0);
  vuv::ScrubAggregate out;
  out.window = window;
  out.envelopes_scrubbed = DADUR_TRY(get<std::int64_t>(row, "total_scrubbed"));
  const std::pair<const char*, schema::TraceLevel> levels[] = {{"c_generic", schema::TraceLevel::Generic},
                                                               {"c_detailed", schema::TraceLevel::Detailed},
                                                               {"c_full", schema::TraceLevel::FullTraces}};
  for (const auto& [column, level] : levels) {
    const auto n = DADUR_TRY(get<std::int64_t>(row, column));
    if (n > 0) out.by_trace_level[level] = n;
  }
  return out;
}

ReadResult<vuv::FederationKeyListPage> PostgresReadEngine::list_federation_keys(
    vuv::FederationKeyFilter filter, std::optional<vuv::FederationKeyCursor> cursor, std::int64_t limit,
    vuv::CallerScope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  auto client = DADUR_TRY(checkout(*backend_));
  if (auto e = read_sql::cursor_version_error(cursor, "FederationKeyCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto f = read_sql::key_list_statement(Dialect::Postgres, filter, cursor, limit);
  const auto rows = DADUR_TRY(run(*client, "list_federation_keys", f));
  auto items = DADUR_TRY(directory_rows<federation::KeyRecord>(rows, "KeyRecord", pg_row_to_key_record));
  return read_sql::page_of<vuv::FederationKeyListPage>(std::move(items), limit, [](const auto& last) {
    return vuv::FederationKeyCursor::from_trailing(last.valid_from, last.key_id);
  });
}

ReadResult<vuv::AttestationListPage> PostgresReadEngine::list_attestations(vuv::AttestationFilter filter,
                                                                           std::optional<vuv::AttestationCursor> cursor,
                                                                           std::int64_t limit, vuv::CallerScope scope) const {
  return attestation_page(*backend_, "list_attestations", filter, std::nullopt, cursor, limit, scope);
}

ReadResult<vuv::AttestationListPage> PostgresReadEngine::list_attestations_for(std::string target_key_id,
                                                                               std::optional<vuv::AttestationCursor> cursor,
                                                                               std::int64_t limit, vuv::CallerScope scope) const {
  return attestation_page(*backend_, "list_attestations_for", {}, target_key_id, cursor, limit, scope);
}

ReadResult<vuv::RevocationListPage> PostgresReadEngine::list_revocations(vuv::RevocationFilter filter,
                                                                         std::optional<vuv::RevocationCursor> cursor,
                                                                         std::int64_t limit, vuv::CallerScope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  auto client = DADUR_TRY(checkout(*backend_));
  if (auto e = read_sql::cursor_version_error(cursor, "RevocationCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto f = read_sql::revocation_list_statement(Dialect::Postgres, filter, cursor, limit);
  const auto rows = DADUR_TRY(run(*client, "list_revocations", f));
  auto items = DADUR_TRY(directory_rows<federation::types::Revocation>(rows, "Revocation", pg_row_to_revocation));
  return read_sql::page_of<vuv::RevocationListPage>(std::move(items), limit, [](const auto& last) {
    return vuv::RevocationCursor::from_trailing(last.revoked_at, last.revocation_id);
  });
}

// ---- corpus analytics -----------------------------------------------------------------------

ReadResult<vuv::TaskListPage> PostgresReadEngine::list_tasks(vuv::TaskFilter filter, std::optional<vuv::TaskCursor> cursor,
                                                             std::int64_t limit, vuv::CallerScope scope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  auto client = DADUR_TRY(checkout(*backend_));
  if (auto e = read_sql::cursor_version_error(cursor, "TaskCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto page_f = read_sql::task_page_statement(Dialect::Postgres, filter, cursor, limit, scope);
  const auto rows = DADUR_TRY(run(*client, "list_tasks page", page_f));
  std::vector<vuv::list::tasks::TaskHeader> headers;
  std::vector<std::string> ids;
  headers.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    const Row row = rows.row(i);
    vuv::list::tasks::TaskHeader h;
    h.task_id = DADUR_TRY(get<std::string>(row, "task_id"));
    h.earliest_at = DADUR_TRY(get<rfc3339::Instant>(row, "earliest_at"));
    h.latest_at = DADUR_TRY(get<rfc3339::Instant>(row, "latest_at"));
    h.initial_observation = DADUR_TRY(get<std::optional<std::string>>(row, "initial_observation"));
    ids.push_back(h.task_id);
    headers.push_back(std::move(h));
  }
  const auto traces_f = read_sql::task_traces_statement(Dialect::Postgres, ids, scope);
  const auto trace_rows = DADUR_TRY(run(*client, "list_tasks traces", traces_f));
  std::map<std::string, std::vector<vuv::TraceSummary>> traces;
  for (int i = 0; i < trace_rows.size(); ++i) {
    const Row row = trace_rows.row(i);
    auto task_id = DADUR_TRY(get<std::string>(row, "_tg_task_id"));
    traces[std::move(task_id)].push_back(DADUR_TRY(pg_row_to_trace_summary(row)));
  }
  return vuv::list::tasks::task_page(vuv::list::tasks::assemble_groups(std::move(headers), std::move(traces)), limit);
}

ReadResult<vuv::CorpusShape> PostgresReadEngine::corpus_shape(vuv::CorpusShapeFilter filter, vuv::CallerScope scope) const {
  auto client = DADUR_TRY(checkout(*backend_));
  const auto st = read_sql::corpus_statements(Dialect::Postgres, filter, scope);
  auto statement = [&](const std::string& sql) { return Fragment{sql, st.values}; };
  vuv::CorpusShape out;
  out.window = filter.time_window;
  {
    const auto rows = DADUR_TRY(run(*client, "corpus_shape totals", statement(st.totals)));
    if (rows.size() != 1) {
      return std::unexpected(Error::backend(fmt::format("corpus_shape totals: query returned {} rows, expected one", rows.size())));
    }
    const Row row = rows.row(0);
    auto totals = DADUR_TRY(read_sql::corpus_totals_from([&](std::string_view column) { return get<std::int64_t>(row, column); }));
    out.total_traces = totals.total_traces;
    out.by_task_class = std::move(totals.by_task_class);
  }
  {
    const auto rows = DADUR_TRY(run(*client, "corpus_shape qa", statement(st.qa)));
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      const auto lang = DADUR_TRY(get<std::optional<std::string>>(row, "lang"));
      const auto qnum = DADUR_TRY(get<std::optional<std::int32_t>>(row, "qnum"));
      const auto n = DADUR_TRY(get<std::int64_t>(row, "n"));
      if (lang) out.by_qa_language[*lang] += n;
      if (qnum) out.by_qa_question_num[*qnum] += n;
    }
  }
  {
    const auto rows = DADUR_TRY(run(*client, "corpus_shape agent", statement(st.agent)));
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      const auto k = DADUR_TRY(get<std::string>(row, "k"));
      auto v = DADUR_TRY(get<std::string>(row, "v"));
      const auto n = DADUR_TRY(get<std::int64_t>(row, "n"));
      if (k == "an") out.by_agent_name[std::move(v)] = n;
      else if (k == "av") out.by_agent_version[std::move(v)] = n;
      else if (k == "dr") out.by_deployment_region[std::move(v)] = n;
    }
  }
  {
    const auto rows = DADUR_TRY(run(*client, "corpus_shape model", statement(st.model)));
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      auto k = DADUR_TRY(get<std::string>(row, "k"));
      out.by_primary_model[std::move(k)] = DADUR_TRY(get<std::int64_t>(row, "n"));
    }
  }
  return out;
}

ReadResult<vuv::LlmCostAggregate> PostgresReadEngine::aggregate_llm_costs(vuv::LlmCallFilter filter,
                                                                          vuv::CallerScope scope) const {
  auto client = DADUR_TRY(checkout(*backend_));
  const auto st = read_sql::llm_cost_statements(Dialect::Postgres, filter, scope);
  auto statement = [&](const std::string& sql) { return Fragment{sql, st.values}; };
  auto read_int = [](const Row& row) { return [&row](std::string_view name) { return get<std::int64_t>(row, name); }; };
  auto read_cost = [](const Row& row) { return [&row](std::string_view name) { return get<double>(row, name); }; };
  vuv::LlmCostAggregate out;
  out.time_window = filter.time_window;
  {
    const auto rows = DADUR_TRY(run(*client, "agg_llm_costs by_model", statement(st.by_model)));
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      vuv::aggregates::llm::ModelCostStats m;
      m.model = DADUR_TRY(get<std::string>(row, "k"));
      DADUR_TRY_VOID(read_sql::read_cost_figures(m, read_int(row), read_cost(row)));
      m.error_count = DADUR_TRY(get<std::int64_t>(row, "error_count"));
      out.by_model.insert_or_assign(m.model, m);
    }
  }
  {
    const auto rows = DADUR_TRY(run(*client, "agg_llm_costs by_agent", statement(st.by_agent)));
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      // Calls whose event names no agent belong to no agent record, as on SQLite.
      auto k = DADUR_TRY(get<std::optional<std::string>>(row, "k"));
      vuv::aggregates::llm::AgentCostStats a;
      a.agent_name = DADUR_TRY(get<std::optional<std::string>>(row, "agent_name"));
      DADUR_TRY_VOID(read_sql::read_cost_figures(a, read_int(row), read_cost(row)));
      if (!k) continue;
      a.agent_id_hash = *k;
      out.by_agent.insert_or_assign(std::move(*k), std::move(a));
    }
  }
  {
    const auto rows = DADUR_TRY(run(*client, "agg_llm_costs by_domain", statement(st.by_domain)));
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      vuv::aggregates::llm::DomainCostStats d;
      d.deployment_domain = DADUR_TRY(get<std::string>(row, "k"));
      d.call_count = DADUR_TRY(get<std::int64_t>(row, "call_count"));
      d.cost_usd = DADUR_TRY(get<double>(row, "cost_usd"));
      out.by_domain.insert_or_assign(d.deployment_domain, d);
    }
  }
  const auto rows = DADUR_TRY(run(*client, "agg_llm_costs totals", statement(st.totals)));
  if (rows.size() != 1) {
    return std::unexpected(Error::backend(fmt::format("agg_llm_costs totals: query returned {} rows, expected one", rows.size())));
  }
  const Row row = rows.row(0);
  DADUR_TRY_VOID(read_sql::read_cost_figures(out.totals, read_int(row), read_cost(row)));
  out.totals.error_count = DADUR_TRY(get<std::int64_t>(row, "error_count"));
  return out;
}

}  // namespace dadur_persist::store::postgres

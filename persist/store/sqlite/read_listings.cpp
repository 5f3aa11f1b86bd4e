#include <limits>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/store/read_sql.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/store/sqlite/row_decoders.hpp"

namespace dadur_persist::store::sqlite {

namespace rfc3339 = dadur_base::rfc3339;
using read_sql::Dialect;
using read_sql::Fragment;
using vuv::Error;
using vuv::ReadResult;

constexpr std::string_view UNSUPPORTED = "unsupported; v1 only";

std::vector<Value> sqlite_values(const std::vector<read_sql::BindValue>& values) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, std::int64_t>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, read_sql::Int32>) out.emplace_back(std::int64_t{x.value});
          else if constexpr (std::is_same_v<T, double>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, bool>) out.emplace_back(std::int64_t{x ? 1 : 0});
          else if constexpr (std::is_same_v<T, rfc3339::Instant>) out.emplace_back(read_sql::sqlite_time_text(x));
          else out.emplace_back(fmt::format("{}", fmt::join(x, ",")));
        },
        v);
  }
  return out;
}

namespace {


Error failed(std::string_view context, const SqliteError& e) { return Error::backend(fmt::format("{}: {}", context, e.message)); }

// Prepares and binds the statement: "{op} prepare" / "{op} query" failures.
ReadResult<Statement> prepare(Connection& conn, std::string_view op, const Fragment& f) {
  auto stmt = conn.prepare(f.sql);
  if (!stmt) return std::unexpected(failed(fmt::format("{} prepare", op), stmt.error()));
  const auto values = sqlite_values(f.values);
  if (auto bound = bind_all(*stmt, values); !bound) return std::unexpected(failed(fmt::format("{} query", op), bound.error()));
  return std::move(*stmt);
}

// Every row of the statement decoded; "{op} row" for a failing step or row (or `row_context`).
template <class T, class Decode>
ReadResult<std::vector<T>> collect(Statement& stmt, std::string_view row_context, Decode&& decode) {
  std::vector<T> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(failed(row_context, more.error()));
    if (!*more) break;
    auto item = decode(stmt);
    if (!item) return std::unexpected(failed(row_context, item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T, class Decode>
ReadResult<std::vector<T>> run_rows(const SqliteBackend& backend, std::string_view op, const Fragment& f, Decode&& decode) {
  return backend.with_read_connection([&](Connection& conn) -> ReadResult<std::vector<T>> {
    auto stmt = DADUR_TRY(prepare(conn, op, f));
    return collect<T>(stmt, fmt::format("{} row", op), decode);
  });
}

SqliteError row_error(std::string text) { return SqliteError{0, std::move(text)}; }

class SummaryReader : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;

  std::expected<std::string, SqliteError> text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, false));
    return row_.column_text(i);
  }
  std::expected<std::optional<std::string>, SqliteError> opt_text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return row_.column_text(i);
  }
  std::expected<std::optional<double>, SqliteError> opt_double(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Real, Storage::Integer}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return row_.column_double(i);
  }
  std::expected<rfc3339::Instant, SqliteError> time(std::string_view name) const {
    const auto t = DADUR_TRY(text(name));
    auto at = parse_rfc3339(t);
    if (!at) return std::unexpected(row_error(fmt::format("column {}: not a date-time: {}", name, t)));
    return *at;
  }
  // An integer within 32 bits; beyond it none (`lenient`) or a failure.
  std::expected<std::optional<std::int32_t>, SqliteError> opt_int32(std::string_view name, bool lenient) const {
    const auto v = DADUR_TRY(opt_integer(name));
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
      if (lenient) return std::nullopt;
      return std::unexpected(row_error(fmt::format("column {}: {} out of range for i32", name, *v)));
    }
    return static_cast<std::int32_t>(*v);
  }
};

}  // namespace

std::expected<vuv::TraceSummary, SqliteError> sqlite_row_to_trace_summary(const Statement& row) {
  const SummaryReader r(row);
  vuv::TraceSummary s;
  s.trace_id = DADUR_TRY(r.text("trace_id"));
  s.thought_id = DADUR_TRY(r.text("thought_id"));
  s.task_id = DADUR_TRY(r.opt_text("task_id"));
  s.agent_id_hash = DADUR_TRY(r.text("agent_id_hash"));
  s.agent_name = DADUR_TRY(r.opt_text("agent_name"));
  s.agent_role = DADUR_TRY(r.opt_text("agent_role"));
  s.deployment_domain = DADUR_TRY(r.opt_text("deployment_domain"));
  s.deployment_type = DADUR_TRY(r.opt_text("deployment_type"));
  s.started_at = DADUR_TRY(r.time("started_at"));
  s.completed_at = DADUR_TRY(r.time("completed_at"));
  const auto level = DADUR_TRY(r.text("trace_level"));
  const auto known = schema::envelope::trace_level_from_wire_str(level);
  if (!known) return std::unexpected(row_error(fmt::format("unknown trace_level: {}", level)));
  s.trace_level = *known;
  s.schema_version = DADUR_TRY(r.text("schema_version"));
  const auto verified = DADUR_TRY(r.opt_integer("signature_verified"));
  s.signature_verified = verified.value_or(0) != 0;
  s.cognitive_state = DADUR_TRY(r.opt_text("cognitive_state"));
  s.thought_type = DADUR_TRY(r.opt_text("thought_type"));
  s.thought_depth = DADUR_TRY(r.opt_int32("thought_depth", true));
  s.csdma_plausibility_score = DADUR_TRY(r.opt_double("csdma_plausibility_score"));
  s.dsdma_domain_alignment = DADUR_TRY(r.opt_double("dsdma_domain_alignment"));
  s.dsdma_domain = DADUR_TRY(r.opt_text("dsdma_domain"));
  s.idma_k_eff = DADUR_TRY(r.opt_double("idma_k_eff"));
  s.idma_correlation_risk = DADUR_TRY(r.opt_double("idma_correlation_risk"));
  s.idma_fragility_flag = DADUR_TRY(sqlite_opt_bool(row, "idma_fragility_flag"));
  s.idma_phase = DADUR_TRY(r.opt_text("idma_phase"));
  s.conscience_passed = DADUR_TRY(sqlite_opt_bool(row, "conscience_passed"));
  s.action_was_overridden = DADUR_TRY(sqlite_opt_bool(row, "action_was_overridden"));
  s.entropy_passed = DADUR_TRY(sqlite_opt_bool(row, "entropy_passed"));
  s.coherence_passed = DADUR_TRY(sqlite_opt_bool(row, "coherence_passed"));
  s.optimization_veto_passed = DADUR_TRY(sqlite_opt_bool(row, "optimization_veto_passed"));
  s.epistemic_humility_passed = DADUR_TRY(sqlite_opt_bool(row, "epistemic_humility_passed"));
  s.selected_action = DADUR_TRY(r.opt_text("selected_action"));
  s.action_success = DADUR_TRY(sqlite_opt_bool(row, "action_success"));
  s.llm_calls = DADUR_TRY(r.opt_int32("llm_calls", false));
  s.tokens_total = DADUR_TRY(r.opt_int32("tokens_total", false));
  s.cost_usd = DADUR_TRY(r.opt_double("cost_usd"));
  return s;
}

vuv::aggregates::repository::PerTraceRow sqlite_row_to_per_trace(const Statement& row) {
  auto storage = [&](std::string_view name) -> std::optional<std::pair<int, Storage>> {
    const auto i = row.column_index(name);
    if (!i) return std::nullopt;
    return std::pair{*i, row.column_storage(*i)};
  };
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const auto c = storage(name);
    if (!c || c->second != Storage::Text) return std::nullopt;
    return row.column_text(c->first);
  };
  auto number = [&](std::string_view name) -> std::optional<double> {
    const auto c = storage(name);
    if (!c || (c->second != Storage::Real && c->second != Storage::Integer)) return std::nullopt;
    return row.column_double(c->first);
  };
  auto flag = [&](std::string_view name) -> std::optional<bool> {
    const auto c = storage(name);
    if (!c || c->second != Storage::Integer) return std::nullopt;
    return row.column_int64(c->first) != 0;
  };
  vuv::aggregates::repository::PerTraceRow p;
  p.deployment_domain = text("deployment_domain");
  p.agent_id_hash = text("agent_id_hash");
  p.plausibility = number("plausibility");
  p.alignment = number("alignment");
  p.conscience_passed = flag("conscience_passed");
  p.action_was_overridden = flag("action_was_overridden");
  p.entropy_passed = flag("entropy_passed");
  p.coherence_passed = flag("coherence_passed");
  p.optimization_veto_passed = flag("optimization_veto_passed");
  p.epistemic_humility_passed = flag("epistemic_humility_passed");
  p.selected_action = text("selected_action");
  p.action_success = flag("action_success");
  p.fragility_flag = flag("fragility_flag");
  p.fragility_phase = text("fragility_phase");
  return p;
}

namespace {

dialect_rows::TextRow text_row(const Statement& row) {
  dialect_rows::TextRow out;
  for (int c = 0; c < row.column_count(); ++c) {
    if (row.column_is_null(c)) {
      out.emplace_back();
    } else {
      out.emplace_back(row.column_text(c));
    }
  }
  return out;
}

template <class T>
std::expected<T, SqliteError> directory_row(const federation::Result<T>& decoded) {
  if (!decoded) return std::unexpected(row_error(decoded.error().to_string()));
  return *decoded;
}

ReadResult<vuv::AttestationListPage> attestation_page(const SqliteBackend& backend, std::string_view op,
                                                      const vuv::AttestationFilter& filter,
                                                      const std::optional<std::string>& target,
                                                      const std::optional<vuv::AttestationCursor>& cursor,
                                                      std::int64_t limit, const vuv::CallerScope& scope) {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  if (auto e = read_sql::cursor_version_error(cursor, "AttestationCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto f = read_sql::attestation_list_statement(Dialect::Sqlite, filter, target, cursor, limit, scope);
  auto rows = DADUR_TRY(run_rows<federation::types::Attestation>(backend, op, f, sqlite_row_to_attestation));
  return read_sql::page_of<vuv::AttestationListPage>(std::move(rows), limit, vuv::AttestationCursor::from_trailing);
}

}  // namespace

std::expected<federation::types::Attestation, SqliteError> sqlite_row_to_attestation(const Statement& row) {
  return directory_row(attestation_rows::read_attestation(text_row(row)));
}
std::expected<federation::types::Revocation, SqliteError> sqlite_row_to_revocation(const Statement& row) {
  return directory_row(attestation_rows::read_revocation(text_row(row)));
}

ReadResult<vuv::TraceListPage> SqliteReadEngine::list_trace_summaries(vuv::TraceFilter filter,
                                                                      std::optional<vuv::TraceCursor> cursor,
                                                                      std::int64_t limit, vuv::CallerScope scope) const {
  if (auto e = read_sql::trace_limit_error(limit)) return std::unexpected(*e);
  if (auto e = read_sql::cursor_version_error(cursor, "cursor", "not supported (expected v1)")) return std::unexpected(*e);
  const auto f = read_sql::trace_list_statement(Dialect::Sqlite, filter, cursor, limit, scope);
  auto rows = DADUR_TRY(run_rows<vuv::TraceSummary>(*backend_, "list_trace_summaries", f, sqlite_row_to_trace_summary));
  return read_sql::page_of<vuv::TraceListPage>(std::move(rows), limit, [](const auto& last) {
    return vuv::TraceCursor::from_trailing(last.started_at, last.trace_id);
  });
}

ReadResult<std::optional<vuv::TraceSummary>> SqliteReadEngine::get_trace_summary(std::string trace_id,
                                                                                 vuv::CallerScope scope) const {
  const auto f = read_sql::trace_summary_statement(Dialect::Sqlite, trace_id, scope);
  return backend_->with_read_connection([&](Connection& conn) -> ReadResult<std::optional<vuv::TraceSummary>> {
    auto stmt = conn.prepare(f.sql);
    if (!stmt) return std::unexpected(failed("get_trace_summary prepare", stmt.error()));
    const auto values = sqlite_values(f.values);
    if (auto b = bind_all(*stmt, values); !b) return std::unexpected(failed("get_trace_summary query", b.error()));
    auto more = stmt->step();
    if (!more) return std::unexpected(failed("get_trace_summary query", more.error()));
    if (!*more) return std::nullopt;
    auto s = sqlite_row_to_trace_summary(*stmt);
    if (!s) return std::unexpected(failed("get_trace_summary query", s.error()));
    return std::optional(std::move(*s));
  });
}

ReadResult<std::optional<vuv::TraceDetail>> SqliteReadEngine::get_trace_detail(std::string trace_id,
                                                                               vuv::CallerScope scope) const {
  const auto summary_f = read_sql::trace_summary_statement(Dialect::Sqlite, trace_id, scope);
  const auto components_f = read_sql::trace_components_statement(Dialect::Sqlite, trace_id, scope);
  const auto calls_f = read_sql::trace_llm_calls_statement(Dialect::Sqlite, trace_id, scope);
  return backend_->with_read_connection([&](Connection& conn) -> ReadResult<std::optional<vuv::TraceDetail>> {
    vuv::TraceDetail detail;
    {
      auto stmt = conn.prepare(summary_f.sql);
      if (!stmt) return std::unexpected(failed("get_trace_detail summary prepare", stmt.error()));
      const auto values = sqlite_values(summary_f.values);
      if (auto b = bind_all(*stmt, values); !b) return std::unexpected(failed("get_trace_detail summary", b.error()));
      auto more = stmt->step();
      if (!more) return std::unexpected(failed("get_trace_detail summary", more.error()));
      if (!*more) return std::nullopt;
      auto s = sqlite_row_to_trace_summary(*stmt);
      if (!s) return std::unexpected(failed("get_trace_detail summary", s.error()));
      detail.summary = std::move(*s);
    }
    auto events_stmt = DADUR_TRY(prepare(conn, "get_trace_detail components", components_f));
    auto events = DADUR_TRY((collect<std::pair<std::int64_t, TraceEventRow>>(events_stmt, "get_trace_detail components row",
                                                                             sqlite_row_to_event_row)));
    if (events.empty()) return std::nullopt;
    const TraceEventRow& first = events.front().second;
    detail.envelope = vuv::list::traces::TraceEnvelopeRefs{first.signature,      first.signing_key_id,
                                                           first.original_content_hash, first.scrub_signature,
                                                           first.scrub_key_id,   first.scrub_timestamp,
                                                           first.pii_scrubbed};
    for (auto& [id, e] : events) {
      detail.components.push_back(
          vuv::list::traces::TraceComponentRow{std::move(e.step_point), e.event_type, e.attempt_index, e.ts, std::move(e.payload)});
    }
    auto calls_stmt = DADUR_TRY(prepare(conn, "get_trace_detail llm", calls_f));
    detail.llm_calls = DADUR_TRY(collect<TraceLlmCallRow>(calls_stmt, "get_trace_detail llm row", sqlite_row_to_llm_call_row));
    return std::optional(std::move(detail));
  });
}

ReadResult<vuv::LlmCallListPage> SqliteReadEngine::list_llm_calls(vuv::LlmCallFilter filter,
                                                                  std::optional<vuv::LlmCallCursor> cursor,
                                                                  std::int64_t limit, vuv::CallerScope scope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  if (auto e = read_sql::cursor_version_error(cursor, "LlmCallCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto f = read_sql::llm_list_statement(Dialect::Sqlite, filter, cursor, limit, scope);
  using Row = std::pair<TraceLlmCallRow, std::int64_t>;
  auto rows = DADUR_TRY(run_rows<Row>(*backend_, "list_llm_calls", f, [](const Statement& row) -> std::expected<Row, SqliteError> {
    auto call = DADUR_TRY(sqlite_row_to_llm_call_row(row));
    const auto id = DADUR_TRY(ColumnReader(row).integer("call_id"));
    return Row{std::move(call), id};
  }));
  vuv::LlmCallListPage page;
  if (static_cast<std::int64_t>(rows.size()) == limit) {
    const auto& [last, id] = rows.back();
    page.next_cursor = vuv::LlmCallCursor::from_trailing(last.ts, last.trace_id, last.attempt_index, id);
  }
  for (auto& [call, id] : rows) page.items.push_back(std::move(call));
  return page;
}

ReadResult<vuv::RepositoryStatistics> SqliteReadEngine::get_repository_statistics(vuv::RepositoryFilter filter,
                                                                                  vuv::CallerScope scope) const {
  return read_sql::cached_repository_statistics(backend_->components(), filter, scope, [&] {
    const auto f = read_sql::repository_statement(Dialect::Sqlite, filter, scope);
    return run_rows<vuv::aggregates::repository::PerTraceRow>(
        *backend_, "get_repository_statistics", f,
        [](const Statement& row) -> std::expected<vuv::aggregates::repository::PerTraceRow, SqliteError> {
          return sqlite_row_to_per_trace(row);
        });
  });
}

ReadResult<vuv::ScrubAggregate> SqliteReadEngine::aggregate_scrub_stats(vuv::TimeWindow window, vuv::CallerScope scope) const {
  const auto f = read_sql::scrub_statement(Dialect::Sqlite, window, scope);
  return backend_->with_read_connection([&](Connection& conn) -> ReadResult<vuv::ScrubAggregate> {
    auto stmt = conn.prepare(f.sql);
    if (!stmt) return std::unexpected(failed("aggregate_scrub_stats prepare", stmt.error()));
    auto read = [&]() -> std::expected<vuv::ScrubAggregate, SqliteError> {
      const auto values = sqlite_values(f.values);
      DADUR_TRY_VOID(bind_all(*stmt, values));
      if (!DADUR_TRY(stmt->step())) return std::unexpected(no_rows());
      const ColumnReader r(*stmt);
      vuv::ScrubAggregate out;
      out.window = window;
      out.envelopes_scrubbed = DADUR_TRY(r.integer("total_scrubbed"));
      const std::pair<const char*, schema::TraceLevel> levels[] = {{"c_generic", schema::TraceLevel::Generic},
                                                                   {"c_detailed", schema::TraceLevel::Detailed},
                                                                   {"c_full", schema::TraceLevel::FullTraces}};
      for (const auto& [column, level] : levels) {
        const auto n = DADUR_TRY(r.integer(column));
        if (n > 0) out.by_trace_level[level] = n;
      }
      return out;
    };
    auto out = read();
    if (!out) return std::unexpected(failed("aggregate_scrub_stats query", out.error()));
    return std::move(*out);
  });
}

ReadResult<vuv::FederationKeyListPage> SqliteReadEngine::list_federation_keys(vuv::FederationKeyFilter filter,
                                                                              std::optional<vuv::FederationKeyCursor> cursor,
                                                                              std::int64_t limit, vuv::CallerScope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  if (auto e = read_sql::cursor_version_error(cursor, "FederationKeyCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto f = read_sql::key_list_statement(Dialect::Sqlite, filter, cursor, limit);
  auto rows = DADUR_TRY(run_rows<federation::KeyRecord>(*backend_, "list_federation_keys", f, sqlite_row_to_key_record));
  return read_sql::page_of<vuv::FederationKeyListPage>(std::move(rows), limit, [](const auto& last) {
    return vuv::FederationKeyCursor::from_trailing(last.valid_from, last.key_id);
  });
}

ReadResult<vuv::AttestationListPage> SqliteReadEngine::list_attestations(vuv::AttestationFilter filter,
                                                                         std::optional<vuv::AttestationCursor> cursor,
                                                                         std::int64_t limit, vuv::CallerScope scope) const {
  return attestation_page(*backend_, "list_attestations", filter, std::nullopt, cursor, limit, scope);
}

ReadResult<vuv::AttestationListPage> SqliteReadEngine::list_attestations_for(std::string target_key_id,
                                                                             std::optional<vuv::AttestationCursor> cursor,
                                                                             std::int64_t limit, vuv::CallerScope scope) const {
  return attestation_page(*backend_, "list_attestations_for", {}, target_key_id, cursor, limit, scope);
}

ReadResult<vuv::RevocationListPage> SqliteReadEngine::list_revocations(vuv::RevocationFilter filter,
                                                                       std::optional<vuv::RevocationCursor> cursor,
                                                                       std::int64_t limit, vuv::CallerScope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  if (auto e = read_sql::cursor_version_error(cursor, "RevocationCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto f = read_sql::revocation_list_statement(Dialect::Sqlite, filter, cursor, limit);
  auto rows = DADUR_TRY(run_rows<federation::types::Revocation>(*backend_, "list_revocations", f, sqlite_row_to_revocation));
  return read_sql::page_of<vuv::RevocationListPage>(std::move(rows), limit, [](const auto& last) {
    return vuv::RevocationCursor::from_trailing(last.revoked_at, last.revocation_id);
  });
}

// ---- corpus analytics -----------------------------------------------------------------------

namespace {

// A sum that SQLite gives as NULL when it summed nothing is 0.0.
template <class E>
std::expected<double, E> zero_if_null(std::expected<std::optional<double>, E> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(0.0);
}

}  // namespace

std::expected<read_sql::CorpusTotals, SqliteError> sqlite_corpus_totals(Statement& stmt, const std::vector<Value>& values) {
  DADUR_TRY_VOID(bind_all(stmt, values));
  if (!DADUR_TRY(stmt.step())) return std::unexpected(no_rows());
  const ColumnReader r(stmt);
  return read_sql::corpus_totals_from([&](std::string_view column) { return r.integer(column); });
}

std::expected<vuv::list::tasks::TaskHeader, SqliteError> sqlite_row_to_task_row(const Statement& row) {
  const SummaryReader r(row);
  vuv::list::tasks::TaskHeader h;
  h.earliest_at = DADUR_TRY(r.time("earliest_at"));
  h.latest_at = DADUR_TRY(r.time("latest_at"));
  h.task_id = DADUR_TRY(r.text("task_id"));
  h.initial_observation = DADUR_TRY(r.opt_text("initial_observation"));
  return h;
}

ReadResult<vuv::TaskListPage> SqliteReadEngine::list_tasks(vuv::TaskFilter filter, std::optional<vuv::TaskCursor> cursor,
                                                           std::int64_t limit, vuv::CallerScope scope) const {
  if (auto e = read_sql::listing_limit_error(limit)) return std::unexpected(*e);
  if (auto e = read_sql::cursor_version_error(cursor, "TaskCursor", UNSUPPORTED)) return std::unexpected(*e);
  const auto page_f = read_sql::task_page_statement(Dialect::Sqlite, filter, cursor, limit, scope);
  std::int64_t non_text = 0;
  auto page = backend_->with_read_connection([&](Connection& conn) -> ReadResult<vuv::TaskListPage> {
    auto stmt = DADUR_TRY(prepare(conn, "list_tasks page", page_f));
    auto headers = DADUR_TRY(collect<vuv::list::tasks::TaskHeader>(
        stmt, "list_tasks page row", [&](const Statement& row) -> std::expected<vuv::list::tasks::TaskHeader, SqliteError> {
          auto h = DADUR_TRY(sqlite_row_to_task_row(row));
          non_text += DADUR_TRY(ColumnReader(row).integer("non_text_descriptions"));
          return h;
        }));
    std::map<std::string, std::vector<vuv::TraceSummary>> traces;
    if (!headers.empty()) {
      std::vector<std::string> ids;
      ids.reserve(headers.size());
      for (const auto& h : headers) ids.push_back(h.task_id);
      const auto traces_f = read_sql::task_traces_statement(Dialect::Sqlite, ids, scope);
      auto tstmt = DADUR_TRY(prepare(conn, "list_tasks traces", traces_f));
      for (;;) {
        auto more = tstmt.step();
        if (!more) return std::unexpected(failed("list_tasks traces row", more.error()));
        if (!*more) break;
        auto task_id = SummaryReader(tstmt).text("_tg_task_id");
        if (!task_id) return std::unexpected(failed("list_tasks _tg_task_id", task_id.error()));
        auto summary = sqlite_row_to_trace_summary(tstmt);
        if (!summary) return std::unexpected(failed("list_tasks trace decode", summary.error()));
        traces[*task_id].push_back(std::move(*summary));
      }
    }
    return vuv::list::tasks::task_page(vuv::list::tasks::assemble_groups(std::move(headers), std::move(traces)), limit);
  });
  if (non_text > 0) {
    dadur_base::log::warn("dadur_persist::store::sqlite", "list_tasks left out task descriptions that are not text",
                          {{"operation", "list_tasks"}, {"non_text_descriptions", non_text}});
  }
  return page;
}

ReadResult<vuv::CorpusShape> SqliteReadEngine::corpus_shape(vuv::CorpusShapeFilter filter, vuv::CallerScope scope) const {
  const auto st = read_sql::corpus_statements(Dialect::Sqlite, filter, scope);
  const auto values = sqlite_values(st.values);
  return backend_->with_read_connection([&](Connection& conn) -> ReadResult<vuv::CorpusShape> {
    vuv::CorpusShape out;
    out.window = filter.time_window;
    // Prepares and binds one statement under "corpus_shape {name} prepare|query".
    auto open = [&](std::string_view name, const std::string& sql) -> ReadResult<Statement> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(failed(fmt::format("corpus_shape {} prepare", name), stmt.error()));
      if (auto b = bind_all(*stmt, values); !b) return std::unexpected(failed(fmt::format("corpus_shape {} query", name), b.error()));
      return std::move(*stmt);
    };
    // Steps every row of the statement through `fold`, "corpus_shape {name} row" for a failing step.
    auto each = [&](Statement& stmt, std::string_view name, auto&& fold) -> ReadResult<void> {
      for (;;) {
        auto more = stmt.step();
        if (!more) return std::unexpected(failed(fmt::format("corpus_shape {} row", name), more.error()));
        if (!*more) return {};
        DADUR_TRY_VOID(fold(SummaryReader(stmt)));
      }
    };
    auto column = [](std::string_view label, auto read) -> ReadResult<std::decay_t<decltype(*read)>> {
      if (!read) return std::unexpected(failed(label, read.error()));
      return std::move(*read);
    };
    {
      auto stmt = conn.prepare(st.totals);
      if (!stmt) return std::unexpected(failed("corpus_shape totals prepare", stmt.error()));
      auto totals = sqlite_corpus_totals(*stmt, values);
      if (!totals) return std::unexpected(failed("corpus_shape totals", totals.error()));
      out.total_traces = totals->total_traces;
      out.by_task_class = std::move(totals->by_task_class);
    }
    {
      auto stmt = DADUR_TRY(open("qa", st.qa));
      DADUR_TRY_VOID(each(stmt, "qa", [&](const SummaryReader& r) -> ReadResult<void> {
        const auto task_id = DADUR_TRY(column("corpus_shape qa task_id", r.text("task_id")));
        if (auto split = read_sql::parse_qa_task_id(task_id)) {
          ++out.by_qa_language[split->language];
          if (split->question) ++out.by_qa_question_num[*split->question];
        }
        return {};
      }));
    }
    {
      auto stmt = DADUR_TRY(open("agent", st.agent));
      DADUR_TRY_VOID(each(stmt, "agent", [&](const SummaryReader& r) -> ReadResult<void> {
        const auto k = DADUR_TRY(column("corpus_shape k", r.text("k")));
        auto v = DADUR_TRY(column("corpus_shape v", r.text("v")));
        const auto n = DADUR_TRY(column("corpus_shape n", r.integer("n")));
        if (k == "an") out.by_agent_name[std::move(v)] = n;
        else if (k == "av") out.by_agent_version[std::move(v)] = n;
        else if (k == "dr") out.by_deployment_region[std::move(v)] = n;
        return {};
      }));
    }
    {
      auto stmt = DADUR_TRY(open("model", st.model));
      DADUR_TRY_VOID(each(stmt, "model", [&](const SummaryReader& r) -> ReadResult<void> {
        auto k = DADUR_TRY(column("corpus_shape model k", r.text("k")));
        out.by_primary_model[std::move(k)] = DADUR_TRY(column("corpus_shape model n", r.integer("n")));
        return {};
      }));
    }
    return out;
  });
}

ReadResult<vuv::LlmCostAggregate> SqliteReadEngine::aggregate_llm_costs(vuv::LlmCallFilter filter,
                                                                        vuv::CallerScope scope) const {
  const auto st = read_sql::llm_cost_statements(Dialect::Sqlite, filter, scope);
  const auto values = sqlite_values(st.values);
  return backend_->with_read_connection([&](Connection& conn) -> ReadResult<vuv::LlmCostAggregate> {
    vuv::LlmCostAggregate out;
    out.time_window = filter.time_window;
    auto column = [](std::string_view group, std::string_view name, auto read) -> ReadResult<std::decay_t<decltype(*read)>> {
      if (!read) return std::unexpected(failed(fmt::format("{} {}", group, name), read.error()));
      return std::move(*read);
    };
    // Runs one grouped statement, handing each row to `fold`.
    auto grouped = [&](std::string_view group, const std::string& sql, auto&& fold) -> ReadResult<void> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(failed(fmt::format("agg_llm_costs {} prepare", group), stmt.error()));
      if (auto b = bind_all(*stmt, values); !b) {
        return std::unexpected(failed(fmt::format("agg_llm_costs {} query", group), b.error()));
      }
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(failed(fmt::format("agg_llm_costs {} row", group), more.error()));
        if (!*more) return {};
        const SummaryReader r(*stmt);
        auto get_int = [&](std::string_view name) { return column(group, name, r.integer(name)); };
        auto get_cost = [&](std::string_view name) { return zero_if_null(column(group, name, r.opt_double(name))); };
        DADUR_TRY_VOID(fold(r, get_int, get_cost));
      }
    };
    DADUR_TRY_VOID(grouped("by_model", st.by_model, [&](const SummaryReader& r, auto& get_int, auto& get_cost) -> ReadResult<void> {
      vuv::aggregates::llm::ModelCostStats m;
      m.model = DADUR_TRY(column("by_model", "k", r.text("k")));
      DADUR_TRY_VOID(read_sql::read_cost_figures(m, get_int, get_cost));
      m.error_count = DADUR_TRY(get_int("error_count"));
      out.by_model.insert_or_assign(m.model, m);
      return {};
    }));
    DADUR_TRY_VOID(grouped("by_agent", st.by_agent, [&](const SummaryReader& r, auto& get_int, auto& get_cost) -> ReadResult<void> {
      auto k = DADUR_TRY(column("by_agent", "k", r.opt_text("k")));
      vuv::aggregates::llm::AgentCostStats a;
      a.agent_name = DADUR_TRY(column("by_agent", "agent_name", r.opt_text("agent_name")));
      DADUR_TRY_VOID(read_sql::read_cost_figures(a, get_int, get_cost));
      if (!k) return {};  // calls whose event names no agent belong to no agent
      a.agent_id_hash = *k;
      out.by_agent.insert_or_assign(std::move(*k), std::move(a));
      return {};
    }));
    DADUR_TRY_VOID(grouped("by_domain", st.by_domain, [&](const SummaryReader& r, auto& get_int, auto& get_cost) -> ReadResult<void> {
      vuv::aggregates::llm::DomainCostStats d;
      d.deployment_domain = DADUR_TRY(column("by_domain", "k", r.text("k")));
      d.call_count = DADUR_TRY(get_int("call_count"));
      d.cost_usd = DADUR_TRY(get_cost("cost_usd"));
      out.by_domain.insert_or_assign(d.deployment_domain, d);
      return {};
    }));
    auto stmt = conn.prepare(st.totals);
    if (!stmt) return std::unexpected(failed("agg_llm_costs totals prepare", stmt.error()));
    auto totals = [&]() -> std::expected<vuv::aggregates::llm::TotalCostStats, SqliteError> {
      DADUR_TRY_VOID(bind_all(*stmt, values));
      if (!DADUR_TRY(stmt->step())) return std::unexpected(no_rows());
      const SummaryReader r(*stmt);
      vuv::aggregates::llm::TotalCostStats t;
      DADUR_TRY_VOID(read_sql::read_cost_figures(
          t, [&](std::string_view name) { return r.integer(name); },
          [&](std::string_view name) { return zero_if_null(r.opt_double(name)); }));
      t.error_count = DADUR_TRY(r.integer("error_count"));
      return t;
    }();
    if (!totals) return std::unexpected(failed("agg_llm_costs totals", totals.error()));
    out.totals = *totals;
    return out;
  });
}

}  // namespace dadur_persist::store::sqlite

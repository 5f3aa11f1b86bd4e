#include <limits>

#include <fmt/format.h>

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

}  // namespace dadur_persist::store::sqlite

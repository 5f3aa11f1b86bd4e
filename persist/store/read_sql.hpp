// The statements of the read engine's listings, lookups and aggregates, built once for both
// dialects: each builder returns the SQL text and its bind values in placeholder order (SQLite
// "?N", PostgreSQL "$N", both counted over the whole statement). Values are always bound, never
// spliced. The dialects' read engines (persist/store/sqlite/read_engine.hpp,
// persist/store/postgres/read_engine.hpp) run them and decode the rows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/rfc3339.hpp"
#include "persist/scope/caller.hpp"
#include "persist/scope/sql.hpp"
#include "persist/store/components.hpp"
#include "persist/vuv/error.hpp"
#include "persist/vuv/aggregates/corpus.hpp"
#include "persist/vuv/aggregates/llm.hpp"
#include "persist/vuv/aggregates/repository.hpp"
#include "persist/vuv/list/federation.hpp"
#include "persist/vuv/list/llm.hpp"
#include "persist/vuv/list/tasks.hpp"
#include "persist/vuv/list/traces.hpp"
#include "persist/vuv/types/filter.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv {
template <class T>
using ReadResult = std::expected<T, Error>;
}

namespace dadur_persist::store::read_sql {

using Dialect = scope::sql::Dialect;
using dadur_base::rfc3339::Instant;

// A value of either dialect, converted when bound: a text; a 64-bit integer; a 32-bit integer
// (PostgreSQL int4, SQLite integer); a double; a boolean (SQLite 1/0); an instant (SQLite its
// RFC 3339 text with "+00:00", PostgreSQL timestamptz); a list of texts (PostgreSQL text[],
// SQLite its members joined with ",").
struct Int32 {
  std::int32_t value = 0;
  bool operator==(const Int32&) const = default;
};
using BindValue = std::variant<std::string, std::int64_t, Int32, double, bool, Instant, std::vector<std::string>>;

// A SQL text and its values, the value at position i belonging to placeholder start + i.
struct Fragment {
  std::string sql;
  std::vector<BindValue> values;
};

// The RFC 3339 text SQLite statements compare stored times with: UTC, offset "+00:00", a
// fraction only when not zero (3, 6 or 9 digits).
std::string sqlite_time_text(const Instant& at);

// "{base} AND {extra}" when base is not empty, else "WHERE {extra}".
std::string and_compose(std::string_view base, std::string_view extra);

// The cohort-scope predicate over the two columns, its placeholders numbered after `start`
// values already bound (SQLite: every "?" numbered start+1, start+2, ...; PostgreSQL: "$k"
// becomes "$" k+start).
Fragment scope_fragment(Dialect dialect, const scope::CallerScope& scope, std::string_view label_column,
                        std::string_view target_column, std::size_t start);

// The trace filter's conditions, "WHERE " and the conditions joined with " AND ", or empty.
Fragment trace_filter_where(Dialect dialect, const vuv::TraceFilter& filter);
inline Fragment sqlite_filter_where(const vuv::TraceFilter& filter) { return trace_filter_where(Dialect::Sqlite, filter); }
inline Fragment build_filter_where(const vuv::TraceFilter& filter) { return trace_filter_where(Dialect::Postgres, filter); }

// The model-call filter: the join of the parent event (only when an agent field is set), the
// WHERE text and the values.
struct LlmFilterSql {
  std::string join;
  std::string where;
  std::vector<BindValue> values;
};
LlmFilterSql llm_filter_sql(Dialect dialect, const vuv::LlmCallFilter& filter);
inline LlmFilterSql sqlite_llm_filter_sql(const vuv::LlmCallFilter& filter) { return llm_filter_sql(Dialect::Sqlite, filter); }
inline LlmFilterSql build_llm_filter_sql(const vuv::LlmCallFilter& filter) { return llm_filter_sql(Dialect::Postgres, filter); }
// The join of the parent event under the alias `e`.
std::string llm_parent_join(Dialect dialect);

// The task-class HAVING term over MAX(task_id); `classes` is not empty.
std::string task_class_having(Dialect dialect, const std::vector<vuv::list::tasks::TaskClass>& classes);
inline std::string sqlite_task_class_having(const std::vector<vuv::list::tasks::TaskClass>& classes) {
  return task_class_having(Dialect::Sqlite, classes);
}
inline std::string pg_task_class_having(const std::vector<vuv::list::tasks::TaskClass>& classes) {
  return task_class_having(Dialect::Postgres, classes);
}

// The 34 summary expressions with their names.
const std::string& summary_columns(Dialect dialect);

// ---- statements -----------------------------------------------------------------------------

// The page size must lie in 1..=10000: "limit must be in 1..=10000, got {}" (trace listing) or
// "limit must be in [1, 10000], got {}" (every other listing).
std::optional<vuv::Error> trace_limit_error(std::int64_t limit);
std::optional<vuv::Error> listing_limit_error(std::int64_t limit);

// InvalidCursor "{name} version {} {rest}" unless the cursor is absent or of version "v1".
template <class Cursor>
std::optional<vuv::Error> cursor_version_error(const std::optional<Cursor>& cursor, std::string_view name,
                                               std::string_view rest) {
  if (!cursor || cursor->version == vuv::types::cursor::CURSOR_VERSION) return std::nullopt;
  return vuv::Error::invalid_cursor(fmt::format("{} version {} {}", name, cursor->version, rest));
}

// The page of the rows: with the cursor after the last row exactly when the page is full.
template <class Page, class Item, class CursorOf>
Page page_of(std::vector<Item> items, std::int64_t limit, CursorOf&& cursor_of) {
  Page page;
  if (static_cast<std::int64_t>(items.size()) == limit) page.next_cursor = cursor_of(items.back());
  page.items = std::move(items);
  return page;
}

Fragment trace_list_statement(Dialect dialect, const vuv::TraceFilter& filter, const std::optional<vuv::TraceCursor>& cursor,
                              std::int64_t limit, const scope::CallerScope& scope);
// One trace's summary within the caller's scope (trace_id is value 1).
Fragment trace_summary_statement(Dialect dialect, std::string_view trace_id, const scope::CallerScope& scope);
// The visible events of one trace, earliest first (trace_id is value 1, then the predicate).
Fragment trace_components_statement(Dialect dialect, std::string_view trace_id, const scope::CallerScope& scope);
// The model calls of one trace whose parent event the caller may see, earliest first.
Fragment trace_llm_calls_statement(Dialect dialect, std::string_view trace_id, const scope::CallerScope& scope);

// The model-call page; the cursor's version has been checked. The statement also selects
// lc.call_id, the last keyset column.
Fragment llm_list_statement(Dialect dialect, const vuv::LlmCallFilter& filter,
                            const std::optional<vuv::LlmCallCursor>& cursor, std::int64_t limit,
                            const scope::CallerScope& scope);

// One row per trace (PerTraceRow columns). On PostgreSQL the flags and scores are read only from
// values the casts accept, and the extra column `malformed_values` counts the others.
Fragment repository_statement(Dialect dialect, const vuv::RepositoryFilter& filter, const scope::CallerScope& scope);

Fragment scrub_statement(Dialect dialect, const vuv::TimeWindow& window, const scope::CallerScope& scope);

Fragment key_list_statement(Dialect dialect, const vuv::FederationKeyFilter& filter,
                            const std::optional<vuv::list::federation::FederationKeyCursor>& cursor, std::int64_t limit);
Fragment revocation_list_statement(Dialect dialect, const vuv::list::federation::RevocationFilter& filter,
                                   const std::optional<vuv::list::federation::RevocationCursor>& cursor,
                                   std::int64_t limit);
// `target` set: the listing of one key's attestations (list_attestations_for), else the filter's.
Fragment attestation_list_statement(Dialect dialect, const vuv::list::federation::AttestationFilter& filter,
                                    const std::optional<std::string>& target,
                                    const std::optional<vuv::list::federation::AttestationCursor>& cursor,
                                    std::int64_t limit, const scope::CallerScope& scope);

// A dimension prefix as a LIKE pattern: backslashes doubled, then "%" and "_" escaped with a
// backslash, then "%" appended.
std::string like_prefix_pattern(std::string_view prefix);

// The weight a repository answer is cached under.
std::uint64_t repository_cache_weight(const vuv::RepositoryStatistics& stats);

// The repository statistics for the filter and caller: the cached answer (cache_hit true) when
// the back end's cache holds one for the key, else `per_trace_rows()` folded now and stored.
vuv::ReadResult<vuv::RepositoryStatistics> cached_repository_statistics(
    const Components& components, const vuv::RepositoryFilter& filter, const scope::CallerScope& scope,
    const std::function<vuv::ReadResult<std::vector<vuv::aggregates::repository::PerTraceRow>>()>& per_trace_rows);

// ---- corpus helpers -------------------------------------------------------------------------

// The language and optional question number of a question-and-answer task id.
struct QaSplit {
  std::string language;
  std::optional<std::int32_t> question;
  bool operator==(const QaSplit&) const = default;
};
std::optional<QaSplit> parse_qa_task_id(std::string_view task_id);

// ---- corpus analytics -----------------------------------------------------------------------

// The task listing's page statement: one row per task (task_id, earliest_at, latest_at,
// initial_observation) after the cursor, latest first. On SQLite a THOUGHT_START description
// that is a number or a boolean is not read and is counted in the extra column
// `non_text_descriptions`.
Fragment task_page_statement(Dialect dialect, const vuv::TaskFilter& filter, const std::optional<vuv::TaskCursor>& cursor,
                             std::int64_t limit, const scope::CallerScope& scope);
// The listing's trace statement: the visible traces of the tasks, each under the greatest of its
// task ids (`_tg_task_id`), with the summary columns.
Fragment task_traces_statement(Dialect dialect, const std::vector<std::string>& task_ids, const scope::CallerScope& scope);
// The task-class test of the listing's filter, over the event column task_id.
std::string task_class_where(Dialect dialect, vuv::TaskClass task_class);

// The corpus shape's four statements, all over the same WHERE clause and values.
struct CorpusStatements {
  std::string totals;
  std::string qa;
  std::string agent;
  std::string model;
  std::vector<BindValue> values;
};
CorpusStatements corpus_statements(Dialect dialect, const vuv::CorpusShapeFilter& filter, const scope::CallerScope& scope);

// The totals row's counters in column order, with the class each counts.
inline constexpr std::array<std::pair<std::string_view, vuv::TaskClass::Value>, 7> CORPUS_CLASS_COLUMNS = {{
    {"c_qa", vuv::TaskClass::QaEval},
    {"c_rud", vuv::TaskClass::RealUserDiscord},
    {"c_ruc", vuv::TaskClass::RealUserCli},
    {"c_rua", vuv::TaskClass::RealUserApi},
    {"c_wakeup", vuv::TaskClass::WakeupRitual},
    {"c_discord", vuv::TaskClass::Discord},
    {"c_other", vuv::TaskClass::Other},
}};
// The totals row decoded: the number of traces and the classes counted above 0.
struct CorpusTotals {
  std::int64_t total_traces = 0;
  std::map<vuv::TaskClass, std::int64_t> by_task_class;
  bool operator==(const CorpusTotals&) const = default;
};
// Reads "total_traces" and the counters through `read` (column name to count), first failure
// returned.
template <class Read>
auto corpus_totals_from(Read&& read)
    -> std::expected<CorpusTotals, typename std::invoke_result_t<Read&, std::string_view>::error_type> {
  CorpusTotals out;
  auto total = read(std::string_view("total_traces"));
  if (!total) return std::unexpected(std::move(total.error()));
  out.total_traces = *total;
  for (const auto& [column, cls] : CORPUS_CLASS_COLUMNS) {
    auto n = read(column);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > 0) out.by_task_class[vuv::TaskClass(cls)] = *n;
  }
  return out;
}

// The cost roll-up's four statements (model, agent, domain, totals), all over the same join,
// WHERE clause and values.
struct LlmCostStatements {
  std::string by_model;
  std::string by_agent;
  std::string by_domain;
  std::string totals;
  std::vector<BindValue> values;
};
// Reads call_count, prompt_tokens, completion_tokens (through `read_int`) and cost_usd (through
// `read_cost`) of a cost row into `stats`, the first failure returned.
template <class Stats, class ReadInt, class ReadCost>
auto read_cost_figures(Stats& stats, ReadInt&& read_int, ReadCost&& read_cost)
    -> std::expected<void, typename std::invoke_result_t<ReadInt&, std::string_view>::error_type> {
  using Field = std::int64_t Stats::*;
  for (const auto& [name, field] : {std::pair<std::string_view, Field>{"call_count", &Stats::call_count},
                                    std::pair<std::string_view, Field>{"prompt_tokens", &Stats::prompt_tokens},
                                    std::pair<std::string_view, Field>{"completion_tokens", &Stats::completion_tokens}}) {
    auto n = read_int(name);
    if (!n) return std::unexpected(std::move(n.error()));
    stats.*field = *n;
  }
  auto cost = read_cost(std::string_view("cost_usd"));
  if (!cost) return std::unexpected(std::move(cost.error()));
  stats.cost_usd = *cost;
  return {};
}
LlmCostStatements llm_cost_statements(Dialect dialect, const vuv::LlmCallFilter& filter, const scope::CallerScope& scope);

}  // namespace dadur_persist::store::read_sql

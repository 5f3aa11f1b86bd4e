#include "persist/store/read_sql.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "persist/cache/cache.hpp"
#include "persist/schema/events.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/store/trace_rows.hpp"

namespace dadur_persist::store::read_sql {

namespace rfc3339 = dadur_base::rfc3339;
using vuv::list::tasks::TaskClass;

namespace {

// Conditions and values of one statement, each condition's placeholder the position of its
// value.
class Builder {
 public:
  explicit Builder(Dialect dialect) : dialect_(dialect) {}

  // Appends the value and gives its placeholder text.
  std::string bind(BindValue value) {
    values_.push_back(std::move(value));
    return placeholder(values_.size());
  }
  std::string placeholder(std::size_t n) const {
    return fmt::format("{}{}", dialect_ == Dialect::Sqlite ? '?' : '$', n);
  }
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // Appends the caller's predicate over the two columns, numbered after the values so far.
  void add_scope(const scope::CallerScope& scope, std::string_view label, std::string_view target) {
    auto f = scope_fragment(dialect_, scope, label, target, values_.size());
    for (auto& v : f.values) values_.push_back(std::move(v));
    add(std::move(f.sql));
  }
  // "WHERE " and the conditions joined with " AND ", or empty.
  std::string where() const {
    if (conditions_.empty()) return {};
    return "WHERE " + fmt::format("{}", fmt::join(conditions_, " AND "));
  }
  BindValue time(const Instant& at) const {
    if (dialect_ == Dialect::Sqlite) return sqlite_time_text(at);
    return at;
  }
  std::size_t size() const { return values_.size(); }
  std::vector<BindValue>& values() { return values_; }
  Dialect dialect() const { return dialect_; }
  bool sqlite() const { return dialect_ == Dialect::Sqlite; }

 private:
  Dialect dialect_;
  std::vector<BindValue> values_;
  std::vector<std::string> conditions_;
};

std::string table(Dialect dialect, std::string_view name) {
  return dialect == Dialect::Sqlite ? std::string(name) : fmt::format("zuzadezuz.{}", name);
}

// The trace filter's conditions in their fixed order.
void add_trace_filter(Builder& b, const vuv::TraceFilter& f) {
  if (f.time_window) {
    b.add("ts >= " + b.bind(b.time(f.time_window->since)));
    b.add("ts < " + b.bind(b.time(f.time_window->until)));
  }
  if (f.agent_id_hash) b.add("agent_id_hash = " + b.bind(*f.agent_id_hash));
  if (f.agent_name) b.add("agent_name = " + b.bind(*f.agent_name));
  if (f.deployment_domain) b.add("deployment_domain = " + b.bind(*f.deployment_domain));
  if (f.deployment_type) b.add("deployment_type = " + b.bind(*f.deployment_type));
  if (f.trace_level) b.add("trace_level = " + b.bind(std::string(schema::envelope::wire_str(*f.trace_level))));
  if (f.signature_verified) {
    b.add("signature_verified = " +
          b.bind(b.sqlite() ? BindValue(std::int64_t{*f.signature_verified ? 1 : 0}) : BindValue(*f.signature_verified)));
  }
  if (f.schema_version) b.add("schema_version = " + b.bind(*f.schema_version));
  if (f.cognitive_state) b.add("cognitive_state = " + b.bind(*f.cognitive_state));
}

// "<expr> AS <name>" entries joined with ", ".
template <std::size_t N>
std::string column_list(const std::array<std::pair<std::string_view, std::string_view>, N>& columns) {
  std::string out;
  for (const auto& [expr, name] : columns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} AS {}", expr, name);
  }
  return out;
}

std::string sqlite_json(std::string_view event_type, std::string_view key) {
  return fmt::format("CASE WHEN event_type = '{}' THEN json_extract(payload, '$.{}') END", event_type, key);
}

// The summary's thought_depth, also the task listing's order column.
std::string thought_depth_expression(Dialect d) {
  return d == Dialect::Sqlite ? fmt::format("MAX({})", sqlite_json("THOUGHT_START", "thought_depth"))
                              : "MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = 'THOUGHT_START')";
}

std::string build_summary_columns(Dialect d) {
  const bool s = d == Dialect::Sqlite;
  auto text = [&](std::string_view agg, std::string_view type, std::string_view key) {
    return s ? fmt::format("{}({})", agg, sqlite_json(type, key))
             : fmt::format("{}(payload->>'{}') FILTER (WHERE event_type = '{}')", agg, key, type);
  };
  auto cast = [&](std::string_view sq_agg, std::string_view pg_agg, std::string_view pg_type, std::string_view type,
                  std::string_view key) {
    return s ? fmt::format("{}({})", sq_agg, sqlite_json(type, key))
             : fmt::format("{}((payload->>'{}')::{}) FILTER (WHERE event_type = '{}')", pg_agg, key, pg_type, type);
  };
  const std::string thought_type = text("MAX", "THOUGHT_START", "thought_type");
  const std::string thought_depth = thought_depth_expression(d);
  const std::string plaus = cast("AVG", "AVG", "float8", "DMA_RESULTS", "csdma_plausibility_score");
  const std::string align = cast("AVG", "AVG", "float8", "DMA_RESULTS", "dsdma_domain_alignment");
  const std::string domain = text("MAX", "DMA_RESULTS", "dsdma_domain");
  const std::string k_eff = cast("AVG", "AVG", "float8", "IDMA_RESULT", "idma_k_eff");
  const std::string risk = cast("AVG", "AVG", "float8", "IDMA_RESULT", "idma_correlation_risk");
  const std::string fragile = cast("MAX", "BOOL_OR", "bool", "IDMA_RESULT", "idma_fragility_flag");
  const std::string phase = text("MAX", "IDMA_RESULT", "idma_phase");
  const std::string passed = cast("MIN", "BOOL_AND", "bool", "CONSCIENCE_RESULT", "conscience_passed");
  const std::string overridden = cast("MAX", "BOOL_OR", "bool", "CONSCIENCE_RESULT", "action_was_overridden");
  const std::string entropy = cast("MIN", "BOOL_AND", "bool", "CONSCIENCE_RESULT", "entropy_passed");
  const std::string coherence = cast("MIN", "BOOL_AND", "bool", "CONSCIENCE_RESULT", "coherence_passed");
  const std::string veto = cast("MIN", "BOOL_AND", "bool", "CONSCIENCE_RESULT", "optimization_veto_passed");
  const std::string humility = cast("MIN", "BOOL_AND", "bool", "CONSCIENCE_RESULT", "epistemic_humility_passed");
  const std::string action = text("MAX", "ACTION_RESULT", "action_executed");
  const std::string success = cast("MIN", "BOOL_AND", "bool", "ACTION_RESULT", "success");
  const std::array<std::pair<std::string_view, std::string_view>, 34> columns = {{
      {"MIN(trace_id)", "trace_id"},
      {"MIN(thought_id)", "thought_id"},
      {"MIN(task_id)", "task_id"},
      {"MIN(agent_id_hash)", "agent_id_hash"},
      {"MIN(agent_name)", "agent_name"},
      {"MIN(agent_role)", "agent_role"},
      {"MIN(deployment_domain)", "deployment_domain"},
      {"MIN(deployment_type)", "deployment_type"},
      {"MIN(ts)", "started_at"},
      {"MAX(ts)", "completed_at"},
      {"MIN(trace_level)", "trace_level"},
      {"MIN(schema_version)", "schema_version"},
      {s ? "MIN(signature_verified)" : "BOOL_AND(signature_verified)", "signature_verified"},
      {"MIN(cognitive_state)", "cognitive_state"},
      {thought_type, "thought_type"},
      {thought_depth, "thought_depth"},
      {plaus, "csdma_plausibility_score"},
      {align, "dsdma_domain_alignment"},
      {domain, "dsdma_domain"},
      {k_eff, "idma_k_eff"},
      {risk, "idma_correlation_risk"},
      {fragile, "idma_fragility_flag"},
      {phase, "idma_phase"},
      {passed, "conscience_passed"},
      {overridden, "action_was_overridden"},
      {entropy, "entropy_passed"},
      {coherence, "coherence_passed"},
      {veto, "optimization_veto_passed"},
      {humility, "epistemic_humility_passed"},
      {action, "selected_action"},
      {success, "action_success"},
      {"MAX(cost_llm_calls)", "llm_calls"},
      {"MAX(cost_tokens)", "tokens_total"},
      {"MAX(cost_usd)", "cost_usd"},
  }};
  return column_list(columns);
}

// PostgreSQL text that boolean input accepts (letter case and surrounding blanks aside).
constexpr std::string_view PG_BOOL_TEXT =
    "('t','tr','tru','true','f','fa','fal','fals','false','y','ye','yes','n','no','on','of','off','1','0')";
// PostgreSQL text that float8 input accepts.
constexpr std::string_view PG_FLOAT_PATTERN =
    "'^\\s*[+-]?(([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?|nan|inf|infinity)\\s*$'";

std::string pg_bool_ok(std::string_view key) {
  return fmt::format("lower(btrim(payload->>'{}')) IN {}", key, PG_BOOL_TEXT);
}
std::string pg_float_ok(std::string_view key) { return fmt::format("(payload->>'{}') ~* {}", key, PG_FLOAT_PATTERN); }
// The cast only of a value the cast accepts.
std::string pg_guarded(std::string_view key, bool boolean) {
  return fmt::format("CASE WHEN {} THEN (payload->>'{}')::{} END", boolean ? pg_bool_ok(key) : pg_float_ok(key), key,
                     boolean ? "bool" : "float8");
}

struct PerTraceColumn {
  std::string_view name;
  std::string_view agg_sqlite;  // MIN / MAX / AVG
  std::string_view agg_pg;      // MIN / MAX / AVG / BOOL_AND / BOOL_OR
  std::string_view event_type;
  std::string_view key;
  char kind;  // 't' text, 'f' float, 'b' bool
};
constexpr std::array<PerTraceColumn, 12> PER_TRACE_PAYLOAD_COLUMNS = {{
    {"plausibility", "AVG", "AVG", "DMA_RESULTS", "csdma_plausibility_score", 'f'},
    {"alignment", "AVG", "AVG", "DMA_RESULTS", "dsdma_domain_alignment", 'f'},
    {"conscience_passed", "MIN", "BOOL_AND", "CONSCIENCE_RESULT", "conscience_passed", 'b'},
    {"action_was_overridden", "MAX", "BOOL_OR", "CONSCIENCE_RESULT", "action_was_overridden", 'b'},
    {"entropy_passed", "MIN", "BOOL_AND", "CONSCIENCE_RESULT", "entropy_passed", 'b'},
    {"coherence_passed", "MIN", "BOOL_AND", "CONSCIENCE_RESULT", "coherence_passed", 'b'},
    {"optimization_veto_passed", "MIN", "BOOL_AND", "CONSCIENCE_RESULT", "optimization_veto_passed", 'b'},
    {"epistemic_humility_passed", "MIN", "BOOL_AND", "CONSCIENCE_RESULT", "epistemic_humility_passed", 'b'},
    {"selected_action", "MAX", "MAX", "ACTION_RESULT", "action_executed", 't'},
    {"action_success", "MIN", "BOOL_AND", "ACTION_RESULT", "success", 'b'},
    {"fragility_flag", "MAX", "BOOL_OR", "IDMA_RESULT", "idma_fragility_flag", 'b'},
    {"fragility_phase", "MAX", "MAX", "IDMA_RESULT", "idma_phase", 't'},
}};

std::string per_trace_columns(Dialect d) {
  std::vector<std::string> out = {"MAX(deployment_domain) AS deployment_domain", "MAX(agent_id_hash) AS agent_id_hash"};
  std::vector<std::string> malformed;
  for (const auto& c : PER_TRACE_PAYLOAD_COLUMNS) {
    if (d == Dialect::Sqlite) {
      out.push_back(fmt::format("{}({}) AS {}", c.agg_sqlite, sqlite_json(c.event_type, c.key), c.name));
      continue;
    }
    const std::string value = c.kind == 't' ? fmt::format("payload->>'{}'", c.key) : pg_guarded(c.key, c.kind == 'b');
    out.push_back(fmt::format("{}({}) FILTER (WHERE event_type = '{}') AS {}", c.agg_pg, value, c.event_type, c.name));
    if (c.kind != 't') {
      malformed.push_back(fmt::format("COUNT(*) FILTER (WHERE event_type = '{}' AND payload->>'{}' IS NOT NULL AND NOT ({}))",
                                      c.event_type, c.key, c.kind == 'b' ? pg_bool_ok(c.key) : pg_float_ok(c.key)));
    }
  }
  if (d == Dialect::Postgres) out.push_back(fmt::format("({})::bigint AS malformed_values", fmt::join(malformed, " + ")));
  return fmt::format("{}", fmt::join(out, ", "));
}

std::string class_fragment(Dialect d, TaskClass c) {
  const bool s = d == Dialect::Sqlite;
  const std::string_view esc = s ? " ESCAPE '\\'" : "";
  const std::string wakeup_in = s ? "instr(MAX(task_id), 'wakeup')" : "POSITION('wakeup' IN MAX(task_id))";
  switch (c.value()) {
    case TaskClass::QaEval: return fmt::format("MAX(task_id) LIKE 'qa\\_%'{} OR MAX(task_id) LIKE 'qa-eval%'", esc);
    case TaskClass::Discord: return fmt::format("MAX(task_id) LIKE 'discord\\_%'{} AND {} = 0", esc, wakeup_in);
    case TaskClass::RealUserDiscord: return fmt::format("MAX(task_id) LIKE 'real\\_user\\_discord\\_%'{}", esc);
    case TaskClass::RealUserCli: return fmt::format("MAX(task_id) LIKE 'real\\_user\\_cli\\_%'{}", esc);
    case TaskClass::RealUserApi: return fmt::format("MAX(task_id) LIKE 'real\\_user\\_api\\_%'{}", esc);
    case TaskClass::WakeupRitual: return fmt::format("{} > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%'{}", wakeup_in, esc);
    case TaskClass::Other:
      return fmt::format(
          "MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%'{0} AND MAX(task_id) NOT LIKE 'qa-eval%' AND "
          "MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%'{0} AND MAX(task_id) NOT LIKE 'real\\_user\\_cli\\_%'{0} AND "
          "MAX(task_id) NOT LIKE 'real\\_user\\_api\\_%'{0} AND MAX(task_id) NOT LIKE 'discord\\_%'{0} AND {1} = 0",
          esc, wakeup_in);
  }
  return "1=0";
}

constexpr std::string_view LLM_SELECT =
    "SELECT lc.trace_id, lc.thought_id, lc.task_id, lc.parent_event_id, lc.parent_event_type, lc.parent_attempt_index, "
    "lc.attempt_index, lc.ts, lc.duration_ms, lc.handler_name, lc.service_name, lc.model, lc.base_url, "
    "lc.response_model, lc.prompt_tokens, lc.completion_tokens, lc.prompt_bytes, lc.completion_bytes, lc.cost_usd, "
    "lc.status, lc.error_class, lc.attempt_count, lc.retry_count, lc.prompt_hash, lc.prompt, lc.response_text, "
    "lc.call_id";

constexpr std::string_view KEY_COLUMNS =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";

// The directory's own select of whole rows (hashes as hex, times as text), in the dialect's
// table name.
std::string directory_select(Dialect d, std::string select) {
  if (d == Dialect::Postgres) return select;
  constexpr std::string_view prefix = "zuzadezuz.";
  for (auto at = select.find(prefix); at != std::string::npos; at = select.find(prefix)) select.erase(at, prefix.size());
  return select;
}

void add_pqc(Builder& b, const std::optional<bool>& pqc_completed) {
  if (pqc_completed) b.add(*pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
}

}  // namespace

std::string sqlite_time_text(const Instant& at) {
  return rfc3339::format(at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
}

std::string and_compose(std::string_view base, std::string_view extra) {
  if (base.empty()) return fmt::format("WHERE {}", extra);
  return fmt::format("{} AND {}", base, extra);
}

Fragment scope_fragment(Dialect dialect, const scope::CallerScope& scope, std::string_view label_column,
                        std::string_view target_column, std::size_t start) {
  auto p = scope::sql::cohort_scope_sql_predicate(dialect, label_column, target_column, scope);
  Fragment out;
  out.sql = dialect == Dialect::Sqlite ? scope::sql::renumber_sqlite(p.sql, start) : scope::sql::renumber_pg(p.sql, start);
  for (auto& v : p.params) {
    if (auto* text = std::get_if<std::string>(&v)) {
      out.values.emplace_back(std::move(*text));
    } else {
      out.values.emplace_back(std::move(std::get<std::vector<std::string>>(v)));
    }
  }
  return out;
}

Fragment trace_filter_where(Dialect dialect, const vuv::TraceFilter& filter) {
  Builder b(dialect);
  add_trace_filter(b, filter);
  return Fragment{b.where(), std::move(b.values())};
}

std::string llm_parent_join(Dialect dialect) {
  return fmt::format("JOIN {} e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id",
                     table(dialect, "trace_events"));
}

LlmFilterSql llm_filter_sql(Dialect dialect, const vuv::LlmCallFilter& f) {
  Builder b(dialect);
  if (f.time_window) {
    b.add("lc.ts >= " + b.bind(b.time(f.time_window->since)));
    b.add("lc.ts < " + b.bind(b.time(f.time_window->until)));
  }
  if (f.agent_id_hash) b.add("e.agent_id_hash = " + b.bind(*f.agent_id_hash));
  if (f.agent_name) b.add("e.agent_name = " + b.bind(*f.agent_name));
  if (f.deployment_domain) b.add("e.deployment_domain = " + b.bind(*f.deployment_domain));
  if (f.model) b.add("lc.model = " + b.bind(*f.model));
  if (f.status) b.add("lc.status = " + b.bind(std::string(schema::events::wire_str(*f.status))));
  if (f.trace_id) b.add("lc.trace_id = " + b.bind(*f.trace_id));
  if (f.thought_id) b.add("lc.thought_id = " + b.bind(*f.thought_id));
  LlmFilterSql out;
  if (f.agent_id_hash || f.agent_name || f.deployment_domain) out.join = llm_parent_join(dialect);
  out.where = b.where();
  out.values = std::move(b.values());
  return out;
}

std::string task_class_having(Dialect dialect, const std::vector<TaskClass>& classes) {
  std::vector<std::string> parts;
  for (const auto& c : classes) parts.push_back(fmt::format("({})", class_fragment(dialect, c)));
  return fmt::format("({})", fmt::join(parts, " OR "));
}

const std::string& summary_columns(Dialect dialect) {
  static const std::string sqlite = build_summary_columns(Dialect::Sqlite);
  static const std::string pg = build_summary_columns(Dialect::Postgres);
  return dialect == Dialect::Sqlite ? sqlite : pg;
}

std::optional<vuv::Error> trace_limit_error(std::int64_t limit) {
  if (limit < 1 || limit > 10000) return vuv::Error::invalid_argument(fmt::format("limit must be in 1..=10000, got {}", limit));
  return std::nullopt;
}
std::optional<vuv::Error> listing_limit_error(std::int64_t limit) {
  if (limit < 1 || limit > 10000) return vuv::Error::invalid_argument(fmt::format("limit must be in [1, 10000], got {}", limit));
  return std::nullopt;
}

Fragment trace_list_statement(Dialect d, const vuv::TraceFilter& filter, const std::optional<vuv::TraceCursor>& cursor,
                              std::int64_t limit, const scope::CallerScope& scope) {
  Builder b(d);
  add_trace_filter(b, filter);
  b.add_scope(scope, "cohort_scope", "cohort_target_id");
  std::string having;
  if (cursor) {
    const std::string t = b.bind(b.time(cursor->last_started_at));
    const std::string id = b.bind(cursor->last_trace_id);
    having = fmt::format("HAVING (MIN(ts), MIN(trace_id)) < ({}, {})", t, id);
  }
  const std::string lim = b.bind(limit);
  std::string sql = fmt::format("SELECT {} FROM {} {} GROUP BY trace_id {} ORDER BY started_at DESC, trace_id DESC LIMIT {}",
                                summary_columns(d), table(d, "trace_events"), b.where(), having, lim);
  return Fragment{std::move(sql), std::move(b.values())};
}

Fragment trace_summary_statement(Dialect d, std::string_view trace_id, const scope::CallerScope& scope) {
  Builder b(d);
  b.add("trace_id = " + b.bind(std::string(trace_id)));
  b.add_scope(scope, "cohort_scope", "cohort_target_id");
  std::string sql = fmt::format("SELECT {} FROM {} {} GROUP BY trace_id", summary_columns(d), table(d, "trace_events"), b.where());
  return Fragment{std::move(sql), std::move(b.values())};
}

Fragment trace_components_statement(Dialect d, std::string_view trace_id, const scope::CallerScope& scope) {
  Builder b(d);
  b.add("trace_id = " + b.bind(std::string(trace_id)));
  b.add_scope(scope, "cohort_scope", "cohort_target_id");
  std::string sql = fmt::format("SELECT {} FROM {} {} ORDER BY ts ASC, event_id ASC", trace_rows::TRACE_EVENT_COLUMNS,
                                table(d, "trace_events"), b.where());
  return Fragment{std::move(sql), std::move(b.values())};
}

Fragment trace_llm_calls_statement(Dialect d, std::string_view trace_id, const scope::CallerScope& scope) {
  Builder b(d);
  b.add("lc.trace_id = " + b.bind(std::string(trace_id)));
  b.add_scope(scope, "e.cohort_scope", "e.cohort_target_id");
  std::string sql = fmt::format("{} FROM {} lc {} {} ORDER BY lc.ts ASC, lc.call_id ASC", LLM_SELECT,
                                table(d, "trace_llm_calls"), llm_parent_join(d), b.where());
  return Fragment{std::move(sql), std::move(b.values())};
}

Fragment llm_list_statement(Dialect d, const vuv::LlmCallFilter& filter, const std::optional<vuv::LlmCallCursor>& cursor,
                            std::int64_t limit, const scope::CallerScope& scope) {
  auto parts = llm_filter_sql(d, filter);
  // Every call is read through its parent event, whose scope decides whether it is shown.
  const std::string join = parts.join.empty() ? llm_parent_join(d) : parts.join;
  Fragment out;
  out.values = std::move(parts.values);
  auto pred = scope_fragment(d, scope, "e.cohort_scope", "e.cohort_target_id", out.values.size());
  for (auto& v : pred.values) out.values.push_back(std::move(v));
  std::string where = and_compose(parts.where, pred.sql);
  const char mark = d == Dialect::Sqlite ? '?' : '$';
  auto next = [&](BindValue v) {
    out.values.push_back(std::move(v));
    return fmt::format("{}{}", mark, out.values.size());
  };
  if (cursor) {
    const std::string t = next(d == Dialect::Sqlite ? BindValue(sqlite_time_text(cursor->last_ts)) : BindValue(cursor->last_ts));
    const std::string id = next(cursor->last_trace_id);
    const std::string attempt = next(d == Dialect::Sqlite ? BindValue(std::int64_t{cursor->last_attempt_index})
                                                          : BindValue(Int32{static_cast<std::int32_t>(cursor->last_attempt_index)}));
    if (cursor->last_call_id) {
      const std::string call = next(*cursor->last_call_id);
      where += fmt::format(" AND (lc.ts, lc.trace_id, lc.attempt_index, lc.call_id) < ({}, {}, {}, {})", t, id, attempt, call);
    } else {
      where += fmt::format(" AND (lc.ts, lc.trace_id, lc.attempt_index) < ({}, {}, {})", t, id, attempt);
    }
  }
  const std::string lim = next(limit);
  out.sql = fmt::format("{} FROM {} lc {} {} ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC, lc.call_id DESC LIMIT {}",
                        LLM_SELECT, table(d, "trace_llm_calls"), join, where, lim);
  return out;
}

Fragment repository_statement(Dialect d, const vuv::RepositoryFilter& filter, const scope::CallerScope& scope) {
  Builder b(d);
  b.add("ts >= " + b.bind(b.time(filter.window.since)));
  b.add("ts < " + b.bind(b.time(filter.window.until)));
  auto list = [&](std::string_view column, const std::vector<std::string>& members) {
    if (members.empty()) return;
    if (d == Dialect::Postgres) {
      b.add(fmt::format("{} = ANY({})", column, b.bind(members)));
      return;
    }
    std::vector<std::string> marks;
    for (const auto& m : members) marks.push_back(b.bind(m));
    b.add(fmt::format("{} IN ({})", column, fmt::join(marks, ",")));
  };
  list("agent_id_hash", filter.agent_id_hashes);
  list("deployment_domain", filter.deployment_domains);
  list("cohort_scope", filter.cohort_scope_in);
  b.add_scope(scope, "cohort_scope", "cohort_target_id");
  std::vector<std::string> having;
  if (!filter.task_classes.empty()) having.push_back(task_class_having(d, filter.task_classes));
  if (filter.fragility_only) {
    having.push_back(d == Dialect::Sqlite
                         ? "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) = 1"
                         : fmt::format("BOOL_OR({}) FILTER (WHERE event_type = 'IDMA_RESULT') = true",
                                       pg_guarded("idma_fragility_flag", true)));
  }
  const std::string having_text = having.empty() ? "" : fmt::format("HAVING {}", fmt::join(having, " AND "));
  std::string sql = fmt::format("SELECT {} FROM {} {} GROUP BY trace_id {}", per_trace_columns(d), table(d, "trace_events"),
                                b.where(), having_text);
  return Fragment{std::move(sql), std::move(b.values())};
}

Fragment scrub_statement(Dialect d, const vuv::TimeWindow& window, const scope::CallerScope& scope) {
  Builder b(d);
  b.bind(b.time(window.since));
  b.bind(b.time(window.until));
  auto pred = scope_fragment(d, scope, "cohort_scope", "cohort_target_id", 2);
  for (auto& v : pred.values) b.values().push_back(std::move(v));
  std::string sql =
      d == Dialect::Sqlite
          ? fmt::format(
                "WITH traces AS ( SELECT trace_id, MAX(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level FROM "
                "trace_events WHERE ts >= ?1 AND ts < ?2 AND {} GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE "
                "scrubbed = 1) AS total_scrubbed, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = 'generic') AS "
                "c_generic, COUNT(*) FILTER ( WHERE scrubbed = 1 AND trace_level = 'detailed') AS c_detailed, COUNT(*) "
                "FILTER ( WHERE scrubbed = 1 AND trace_level = 'full_traces') AS c_full FROM traces",
                pred.sql)
          : fmt::format(
                "WITH traces AS ( SELECT trace_id, BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level) AS trace_level "
                "FROM zuzadezuz.trace_events WHERE ts >= $1 AND ts < $2 AND {} GROUP BY trace_id ) SELECT COUNT(*) "
                "FILTER (WHERE scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = "
                "'generic')::bigint AS c_generic, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'detailed')::bigint "
                "AS c_detailed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = 'full_traces')::bigint AS c_full FROM "
                "traces",
                pred.sql);
  return Fragment{std::move(sql), std::move(b.values())};
}

Fragment key_list_statement(Dialect d, const vuv::FederationKeyFilter& f,
                            const std::optional<vuv::list::federation::FederationKeyCursor>& cursor, std::int64_t limit) {
  Builder b(d);
  const std::string keys = table(d, "federation_keys");
  if (f.agent_id_hash) b.add(fmt::format("(identity_type = 'agent' AND identity_ref = {})", b.bind(*f.agent_id_hash)));
  if (f.algorithm) b.add("algorithm = " + b.bind(*f.algorithm));
  if (f.revoked) {
    b.add(fmt::format("{} (SELECT 1 FROM {} r WHERE r.revoked_key_id = {}.key_id)", *f.revoked ? "EXISTS" : "NOT EXISTS",
                      table(d, "federation_revocations"), keys));
  }
  add_pqc(b, f.pqc_completed);
  if (f.cohort_scope) {
    const std::string label = b.bind(*f.cohort_scope);
    b.add(fmt::format("EXISTS (SELECT 1 FROM {} pm WHERE pm.key_id = {}.key_id AND pm.removed_at IS NULL AND {} = {})",
                      table(d, "federation_peer_metadata"), keys,
                      d == Dialect::Sqlite ? "json_extract(pm.policy_blob, '$.cohort_scope')" : "pm.policy_blob->>'cohort_scope'",
                      label));
  }
  if (cursor) {
    const std::string t = b.bind(b.time(cursor->last_valid_from));
    b.add(fmt::format("(valid_from, key_id) < ({}, {})", t, b.bind(cursor->last_key_id)));
  }
  const std::string where = b.where();
  const std::string lim = b.bind(limit);
  return Fragment{fmt::format("SELECT {} FROM {} {} ORDER BY valid_from DESC, key_id DESC LIMIT {}", KEY_COLUMNS, keys, where, lim),
                  std::move(b.values())};
}

Fragment revocation_list_statement(Dialect d, const vuv::list::federation::RevocationFilter& f,
                                   const std::optional<vuv::list::federation::RevocationCursor>& cursor, std::int64_t limit) {
  Builder b(d);
  if (f.revoked_key_id) b.add("revoked_key_id = " + b.bind(*f.revoked_key_id));
  if (f.revoking_key_id) b.add("revoking_key_id = " + b.bind(*f.revoking_key_id));
  add_pqc(b, f.pqc_completed);
  if (cursor) {
    const std::string t = b.bind(b.time(cursor->last_revoked_at));
    b.add(fmt::format("(revoked_at, {}) < ({}, {})", d == Dialect::Sqlite ? "revocation_id" : "revocation_id::text", t,
                      b.bind(cursor->last_revocation_id)));
  }
  const std::string where = b.where();
  const std::string lim = b.bind(limit);
  return Fragment{fmt::format("{} {} ORDER BY revoked_at DESC, revocation_id DESC LIMIT {}",
                              directory_select(d, attestation_rows::revocation_select(d == Dialect::Postgres)), where, lim),
                  std::move(b.values())};
}

Fragment attestation_list_statement(Dialect d, const vuv::list::federation::AttestationFilter& f,
                                    const std::optional<std::string>& target,
                                    const std::optional<vuv::list::federation::AttestationCursor>& cursor,
                                    std::int64_t limit, const scope::CallerScope& scope) {
  Builder b(d);
  const bool s = d == Dialect::Sqlite;
  if (target) {
    b.add("attested_key_id = " + b.bind(*target));
  } else {
    if (f.attesting_key_id) b.add("attesting_key_id = " + b.bind(*f.attesting_key_id));
    if (f.attested_key_id) b.add("attested_key_id = " + b.bind(*f.attested_key_id));
    if (f.attestation_type) b.add("attestation_type = " + b.bind(*f.attestation_type));
    add_pqc(b, f.pqc_completed);
    if (!f.dimension_prefixes.empty()) {
      std::vector<std::string> likes;
      for (const auto& p : f.dimension_prefixes) {
        const std::string mark = b.bind(like_prefix_pattern(p));
        likes.push_back(s ? fmt::format("json_extract(attestation_envelope, '$.dimension') LIKE {} ESCAPE '\\'", mark)
                          : fmt::format("attestation_envelope->>'dimension' LIKE {}", mark));
      }
      b.add(fmt::format("({})", fmt::join(likes, " OR ")));
    }
    if (f.valid_at) {
      const std::string at = b.bind(b.time(*f.valid_at));
      b.add(fmt::format("(asserted_at <= {0} AND (expires_at IS NULL OR expires_at > {0}))", at));
    }
    if (f.confidence_floor) {
      b.add(fmt::format("(weight IS NOT NULL AND {} >= {})", s ? "weight" : "weight::float8", b.bind(*f.confidence_floor)));
    }
    if (f.subject_key_id) {
      const std::string key = b.bind(*f.subject_key_id);
      b.add(s ? fmt::format("EXISTS (SELECT 1 FROM json_each(subject_key_ids) WHERE value = {})", key)
              : fmt::format("(subject_key_ids ? {})", key));
    }
  }
  b.add_scope(scope, "cohort_scope", "attested_key_id");
  if (cursor) {
    const std::string t = b.bind(b.time(cursor->last_asserted_at));
    b.add(fmt::format("(asserted_at, {}) < ({}, {})", s ? "attestation_id" : "attestation_id::text", t,
                      b.bind(cursor->last_attestation_id)));
  }
  const std::string where = b.where();
  const std::string lim = b.bind(limit);
  return Fragment{fmt::format("{} {} ORDER BY asserted_at DESC, attestation_id DESC LIMIT {}",
                              directory_select(d, attestation_rows::attestation_select(!s)), where, lim),
                  std::move(b.values())};
}

std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "\\%";
    else if (c == '_') out += "\\_";
    else out += c;
  }
  out += '%';
  return out;
}

std::uint64_t repository_cache_weight(const vuv::RepositoryStatistics& stats) {
  std::uint64_t weight = 304 + 64 * stats.conscience.by_check.size() +
                         48 * (stats.actions.distribution.size() + stats.fragility.phase_distribution.size());
  for (const auto& d : stats.by_domain) weight += 64 + d.domain.size();
  return weight;
}

vuv::ReadResult<vuv::RepositoryStatistics> cached_repository_statistics(
    const Components& components, const vuv::RepositoryFilter& filter, const scope::CallerScope& scope,
    const std::function<vuv::ReadResult<std::vector<vuv::aggregates::repository::PerTraceRow>>()>& per_trace_rows) {
  const auto cache = components.repository_statistics_cache.read();
  std::optional<cache::CacheKey> key;
  if (cache) {
    key = vuv::aggregates::repository::repository_stats_cache_key(filter, scope, cache->bucket());
    if (auto hit = cache->try_get(*key)) {
      auto copy = *hit;
      copy.cache_hit = true;
      return copy;
    }
  }
  auto rows = per_trace_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto stats = vuv::aggregates::repository::fold_statistics(filter.window, *rows, now.count(), false);
  if (cache) cache->store(*key, stats, repository_cache_weight(stats));
  return stats;
}

std::optional<QaSplit> parse_qa_task_id(std::string_view id) {
  std::string_view rest;
  if (id.starts_with("qa-eval")) {
    rest = id.substr(7);
  } else if (id.starts_with("qa")) {
    rest = id.substr(2);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || (rest[0] != '-' && rest[0] != '_')) return std::nullopt;
  rest.remove_prefix(1);
  const auto sep = rest.find_first_of("-_");
  const std::string_view language = rest.substr(0, sep);
  if (language.empty()) return std::nullopt;
  for (char c : language) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  QaSplit out{std::string(language), std::nullopt};
  if (sep == std::string_view::npos) return out;
  std::string_view n = rest.substr(sep + 1);
  n = n.substr(0, n.find_first_of("-_"));
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return out;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
  if (ec == std::errc() && end == n.data() + n.size()) out.question = value;
  return out;
}

// ---- corpus analytics -----------------------------------------------------------------------

namespace {

// "instr(task_id, 'wakeup')" or "position('wakeup' in task_id)".
std::string wakeup_at(Dialect d) {
  return d == Dialect::Sqlite ? "instr(task_id, 'wakeup')" : "position('wakeup' in task_id)";
}

// The JSON types of a description that is not read as text.
constexpr std::string_view NON_TEXT_JSON = "('integer', 'real', 'true', 'false')";

}  // namespace

std::string task_class_where(Dialect d, TaskClass c) {
  switch (c.value()) {
    case TaskClass::QaEval: return "(task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%')";
    case TaskClass::Discord: return "task_id LIKE 'discord\\_%' ESCAPE '\\'";
    case TaskClass::RealUserDiscord: return "task_id LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\'";
    case TaskClass::RealUserCli: return "task_id LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\'";
    case TaskClass::RealUserApi: return "task_id LIKE 'real\\_user\\_api\\_%' ESCAPE '\\'";
    case TaskClass::WakeupRitual: return wakeup_at(d) + " > 0";
    case TaskClass::Other:
      return fmt::format(
          "(task_id NOT LIKE 'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\\_%' "
          "ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND task_id NOT LIKE "
          "'real\\_user\\_cli\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND {} = 0)",
          wakeup_at(d));
  }
  return "1=0";
}

Fragment task_page_statement(Dialect d, const vuv::TaskFilter& filter, const std::optional<vuv::TaskCursor>& cursor,
                             std::int64_t limit, const scope::CallerScope& scope) {
  Builder b(d);
  b.add("task_id IS NOT NULL");
  if (filter.time_window) {
    b.add("ts >= " + b.bind(b.time(filter.time_window->since)));
    b.add("ts < " + b.bind(b.time(filter.time_window->until)));
  }
  if (filter.agent_id_hash) b.add("agent_id_hash = " + b.bind(*filter.agent_id_hash));
  if (filter.agent_name) b.add("agent_name = " + b.bind(*filter.agent_name));
  if (filter.deployment_domain) b.add("deployment_domain = " + b.bind(*filter.deployment_domain));
  if (filter.task_class) b.add(task_class_where(d, *filter.task_class));
  b.add_scope(scope, "cohort_scope", "cohort_target_id");
  const std::string where = b.where();
  std::string keyset;
  if (cursor) {
    const std::string t = b.bind(b.time(cursor->last_earliest_at));
    keyset = fmt::format("HAVING (MIN(ts), task_id) < ({}, {})", t, b.bind(cursor->last_task_id));
  }
  const std::string lim = b.bind(limit);
  std::string sql =
      d == Dialect::Sqlite
          ? fmt::format(
                "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(CASE WHEN event_type = "
                "'THOUGHT_START' AND json_type(payload, '$.task_description') NOT IN {0} THEN json_extract(payload, "
                "'$.task_description') END) AS initial_observation, COUNT(*) FILTER (WHERE event_type = "
                "'THOUGHT_START' AND json_type(payload, '$.task_description') IN {0}) AS non_text_descriptions FROM "
                "trace_events {1} GROUP BY task_id {2} ORDER BY earliest_at DESC, task_id DESC LIMIT {3}",
                NON_TEXT_JSON, where, keyset, lim)
          : fmt::format(
                "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(payload->>'task_description') "
                "FILTER (WHERE event_type = 'THOUGHT_START') AS initial_observation FROM zuzadezuz.trace_events {} "
                "GROUP BY task_id {} ORDER BY earliest_at DESC, task_id DESC LIMIT {}",
                where, keyset, lim);
  return Fragment{std::move(sql), std::move(b.values())};
}

Fragment task_traces_statement(Dialect d, const std::vector<std::string>& task_ids, const scope::CallerScope& scope) {
  Builder b(d);
  if (d == Dialect::Sqlite) {
    std::vector<std::string> marks;
    marks.reserve(task_ids.size());
    for (const auto& id : task_ids) marks.push_back(b.bind(id));
    b.add(fmt::format("task_id IN ({})", fmt::join(marks, ",")));
  } else {
    b.add(fmt::format("task_id = ANY({}::text[])", b.bind(task_ids)));
  }
  b.add_scope(scope, "cohort_scope", "cohort_target_id");
  std::string sql = fmt::format(
      "SELECT MAX(task_id) AS _tg_task_id, {}, {} AS _tg_depth FROM {} {} GROUP BY trace_id ORDER BY _tg_task_id ASC, "
      "_tg_depth ASC NULLS LAST, started_at ASC",
      summary_columns(d), thought_depth_expression(d), table(d, "trace_events"), b.where());
  return Fragment{std::move(sql), std::move(b.values())};
}

CorpusStatements corpus_statements(Dialect d, const vuv::CorpusShapeFilter& filter, const scope::CallerScope& scope) {
  Builder b(d);
  b.add("ts >= " + b.bind(b.time(filter.time_window.since)));
  b.add("ts < " + b.bind(b.time(filter.time_window.until)));
  if (filter.agent_id_hash) b.add("agent_id_hash = " + b.bind(*filter.agent_id_hash));
  if (filter.agent_name) b.add("agent_name = " + b.bind(*filter.agent_name));
  if (filter.deployment_domain) b.add("deployment_domain = " + b.bind(*filter.deployment_domain));
  b.add_scope(scope, "cohort_scope", "cohort_target_id");
  const std::string where = b.where();
  const std::string events = table(d, "trace_events");
  const bool s = d == Dialect::Sqlite;
  const std::string_view big = s ? "" : "::bigint";
  const std::string_view pad = s ? "" : " ";
  CorpusStatements out;
  out.totals = fmt::format(
      "WITH traces AS ( SELECT {distinct}trace_id, MAX(task_id) AS task_id{pg_cols} FROM {events} {where} GROUP BY "
      "trace_id ) SELECT COUNT(*){big} AS total_traces, COUNT(*) FILTER ( WHERE task_id LIKE 'qa\\_%' ESCAPE '\\' OR "
      "task_id LIKE 'qa-eval%'{pad}){big} AS c_qa, COUNT(*) FILTER ( WHERE task_id LIKE 'real\\_user\\_discord\\_%' "
      "ESCAPE '\\'{pad}){big} AS c_rud, COUNT(*) FILTER ( WHERE task_id LIKE 'real\\_user\\_cli\\_%' ESCAPE "
      "'\\'{pad}){big} AS c_ruc, COUNT(*) FILTER ( WHERE task_id LIKE 'real\\_user\\_api\\_%' ESCAPE '\\'{pad}){big} AS "
      "c_rua, COUNT(*) FILTER ( WHERE {wk} > 0 AND task_id NOT LIKE 'real\\_user\\_%' ESCAPE '\\'{pad}){big} AS "
      "c_wakeup, COUNT(*) FILTER ( WHERE task_id LIKE 'discord\\_%' ESCAPE '\\'{pad}){big} AS c_discord, COUNT(*) "
      "FILTER ( WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE 'qa-eval%' AND "
      "task_id NOT LIKE 'discord\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND "
      "task_id NOT LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND "
      "{wk} = 0{pad}){big} AS c_other FROM traces",
      fmt::arg("distinct", s ? "" : "DISTINCT "),
      fmt::arg("pg_cols", s ? "" : ", MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, "
                                   "MAX(deployment_region) AS deployment_region"),
      fmt::arg("events", events), fmt::arg("where", where), fmt::arg("big", big), fmt::arg("pad", pad),
      fmt::arg("wk", wakeup_at(d)));
  const std::string qa_traces =
      fmt::format("WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM {} {} GROUP BY trace_id )", events, where);
  out.qa = s ? qa_traces + " SELECT task_id FROM traces WHERE task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%'"
             : qa_traces +
                   " SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS lang, NULLIF(substring(task_id "
                   "from '^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)'), '')::int AS qnum, COUNT(*)::bigint AS n FROM traces "
                   "WHERE task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%' GROUP BY lang, qnum";
  out.agent = fmt::format(
      "WITH traces AS ( SELECT trace_id, MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, "
      "MAX(deployment_region) AS deployment_region FROM {} {} GROUP BY trace_id ) SELECT 'an' AS k, agent_name AS v, "
      "COUNT(*){} AS n FROM traces WHERE agent_name IS NOT NULL GROUP BY agent_name UNION ALL SELECT 'av', "
      "agent_template, COUNT(*) FROM traces WHERE agent_template IS NOT NULL GROUP BY agent_template UNION ALL SELECT "
      "'dr', deployment_region, COUNT(*) FROM traces WHERE deployment_region IS NOT NULL GROUP BY deployment_region",
      events, where, big);
  // SQLite: CROSS JOIN (an inner join whose order SQLite keeps) reads the model calls once and
  // finds each trace in the listed traces; with JOIN the planner may walk every call once per
  // trace, as there is no index on the calls' trace_id.
  const std::string model_head = fmt::format(
      "WITH traces AS ( SELECT DISTINCT trace_id FROM {} {} ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) AS "
      "n_calls FROM {} lc {} traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, "
      "lc.model )",
      events, where, table(d, "trace_llm_calls"), s ? "CROSS JOIN" : "JOIN");
  out.model = s ? model_head +
                      ", ranked AS ( SELECT trace_id, model, ROW_NUMBER() OVER ( PARTITION BY trace_id ORDER BY n_calls "
                      "DESC, model ASC) AS rn FROM tm ) SELECT model AS k, COUNT(*) AS n FROM ranked WHERE rn = 1 GROUP BY "
                      "model"
                : model_head +
                      ", primary_model AS ( SELECT DISTINCT ON (trace_id) trace_id, model FROM tm ORDER BY trace_id, "
                      "n_calls DESC, model ASC ) SELECT model AS k, COUNT(*)::bigint AS n FROM primary_model GROUP BY model";
  out.values = std::move(b.values());
  return out;
}

LlmCostStatements llm_cost_statements(Dialect d, const vuv::LlmCallFilter& filter, const scope::CallerScope& scope) {
  auto parts = llm_filter_sql(d, filter);
  const std::string join = parts.join.empty() ? llm_parent_join(d) : parts.join;
  auto pred = scope_fragment(d, scope, "e.cohort_scope", "e.cohort_target_id", parts.values.size());
  const std::string where = and_compose(parts.where, pred.sql);
  const bool s = d == Dialect::Sqlite;
  const std::string from = fmt::format("FROM {} lc {} {}", table(d, "trace_llm_calls"), join, where);
  const std::string calls = s ? "COUNT(*)" : "COUNT(*)::bigint";
  const std::string prompt = s ? "COALESCE(SUM(lc.prompt_tokens), 0)" : "COALESCE(SUM(lc.prompt_tokens), 0)::bigint";
  const std::string completion =
      s ? "COALESCE(SUM(lc.completion_tokens), 0)" : "COALESCE(SUM(lc.completion_tokens), 0)::bigint";
  const std::string cost = s ? "COALESCE(SUM(lc.cost_usd), 0.0)" : "COALESCE(SUM(lc.cost_usd), 0)::float8";
  const std::string errors =
      s ? "COUNT(*) FILTER (WHERE lc.status != 'ok')" : "COUNT(*) FILTER (WHERE lc.status != 'ok')::bigint";
  const std::string figures = fmt::format("{} AS call_count, {} AS prompt_tokens, {} AS completion_tokens, {} AS cost_usd",
                                          calls, prompt, completion, cost);
  LlmCostStatements out;
  out.by_model = fmt::format("SELECT COALESCE(lc.model, '<unknown>') AS k, {}, {} AS error_count {} GROUP BY k", figures,
                             errors, from);
  out.by_agent = fmt::format("SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, {} {} GROUP BY k", figures, from);
  out.by_domain = fmt::format("SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, {} AS call_count, {} AS cost_usd {} "
                              "GROUP BY k",
                              calls, cost, from);
  out.totals = fmt::format("SELECT {}, {} AS error_count {}", figures, errors, from);
  out.values = std::move(parts.values);
  for (auto& v : pred.values) out.values.push_back(std::move(v));
  return out;
}

}  // namespace dadur_persist::store::read_sql

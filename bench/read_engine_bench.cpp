// The read engine's listings against their bare statements, on 10,000 traces of 10 events each
// and a caller in two families.
//
// BM_TracePages: every page of 1,000 trace summaries through list_trace_summaries, next to the
// same statements stepped bare in the same run (SQLite: its C API reading every column;
// PostgreSQL: the client's query touching every value). Counter "ratio" is the bare time over
// the engine's; the bound is 0.85 or more.
// BM_RepositoryMiss: get_repository_statistics on a cache miss (fresh caches each round) next to
// its bare statement; the bound is 0.80 or more.
// BM_TaskPages, BM_CorpusShape, BM_LlmCosts: list_tasks (pages of 1,000), corpus_shape and
// aggregate_llm_costs next to their own statements run bare with the same values; the bound is
// 0.90 or more.
// Each runs on a SQLite file and, when DADUR_TEST_PG_URL is set, on PostgreSQL.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/read_sql.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/vuv/caches.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;
using dadur_base::rfc3339::Instant;
using store::read_sql::Dialect;

constexpr int TRACES = 10'000;
constexpr int EVENTS = 10;
constexpr std::int64_t PAGE = 1'000;

scope::CallerScope family_caller() {
  return scope::CallerScope(scope::CallerAdmission::from_resolved("caller", "caller", std::vector<std::string>{"fam-1", "fam-2"},
                                                                  std::vector<std::string>{}));
}

store::decompose::Decomposed corpus() {
  static const schema::ReasoningEventType TYPES[EVENTS] = {
      schema::ReasoningEventType::ThoughtStart,  schema::ReasoningEventType::SnapshotAndContext,
      schema::ReasoningEventType::DmaResults,    schema::ReasoningEventType::IdmaResult,
      schema::ReasoningEventType::AspdmaResult,  schema::ReasoningEventType::TsaspdmaResult,
      schema::ReasoningEventType::ConscienceResult, schema::ReasoningEventType::ActionResult,
      schema::ReasoningEventType::LlmCall,       schema::ReasoningEventType::RoundComplete};
  static const char* PAYLOADS[EVENTS] = {
      R"({"thought_type":"standard","thought_depth":2})", "{}",
      R"({"csdma_plausibility_score":0.8,"dsdma_domain_alignment":0.7,"dsdma_domain":"health"})",
      R"({"idma_k_eff":2.5,"idma_correlation_risk":0.1,"idma_fragility_flag":false,"idma_phase":"stable"})", "{}", "{}",
      R"({"conscience_passed":true,"action_was_overridden":false,"entropy_passed":true,"coherence_passed":true})",
      R"({"action_executed":"speak","success":true})", "{}", "{}"};
  const char* scopes[4] = {"federation", "family", "family", "self"};
  const char* targets[4] = {nullptr, "fam-1", "fam-2", "someone"};
  store::decompose::Decomposed rows;
  for (int t = 0; t < TRACES; ++t) {
    for (int e = 0; e < EVENTS; ++e) {
      store::TraceEventRow r;
      r.trace_id = fmt::format("trace-{:06}", t);
      r.thought_id = r.trace_id + "-th";
      r.event_type = TYPES[e];
      r.ts = Instant{1714564800 + t * 20 + e, 0};
      r.agent_id_hash = fmt::format("agent-{}", t % 50);
      r.agent_name = "sage";
      r.deployment_domain = "health";
      r.trace_level = schema::TraceLevel::Detailed;
      r.payload = *dadur_base::json::parse(PAYLOADS[e])->as_object();
      r.signature = "sig";
      r.signing_key_id = "key";
      r.schema_version = "2.7.0";
      r.signature_verified = true;
      r.cohort_scope = scopes[t % 4];
      if (targets[t % 4]) r.cohort_target_id = targets[t % 4];
      r.cost_llm_calls = 3;
      r.cost_tokens = 900;
      r.cost_usd = 0.01;
      // Tasks of four traces each, across the task classes; a template and a region per agent.
      static const char* TASKS[5] = {"qa_en_{}", "discord_{}", "real_user_cli_{}", "wakeup_{}", "other_{}"};
      r.task_id = fmt::format(fmt::runtime(TASKS[(t / 4) % 5]), t / 4);
      r.agent_template = fmt::format("tmpl-{}", t % 7);
      r.deployment_region = t % 2 == 0 ? "eu" : "us";
      rows.events.push_back(std::move(r));
      if (TYPES[e] == schema::ReasoningEventType::LlmCall) {
        // Two model calls under each LLM_CALL event.
        for (std::uint32_t a = 0; a < 2; ++a) {
          store::TraceLlmCallRow call;
          call.trace_id = rows.events.back().trace_id;
          call.thought_id = rows.events.back().thought_id;
          call.parent_event_type = schema::ReasoningEventType::LlmCall;
          call.ts = rows.events.back().ts;
          call.attempt_index = a;
          call.duration_ms = 10.0;
          call.handler_name = "h";
          call.service_name = "s";
          call.model = fmt::format("model-{}", (t + a) % 3);
          call.prompt_tokens = 100;
          call.completion_tokens = 20;
          call.cost_usd = 0.002;
          rows.llm_calls.push_back(std::move(call));
          rows.llm_call_events.push_back(rows.events.size() - 1);
        }
      }
    }
  }
  return rows;
}

// One store of either dialect filled once.
struct Store {
  std::shared_ptr<store::SqliteBackend> sqlite;
  std::shared_ptr<store::PostgresBackend> postgres;
  std::unique_ptr<vuv::ReadEngine> engine;
  std::unique_ptr<dadur_testing::TempDir> dir;
  std::unique_ptr<dadur_testing::PgDatabase> db;
};

Store* open_store(bool postgres) {
  static Store stores[2];
  Store& s = stores[postgres ? 1 : 0];
  if (s.engine) return &s;
  if (postgres) {
    s.db = std::make_unique<dadur_testing::PgDatabase>();
    s.postgres = *store::PostgresBackend::connect(s.db->url());
    (void)s.postgres->run_migrations();
    (void)s.postgres->insert_trace_batch(corpus());
    s.engine = std::make_unique<store::postgres::PostgresReadEngine>(s.postgres);
  } else {
    s.dir = std::make_unique<dadur_testing::TempDir>();
    s.sqlite = *store::SqliteBackend::open((*s.dir / "bench.db").string());
    (void)s.sqlite->run_migrations();
    (void)s.sqlite->insert_trace_batch(corpus());
    s.engine = std::make_unique<store::sqlite::SqliteReadEngine>(s.sqlite);
  }
  return &s;
}

// The bare statement: bound and stepped, every column read, nothing decoded.
std::size_t bare(const Store& s, const store::read_sql::Fragment& f) {
  std::size_t rows = 0;
  if (s.sqlite) {
    s.sqlite->with_read_connection([&](store::sqlite::Connection& conn) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(conn.handle(), f.sql.c_str(), static_cast<int>(f.sql.size()), &stmt, nullptr);
      for (std::size_t i = 0; i < f.values.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        if (const auto* text = std::get_if<std::string>(&f.values[i])) {
          sqlite3_bind_text(stmt, at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        } else if (const auto* n = std::get_if<std::int64_t>(&f.values[i])) {
          sqlite3_bind_int64(stmt, at, *n);
        } else if (const auto* t = std::get_if<Instant>(&f.values[i])) {
          const auto text = store::read_sql::sqlite_time_text(*t);
          sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
      }
      std::size_t bytes = 0;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          else benchmark::DoNotOptimize(sqlite3_column_double(stmt, c));
        }
        ++rows;
      }
      benchmark::DoNotOptimize(bytes);
      sqlite3_finalize(stmt);
    });
    return rows;
  }
  auto client = s.postgres->checkout();
  std::vector<store::postgres::Param> params;
  for (const auto& v : f.values) {
    if (const auto* text = std::get_if<std::string>(&v)) params.push_back(store::postgres::Param::text(*text));
    else if (const auto* n = std::get_if<std::int64_t>(&v)) params.push_back(store::postgres::Param::int8(*n));
    else if (const auto* t = std::get_if<Instant>(&v)) params.push_back(store::postgres::Param::timestamptz(*t));
    else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) params.push_back(store::postgres::Param::text_array(*list));
  }
  auto result = (*client)->query(f.sql, params);
  std::size_t bytes = 0;
  for (int r = 0; r < result->size(); ++r) {
    for (int c = 0; c < result->column_count(); ++c) bytes += result->value(r, c).size();
    ++rows;
  }
  benchmark::DoNotOptimize(bytes);
  return rows;
}

using clock_type = std::chrono::steady_clock;
double secs(clock_type::time_point a, clock_type::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void report(benchmark::State& state, double engine, double bare_time, double bound) {
  state.counters["engine_s"] = engine;
  state.counters["bare_s"] = bare_time;
  state.counters["ratio"] = bare_time / engine;
  state.counters["bound"] = bound;
}

void BM_TracePages(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (postgres && std::getenv("DADUR_TEST_PG_URL") == nullptr) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return;
  }
  Store* s = open_store(postgres);
  const auto scope = family_caller();
  const Dialect dialect = postgres ? Dialect::Postgres : Dialect::Sqlite;
  double engine = 0, bare_time = 0;
  std::size_t pages = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    std::optional<vuv::TraceCursor> cursor;
    std::vector<std::optional<vuv::TraceCursor>> cursors = {std::nullopt};
    do {
      auto page = s->engine->list_trace_summaries({}, cursor, PAGE, scope);
      cursor = page->next_cursor;
      if (cursor) cursors.push_back(cursor);
      ++pages;
    } while (cursor);
    auto t1 = clock_type::now();
    for (const auto& c : cursors) bare(*s, store::read_sql::trace_list_statement(dialect, {}, c, PAGE, scope));
    auto t2 = clock_type::now();
    engine += secs(t0, t1);
    bare_time += secs(t1, t2);
  }
  report(state, engine, bare_time, 0.85);
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
}

void BM_RepositoryMiss(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (postgres && std::getenv("DADUR_TEST_PG_URL") == nullptr) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return;
  }
  Store* s = open_store(postgres);
  const auto scope = family_caller();
  vuv::RepositoryFilter filter;
  filter.window = vuv::TimeWindow{Instant{1714564800, 0}, Instant{1714564800 + TRACES * 20, 0}};
  const Dialect dialect = postgres ? Dialect::Postgres : Dialect::Sqlite;
  double engine = 0, bare_time = 0;
  for (auto _ : state) {
    vuv::install_result_caches(postgres ? s->postgres->components() : s->sqlite->components());
    auto t0 = clock_type::now();
    auto stats = s->engine->get_repository_statistics(filter, scope);
    auto t1 = clock_type::now();
    bare(*s, store::read_sql::repository_statement(dialect, filter, scope));
    auto t2 = clock_type::now();
    benchmark::DoNotOptimize(stats);
    engine += secs(t0, t1);
    bare_time += secs(t1, t2);
  }
  report(state, engine, bare_time, 0.80);
}

// The store of the run's dialect (state.range(0) 1: PostgreSQL), or none when it is skipped.
Store* store_for(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (postgres && std::getenv("DADUR_TEST_PG_URL") == nullptr) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return nullptr;
  }
  return open_store(postgres);
}

// Times `engine_op` and then `bare_op` in every round and reports the two totals.
template <class EngineOp, class BareOp>
void compare(benchmark::State& state, double bound, EngineOp engine_op, BareOp bare_op) {
  double engine = 0, bare_time = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    engine_op();
    auto t1 = clock_type::now();
    bare_op();
    auto t2 = clock_type::now();
    engine += secs(t0, t1);
    bare_time += secs(t1, t2);
  }
  report(state, engine, bare_time, bound);
}

// Every page of 1,000 tasks through list_tasks, next to the page and trace statements bare.
void BM_TaskPages(benchmark::State& state) {
  Store* s = store_for(state);
  if (s == nullptr) return;
  const auto scope = family_caller();
  const Dialect dialect = s->postgres ? Dialect::Postgres : Dialect::Sqlite;
  std::vector<std::optional<vuv::TaskCursor>> cursors;
  std::vector<std::vector<std::string>> ids;
  compare(
      state, 0.90,
      [&] {
        cursors = {std::nullopt};
        ids.clear();
        std::optional<vuv::TaskCursor> cursor;
        do {
          auto page = s->engine->list_tasks({}, cursor, PAGE, scope);
          cursor = page->next_cursor;
          ids.emplace_back();
          for (const auto& g : page->items) ids.back().push_back(g.task_id);
          if (cursor) cursors.push_back(cursor);
        } while (cursor);
      },
      [&] {
        for (std::size_t i = 0; i < cursors.size(); ++i) {
          bare(*s, store::read_sql::task_page_statement(dialect, {}, cursors[i], PAGE, scope));
          if (!ids[i].empty() || s->postgres) bare(*s, store::read_sql::task_traces_statement(dialect, ids[i], scope));
        }
      });
}

// corpus_shape over the whole window, next to its four statements bare.
void BM_CorpusShape(benchmark::State& state) {
  Store* s = store_for(state);
  if (s == nullptr) return;
  const auto scope = family_caller();
  const Dialect dialect = s->postgres ? Dialect::Postgres : Dialect::Sqlite;
  const vuv::CorpusShapeFilter filter{vuv::TimeWindow{Instant{1714564800, 0}, Instant{1714564800 + TRACES * 20, 0}},
                                      std::nullopt, std::nullopt, std::nullopt};
  compare(
      state, 0.90, [&] { benchmark::DoNotOptimize(s->engine->corpus_shape(filter, scope)); },
      [&] {
        const auto st = store::read_sql::corpus_statements(dialect, filter, scope);
        for (const auto* sql : {&st.totals, &st.qa, &st.agent, &st.model}) bare(*s, {*sql, st.values});
      });
}

// aggregate_llm_costs over every call, next to its four statements bare.
void BM_LlmCosts(benchmark::State& state) {
  Store* s = store_for(state);
  if (s == nullptr) return;
  const auto scope = family_caller();
  const Dialect dialect = s->postgres ? Dialect::Postgres : Dialect::Sqlite;
  compare(
      state, 0.90, [&] { benchmark::DoNotOptimize(s->engine->aggregate_llm_costs({}, scope)); },
      [&] {
        const auto st = store::read_sql::llm_cost_statements(dialect, {}, scope);
        for (const auto* sql : {&st.by_model, &st.by_agent, &st.by_domain, &st.totals}) bare(*s, {*sql, st.values});
      });
}

BENCHMARK(BM_TaskPages)->Arg(0)->Arg(1)->ArgName("postgres")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CorpusShape)->Arg(0)->Arg(1)->ArgName("postgres")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LlmCosts)->Arg(0)->Arg(1)->ArgName("postgres")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TracePages)->Arg(0)->Arg(1)->ArgName("postgres")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RepositoryMiss)->Arg(0)->Arg(1)->ArgName("postgres")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The corpus analytics of both dialects: the task listing, the corpus shape and the model-call
// cost roll-up, with their statements, row decoders, page walks, class filters and scope.
#include <array>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "persist/store/tests/read_engine_fixture.hpp"

namespace dadur_persist::store::store_testing {
namespace {

using SqlDialect = read_sql::Dialect;
using T = schema::ReasoningEventType;
using vuv::Error;
using vuv::TaskClass;

constexpr std::string_view ANON = "(cohort_scope IN ('affiliations','species','biosphere','federation'))";

// ---- statements ----

TEST(CorpusStatements, TaskPageAndTraceStatements) {
  vuv::TaskFilter filter;
  filter.time_window = window(0, 10);
  filter.agent_name = "n";
  filter.task_class = TaskClass::WakeupRitual;
  const auto cursor = vuv::TaskCursor::from_trailing(at(5), "task-9");
  const auto pg = read_sql::task_page_statement(SqlDialect::Postgres, filter, cursor, 20, CallerScope());
  EXPECT_EQ(pg.sql,
            fmt::format("SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(payload->>'task_description') "
                        "FILTER (WHERE event_type = 'THOUGHT_START') AS initial_observation FROM zuzadezuz.trace_events "
                        "WHERE task_id IS NOT NULL AND ts >= $1 AND ts < $2 AND agent_name = $3 AND position('wakeup' in "
                        "task_id) > 0 AND {} GROUP BY task_id HAVING (MIN(ts), task_id) < ($4, $5) ORDER BY earliest_at "
                        "DESC, task_id DESC LIMIT $6",
                        ANON));
  ASSERT_EQ(pg.values.size(), 6U);
  EXPECT_EQ(pg.values[3], read_sql::BindValue(at(5)));
  EXPECT_EQ(pg.values[5], read_sql::BindValue(std::int64_t{20}));

  filter.task_class = TaskClass::Discord;
  const auto lite = read_sql::task_page_statement(SqlDialect::Sqlite, filter, std::nullopt, 20, caller("id-1"));
  EXPECT_NE(lite.sql.find("WHERE task_id IS NOT NULL AND ts >= ?1 AND ts < ?2 AND agent_name = ?3 AND task_id LIKE "
                          "'discord\\_%' ESCAPE '\\' AND (cohort_scope IN"),
            std::string::npos)
      << lite.sql;
  EXPECT_NE(lite.sql.find("GROUP BY task_id  ORDER BY earliest_at DESC, task_id DESC LIMIT ?5"), std::string::npos);
  EXPECT_EQ(lite.values[0], read_sql::BindValue(std::string("2024-05-01T12:00:00+00:00")));

  const auto traces = read_sql::task_traces_statement(SqlDialect::Sqlite, {"a", "b", "c"}, caller("id-1"));
  EXPECT_NE(traces.sql.find("WHERE task_id IN (?1,?2,?3) AND (cohort_scope IN ('affiliations','species','biosphere','"
                            "federation') OR (cohort_scope = 'self' AND cohort_target_id = ?4)"),
            std::string::npos)
      << traces.sql;
  EXPECT_EQ(traces.sql.substr(0, 46), "SELECT MAX(task_id) AS _tg_task_id, MIN(trace_");
  EXPECT_NE(traces.sql.find("GROUP BY trace_id ORDER BY _tg_task_id ASC, _tg_depth ASC NULLS LAST, started_at ASC"),
            std::string::npos);
  const auto pg_traces = read_sql::task_traces_statement(SqlDialect::Postgres, {"a", "b"}, caller("id-1"));
  EXPECT_NE(pg_traces.sql.find("WHERE task_id = ANY($1::text[]) AND (cohort_scope IN"), std::string::npos);
  EXPECT_NE(pg_traces.sql.find("cohort_target_id = $2)"), std::string::npos);
  EXPECT_EQ(pg_traces.values[0], read_sql::BindValue(std::vector<std::string>{"a", "b"}));
}

TEST(CorpusStatements, TaskClassTests) {
  EXPECT_EQ(read_sql::task_class_where(SqlDialect::Sqlite, TaskClass::QaEval),
            "(task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%')");
  EXPECT_EQ(read_sql::task_class_where(SqlDialect::Sqlite, TaskClass::RealUserDiscord),
            "task_id LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\'");
  EXPECT_EQ(read_sql::task_class_where(SqlDialect::Sqlite, TaskClass::WakeupRitual), "instr(task_id, 'wakeup') > 0");
  EXPECT_EQ(read_sql::task_class_where(SqlDialect::Sqlite, TaskClass::Other),
            "(task_id NOT LIKE 'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\\_%' "
            "ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND task_id NOT LIKE "
            "'real\\_user\\_cli\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND "
            "instr(task_id, 'wakeup') = 0)");
  EXPECT_NE(read_sql::task_class_where(SqlDialect::Postgres, TaskClass::Other).find("AND position('wakeup' in task_id) = 0)"),
            std::string::npos);
}

TEST(CorpusStatements, CorpusShapeStatements) {
  vuv::CorpusShapeFilter filter{window(0, 10), std::nullopt, std::nullopt, std::string("dom")};
  const auto pg = read_sql::corpus_statements(SqlDialect::Postgres, filter, CallerScope());
  const std::string where = fmt::format("WHERE ts >= $1 AND ts < $2 AND deployment_domain = $3 AND {}", ANON);
  EXPECT_EQ(pg.totals,
            "WITH traces AS ( SELECT DISTINCT trace_id, MAX(task_id) AS task_id, MAX(agent_name) AS agent_name, "
            "MAX(agent_template) AS agent_template, MAX(deployment_region) AS deployment_region FROM zuzadezuz.trace_events " +
                where +
                " GROUP BY trace_id ) SELECT COUNT(*)::bigint AS total_traces, COUNT(*) FILTER ( WHERE task_id LIKE "
                "'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%' )::bigint AS c_qa, COUNT(*) FILTER ( WHERE task_id LIKE "
                "'real\\_user\\_discord\\_%' ESCAPE '\\' )::bigint AS c_rud, COUNT(*) FILTER ( WHERE task_id LIKE "
                "'real\\_user\\_cli\\_%' ESCAPE '\\' )::bigint AS c_ruc, COUNT(*) FILTER ( WHERE task_id LIKE "
                "'real\\_user\\_api\\_%' ESCAPE '\\' )::bigint AS c_rua, COUNT(*) FILTER ( WHERE position('wakeup' in "
                "task_id) > 0 AND task_id NOT LIKE 'real\\_user\\_%' ESCAPE '\\' )::bigint AS c_wakeup, COUNT(*) FILTER ( "
                "WHERE task_id LIKE 'discord\\_%' ESCAPE '\\' )::bigint AS c_discord, COUNT(*) FILTER ( WHERE task_id IS "
                "NOT NULL AND task_id NOT LIKE 'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE "
                "'discord\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\' AND task_id NOT "
                "LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_api\\_%' ESCAPE '\\' AND "
                "position('wakeup' in task_id) = 0 )::bigint AS c_other FROM traces");
  EXPECT_EQ(pg.model,
            "WITH traces AS ( SELECT DISTINCT trace_id FROM zuzadezuz.trace_events " + where +
                " ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) AS n_calls FROM zuzadezuz.trace_llm_calls lc JOIN "
                "traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), "
                "primary_model AS ( SELECT DISTINCT ON (trace_id) trace_id, model FROM tm ORDER BY trace_id, n_calls "
                "DESC, model ASC ) SELECT model AS k, COUNT(*)::bigint AS n FROM primary_model GROUP BY model");
  const auto lite = read_sql::corpus_statements(SqlDialect::Sqlite, {window(0, 10), "a", "n", std::nullopt}, caller("x"));
  EXPECT_EQ(lite.qa, "WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM trace_events WHERE ts >= ?1 AND ts < "
                     "?2 AND agent_id_hash = ?3 AND agent_name = ?4 AND " +
                         read_sql::scope_fragment(SqlDialect::Sqlite, caller("x"), "cohort_scope", "cohort_target_id", 4).sql +
                         " GROUP BY trace_id ) SELECT task_id FROM traces WHERE task_id LIKE 'qa\\_%' ESCAPE '\\' OR "
                         "task_id LIKE 'qa-eval%'");
  EXPECT_NE(lite.totals.find("COUNT(*) FILTER ( WHERE instr(task_id, 'wakeup') > 0 AND task_id NOT LIKE "
                             "'real\\_user\\_%' ESCAPE '\\') AS c_wakeup"),
            std::string::npos);
  EXPECT_EQ(lite.values.size(), 5U);
  // SQLite reads the model calls once (a fixed join order), PostgreSQL as printed.
  EXPECT_NE(lite.model.find("FROM trace_llm_calls lc CROSS JOIN traces t ON lc.trace_id = t.trace_id"), std::string::npos);
}

TEST(CorpusStatements, CostStatements) {
  vuv::LlmCallFilter filter;
  filter.model = "m";
  const auto pg = read_sql::llm_cost_statements(SqlDialect::Postgres, filter, CallerScope());
  const std::string tail =
      "FROM zuzadezuz.trace_llm_calls lc JOIN zuzadezuz.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = "
      "lc.parent_event_id WHERE lc.model = $1 AND (e.cohort_scope IN ('affiliations','species','biosphere','federation'))";
  EXPECT_EQ(pg.by_agent, "SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, COUNT(*)::bigint AS call_count, "
                         "COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, COALESCE(SUM(lc.completion_tokens), "
                         "0)::bigint AS completion_tokens, COALESCE(SUM(lc.cost_usd), 0)::float8 AS cost_usd " +
                             tail + " GROUP BY k");
  EXPECT_EQ(pg.totals, "SELECT COUNT(*)::bigint AS call_count, COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
                       "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, COALESCE(SUM(lc.cost_usd), "
                       "0)::float8 AS cost_usd, COUNT(*) FILTER (WHERE lc.status != 'ok')::bigint AS error_count " +
                           tail);
  const auto lite = read_sql::llm_cost_statements(SqlDialect::Sqlite, filter, CallerScope());
  EXPECT_EQ(lite.by_domain, "SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*) AS call_count, "
                            "COALESCE(SUM(lc.cost_usd), 0.0) AS cost_usd FROM trace_llm_calls lc JOIN trace_events e ON "
                            "e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id WHERE lc.model = ?1 AND (e.cohort_"
                            "scope IN ('affiliations','species','biosphere','federation')) GROUP BY k");
  EXPECT_EQ(lite.values, std::vector<read_sql::BindValue>{std::string("m")});
}

// ---- the SQLite decoders ----

TEST(CorpusDecoders, TotalsRowAndTaskRow) {
  auto backend = SqliteBackend::open_in_memory();
  ASSERT_TRUE(backend.has_value());
  (*backend)->with_connection([](sqlite::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT ?1 AS total_traces, 4 AS c_qa, 0 AS c_rud, 0 AS c_ruc, 0 AS c_rua, 0 AS c_wakeup, 0 AS c_discord, 6 AS "
        "c_other");
    ASSERT_TRUE(stmt.has_value());
    const auto totals = sqlite::sqlite_corpus_totals(*stmt, {sqlite::Value(std::int64_t{10})});
    ASSERT_TRUE(totals.has_value()) << totals.error().message;
    EXPECT_EQ(totals->total_traces, 10);
    const std::map<TaskClass, std::int64_t> classes = {{TaskClass::QaEval, 4}, {TaskClass::Other, 6}};
    EXPECT_EQ(totals->by_task_class, classes);

    auto again = conn.prepare("SELECT ?1 AS total_traces");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(sqlite::sqlite_corpus_totals(*again, {}).has_value());  // parameter count
    auto none = conn.prepare("SELECT 1 AS total_traces WHERE 0");
    ASSERT_TRUE(none.has_value());
    const auto empty = sqlite::sqlite_corpus_totals(*none, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(sqlite::is_no_rows(empty.error()));
    auto missing = conn.prepare("SELECT 1 AS total_traces, 2 AS c_qa");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(sqlite::sqlite_corpus_totals(*missing, {}).has_value());

    // task_id, earliest_at, latest_at, initial_observation as SQL expressions.
    struct Case {
      std::array<std::string, 4> columns;
      bool ok;
    };
    const std::vector<Case> rows = {
        {{"'t'", "'2024-05-01T12:00:00+02:00'", "'2024-05-01T12:00:01Z'", "NULL"}, true},
        {{"'t'", "'not a time'", "'2024-05-01T12:00:01Z'", "'obs'"}, false},
        {{"'t'", "'2024-05-01T12:00:00Z'", "'later'", "'obs'"}, false},
        {{"NULL", "'2024-05-01T12:00:00Z'", "'2024-05-01T12:00:00Z'", "'obs'"}, false},
        {{"'t'", "'2024-05-01T12:00:00Z'", "'2024-05-01T12:00:00Z'", "5"}, false},
    };
    for (const auto& c : rows) {
      auto page_row = conn.prepare(fmt::format("SELECT {} AS task_id, {} AS earliest_at, {} AS latest_at, {} AS "
                                               "initial_observation",
                                               c.columns[0], c.columns[1], c.columns[2], c.columns[3]));
      ASSERT_TRUE(page_row.has_value());
      ASSERT_TRUE(*page_row->step());
      const auto decoded = sqlite::sqlite_row_to_task_row(*page_row);
      EXPECT_EQ(decoded.has_value(), c.ok) << c.columns[1];
      if (decoded && c.ok) {
        EXPECT_EQ(decoded->task_id, "t");
        EXPECT_EQ(decoded->earliest_at, (rfc3339::Instant{1714557600, 0}));
        EXPECT_FALSE(decoded->initial_observation.has_value());
      }
    }
  });
}

// ---- both dialects ----

class CorpusTest : public ReadEngineTest {
 protected:
  // Sets columns of one stored event (ids from 1 in write order).
  void set_event(int event_id, const std::string& assignments) const {
    must(d_->exec(fmt::format("UPDATE {} SET {} WHERE event_id = {}", d_->t("zuzadezuz.trace_events"), assignments, event_id)));
  }
  void set_call(int call_id, const std::string& assignments) const {
    must(d_->exec(fmt::format("UPDATE {} SET {} WHERE call_id = {}", d_->t("zuzadezuz.trace_llm_calls"), assignments, call_id)));
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, CorpusTest, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres), dialect_name);

std::vector<std::string> task_ids(const vuv::TaskListPage& page) {
  std::vector<std::string> out;
  for (const auto& g : page.items) out.push_back(g.task_id);
  return out;
}

// The listing fixture: seven visible tasks and one self-scoped, a trace spanning two tasks, two
// tasks whose first events share a time, descriptions that are numbers.
class TaskListingTest : public CorpusTest {
 protected:
  void SetUp() override {
    CorpusTest::SetUp();
    if (IsSkipped()) return;
    write_traces(*d_,
                 {
                     {"a", "tA", T::ThoughtStart, 10, "federation", {}, R"({"task_description":"why?"})", {}, false, "qa_en_1"},
                     {"a", "tA", T::DmaResults, 12, "federation", {}, "{}", {}, false, "qa_en_1"},
                     {"b", "tB", T::ThoughtStart, 10, "federation", {}, "{}", {}, false, "discord_x_wakeup"},
                     {"b", "tC", T::ThoughtStart, 5, "federation", {}, "{}", {}, false, "DISCORD_up"},
                     {"b", "tD", T::ThoughtStart, 3, "federation", {}, R"({"task_description":5})", {}, false, "other_1"},
                     {"c", "tE", T::ThoughtStart, 1, "federation", {}, R"({"task_description":7})", {}, false, "real_user_cli_9"},
                     {"c", "tE", T::ThoughtStart, 2, "federation", {}, R"({"task_description":"text"})", {}, false, "real_user_cli_9"},
                     {"c", "tF", T::ThoughtStart, 30, "federation", {}, R"({"task_description":true})", {}, false, "aa_small"},
                     {"c", "tF", T::DmaResults, 31, "federation", {}, "{}", {}, false, "ab_big"},
                     {"c", "tG", T::ThoughtStart, 40, "federation", {}, "{}", {}, false, std::nullopt},
                     {"d", "tH", T::ThoughtStart, 50, "self", "id-1", "{}", {}, false, "hidden_1"},
                 },
                 {});
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, TaskListingTest, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

TEST_P(TaskListingTest, LimitsAndCursorVersions) {
  for (std::int64_t limit : {0LL, -1LL, 10001LL}) {
    expect_error(engine().list_tasks({}, std::nullopt, limit, CallerScope()), Error::Kind::InvalidArgument,
                 fmt::format("limit must be in [1, 10000], got {}", limit));
  }
  for (std::string version : {"v2", "V1", ""}) {
    expect_error(engine().list_tasks({}, vuv::TaskCursor{version, at(0), "t"}, 5, CallerScope()), Error::Kind::InvalidCursor,
                 fmt::format("TaskCursor version {} unsupported; {}", version, sqlite() ? "v1 only" : "v0.5.5 ships v1"));
  }
  for (std::int64_t limit : {1LL, 10000LL}) {
    const auto page = engine().list_tasks({}, std::nullopt, limit, CallerScope());
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(page->items.size(), limit == 1 ? 1U : 7U);
  }
}

TEST_P(TaskListingTest, PageWalksLoseNothing) {
  const std::vector<std::string> all = {"ab_big", "aa_small", "qa_en_1", "discord_x_wakeup", "DISCORD_up", "other_1",
                                        "real_user_cli_9"};
  for (std::int64_t limit : {1LL, 2LL, 3LL, 7LL, 8LL}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    std::optional<vuv::TaskCursor> cursor;
    int pages = 0;
    do {
      const auto page = engine().list_tasks({}, cursor, limit, CallerScope());
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      for (const auto& id : task_ids(*page)) seen.push_back(id);
      EXPECT_EQ(page->next_cursor.has_value(), static_cast<std::int64_t>(page->items.size()) == limit);
      cursor = page->next_cursor;
      ++pages;
    } while (cursor);
    EXPECT_EQ(seen, all);
    // An exactly full last page hands out a cursor to an empty page.
    EXPECT_EQ(pages, static_cast<int>(all.size() / limit) + 1);
  }
  // The caller the self-scoped task targets sees it first.
  const auto own = engine().list_tasks({}, std::nullopt, 1, caller("id-1"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(task_ids(*own), std::vector<std::string>{"hidden_1"});
  EXPECT_EQ(own->items[0].traces.size(), 1U);
}

TEST_P(TaskListingTest, GroupsCarryTheirTracesDescriptionsAndClasses) {
  const auto page = engine().list_tasks({}, std::nullopt, 100, CallerScope());
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  std::map<std::string, const vuv::list::tasks::TaskGroup*> by_id;
  for (const auto& g : page->items) by_id[g.task_id] = &g;
  // tF spans aa_small and ab_big: it goes to the greater id, so aa_small lists no trace.
  EXPECT_TRUE(by_id["aa_small"]->traces.empty());
  ASSERT_EQ(by_id["ab_big"]->traces.size(), 1U);
  EXPECT_EQ(by_id["ab_big"]->traces[0].trace_id, "tF");
  EXPECT_EQ(by_id["qa_en_1"]->traces.at(0).trace_id, "tA");
  // Descriptions: text read; a number or boolean alone is left out; beside a text one the text.
  EXPECT_EQ(by_id["qa_en_1"]->initial_observation, std::optional<std::string>("why?"));
  if (sqlite()) {
    EXPECT_EQ(by_id["other_1"]->initial_observation, std::nullopt);
    EXPECT_EQ(by_id["aa_small"]->initial_observation, std::nullopt);
    EXPECT_EQ(by_id["real_user_cli_9"]->initial_observation, std::optional<std::string>("text"));
  } else {
    // PostgreSQL reads any JSON scalar as its text.
    EXPECT_EQ(by_id["other_1"]->initial_observation, std::optional<std::string>("5"));
    EXPECT_EQ(by_id["real_user_cli_9"]->initial_observation, std::optional<std::string>("text"));
  }
  EXPECT_EQ(by_id["qa_en_1"]->earliest_at, at(10));
  EXPECT_EQ(by_id["qa_en_1"]->latest_at, at(12));
  EXPECT_EQ(by_id["discord_x_wakeup"]->task_class, TaskClass::WakeupRitual);
  EXPECT_EQ(by_id["DISCORD_up"]->task_class, TaskClass::Other);
  EXPECT_EQ(by_id["real_user_cli_9"]->task_class, TaskClass::RealUserCli);
  EXPECT_EQ(by_id["qa_en_1"]->task_class, TaskClass::QaEval);

  // The SQLite page statement counts the descriptions it left out (two: 5 and true; the 7 too).
  if (sqlite()) {
    const auto f = read_sql::task_page_statement(SqlDialect::Sqlite, {}, std::nullopt, 100, CallerScope());
    std::string sql = f.sql;
    const auto lim = sql.rfind("?1");
    sql.replace(lim, 2, "100");
    const auto rows = d_->query("SELECT SUM(non_text_descriptions) FROM (" + sql + ")");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][0], std::optional<std::string>("3"));
  }
}

TEST_P(TaskListingTest, ClassFiltersAndWindows) {
  struct Case {
    TaskClass cls;
    std::vector<std::string> sqlite_ids;
    std::vector<std::string> pg_ids;
  };
  const std::vector<Case> cases = {
      {TaskClass::QaEval, {"qa_en_1"}, {"qa_en_1"}},
      {TaskClass::Discord, {"discord_x_wakeup", "DISCORD_up"}, {"discord_x_wakeup"}},
      {TaskClass::WakeupRitual, {"discord_x_wakeup"}, {"discord_x_wakeup"}},
      {TaskClass::RealUserCli, {"real_user_cli_9"}, {"real_user_cli_9"}},
      {TaskClass::RealUserApi, {}, {}},
      {TaskClass::Other, {"ab_big", "aa_small", "other_1"}, {"ab_big", "aa_small", "DISCORD_up", "other_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls.as_str()));
    vuv::TaskFilter filter;
    filter.task_class = c.cls;
    const auto page = engine().list_tasks(filter, std::nullopt, 100, CallerScope());
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(task_ids(*page), sqlite() ? c.sqlite_ids : c.pg_ids);
  }
  // A window that cuts a task: its times come from the events inside, its traces are whole.
  vuv::TaskFilter cut;
  cut.time_window = window(11, 31);
  const auto page = engine().list_tasks(cut, std::nullopt, 100, CallerScope());
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(task_ids(*page), (std::vector<std::string>{"aa_small", "qa_en_1"}));
  EXPECT_EQ(page->items[1].earliest_at, at(12));
  EXPECT_EQ(page->items[1].traces.at(0).started_at, at(10));
  // No task: empty and no cursor.
  vuv::TaskFilter none;
  none.agent_name = "nobody";
  const auto empty = engine().list_tasks(none, std::nullopt, 5, CallerScope());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->next_cursor.has_value());
}

TEST_P(TaskListingTest, UnreadableTimesFailTheSqlitePageRow) {
  if (!sqlite()) GTEST_SKIP() << "PostgreSQL stores timestamps";
  set_event(2, "ts = 'garbage'");
  const auto page = engine().list_tasks({}, std::nullopt, 100, CallerScope());
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), Error::Kind::Backend);
  EXPECT_TRUE(page.error().text().starts_with("list_tasks page row: ")) << page.error().text();
  EXPECT_NE(page.error().text().find("garbage"), std::string::npos);
}

// ---- corpus shape ----

TEST_P(CorpusTest, CorpusShapeCountsTracesByClassLanguageAgentAndModel) {
  const std::vector<std::optional<std::string>> tasks = {
      "qa_en",          "qa_eval_en_17", "qa-evalen-3",        "qa-eval-7",           "qa-en-17abc",
      "qa-en-+5",       "qa-EN-3",       "qa_wakeup_check",    "QA_en_1",             "real_user_cli_wakeup",
      "real_user_web_wakeup", "real_user_web_1", "discord_1", std::nullopt,        "qa_en_7",
      "qa_en_007",
  };
  std::vector<FixtureEvent> events;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    events.push_back({i == 12 ? "b" : "a", fmt::format("t{}", i), T::ThoughtStart, static_cast<std::int64_t>(i), "federation",
                      {}, "{}", {}, false, tasks[i]});
  }
  // A self-scoped trace and one outside the window.
  events.push_back({"a", "self", T::ThoughtStart, 1, "self", "id-1", "{}", {}, false, "discord_2"});
  events.push_back({"a", "late", T::ThoughtStart, 100, "federation", {}, "{}", {}, false, "discord_3"});
  // Model calls (under LLM_CALL events of their traces, events 19 to 21): t0 ties m-b and m-a
  // (m-a first), t12 has m-z twice and m-a once, t11 only a null model.
  for (const std::size_t i : {0U, 12U, 11U}) {
    events.push_back({events[i].agent, events[i].trace, T::LlmCall, static_cast<std::int64_t>(i), "federation", {}, "{}", {},
                      false, tasks[i]});
  }
  write_traces(*d_, events,
               {{18, 1, 0, "m-b"}, {18, 1, 1, "m-a"}, {19, 1, 0, "m-z"}, {19, 1, 1, "m-z"}, {19, 1, 2, "m-a"}, {20, 1, 0, "x"}});
  set_call(6, "model = NULL");
  set_event(1, "agent_template = 'tmpl-1', deployment_region = 'eu'");
  set_event(2, "agent_template = 'tmpl-1'");
  set_event(13, "agent_template = 'tmpl-2', deployment_region = 'us'");
  set_event(14, "agent_name = NULL");

  const vuv::CorpusShapeFilter filter{window(0, 100), std::nullopt, std::nullopt, std::nullopt};
  const auto shape = engine().corpus_shape(filter, CallerScope());
  ASSERT_TRUE(shape.has_value()) << shape.error().to_string();
  EXPECT_EQ(shape->window, filter.time_window);
  EXPECT_EQ(shape->total_traces, 16);
  const std::map<TaskClass, std::int64_t> lite_classes = {{TaskClass::QaEval, 8},
                                                          {TaskClass::RealUserCli, 1},
                                                          {TaskClass::WakeupRitual, 1},
                                                          {TaskClass::Discord, 1},
                                                          {TaskClass::Other, 4}};
  std::map<TaskClass, std::int64_t> pg_classes = lite_classes;
  pg_classes[TaskClass::QaEval] = 7;
  pg_classes[TaskClass::Other] = 5;
  EXPECT_EQ(shape->by_task_class, sqlite() ? lite_classes : pg_classes);
  // The hyphenated qa-en-… and qa-EN-… ids are not QA ids for the QA filter, so neither
  // dialect reads them; the others follow each dialect's own reading.
  const std::map<std::string, std::int64_t> lite_lang = {{"en", 3}, {"eval", 1}, {"wakeup", 1}};
  const std::map<std::string, std::int64_t> pg_lang = {{"en", 3}, {"evalen", 1}, {"eval", 1}, {"wakeup", 1}};
  EXPECT_EQ(shape->by_qa_language, sqlite() ? lite_lang : pg_lang);
  const std::map<std::int32_t, std::int64_t> lite_num = {{7, 2}};
  const std::map<std::int32_t, std::int64_t> pg_num = {{17, 1}, {3, 1}, {7, 3}};
  EXPECT_EQ(shape->by_qa_question_num, sqlite() ? lite_num : pg_num);
  EXPECT_EQ(shape->by_agent_name, (std::map<std::string, std::int64_t>{{"name-a", 14}, {"name-b", 1}}));
  EXPECT_EQ(shape->by_agent_version, (std::map<std::string, std::int64_t>{{"tmpl-1", 2}, {"tmpl-2", 1}}));
  EXPECT_EQ(shape->by_deployment_region, (std::map<std::string, std::int64_t>{{"eu", 1}, {"us", 1}}));
  EXPECT_EQ(shape->by_primary_model, (std::map<std::string, std::int64_t>{{"m-a", 1}, {"m-z", 1}}));
  EXPECT_FALSE(shape->stationarity_z_score.has_value());

  // The caller the self-scoped trace targets counts it.
  const auto own = engine().corpus_shape(filter, caller("id-1"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->total_traces, 17);
  EXPECT_EQ(own->by_task_class.at(TaskClass::Discord), 2);

  // Nothing matches: zeros, empty maps, the window echoed.
  const vuv::CorpusShapeFilter nobody{window(0, 100), std::string("nobody"), std::nullopt, std::nullopt};
  const auto empty = engine().corpus_shape(nobody, CallerScope());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total_traces, 0);
  EXPECT_TRUE(empty->by_task_class.empty());
  EXPECT_TRUE(empty->by_primary_model.empty());
  // Half-open window: the event at `since` is in, the one at `until` out.
  const auto edge = engine().corpus_shape({window(1, 100), std::nullopt, std::nullopt, std::nullopt}, CallerScope());
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->total_traces, 15);
}

// The PostgreSQL patterns over the ids of the corpus table, run by the server.
TEST_P(CorpusTest, PostgresQaPatternsReadTheTableIds) {
  if (sqlite()) GTEST_SKIP() << "SQLite reads QA ids with parse_qa_task_id";
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases = {
      {"qa_en", std::nullopt, std::nullopt},   {"qa_eval_en_17", "en", "17"}, {"qa-evalen-3", "evalen", "3"},
      {"qa-eval-7", "eval", "7"},              {"qa-en-17abc", "en", "17"},   {"qa-en-+5", "en", std::nullopt},
      {"qa-EN-3", std::nullopt, std::nullopt},
  };
  for (const auto& [id, lang, num] : cases) {
    const auto rows = d_->query(fmt::format(
        "SELECT substring(x from '^qa[_-](?:eval[_-])?([a-z]+)[_-]'), NULLIF(substring(x from "
        "'^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)'), '')::int FROM (VALUES ('{}')) AS v(x)",
        id));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][0], lang) << id;
    EXPECT_EQ(rows[0][1], num) << id;
  }
  using read_sql::QaSplit;
  EXPECT_EQ(read_sql::parse_qa_task_id("qa-en-17abc"), (QaSplit{"en", {}}));
  EXPECT_EQ(read_sql::parse_qa_task_id("qa-en-+5"), (QaSplit{"en", 5}));
  EXPECT_EQ(read_sql::parse_qa_task_id("qa-en-99999999999"), (QaSplit{"en", {}}));
  // A QA id whose number does not fit 32 bits fails the PostgreSQL statement.
  write_traces(*d_, {{"a", "big", T::ThoughtStart, 1, "federation", {}, "{}", {}, false, "qa_en_99999999999"}}, {});
  const auto shape = engine().corpus_shape({window(0, 100), std::nullopt, std::nullopt, std::nullopt}, CallerScope());
  ASSERT_FALSE(shape.has_value());
  EXPECT_TRUE(shape.error().text().starts_with("corpus_shape qa: ")) << shape.error().text();
}

// ---- model-call costs ----

TEST_P(CorpusTest, CostRollupAddsUpAndFollowsScope) {
  write_traces(*d_,
               {
                   {"a", "t1", T::LlmCall, 1},
                   {"b", "t2", T::LlmCall, 2},
                   {"c", "t3", T::LlmCall, 3, "self", "id-1"},
                   {"d", "t4", T::LlmCall, 4},
               },
               {{0, 1, 0, "m1"}, {0, 1, 1, "m2"}, {1, 2, 0, "m1"}, {2, 3, 0, "m1"}, {3, 4, 0, "x"}, {0, 5, 2, "m1"}});
  set_event(4, "agent_id_hash = NULL, deployment_domain = NULL");
  set_call(1, "status = 'ok', prompt_tokens = 10, completion_tokens = 5, cost_usd = 0.5");
  set_call(2, "status = 'timeout', prompt_tokens = 1, completion_tokens = 1, cost_usd = 0.25");
  set_call(3, "status = NULL, prompt_tokens = NULL, completion_tokens = NULL, cost_usd = NULL");
  set_call(4, "status = 'ok', prompt_tokens = 3, completion_tokens = 3, cost_usd = 1.0");
  set_call(5, "model = NULL, status = 'weird', prompt_tokens = 2, completion_tokens = 0, cost_usd = 2.0");
  set_call(6, "parent_event_id = 999, status = 'ok', cost_usd = 100.0");

  const auto all = engine().aggregate_llm_costs({}, CallerScope());
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_FALSE(all->time_window.has_value());
  EXPECT_EQ(all->totals.call_count, 4);
  EXPECT_EQ(all->totals.prompt_tokens, 13);
  EXPECT_EQ(all->totals.completion_tokens, 6);
  EXPECT_DOUBLE_EQ(all->totals.cost_usd, 2.75);
  EXPECT_EQ(all->totals.error_count, 2);  // timeout and the unknown status; a null status is no error
  auto sum_calls = [](const auto& map) {
    std::int64_t n = 0;
    for (const auto& [k, v] : map) n += v.call_count;
    return n;
  };
  EXPECT_EQ(sum_calls(all->by_model), all->totals.call_count);
  EXPECT_EQ(sum_calls(all->by_domain), all->totals.call_count);
  // The agent-less call is in no agent record, in both dialects.
  EXPECT_EQ(sum_calls(all->by_agent), 3);
  EXPECT_EQ((std::set<std::string>{all->by_agent.begin()->first, std::next(all->by_agent.begin())->first}),
            (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(all->by_agent.at("a").agent_name, std::optional<std::string>("name-a"));
  const auto& m1 = all->by_model.at("m1");
  EXPECT_EQ(m1.call_count, 2);
  EXPECT_EQ(m1.prompt_tokens, 10);
  EXPECT_EQ(m1.error_count, 0);
  EXPECT_DOUBLE_EQ(m1.cost_usd, 0.5);
  EXPECT_EQ(all->by_model.at("<unknown>").error_count, 1);
  EXPECT_EQ(all->by_domain.at("<unknown>").call_count, 1);
  EXPECT_EQ(all->by_domain.at("domain-a").call_count, 2);

  // The owner of the self-scoped event sees its call.
  const auto own = engine().aggregate_llm_costs({}, caller("id-1"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->totals.call_count, 5);
  EXPECT_EQ(own->by_agent.at("c").call_count, 1);

  // Status filter: only "ok" calls, no errors anywhere.
  vuv::LlmCallFilter ok;
  ok.status = schema::LlmCallStatus::Ok;
  ok.time_window = window(0, 10);
  const auto only_ok = engine().aggregate_llm_costs(ok, CallerScope());
  ASSERT_TRUE(only_ok.has_value());
  EXPECT_EQ(only_ok->totals.call_count, 1);
  EXPECT_EQ(only_ok->totals.error_count, 0);
  EXPECT_EQ(only_ok->time_window, ok.time_window);
  for (const auto& [k, m] : only_ok->by_model) EXPECT_EQ(m.error_count, 0) << k;

  // Nothing passes: empty maps, zero totals.
  vuv::LlmCallFilter none;
  none.model = "nothing";
  const auto empty = engine().aggregate_llm_costs(none, CallerScope());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->by_model.empty() && empty->by_agent.empty() && empty->by_domain.empty());
  EXPECT_EQ(empty->totals.call_count, 0);
  EXPECT_EQ(empty->totals.cost_usd, 0.0);
}

}  // namespace
}  // namespace dadur_persist::store::store_testing

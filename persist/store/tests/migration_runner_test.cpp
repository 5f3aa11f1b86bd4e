// The migration tool over a SQLite connection, with small migration sets of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persist/store/migration_runner.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace {

using namespace dadur_persist::store;
using migration::Migration;
using migration::Runner;
using migration::ToolError;

sqlite::Connection memory_db() {
  auto conn = sqlite::Connection::open(":memory:");
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

std::vector<Migration> set(std::initializer_list<std::tuple<int, const char*, const char*>> items) {
  std::vector<Migration> out;
  for (const auto& [v, name, sql] : items) out.push_back(Migration{v, name, sql});
  return out;
}

std::vector<std::string> tables(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(stmt->column_text(0));
  return out;
}

std::int64_t scalar(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
  EXPECT_TRUE(*stmt->step());
  return stmt->column_int64(0);
}

const auto BASE = set({{1, "first", "CREATE TABLE a (x INTEGER);"},
                       {3, "third", "CREATE TABLE c (x INTEGER); CREATE TABLE d (x INTEGER);"},
                       {2, "second", "CREATE TABLE b (x INTEGER);"}});

TEST(MigrationRunner, AppliesInVersionOrderAndRecordsHistory) {
  auto conn = memory_db();
  sqlite::ConnectionMigrator migrator(conn);
  auto report = Runner(BASE).run(migrator);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  EXPECT_EQ(report->applied_versions(), "1,2,3");
  EXPECT_EQ(tables(conn), (std::vector<std::string>{"a", "b", "c", "d", "dadur_persist_schema_history"}));

  auto rows = migrator.read_history("dadur_persist_schema_history");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "first");
  EXPECT_EQ((*rows)[2].checksum, std::to_string(migration::checksum("third", 3, BASE[1].sql)));
  EXPECT_EQ((*rows)[0].applied_on.back(), 'Z');

  // A second run finds everything applied.
  auto again = Runner(BASE).run(migrator);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->applied_versions(), "");
}

TEST(MigrationRunner, TargetStopsAfterTheGivenVersion) {
  auto conn = memory_db();
  sqlite::ConnectionMigrator migrator(conn);
  auto first = Runner(BASE).set_target(2).run(migrator);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->applied_versions(), "1,2");
  auto rest = Runner(BASE).run(migrator);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->applied_versions(), "3");
}

TEST(MigrationRunner, RefusesHistoryThatNoLongerMatches) {
  const auto applied = set({{1, "first", "CREATE TABLE a (x INTEGER);"}, {2, "second", "CREATE TABLE b (x INTEGER);"}});
  auto with_v50 = applied;
  with_v50.push_back(Migration{50, "next", "CREATE TABLE e (x INTEGER);"});
  struct Case {
    const char* what;
    std::vector<Migration> applied;
    std::vector<Migration> later;
    ToolError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"one byte of an applied text changed", applied,
       set({{1, "first", "CREATE TABLE a (x INTEGER) ;"}, {2, "second", "CREATE TABLE b (x INTEGER);"}}),
       ToolError::Kind::Divergent, "applied migration V1__first is different than filesystem one V1__first"},
      {"an applied migration renamed", applied,
       set({{1, "premier", "CREATE TABLE a (x INTEGER);"}, {2, "second", "CREATE TABLE b (x INTEGER);"}}),
       ToolError::Kind::Divergent, "applied migration V1__first is different than filesystem one V1__premier"},
      {"an applied version no longer embedded", applied, set({{1, "first", "CREATE TABLE a (x INTEGER);"}}),
       ToolError::Kind::Missing, "migration V2__second is missing from the filesystem"},
      {"a new version below the highest applied", with_v50,
       set({{1, "first", "CREATE TABLE a (x INTEGER);"},
            {2, "second", "CREATE TABLE b (x INTEGER);"},
            {42, "late", "CREATE TABLE late (x INTEGER);"},
            {50, "next", "CREATE TABLE e (x INTEGER);"}}),
       ToolError::Kind::Missing, "migration V42__late is missing from the filesystem"},
  };
  for (const auto& c : cases) {
    auto conn = memory_db();
    sqlite::ConnectionMigrator migrator(conn);
    ASSERT_TRUE(Runner(c.applied).run(migrator).has_value()) << c.what;
    const auto before = tables(conn);
    auto r = Runner(c.later).run(migrator);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
    EXPECT_EQ(tables(conn), before) << c.what << ": nothing applied";
  }
}

TEST(MigrationRunner, RepeatedVersionsAreRefusedBeforeAnythingRuns) {
  auto conn = memory_db();
  sqlite::ConnectionMigrator migrator(conn);
  auto r = Runner(set({{7, "one", "CREATE TABLE a (x INTEGER);"}, {7, "two", "CREATE TABLE b (x INTEGER);"}}))
               .run(migrator);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "migration V7__two is repeated, migration versions must be unique");
  EXPECT_TRUE(tables(conn).empty());
}

TEST(MigrationRunner, AFailingMigrationRollsBackAloneAndEndsTheRun) {
  auto conn = memory_db();
  sqlite::ConnectionMigrator migrator(conn);
  auto r = Runner(set({{1, "good", "CREATE TABLE a (x INTEGER);"},
                       {2, "bad", "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);"},
                       {3, "never", "CREATE TABLE c (x INTEGER);"}}))
               .run(migrator);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ToolError::Kind::Driver);
  EXPECT_EQ(r.error().text, "`error applying migration V2__bad`, `no such table: nowhere`");
  EXPECT_FALSE(migration::extract_sqlstate(r.error()).has_value());
  // V1 stays applied and recorded; V2's table is rolled back with it; V3 never ran.
  EXPECT_EQ(tables(conn), (std::vector<std::string>{"a", "dadur_persist_schema_history"}));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dadur_persist_schema_history"), 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST(MigrationRunner, NamesAreParsedFromFileNames) {
  auto m = migration::parse_migration_name("V042__trace_events_analytics_indexes");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 42);
  EXPECT_EQ(m->name, "trace_events_analytics_indexes");
  EXPECT_EQ(m->display(), "V42__trace_events_analytics_indexes");
  for (const char* bad : {"042__x", "V__x", "Vx1__y", "V1_x", "V1__", "V1__X", "V99999999999__x"}) {
    EXPECT_FALSE(migration::parse_migration_name(bad).has_value()) << bad;
  }
}

}  // namespace

// The migration phase of both back ends over the embedded migration sets: a fresh database, a
// current one, refused histories, concurrent engines, the timing line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "persist/migrations/embedded.hpp"
#include "persist/store/migrate.hpp"
#include "persist/store/migration_runner.hpp"
#include "persist/store/migration_timing.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/migrator.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;
namespace embedded_files = dadur_persist::migrations;

std::string all_versions(std::span<const embedded_files::EmbeddedFile> files) {
  std::vector<int> versions;
  for (const auto& f : files) versions.push_back(migration::parse_migration_name(f.file_name)->version);
  std::sort(versions.begin(), versions.end());
  std::string out;
  for (int v : versions) {
    if (!out.empty()) out += ',';
    out += std::to_string(v);
  }
  return out;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks a timing line with Python's json module: exactly the five members, in order.
void expect_timing_line(const std::string& line, const std::string& backend, std::size_t count,
                        const std::string& versions) {
  auto out = dadur_testing::run_python(dadur_testing::system_python(),
                                       "import json, sys\n"
                                       "d = json.loads(sys.stdin.read())\n"
                                       "assert list(d) == ['unix_ms', 'backend', 'total_wall_us', 'applied_count', "
                                       "'applied_versions'], list(d)\n"
                                       "assert all(type(d[k]) is int and d[k] >= 0 for k in ('unix_ms', "
                                       "'total_wall_us', 'applied_count'))\n"
                                       "print(d['backend']); print(d['applied_count']); print(d['applied_versions'])\n",
                                       line);
  EXPECT_EQ(out, backend + "\n" + std::to_string(count) + "\n" + versions + "\n");
  EXPECT_EQ(line.find(' '), std::string::npos) << "no spaces in the line";
}

class TimingLog {
 public:
  explicit TimingLog(const std::filesystem::path& pattern) { ::setenv(migration_timing::ENV_VAR, pattern.c_str(), 1); }
  ~TimingLog() { ::unsetenv(migration_timing::ENV_VAR); }
};

// ---- SQLite ---------------------------------------------------------------------------------

TEST(SqliteMigrationPhase, FreshFileGetsEveryMigrationThenNothing) {
  dadur_testing::TempDir dir;
  TimingLog log(dir / "timing-{pid}.jsonl");
  const auto timing_file = dir / ("timing-" + std::to_string(::getpid()) + ".jsonl");
  const auto expected = all_versions(embedded_files::sqlite_files());
  ASSERT_TRUE(expected.starts_with("1,3,4")) << expected;

  for (int run = 0; run < 2; ++run) {
    auto backend = SqliteBackend::open((dir / "store.db").string());
    ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
    auto done = (*backend)->run_migrations();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  const auto lines = read_lines(timing_file);
  ASSERT_EQ(lines.size(), 2u);
  expect_timing_line(lines[0], "sqlite", embedded_files::sqlite_files().size(), expected);
  expect_timing_line(lines[1], "sqlite", 0, "");
}

TEST(SqliteMigrationPhase, RefusesAChangedOrUnknownHistory) {
  struct Case {
    const char* tamper;
    std::string detail;
  };
  const Case cases[] = {
      {"UPDATE dadur_persist_schema_history SET checksum = '1' WHERE version = 1",
       "sqlite migrations: applied migration V1__trace_events is different than filesystem one V1__trace_events"},
      {"INSERT INTO dadur_persist_schema_history VALUES (999, 'ghost', '2024-05-01T00:00:00Z', '1')",
       "sqlite migrations: migration V999__ghost is missing from the filesystem"},
  };
  for (const auto& c : cases) {
    dadur_testing::TempDir dir;
    const std::string path = (dir / "store.db").string();
    {
      auto backend = SqliteBackend::open(path);
      ASSERT_TRUE((*backend)->run_migrations().has_value());
      (*backend)->with_connection([&](sqlite::Connection& conn) { ASSERT_TRUE(conn.execute_batch(c.tamper)); });
    }
    auto backend = SqliteBackend::open(path);
    auto done = (*backend)->run_migrations();
    ASSERT_FALSE(done.has_value());
    const auto* m = done.error().get<Error::Migration>();
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->sqlstate.has_value());
    EXPECT_EQ(m->detail, c.detail);
    EXPECT_EQ(done.error().to_string(), "migration: " + c.detail);
  }
}

TEST(SqliteMigrationPhase, MigrateToAVersionThenToTheEnd) {
  dadur_testing::TempDir dir;
  const std::string dsn = "sqlite:///" + (dir / "store.db").string().substr(1);
  ASSERT_EQ(*sqlite_path_of(dsn), (dir / "store.db").string().substr(1));
  const std::string absolute = "sqlite:///" + (dir / "store.db").string();
  auto first = migrate_database(absolute, 6);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->applied_versions(), "1,3,4,6");
  auto rest = migrate_database(absolute);
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  EXPECT_EQ(first->applied.size() + rest->applied.size(), embedded_files::sqlite_files().size());
}

TEST(MigrationTiming, FileNamesAndLineForm) {
  EXPECT_EQ(migration_timing::file_name_for("/tmp/t-{pid}-{pid}.jsonl", 4242), "/tmp/t-4242-4242.jsonl");
  EXPECT_EQ(migration_timing::file_name_for("/tmp/t.jsonl", 4242), "/tmp/t.jsonl.4242");
  MigrationTiming t{"postgres", std::chrono::nanoseconds(5'123'999), 3, "1,3,4"};
  EXPECT_EQ(migration_timing::format_line(t, 1714564800000),
            "{\"unix_ms\":1714564800000,\"backend\":\"postgres\",\"total_wall_us\":5123,\"applied_count\":3,"
            "\"applied_versions\":\"1,3,4\"}\n");
}

TEST(MigrationTiming, AMissingDirectoryIsIgnored) {
  dadur_testing::TempDir dir;
  TimingLog log(dir / "absent" / "t.jsonl");
  auto backend = SqliteBackend::open_in_memory();
  ASSERT_TRUE(backend.has_value());
  EXPECT_TRUE((*backend)->run_migrations().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// ---- PostgreSQL -----------------------------------------------------------------------------

TEST(PostgresMigrationPhase, FreshDatabaseGetsEveryMigrationThenNothing) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  dadur_testing::TempDir dir;
  TimingLog log(dir / "timing.jsonl");
  const auto timing_file = dir / ("timing.jsonl." + std::to_string(::getpid()));
  const auto expected = all_versions(embedded_files::postgres_files());
  ASSERT_TRUE(expected.starts_with("1,3,4")) << expected;

  for (int run = 0; run < 2; ++run) {
    auto backend = PostgresBackend::connect(db.url());
    ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
    auto done = (*backend)->run_migrations();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  const auto lines = read_lines(timing_file);
  ASSERT_EQ(lines.size(), 2u);
  expect_timing_line(lines[0], "postgres", embedded_files::postgres_files().size(), expected);
  expect_timing_line(lines[1], "postgres", 0, "");
}

TEST(PostgresMigrationPhase, LogsItsBeginAndEndAndNoBrokenLockConnection) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  std::vector<dadur_base::log::Record> records;
  const int token = dadur_base::log::add_observer([&](const dadur_base::log::Record& r) { records.push_back(r); });
  auto backend = PostgresBackend::connect(db.url());
  ASSERT_TRUE((*backend)->run_migrations().has_value());
  dadur_base::log::remove_observer(token);

  std::vector<std::string> messages;
  for (const auto& r : records) {
    if (r.target == "dadur_persist::store::postgres" && r.level >= dadur_base::log::Level::Info) {
      messages.push_back(r.message + " " + r.fields);
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "dadur-persist: migration phase begin (advisory lock acquired) lock_id=7737595868566549362",
                          "dadur-persist: migration phase complete "}));
}

TEST(PostgresMigrationPhase, TwoProcessesMigratingAtOnceTakeTurns) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  dadur_testing::TempDir dir;
  const std::string env = std::string(migration_timing::ENV_VAR) + "=" + (dir / "t-{pid}.jsonl").string();
  std::vector<std::thread> workers;
  dadur_testing::ProcessResult results[2];
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&, i] { results[i] = dadur_testing::run_process({DADUR_PERSIST_MIGRATE_BIN, db.url()}, "", {env}); });
  }
  for (auto& w : workers) w.join();
  for (const auto& r : results) ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> counts;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const auto lines = read_lines(entry.path());
    ASSERT_EQ(lines.size(), 1u);
    const auto pos = lines[0].find("\"applied_count\":");
    counts.push_back(lines[0].substr(pos + 16, lines[0].find(',', pos) - pos - 16));
  }
  std::sort(counts.begin(), counts.end());
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], "0");
  EXPECT_EQ(counts[1], std::to_string(embedded_files::postgres_files().size()));

  auto client = postgres::Client::connect(db.url());
  ASSERT_TRUE(client.has_value());
  auto rows = client->query("SELECT COUNT(*)::BIGINT, COUNT(DISTINCT version)::BIGINT FROM dadur_persist_schema_history");
  ASSERT_TRUE(rows.has_value());
  const auto n = static_cast<std::int64_t>(embedded_files::postgres_files().size());
  EXPECT_EQ(postgres::read_column<std::int64_t>(rows->row(0), 0).value(), n);
  EXPECT_EQ(postgres::read_column<std::int64_t>(rows->row(0), 1).value(), n);
}

TEST(PostgresMigrationPhase, RefusesAChangedHistory) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto backend = PostgresBackend::connect(db.url());
  ASSERT_TRUE((*backend)->run_migrations().has_value());
  {
    auto client = postgres::Client::connect(db.url());
    ASSERT_TRUE(client->batch_execute("UPDATE dadur_persist_schema_history SET checksum = '1' WHERE version = 42"));
  }
  auto done = (*backend)->run_migrations();
  ASSERT_FALSE(done.has_value());
  const auto* m = done.error().get<Error::Migration>();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->sqlstate.has_value());
  EXPECT_EQ(m->detail,
            "migrations: applied migration V42__trace_events_analytics_indexes is different than filesystem one "
            "V42__trace_events_analytics_indexes");
}

TEST(PostgresMigrationPhase, AFailingStatementCarriesItsSqlstate) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto client = postgres::Client::connect(db.url());
  ASSERT_TRUE(client.has_value());
  postgres::ClientMigrator migrator(*client);
  auto r = migration::Runner({migration::Migration{1, "create", "CREATE TABLE dup (a INT);"},
                              migration::Migration{2, "again", "CREATE TABLE dup (a INT);"}})
               .run(migrator);
  ASSERT_FALSE(r.has_value());
  const Error e = postgres::migration_error("migrations", r.error());
  const auto* m = e.get<Error::Migration>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->sqlstate, "42P07");
  EXPECT_TRUE(m->detail.starts_with("migrations: [42P07] `error applying migration V2__again`, `ERROR: ")) << m->detail;
  // V1 stays applied.
  auto history = client->query("SELECT version FROM dadur_persist_schema_history");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 1);
}

TEST(PostgresMigrationPhase, UnreachableServerFailsAtTheDedicatedConnection) {
  // Nothing listens on port 1.
  auto backend = PostgresBackend::connect("postgres://nobody@127.0.0.1:1/none");
  ASSERT_TRUE(backend.has_value()) << "connect opens nothing";
  auto done = (*backend)->run_migrations();
  ASSERT_FALSE(done.has_value());
  const auto* m = done.error().get<Error::Migration>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->detail.starts_with("dedicated connect: ")) << m->detail;
  EXPECT_FALSE(m->sqlstate.has_value());
}

TEST(PostgresMigrationPhase, MigrateToAVersionThenToTheEnd) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto first = migrate_database(db.url(), 9);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->applied_versions(), "1,3,4,5,6,7,8,9");
  auto rest = migrate_database(db.url());
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  EXPECT_EQ(first->applied.size() + rest->applied.size(), embedded_files::postgres_files().size());
}

}  // namespace

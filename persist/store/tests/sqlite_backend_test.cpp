// Opening and configuring the SQLite back end, and its small value helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;
using sqlite::Connection;
namespace rfc3339 = dadur_base::rfc3339;

std::string pragma(const SqliteBackend& backend, const char* sql) {
  return backend.with_connection([&](Connection& conn) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(*stmt->step());
    const auto v = stmt->column_value(0);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return stmt->column_text(0);
  });
}

TEST(SqliteBackend, FileDatabaseIsConfigured) {
  dadur_testing::TempDir dir;
  const auto path = dir / "store.db";
  auto backend = SqliteBackend::open(path.string());
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  EXPECT_EQ(pragma(**backend, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(**backend, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma(**backend, "PRAGMA busy_timeout"), "30000");
  EXPECT_EQ(pragma(**backend, "PRAGMA synchronous"), "1");  // NORMAL
  // The writer leaves checkpoints to the checkpointer and keeps its journals in memory.
  EXPECT_EQ(pragma(**backend, "PRAGMA wal_autocheckpoint"), "0");
  EXPECT_EQ(pragma(**backend, "PRAGMA temp_store"), "2");  // MEMORY
  EXPECT_EQ(pragma(**backend, "PRAGMA cache_size"), "-65536");
  (*backend)->with_connection([](Connection& conn) { ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (a INTEGER)")); });
  EXPECT_TRUE(std::filesystem::exists(dir / "store.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "store.db-shm"));
  EXPECT_EQ((*backend)->inline_blob_cap(), 1048576u);
  EXPECT_EQ((*backend)->admission_gate(), nullptr);
}

TEST(SqliteBackend, InMemoryDatabasesAreSeparate) {
  auto a = SqliteBackend::open_in_memory();
  auto b = SqliteBackend::open_in_memory();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(pragma(**a, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(pragma(**a, "PRAGMA foreign_keys"), "1");
  (*a)->with_connection([](Connection& conn) { ASSERT_TRUE(conn.execute_batch("CREATE TABLE only_in_a (x INTEGER)")); });
  EXPECT_EQ(pragma(**a, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'only_in_a'"), "1");
  EXPECT_EQ(pragma(**b, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'only_in_a'"), "0");
}

TEST(SqliteBackend, OpenFailuresNameTheirStep) {
  dadur_testing::TempDir dir;
  auto missing_dir = SqliteBackend::open((dir / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().to_string(), "backend: sqlite open: unable to open database file");

  auto nul = SqliteBackend::open(std::string("a\0b.db", 6));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().to_string().starts_with("backend: sqlite open: ")) << nul.error().to_string();

  const auto not_db = dir / "not.db";
  std::ofstream(not_db) << "this is not an SQLite database, only some text that is long enough to matter\n"
                        << std::string(200, 'x');
  auto garbage = SqliteBackend::open(not_db.string());
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().to_string(), "backend: sqlite pragmas: file is not a database");
}

TEST(SqliteHelpers, ParseRfc3339ReadsUtcInstantsAndRefusesTheRest) {
  // 2024-05-01T12:00:00Z
  const rfc3339::Instant noon{1714564800, 0};
  struct Good {
    const char* text;
    rfc3339::Instant instant;
  };
  const Good good[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01 12:00:00+02:00", {1714564800 - 7200, 0}},
      {"2024-05-01t12:00:00.250z", {1714564800, 250'000'000}},
      // SQLite's own forms (CURRENT_TIMESTAMP, strftime('%Y-%m-%d %H:%M:%f')) denote UTC.
      {"2024-05-01 12:00:00", noon},
      {"2024-05-01 12:00:00.125", {1714564800, 125'000'000}},
  };
  for (const auto& g : good) {
    auto r = sqlite::parse_rfc3339(g.text);
    ASSERT_TRUE(r.has_value()) << g.text;
    EXPECT_EQ(*r, g.instant) << g.text;
  }
  struct Bad {
    const char* text;
    std::string_view reason;
  };
  const Bad bad[] = {
      {"", "premature end of input"},
      {"2024-05-01T12:00:00Z ", "trailing input"},
      {"2024-05-01 12:00:00 ", "input contains invalid characters"},
      {"2024-05-01", "premature end of input"},
      {"2024-02-30 12:00:00", "input is out of range"},
  };
  for (const auto& b : bad) {
    auto r = sqlite::parse_rfc3339(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(rfc3339::to_string(r.error()), b.reason) << b.text;
  }
}

TEST(SqliteHelpers, OptBoolReadsIntegersAndRefusesOtherKinds) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->prepare("SELECT NULL AS n, 0 AS zero, 1 AS one, 2 AS two, -1 AS minus, 'true' AS text, 1.5 AS real");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*sqlite::sqlite_opt_bool(*stmt, "n"), std::nullopt);
  EXPECT_EQ(*sqlite::sqlite_opt_bool(*stmt, "zero"), false);
  EXPECT_EQ(*sqlite::sqlite_opt_bool(*stmt, "one"), true);
  EXPECT_EQ(*sqlite::sqlite_opt_bool(*stmt, "two"), true);
  EXPECT_EQ(*sqlite::sqlite_opt_bool(*stmt, "minus"), true);
  auto text = sqlite::sqlite_opt_bool(*stmt, "text");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "invalid column type Text at index 5, name text");
  EXPECT_FALSE(sqlite::sqlite_opt_bool(*stmt, "real").has_value());
  auto missing = sqlite::sqlite_opt_bool(*stmt, "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "invalid column name: absent");
}

TEST(SqliteHelpers, AnEmptyByteStringStaysAnEmptyBlob) {
  auto conn = Connection::open(":memory:");
  auto stmt = conn->prepare("SELECT typeof(?1), length(?1), typeof(?2), hex(?2)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind(1, sqlite::Value(dadur_base::Bytes{})));
  ASSERT_TRUE(stmt->bind(2, sqlite::Value(dadur_base::Bytes{0x00, 0xff})));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "blob");
  EXPECT_EQ(stmt->column_int64(1), 0);
  EXPECT_EQ(stmt->column_text(2), "blob");
  EXPECT_EQ(stmt->column_text(3), "00FF");
}

TEST(SqliteHelpers, OptTextKeepsTheEmptyText) {
  auto conn = Connection::open(":memory:");
  auto stmt = conn->prepare("SELECT typeof(?1), typeof(?2), length(?1)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind(1, sqlite::opt_text(std::optional<std::string>(""))));
  ASSERT_TRUE(stmt->bind(2, sqlite::opt_text(std::optional<std::string>())));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "text");
  EXPECT_EQ(stmt->column_text(1), "null");
  EXPECT_EQ(stmt->column_int64(2), 0);
}

TEST(SqliteHelpers, SingleRowAndSingleColumnReads) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (a, b); INSERT INTO t VALUES ('x', 1), ('y', 2), (NULL, 3)"));

  auto two = conn->prepare("SELECT a FROM t WHERE b = ?1 OR b = ?2 ORDER BY b");
  ASSERT_TRUE(two.has_value());
  const sqlite::Value one_param[] = {std::int64_t{2}};
  auto count_mismatch = sqlite::query_one_column<std::string>(*two, one_param);
  ASSERT_FALSE(count_mismatch.has_value());
  EXPECT_EQ(count_mismatch.error().message, "wrong number of parameters: 1 given, the statement takes 2");
  const sqlite::Value both[] = {std::int64_t{2}, std::int64_t{1}};
  EXPECT_EQ(sqlite::query_one_column<std::string>(*two, both).value(), "x");  // the first row only
  const sqlite::Value none[] = {std::int64_t{7}, std::int64_t{8}};
  auto no_row = sqlite::query_one_column<std::string>(*two, none);
  ASSERT_FALSE(no_row.has_value());
  EXPECT_TRUE(sqlite::is_no_rows(no_row.error()));

  auto count = conn->prepare("SELECT COUNT(*) FROM t WHERE a IS NULL");
  EXPECT_EQ(sqlite::query_one_column<std::int64_t>(*count, {}).value(), 1);
  auto text_as_count = conn->prepare("SELECT a FROM t");
  EXPECT_EQ(sqlite::query_one_column<std::int64_t>(*text_as_count, {}).error().message,
            "invalid column type Text at index 0, name a");

  auto all = conn->prepare("SELECT a FROM t WHERE b < ?1 ORDER BY b");
  const sqlite::Value below_three[] = {std::int64_t{3}};
  ASSERT_TRUE(sqlite::bind_all(*all, below_three));
  EXPECT_EQ(sqlite::collect_text_column(*all).value(), (std::vector<std::string>{"x", "y"}));
  auto with_null = conn->prepare("SELECT a FROM t ORDER BY b");
  auto failed = sqlite::collect_text_column(*with_null);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "invalid column type Null at index 0, name a");
  auto empty = conn->prepare("SELECT a FROM t WHERE 0");
  EXPECT_TRUE(sqlite::collect_text_column(*empty).value().empty());
}

TEST(SqliteHelpers, ErrorContextPrefixesTheSqliteText) {
  const auto map = sqlite::sqlite_error_context("commit tx");
  EXPECT_EQ(map(sqlite::SqliteError{5, "database is locked"}), "commit tx: database is locked");
}

}  // namespace

// Support for the constraint tests of the store schema: a real database of either dialect brought
// up by the embedded migrations, and table-driven cases that write rows and compare what the
// database refuses (and when) with what the schema promises.
//
// Cases are written once, in PostgreSQL names (`zuzadezuz.tasks`, `kavrinode.votes`) with SQLite
// blob literals (X'ab01') and `zeroblob(N)`; `for_dialect` rewrites them for the dialect at hand
// by the naming rules of the two schemas (`zuzadezuz_tasks`, `kavrinode_votes`, '\xab01'::bytea).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/src/testing.hpp"

namespace dadur_persist::migrations::testing {

enum class Dialect { Sqlite, Postgres };

std::string to_string(Dialect dialect);
std::ostream& operator<<(std::ostream& out, Dialect dialect);

// How the database refused a statement; `Trigger` is an SQLite rule trigger aborting it.
enum class Violation { None, Check, Unique, ForeignKey, NotNull, Trigger, Other };

std::string_view to_string(Violation violation);

// What one case did: the first refusal (at a statement, or only when the transaction's deferred
// constraints were checked), or, when nothing was refused, the value its probe read.
struct Outcome {
  Violation violation = Violation::None;
  bool at_commit = false;
  std::string message;
  std::string value;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

// What a case expects of one dialect.
struct Expect {
  Violation violation = Violation::None;
  bool at_commit = false;
  std::string message;  // for Trigger: the start of the abort message
  std::string probe;    // for None: a query whose single value is compared with `value`
  std::string value;

  bool matches(const Outcome& outcome) const;
};

Expect ok();
// Nothing is refused, and `probe` (one row, one column, NULL read as "NULL") reads `value`.
Expect reads(std::string probe, std::string value);
Expect rejects(Violation violation);
Expect rejects_at_commit(Violation violation);
// An SQLite rule trigger aborts the statement with a message beginning with `message`.
Expect aborts(std::string message);

std::ostream& operator<<(std::ostream& out, const Expect& expect);

struct Case {
  std::string name;
  std::vector<std::string> sql;  // one transaction, in order
  Expect expect;
  std::optional<Expect> on_postgres = std::nullopt;  // where PostgreSQL differs
  std::vector<std::string> sqlite_sql = {};           // replaces `sql` in SQLite when non-empty
  std::optional<Dialect> only = std::nullopt;         // a case of one dialect
};

// A single-quoted SQL string literal.
std::string q(std::string_view text);
// A UUID literal, distinct for each n: '00000000-0000-0000-0000-00000000000n'.
std::string uuid(int n);
// An X'..' blob literal of `size` bytes, every byte `fill`.
std::string blob(std::size_t size, std::uint8_t fill = 0xab);

// Rewrites a statement written in PostgreSQL names with SQLite blob literals for `dialect`.
std::string for_dialect(Dialect dialect, std::string_view sql);

// An INSERT built from a base row whose columns a case replaces or leaves out.
class Row {
 public:
  Row(std::string table, std::initializer_list<std::pair<std::string, std::string>> columns);

  Row& set(const std::string& column, std::string value);
  Row& drop(const std::string& column);
  std::string sql() const;
  operator std::string() const { return sql(); }

 private:
  std::string table_;
  std::vector<std::pair<std::string, std::string>> columns_;
};

// A database of one dialect on the throw-away PostgreSQL server or in a temporary SQLite file.
class SchemaDb {
 public:
  // Migrated to the last migration, or up to and including `target`.
  static std::unique_ptr<SchemaDb> create(Dialect dialect, std::optional<std::int32_t> target = std::nullopt);
  virtual ~SchemaDb() = default;

  virtual Dialect dialect() const = 0;
  // Applies the pending migrations up to `target` (all when none); returns the versions applied.
  std::string migrate(std::optional<std::int32_t> target = std::nullopt);
  // Runs statements and commits them, failing the current test on any error.
  virtual void exec(const std::string& sql) = 0;
  // The single value `sql` reads ("NULL" for NULL), failing the current test on any error.
  virtual std::string query(const std::string& sql) = 0;
  // Runs `sql` as one transaction that leaves the database as it was.
  virtual Outcome attempt(const std::vector<std::string>& sql, const std::string& probe) = 0;
  virtual const std::string& dsn() const = 0;
};

// Migrates a database of `dialect`, writes `setup`, then runs every case against it, each on its
// own, and reports each mismatch under the case's name.
void run_cases(Dialect dialect, const std::vector<std::string>& setup, const std::vector<Case>& cases);

// Federation keys for a case's setup: `key_id` signed by `signer` (itself for a bootstrap key).
Row key_row(const std::string& key_id, const std::string& signer = "k-root");

// Rows several families write: an attestation by k-a about k-b, a live detection of trace-1, and
// a pending queue row from k-a to k-b.
Row attestation_row(int id);
Row detection_row(int id);
Row queue_row(int id);

// The keys most families refer to: a self-signed root and k-a, k-b, k-c signed by it.
std::vector<std::string> standard_keys();

// The fixture of a table family's test, run once per dialect.
class SchemaTest : public ::testing::TestWithParam<Dialect> {};

// Times the cases write.
inline constexpr const char* T0 = "'2025-01-01T00:00:00Z'";
inline constexpr const char* T1 = "'2025-01-02T00:00:00Z'";

}  // namespace dadur_persist::migrations::testing

// Skips (or, under CI, fails) a PostgreSQL run when no test server runs.
#define DADUR_REQUIRE_DIALECT(dialect)                                                  \
  do {                                                                                  \
    if ((dialect) == ::dadur_persist::migrations::testing::Dialect::Postgres) DADUR_REQUIRE_PG(); \
  } while (0)

#define DADUR_SCHEMA_TEST_DIALECTS(suite)                                                        \
  INSTANTIATE_TEST_SUITE_P(Dialects, suite,                                                      \
                           ::testing::Values(::dadur_persist::migrations::testing::Dialect::Sqlite, \
                                             ::dadur_persist::migrations::testing::Dialect::Postgres), \
                           [](const auto& info) { return ::dadur_persist::migrations::testing::to_string(info.param); })

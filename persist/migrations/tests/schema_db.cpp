#include "persist/migrations/tests/schema_db.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persist/store/migrate.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::migrations::testing {

namespace {

// Agent-substrate tables keep the "zuzadezuz_" prefix in SQLite; every other table of the
// zuzadezuz schema loses its qualifier.
constexpr std::array<std::string_view, 17> SUBSTRATE_TABLES = {
    "audit_log",        "audit_archives",        "incident_records",     "tasks",
    "thoughts",         "service_correlations",  "scheduled_tasks",      "tickets",
    "deferral_reports", "maintenance_locks",     "creation_ceremonies",  "continuity_awareness",
    "feedback_mappings", "wa_cert",              "revoked_service_tokens", "identity_sequences",
    "occurrence_registry",
};

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string sqlite_table_name(std::string_view schema, std::string_view table) {
  if (schema == "zuzadezuz") {
    for (auto name : SUBSTRATE_TABLES) {
      if (name == table) return fmt::format("zuzadezuz_{}", table);
    }
    return std::string(table);
  }
  return fmt::format("{}_{}", schema, table);
}

bool is_schema(std::string_view word) {
  return word == "zuzadezuz" || word == "zuzadezuz_secrets" || word == "zuzadezuz_derived" ||
         word == "kavrigraph" || word == "kavrinode";
}

Violation violation_of_sqlstate(std::string_view sqlstate) {
  if (sqlstate == "23514") return Violation::Check;
  if (sqlstate == "23505") return Violation::Unique;
  if (sqlstate == "23503") return Violation::ForeignKey;
  if (sqlstate == "23502") return Violation::NotNull;
  return Violation::Other;
}

Violation violation_of_sqlite(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_CHECK:
      return Violation::Check;
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return Violation::Unique;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return Violation::ForeignKey;
    case SQLITE_CONSTRAINT_NOTNULL:
      return Violation::NotNull;
    case SQLITE_CONSTRAINT_TRIGGER:
      return Violation::Trigger;
    default:
      return Violation::Other;
  }
}

class SqliteDb final : public SchemaDb {
 public:
  SqliteDb() : path_(dir_ / "schema.db"), dsn_("sqlite:///" + path_.string()) {}
  ~SqliteDb() override {
    if (db_ != nullptr) sqlite3_close(db_);
  }

  Dialect dialect() const override { return Dialect::Sqlite; }
  const std::string& dsn() const override { return dsn_; }

  // The connection used for setup and queries, opened once the migrations made the file.
  sqlite3* connection() {
    if (db_ == nullptr) {
      if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
        ADD_FAILURE() << "sqlite open: " << sqlite3_errmsg(db_);
      }
      sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    return db_;
  }

  void exec(const std::string& sql) override {
    char* error = nullptr;
    if (sqlite3_exec(connection(), for_dialect(Dialect::Sqlite, sql).c_str(), nullptr, nullptr, &error) !=
        SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << (error != nullptr ? error : "?") << "\n  in: " << sql;
    }
    sqlite3_free(error);
  }

  std::string query(const std::string& sql) override {
    std::string value;
    if (auto error = read_value(connection(), for_dialect(Dialect::Sqlite, sql), value)) {
      ADD_FAILURE() << "sqlite: " << *error << "\n  in: " << sql;
    }
    return value;
  }

  Outcome attempt(const std::vector<std::string>& sql, const std::string& probe) override {
    // A private in-memory copy: the case may commit, and the next case starts from the same rows.
    sqlite3* copy = nullptr;
    sqlite3_open(":memory:", &copy);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", connection(), "main");
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    sqlite3_exec(copy, "PRAGMA foreign_keys = ON; BEGIN", nullptr, nullptr, nullptr);

    Outcome outcome;
    auto refused = [&](bool at_commit) {
      outcome.message = sqlite3_errmsg(copy);
      outcome.violation = violation_of_sqlite(sqlite3_extended_errcode(copy));
      // ON DELETE RESTRICT runs as a built-in trigger and reports itself as one.
      if (outcome.violation == Violation::Trigger && outcome.message == "FOREIGN KEY constraint failed") {
        outcome.violation = Violation::ForeignKey;
      }
      outcome.at_commit = at_commit;
    };
    bool failed = false;
    for (const auto& statement : sql) {
      if (sqlite3_exec(copy, for_dialect(Dialect::Sqlite, statement).c_str(), nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
        refused(false);
        failed = true;
        break;
      }
    }
    if (!failed && !probe.empty()) {
      if (auto error = read_value(copy, for_dialect(Dialect::Sqlite, probe), outcome.value)) {
        outcome.violation = Violation::Other;
        outcome.message = "probe: " + *error;
        failed = true;
      }
    }
    if (!failed && sqlite3_exec(copy, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) refused(true);
    sqlite3_close_v2(copy);
    return outcome;
  }

 private:
  static std::optional<std::string> read_value(sqlite3* db, const std::string& sql, std::string& value) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    std::optional<std::string> error;
    if (int rc = sqlite3_step(stmt); rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    } else if (rc == SQLITE_DONE) {
      error = "no row";
    } else {
      error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return error;
  }

  dadur_testing::TempDir dir_;
  std::filesystem::path path_;
  std::string dsn_;
  sqlite3* db_ = nullptr;
};

class PostgresDb final : public SchemaDb {
 public:
  PostgresDb() : conn_(PQconnectdb(db_.url().c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "postgres connect: " << PQerrorMessage(conn_);
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PostgresDb() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::Postgres; }
  const std::string& dsn() const override { return db_.url(); }

  void exec(const std::string& sql) override {
    PGresult* result = PQexec(conn_, for_dialect(Dialect::Postgres, sql).c_str());
    if (auto status = PQresultStatus(result); status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ADD_FAILURE() << "postgres: " << PQresultErrorMessage(result) << "  in: " << sql;
    }
    PQclear(result);
  }

  std::string query(const std::string& sql) override {
    std::string value;
    if (auto error = read_value(for_dialect(Dialect::Postgres, sql), value)) {
      ADD_FAILURE() << "postgres: " << *error << "  in: " << sql;
    }
    return value;
  }

  // One transaction, rolled back at the end. SET CONSTRAINTS ALL IMMEDIATE runs the checks that
  // a commit would run, so a deferred refusal shows as one at commit.
  Outcome attempt(const std::vector<std::string>& sql, const std::string& probe) override {
    Outcome outcome;
    auto run = [&](const std::string& statement, bool at_commit) {
      PGresult* result = PQexec(conn_, statement.c_str());
      auto status = PQresultStatus(result);
      bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
      if (!ok) {
        const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        outcome.violation = violation_of_sqlstate(sqlstate != nullptr ? sqlstate : "");
        outcome.message = PQresultErrorMessage(result);
        outcome.at_commit = at_commit;
      }
      PQclear(result);
      return ok;
    };
    run("BEGIN", false);
    bool failed = false;
    for (const auto& statement : sql) {
      if (!run(for_dialect(Dialect::Postgres, statement), false)) {
        failed = true;
        break;
      }
    }
    if (!failed && !probe.empty()) {
      if (auto error = read_value(for_dialect(Dialect::Postgres, probe), outcome.value)) {
        outcome.violation = Violation::Other;
        outcome.message = "probe: " + *error;
        failed = true;
      }
    }
    if (!failed) run("SET CONSTRAINTS ALL IMMEDIATE", true);
    PQclear(PQexec(conn_, "ROLLBACK"));
    return outcome;
  }

 private:
  std::optional<std::string> read_value(const std::string& sql, std::string& value) {
    PGresult* result = PQexec(conn_, sql.c_str());
    std::optional<std::string> error;
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(result);
    } else if (PQntuples(result) < 1) {
      error = "no row";
    } else {
      value = PQgetisnull(result, 0, 0) ? "NULL" : PQgetvalue(result, 0, 0);
    }
    PQclear(result);
    return error;
  }

  dadur_testing::PgDatabase db_;
  PGconn* conn_;
};

}  // namespace

std::string to_string(Dialect dialect) { return dialect == Dialect::Sqlite ? "Sqlite" : "Postgres"; }

std::ostream& operator<<(std::ostream& out, Dialect dialect) { return out << to_string(dialect); }

std::string_view to_string(Violation violation) {
  switch (violation) {
    case Violation::None:
      return "accepted";
    case Violation::Check:
      return "check violation";
    case Violation::Unique:
      return "unique violation";
    case Violation::ForeignKey:
      return "foreign-key violation";
    case Violation::NotNull:
      return "not-null violation";
    case Violation::Trigger:
      return "trigger abort";
    case Violation::Other:
      return "other error";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << to_string(outcome.violation);
  if (outcome.violation == Violation::None) {
    if (!outcome.value.empty()) out << ", read " << q(outcome.value);
  } else {
    out << (outcome.at_commit ? " at commit" : " at the statement") << ": " << outcome.message;
  }
  return out;
}

bool Expect::matches(const Outcome& outcome) const {
  if (outcome.violation != violation) return false;
  if (violation == Violation::None) return probe.empty() || outcome.value == value;
  if (outcome.at_commit != at_commit) return false;
  return violation != Violation::Trigger || outcome.message.starts_with(message);
}

std::ostream& operator<<(std::ostream& out, const Expect& expect) {
  out << to_string(expect.violation);
  if (expect.violation == Violation::None) {
    if (!expect.probe.empty()) out << ", " << expect.probe << " reading " << q(expect.value);
  } else {
    out << (expect.at_commit ? " at commit" : " at the statement");
    if (!expect.message.empty()) out << ": " << expect.message << "...";
  }
  return out;
}

Expect ok() { return {}; }

Expect reads(std::string probe, std::string value) {
  return Expect{.probe = std::move(probe), .value = std::move(value)};
}

Expect rejects(Violation violation) { return Expect{.violation = violation}; }

Expect rejects_at_commit(Violation violation) { return Expect{.violation = violation, .at_commit = true}; }

Expect aborts(std::string message) { return Expect{.violation = Violation::Trigger, .message = std::move(message)}; }

std::string q(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string uuid(int n) { return fmt::format("'00000000-0000-0000-0000-{:012d}'", n); }

std::string blob(std::size_t size, std::uint8_t fill) {
  std::string out = "X'";
  out.reserve(size * 2 + 3);
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", fill);
  return out + "'";
}

std::string for_dialect(Dialect dialect, std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 64);
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    const bool word_start = i == 0 || !is_ident(sql[i - 1]);
    if (c == '\'') {  // a string literal, copied as it stands
      std::size_t j = i + 1;
      while (j < n && !(sql[j] == '\'' && (j + 1 >= n || sql[j + 1] != '\''))) j += sql[j] == '\'' ? 2 : 1;
      out.append(sql.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (word_start && (c == 'X' || c == 'x') && i + 1 < n && sql[i + 1] == '\'') {  // blob literal
      const std::size_t end = sql.find('\'', i + 2);
      const auto hex = sql.substr(i + 2, end - i - 2);
      out += dialect == Dialect::Postgres ? fmt::format("'\\x{}'::bytea", hex) : std::string(sql.substr(i, end + 1 - i));
      i = end + 1;
      continue;
    }
    if (word_start && is_ident(c)) {
      std::size_t j = i;
      while (j < n && is_ident(sql[j])) ++j;
      const auto word = sql.substr(i, j - i);
      if (dialect == Dialect::Sqlite && j + 1 < n && sql[j] == '.' && is_schema(word)) {
        std::size_t k = j + 1;
        while (k < n && is_ident(sql[k])) ++k;
        out += sqlite_table_name(word, sql.substr(j + 1, k - j - 1));
        i = k;
        continue;
      }
      if (dialect == Dialect::Postgres && word == "zeroblob" && j < n && sql[j] == '(') {
        const std::size_t close = sql.find(')', j);
        out += fmt::format("decode(repeat('00', {}), 'hex')", sql.substr(j + 1, close - j - 1));
        i = close + 1;
        continue;
      }
      out.append(word);
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

Row::Row(std::string table, std::initializer_list<std::pair<std::string, std::string>> columns)
    : table_(std::move(table)), columns_(columns) {}

Row& Row::set(const std::string& column, std::string value) {
  for (auto& [name, current] : columns_) {
    if (name == column) {
      current = std::move(value);
      return *this;
    }
  }
  columns_.emplace_back(column, std::move(value));
  return *this;
}

Row& Row::drop(const std::string& column) {
  std::erase_if(columns_, [&](const auto& entry) { return entry.first == column; });
  return *this;
}

std::string Row::sql() const {
  std::string names;
  std::string values;
  for (const auto& [name, value] : columns_) {
    names += (names.empty() ? "" : ", ") + name;
    values += (values.empty() ? "" : ", ") + value;
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table_, names, values);
}

std::unique_ptr<SchemaDb> SchemaDb::create(Dialect dialect, std::optional<std::int32_t> target) {
  std::unique_ptr<SchemaDb> db;
  if (dialect == Dialect::Sqlite) {
    db = std::make_unique<SqliteDb>();
  } else {
    db = std::make_unique<PostgresDb>();
  }
  db->migrate(target);
  return db;
}

std::string SchemaDb::migrate(std::optional<std::int32_t> target) {
  auto report = store::migrate_database(dsn(), target);
  if (!report) {
    ADD_FAILURE() << to_string(dialect()) << " migrations: " << report.error().to_string();
    return {};
  }
  return report->applied_versions();
}

void run_cases(Dialect dialect, const std::vector<std::string>& setup, const std::vector<Case>& cases) {
  auto db = SchemaDb::create(dialect);
  if (::testing::Test::HasFailure()) return;
  for (const auto& statement : setup) db->exec(statement);
  if (::testing::Test::HasFailure()) return;
  for (const auto& c : cases) {
    if (c.only && *c.only != dialect) continue;
    const Expect& expect = dialect == Dialect::Postgres && c.on_postgres ? *c.on_postgres : c.expect;
    const auto& sql = dialect == Dialect::Sqlite && !c.sqlite_sql.empty() ? c.sqlite_sql : c.sql;
    const Outcome outcome = db->attempt(sql, expect.probe);
    EXPECT_TRUE(expect.matches(outcome)) << c.name << "\n  expected: " << expect << "\n  got: " << outcome;
  }
}

Row key_row(const std::string& key_id, const std::string& signer) {
  return Row("zuzadezuz.federation_keys", {{"key_id", q(key_id)},
                                           {"pubkey_ed25519_base64", "'pk'"},
                                           {"algorithm", "'hybrid'"},
                                           {"identity_type", "'agent'"},
                                           {"identity_ref", "'ref'"},
                                           {"valid_from", "'2025-01-01T00:00:00Z'"},
                                           {"registration_envelope", "'{}'"},
                                           {"original_content_hash", "X'00'"},
                                           {"scrub_signature_classical", "'sig'"},
                                           {"scrub_key_id", q(signer)},
                                           {"scrub_timestamp", "'2025-01-01T00:00:00Z'"},
                                           {"persist_row_hash", "'h'"}});
}

Row attestation_row(int id) {
  return Row("zuzadezuz.federation_attestations", {{"attestation_id", uuid(id)},
                                                   {"attesting_key_id", "'k-a'"},
                                                   {"attested_key_id", "'k-b'"},
                                                   {"attestation_type", "'scores'"},
                                                   {"asserted_at", T0},
                                                   {"attestation_envelope", "'{}'"},
                                                   {"original_content_hash", "X'00'"},
                                                   {"scrub_signature_classical", "'sig'"},
                                                   {"scrub_key_id", "'k-a'"},
                                                   {"scrub_timestamp", T0},
                                                   {"persist_row_hash", "'h'"}});
}

Row detection_row(int id) {
  return Row("zuzadezuz_derived.detection_events", {{"detection_id", uuid(id)},
                                                    {"trace_id", "'trace-1'"},
                                                    {"body_sha256", blob(32)},
                                                    {"detector", "'cohort_mismatch'"},
                                                    {"severity", "'warning'"},
                                                    {"cohort_cell", "'[]'"},
                                                    {"conformity_variant", "'numeric'"},
                                                    {"conformity_payload", "'{}'"},
                                                    {"duzi_core_version", "'1.0'"},
                                                    {"ratchet_calibration_version", "1"},
                                                    {"canonical_bytes", "X'7b7d'"},
                                                    {"ed25519_sig", blob(64)},
                                                    {"ml_dsa_65_sig", blob(3309)},
                                                    {"signing_key_id", "'k-a'"},
                                                    {"ts", T0}});
}

Row queue_row(int id) {
  return Row("zuzadezuz.edge_outbound_queue", {{"queue_id", uuid(id)},
                                               {"sender_key_id", "'k-a'"},
                                               {"destination_key_id", "'k-b'"},
                                               {"message_type", "'BuildManifest'"},
                                               {"edge_schema_version", "'1'"},
                                               {"envelope_bytes", "X'7b7d'"},
                                               {"body_sha256", blob(32)},
                                               {"body_size_bytes", "2"},
                                               {"status", "'pending'"},
                                               {"next_attempt_after", T0},
                                               {"max_attempts", "5"},
                                               {"ttl_seconds", "3600"},
                                               {"requires_ack", "FALSE"}});
}

std::vector<std::string> standard_keys() {
  return {key_row("k-root", "k-root"), key_row("k-a"), key_row("k-b"), key_row("k-c")};
}

}  // namespace dadur_persist::migrations::testing

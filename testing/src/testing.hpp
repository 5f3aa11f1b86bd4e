// Support shared by the test binaries: temporary folders, child processes (for the Python and
// command-line oracles), and databases on the throw-away PostgreSQL server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dadur_testing {

// True when running under CI (CI=true): missing services fail instead of skipping.
bool under_ci();

// The repository root (DADUR_SOURCE_DIR, else the checkout the tests were built from).
std::filesystem::path source_dir();

// A fresh folder removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with an argument vector (no shell), feeding `input` on stdin.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::vector<std::string>& extra_env = {});

// The distribution's Python (standard library, pytest, msgpack, regex).
std::string system_python();
// A Python that has pyca/cryptography (the image's default python3); empty when none.
std::string pyca_python();

// Runs a Python script given as text; fails the current test when it exits non-zero.
std::string run_python(const std::string& python, const std::string& script, const std::string& input = {});

// The URL of the throw-away PostgreSQL server (DADUR_TEST_PG_URL), if one runs.
std::optional<std::string> pg_server_url();

// A database of its own on the test server, dropped at scope end. Use with DADUR_REQUIRE_PG.
class PgDatabase {
 public:
  PgDatabase();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
};

// Replaces the database name in a postgres:// URL.
std::string pg_url_with_database(const std::string& url, const std::string& database);

}  // namespace dadur_testing

// Skips a test that needs PostgreSQL when no server runs, and fails it under CI.
#define DADUR_REQUIRE_PG()                                                                       \
  do {                                                                                           \
    if (!::dadur_testing::pg_server_url()) {                                                     \
      if (::dadur_testing::under_ci()) FAIL() << "DADUR_TEST_PG_URL is not set under CI";        \
      GTEST_SKIP() << "no PostgreSQL test server (DADUR_TEST_PG_URL unset; run scripts/test)";  \
    }                                                                                            \
  } while (0)

// Skips a test that needs pyca/cryptography when no such Python is found, failing under CI.
#define DADUR_REQUIRE_PYCA()                                                                      \
  do {                                                                                            \
    if (::dadur_testing::pyca_python().empty()) {                                                 \
      if (::dadur_testing::under_ci()) FAIL() << "no python3 with pyca/cryptography under CI";    \
      GTEST_SKIP() << "no python3 with pyca/cryptography";                                        \
    }                                                                                             \
  } while (0)

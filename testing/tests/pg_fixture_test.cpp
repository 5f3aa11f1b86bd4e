// Proves the PostgreSQL fixture: a database of its own on the throw-away server, one query.
#include <libpq-fe.h>

#include "testing/src/testing.hpp"

TEST(PgFixture, ConnectsAndQueries) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  PGconn* conn = PQconnectdb(db.url().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT 40 + 2, current_database()");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "42");
  EXPECT_EQ(std::string(PQgetvalue(res, 0, 1)), db.name());
  PQclear(res);
  PQfinish(conn);
}

TEST(PgFixture, UrlWithDatabase) {
  using dadur_testing::pg_url_with_database;
  EXPECT_EQ(pg_url_with_database("postgres://u@127.0.0.1:5433/postgres", "x"), "postgres://u@127.0.0.1:5433/x");
  EXPECT_EQ(pg_url_with_database("postgres://u@127.0.0.1:5433/postgres?sslmode=disable", "x"),
            "postgres://u@127.0.0.1:5433/x?sslmode=disable");
  EXPECT_EQ(pg_url_with_database("postgres://u@127.0.0.1:5433", "x"), "postgres://u@127.0.0.1:5433/x");
}

TEST(Processes, RunsWithStdinAndCapturesOutput) {
  auto r = dadur_testing::run_process({dadur_testing::system_python(), "-c", "import sys; d=sys.stdin.read(); print(len(d)); sys.exit(3)"},
                                      std::string(200000, 'x'));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "200000\n");
}

// A child that exits without reading its input (larger than a pipe holds) is reported like any
// other; the writer sees a closed pipe, not a signal.
TEST(Processes, ChildThatLeavesItsInputUnread) {
  auto r = dadur_testing::run_process({dadur_testing::system_python(), "-c", "import sys; sys.exit(4)"},
                                      std::string(4 << 20, 'x'));
  EXPECT_EQ(r.exit_code, 4);
}

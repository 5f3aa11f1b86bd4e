// What an analytics login holding the read-only role zuzadezuz_reader can and cannot do.
#include <libpq-fe.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

constexpr const char* DENIED = "42501";  // insufficient_privilege

// The same server and database, logged in as `user`.
std::string as_user(const std::string& dsn, const std::string& user) {
  const auto scheme_end = dsn.find("://") + 3;
  return dsn.substr(0, scheme_end) + user + dsn.substr(dsn.find('@', scheme_end));
}

// The SQLSTATE of the statement's failure, or "" when it succeeds.
std::string sqlstate_of(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  std::string state;
  if (auto status = PQresultStatus(result); status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    state = code != nullptr ? code : "?";
  }
  PQclear(result);
  return state;
}

TEST(ReaderRole, AnalyticsLoginReadsTheDirectoryButNoCredentialsOrSecrets) {
  DADUR_REQUIRE_PG();
  auto db = SchemaDb::create(Dialect::Postgres);
  ASSERT_FALSE(HasFailure());
  const std::string login = "analyst_" + std::to_string(getpid());
  db->exec("CREATE ROLE " + login + " LOGIN");
  db->exec("GRANT zuzadezuz_reader TO " + login);
  db->exec(Row("zuzadezuz.wa_cert", {{"wa_id", "'wa1'"},
                                     {"name", "'operator'"},
                                     {"role", "'root'"},
                                     {"pubkey", "'pk'"},
                                     {"jwt_kid", "'kid1'"},
                                     {"password_hash", "'$argon2id$v=19$secret'"},
                                     {"api_key_hash", "'sha256:secret'"},
                                     {"scopes", "'[]'"},
                                     {"created", T0}}));
  db->exec(Row("zuzadezuz.revoked_service_tokens",
               {{"token_hash", "'sha256:token'"}, {"revoked_at", T0}, {"revoked_by", "'wa1'"}, {"reason", "'leaked'"}}));

  std::unique_ptr<PGconn, decltype(&PQfinish)> analyst(PQconnectdb(as_user(db->dsn(), login).c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(analyst.get()), CONNECTION_OK) << PQerrorMessage(analyst.get());

  struct Probe {
    std::string sql;
    std::string sqlstate;  // "" when the login may run it
  };
  const std::vector<Probe> probes = {
      {"SELECT count(*) FROM zuzadezuz.trace_events", ""},
      {"SELECT count(*) FROM zuzadezuz.federation_keys", ""},
      {"SELECT wa_id, name, role, pubkey, jwt_kid, oauth_provider, oauth_external_id, oauth_links, overlay_id, "
       "auto_minted, parent_wa_id, parent_signature, scopes, custom_permissions, adapter_id, adapter_name, "
       "adapter_metadata, token_type, created, last_login, active FROM zuzadezuz.wa_cert",
       ""},
      {"SELECT password_hash FROM zuzadezuz.wa_cert", DENIED},
      {"SELECT api_key_hash FROM zuzadezuz.wa_cert", DENIED},
      {"SELECT * FROM zuzadezuz.wa_cert", DENIED},
      {"SELECT count(*) FROM zuzadezuz.wa_cert WHERE password_hash LIKE '$argon2id$%'", DENIED},
      {"SELECT revoked_at, revoked_by, reason FROM zuzadezuz.revoked_service_tokens", ""},
      {"SELECT token_hash FROM zuzadezuz.revoked_service_tokens", DENIED},
      {"SELECT * FROM zuzadezuz.federation_content_master", DENIED},
      {"SELECT count(*) FROM zuzadezuz_derived.detection_events", DENIED},
      {"SELECT count(*) FROM zuzadezuz_derived.calibration_bundles", DENIED},
      {"SELECT count(*) FROM zuzadezuz_secrets.secrets", DENIED},
      {"SELECT count(*) FROM zuzadezuz_secrets.master_key_meta", DENIED},
      {"SELECT count(*) FROM zuzadezuz_pseudonyms", DENIED},
      {"SELECT count(*) FROM kavrigraph.nodes", DENIED},
      {"SELECT count(*) FROM kavrinode.contributions", DENIED},
      {"SELECT count(*) FROM dadur_persist_schema_history", DENIED},
      {"UPDATE zuzadezuz.wa_cert SET name = 'x'", DENIED},
      {"DELETE FROM zuzadezuz.revoked_service_tokens", DENIED},
      {"INSERT INTO zuzadezuz.hard_case_events (event_id, kind, emitted_at) VALUES ('e', 'k', now())", DENIED},
  };
  for (const auto& probe : probes) {
    EXPECT_EQ(sqlstate_of(analyst.get(), probe.sql), probe.sqlstate) << probe.sql;
  }

  // Every other table of the zuzadezuz schema is readable, whichever migration made it.
  PGresult* tables = PQexec(analyst.get(),
                            "SELECT tablename FROM pg_tables WHERE schemaname = 'zuzadezuz' ORDER BY tablename");
  ASSERT_EQ(PQresultStatus(tables), PGRES_TUPLES_OK);
  ASSERT_GT(PQntuples(tables), 40);
  for (int i = 0; i < PQntuples(tables); ++i) {
    const std::string table = PQgetvalue(tables, i, 0);
    const std::string expected = table == "federation_content_master" ? DENIED : "";
    EXPECT_EQ(sqlstate_of(analyst.get(), "SELECT count(*) FROM zuzadezuz." + table), expected) << table;
  }
  PQclear(tables);

  analyst.reset();
  db->exec("DROP ROLE " + login);
}

}  // namespace
}  // namespace dadur_persist::migrations::testing

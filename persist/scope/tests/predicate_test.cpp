// The cohort-scope predicate: its exact texts (the worked example, anonymous and bare callers),
// the renumbering of both dialects, and the predicate executed by both databases over rows of
// every label (letter-case variants, trailing blanks, NULL) for a table of callers, against a
// Python model of who may see what.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/scope/sql.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/scope_predicate.hpp"
#include "persist/store/sqlite/scope_predicate.hpp"
#include "persist/store/tests/dialects.hpp"

namespace dadur_persist::scope {
namespace {

using sql::Dialect;
using sql::ScopeParam;
using store::store_testing::DialectKind;
namespace json = dadur_base::json;

CallerScope caller(std::string key, std::string identity, std::vector<std::string> families,
                   std::vector<std::string> communities) {
  return CallerScope(CallerAdmission::from_resolved(std::move(key), std::move(identity), std::move(families),
                                                    std::move(communities)));
}

const std::string OPEN = "cohort_scope IN ('affiliations','species','biosphere','federation')";

TEST(ScopePredicate, TextsAsBuilt) {
  struct Case {
    std::string name;
    Dialect dialect;
    CallerScope scope;
    std::string sql;
    std::vector<ScopeParam> params;
  };
  const auto families = caller("occ", "I", {"F2", "F1"}, {});
  const auto community = caller("occ", "I", {}, {"C1"});
  const auto bare = caller("occ", "I", {}, {});
  const std::vector<Case> cases = {
      {"anonymous sqlite", Dialect::Sqlite, CallerScope::anonymous(), "(" + OPEN + ")", {}},
      {"anonymous postgres", Dialect::Postgres, CallerScope::anonymous(), "(" + OPEN + ")", {}},
      {"worked example sqlite", Dialect::Sqlite, families,
       "(" + OPEN +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?) OR (cohort_scope = 'family' AND cohort_target_id IN "
           "(?,?)) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("I"), std::string("F1"), std::string("F2")}},
      {"worked example postgres", Dialect::Postgres, families,
       "(" + OPEN +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND cohort_target_id = "
           "ANY($2)) OR (cohort_scope = 'community' AND 1=0))",
       {std::string("I"), std::vector<std::string>{"F1", "F2"}}},
      {"community only postgres", Dialect::Postgres, community,
       "(" + OPEN +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND cohort_target_id = ANY($2)))",
       {std::string("I"), std::vector<std::string>{"C1"}}},
      {"bare sqlite", Dialect::Sqlite, bare,
       "(" + OPEN +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND 1=0))",
       {std::string("I")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = sql::cohort_scope_sql_predicate(c.dialect, "cohort_scope", "cohort_target_id", c.scope);
    EXPECT_EQ(p.sql, c.sql);
    EXPECT_EQ(p.params, c.params);
  }
}

TEST(ScopePredicate, WrappersRenumberAfterTheQuerysOwnValues) {
  const auto families = caller("occ", "I", {"F2", "F1"}, {});
  auto lite = store::sqlite::scope_predicate_sqlite(families, "cohort_scope", "cohort_target_id", 2);
  EXPECT_EQ(lite.sql, "(" + OPEN +
                          " OR (cohort_scope = 'self' AND cohort_target_id = ?3) OR (cohort_scope = 'family' AND "
                          "cohort_target_id IN (?4,?5)) OR (cohort_scope = 'community' AND 1=0))");
  EXPECT_EQ(lite.values, (std::vector<std::string>{"I", "F1", "F2"}));
  auto pg = store::postgres::scope_predicate_pg(families, "cohort_scope", "cohort_target_id", 2);
  EXPECT_EQ(pg.sql, "(" + OPEN +
                        " OR (cohort_scope = 'self' AND cohort_target_id = $3) OR (cohort_scope = 'family' AND "
                        "cohort_target_id = ANY($4)) OR (cohort_scope = 'community' AND 1=0))");
  ASSERT_EQ(pg.params.size(), 2u);
  EXPECT_EQ(store::postgres::scope_predicate_pg(families, "cohort_scope", "cohort_target_id", 0).sql,
            sql::cohort_scope_sql_predicate(Dialect::Postgres, "cohort_scope", "cohort_target_id", families).sql);
  EXPECT_EQ(sql::renumber_pg("$1 $12 $", 10), "$11 $22 $");
  EXPECT_EQ(sql::renumber_sqlite("? ? ?", 0), "?1 ?2 ?3");
}

// Seeded rows: every label, letter-case variants, trailing blanks, NULL label and NULL target,
// over the targets of the callers below and others.
std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> seeded_rows() {
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> rows;
  const std::vector<std::optional<std::string>> labels = {
      "affiliations", "species", "biosphere", "federation", "self", "family", "community", "Federation", "SELF",
      "Family", "federation ", "family ", "", "other", std::nullopt};
  const std::vector<std::optional<std::string>> targets = {"I", "occ", "F1", "F2", "C1", "C2", "X", "i", std::nullopt};
  for (const auto& l : labels) {
    for (const auto& t : targets) rows.emplace_back(l, t);
  }
  return rows;
}

class ScopePredicateExecuted : public ::testing::TestWithParam<DialectKind> {};

TEST_P(ScopePredicateExecuted, DatabasesReturnExactlyWhatTheModelAdmits) {
  if (GetParam() == DialectKind::Postgres) DADUR_REQUIRE_PG();
  store::store_testing::Dialect d(GetParam(), /*sqlite_file=*/true);
  const auto rows = seeded_rows();
  std::string insert = "CREATE TABLE scope_rows (id BIGINT, cohort_scope TEXT, cohort_target_id TEXT);\n";
  json::Array model_rows;
  auto literal = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    insert += fmt::format("INSERT INTO scope_rows VALUES ({}, {}, {});\n", i, literal(rows[i].first), literal(rows[i].second));
    model_rows.push_back(json::Value(json::Array{json::Value(static_cast<std::int64_t>(i)),
                                                 rows[i].first ? json::Value(*rows[i].first) : json::Value(),
                                                 rows[i].second ? json::Value(*rows[i].second) : json::Value()}));
  }
  auto seeded = d.exec_with_cli(insert);
  ASSERT_FALSE(seeded) << *seeded;

  struct Caller {
    std::string name;
    CallerScope scope;
  };
  const std::vector<Caller> callers = {
      {"anonymous", CallerScope::anonymous()},
      {"bare key", caller("occ", "I", {}, {})},
      {"families", caller("occ", "I", {"F2", "F1"}, {})},
      {"communities", caller("occ", "I", {}, {"C1"})},
      {"everything", caller("occ", "I", {"F1"}, {"C1", "C2"})},
  };
  json::Array model_callers;
  for (const auto& c : callers) {
    if (c.scope.is_anonymous()) {
      model_callers.push_back(json::Value());
      continue;
    }
    const auto& a = *c.scope.admission();
    json::Array fams, coms;
    for (const auto& f : a.family_key_ids) fams.push_back(json::Value(f));
    for (const auto& m : a.community_key_ids) coms.push_back(json::Value(m));
    model_callers.push_back(json::Value(json::Object{{"identity", json::Value(a.identity_key_id)},
                                                     {"families", json::Value(std::move(fams))},
                                                     {"communities", json::Value(std::move(coms))}}));
  }
  // The model: open labels for everybody; self, family and community when the target names the
  // caller's identity or one of its groups; anything else never.
  const std::string expected_text = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json, sys
data = json.load(sys.stdin)
OPEN = {"affiliations", "species", "biosphere", "federation"}
out = []
for c in data["callers"]:
    ids = []
    for i, label, target in data["rows"]:
        if label in OPEN:
            ids.append(i)
        elif c is not None and target is not None and (
                (label == "self" and target == c["identity"])
                or (label == "family" and target in c["families"])
                or (label == "community" and target in c["communities"])):
            ids.append(i)
    out.append(ids)
print(json.dumps(out))
)", json::to_text(json::Value(json::Object{{"rows", json::Value(std::move(model_rows))},
                                           {"callers", json::Value(std::move(model_callers))}})));
  auto expected = json::parse(expected_text);
  ASSERT_TRUE(expected);
  const json::Array* per_caller = expected->as_array();
  ASSERT_NE(per_caller, nullptr);

  for (std::size_t ci = 0; ci < callers.size(); ++ci) {
    SCOPED_TRACE(callers[ci].name);
    std::vector<std::int64_t> want;
    for (const auto& v : *(*per_caller)[ci].as_array()) want.push_back(*v.as_i64());
    std::vector<std::int64_t> got;
    if (d.is_sqlite()) {
      // One value bound before the predicate: the predicate's placeholders start at ?2.
      auto p = store::sqlite::scope_predicate_sqlite(callers[ci].scope, "cohort_scope", "cohort_target_id", 1);
      d.sqlite()->with_connection([&](store::sqlite::Connection& conn) {
        auto stmt = conn.prepare("SELECT id FROM scope_rows WHERE id >= ?1 AND " + p.sql + " ORDER BY id");
        ASSERT_TRUE(stmt) << stmt.error().message;
        ASSERT_TRUE(stmt->bind(1, std::int64_t{0}));
        for (std::size_t i = 0; i < p.values.size(); ++i) {
          ASSERT_TRUE(stmt->bind(static_cast<int>(i + 2), std::string_view(p.values[i])));
        }
        while (stmt->step().value()) got.push_back(stmt->column_int64(0));
      });
    } else {
      auto p = store::postgres::scope_predicate_pg(callers[ci].scope, "cohort_scope", "cohort_target_id", 1);
      std::vector<store::postgres::Param> params{store::postgres::Param::int8(0)};
      params.insert(params.end(), p.params.begin(), p.params.end());
      auto client = d.postgres()->get_client();
      ASSERT_TRUE(client);
      auto result = (*client)->query("SELECT id FROM scope_rows WHERE id >= $1 AND " + p.sql + " ORDER BY id", params);
      ASSERT_TRUE(result) << result.error().message;
      for (int i = 0; i < result->size(); ++i) {
        got.push_back(*store::postgres::safe_get_with<std::int64_t>(result->row(i), 0, [](std::string s) { return s; }));
      }
    }
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, ScopePredicateExecuted,
                         ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::scope

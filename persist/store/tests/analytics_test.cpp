// The read engines' analytics on both dialects over rows written by the databases' own clients
// (sqlite3, psql): the filter clause, trace counts, the audit-chain aggregate, hash-chain gaps,
// cross-agent divergence, temporal drift and override rates, with Python's `statistics` as the
// oracle of the z-scores and the drift significance.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/store/tests/analytics_fixtures.hpp"
#include "persist/store/tests/dialects.hpp"

namespace dadur_persist::store {
namespace {

using store_testing::at;
using store_testing::Dialect;
using store_testing::lit;
using store_testing::DialectKind;
namespace rfc3339 = dadur_base::rfc3339;

vuv::TimeWindow window(const std::string& since, const std::string& until) { return {at(since), at(until)}; }
std::string hour(int h, int minute = 0) { return fmt::format("2025-01-01T{:02}:{:02}:00+00:00", h, minute); }

// One trace-event row; the fields the analytics read.
struct Ev {
  std::string trace;
  std::string type;
  std::string ts;
  std::optional<std::string> agent = "a1";
  std::optional<std::string> name = "alpha";
  std::string payload = "{}";
  std::string domain = "dom";
  std::string scope = "federation";
  std::optional<std::string> target;
  std::optional<long> seq;
  std::optional<std::string> sig;
  std::optional<std::string> hash;
  std::string level = "generic";
};

class Analytics : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    db_ = std::make_unique<Dialect>(GetParam(), true);
    if (db_->is_sqlite()) {
      engine_ = std::make_unique<sqlite::SqliteReadEngine>(db_->sqlite());
    } else {
      engine_ = std::make_unique<postgres::PostgresReadEngine>(db_->postgres());
    }
  }

  // Writes the rows with the database's own client.
  void seed(const std::vector<Ev>& rows) {
    std::string sql;
    for (const auto& e : rows) {
      sql += fmt::format(
          "INSERT INTO {} (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, payload, "
          "deployment_domain, cohort_scope, cohort_target_id, audit_sequence_number, audit_signature, "
          "audit_entry_hash) VALUES ({}, 'th{}', {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});\n",
          db_->t("zuzadezuz.trace_events"), lit(e.trace), ++thought_, lit(e.type), lit(e.ts), lit(e.name),
          lit(e.agent), lit(e.level), lit(e.payload), lit(e.domain), lit(e.scope), lit(e.target),
          e.seq ? std::to_string(*e.seq) : "NULL", lit(e.sig), lit(e.hash));
    }
    auto failed = db_->exec_with_cli(sql);
    ASSERT_FALSE(failed) << *failed;
  }

  const vuv::ReadEngine& engine() const { return *engine_; }

  std::unique_ptr<Dialect> db_;
  std::unique_ptr<vuv::ReadEngine> engine_;
  int thought_ = 0;
};

// Records of the analytics' log target while alive.
class LogCapture {
 public:
  LogCapture() {
    token_ = dadur_base::log::add_observer([this](const dadur_base::log::Record& r) {
      if (r.target == "dadur_persist::store::analytics") fields_.push_back(r.fields);
    });
  }
  ~LogCapture() { dadur_base::log::remove_observer(token_); }
  const std::vector<std::string>& fields() const { return fields_; }

 private:
  int token_;
  std::vector<std::string> fields_;
};

std::string json_of(const auto& value) { return dadur_base::json::to_text(value); }

// ---- the filter clause (pure) ----

TEST(AnalyticsFilter, ClausesOfBothDialects) {
  const scope::CallerScope anonymous;
  vuv::TraceFilter empty;
  EXPECT_EQ(sqlite::sqlite_scope_filter_where(empty, anonymous).first,
            "WHERE (cohort_scope IN ('affiliations','species','biosphere','federation'))");
  EXPECT_EQ(postgres::build_scope_filter_where(empty, anonymous).first,
            "WHERE (cohort_scope IN ('affiliations','species','biosphere','federation'))");

  vuv::TraceFilter two;
  two.time_window = window("2025-01-01T00:00:00Z", "2025-01-02T00:00:00.5Z");
  two.agent_id_hash = "h";
  auto [sq, sq_values] = sqlite::sqlite_scope_filter_where(two, anonymous);
  EXPECT_EQ(sq, "WHERE ts >= ?1 AND ts < ?2 AND agent_id_hash = ?3 AND (cohort_scope IN "
                "('affiliations','species','biosphere','federation'))");
  ASSERT_EQ(sq_values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(sq_values[0]), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(std::get<std::string>(sq_values[1]), "2025-01-02T00:00:00.500+00:00");
  auto [pg, pg_params] = postgres::build_scope_filter_where(two, anonymous);
  EXPECT_EQ(pg, "WHERE ts >= $1 AND ts < $2 AND agent_id_hash = $3 AND (cohort_scope IN "
                "('affiliations','species','biosphere','federation'))");
  EXPECT_EQ(pg_params.size(), 3u);

  // All nine fields: ten conditions, the predicate numbered from 11; false still binds.
  vuv::TraceFilter all = two;
  all.agent_name = "n";
  all.deployment_domain = "d";
  all.deployment_type = "t";
  all.trace_level = schema::TraceLevel::FullTraces;
  all.signature_verified = false;
  all.schema_version = "";
  all.cognitive_state = "c";
  const scope::CallerScope admitted(
      scope::CallerAdmission::from_resolved("occ", "me", std::vector<std::string>{"f2", "f1"}, std::vector<std::string>{}));
  auto [sq_all, sq_all_values] = sqlite::sqlite_scope_filter_where(all, admitted);
  EXPECT_NE(sq_all.find("trace_level = ?7 AND signature_verified = ?8 AND schema_version = ?9 AND "
                        "cognitive_state = ?10 AND (cohort_scope IN"),
            std::string::npos)
      << sq_all;
  EXPECT_NE(sq_all.find("cohort_target_id = ?11"), std::string::npos) << sq_all;
  EXPECT_NE(sq_all.find("cohort_target_id IN (?12,?13)"), std::string::npos) << sq_all;
  ASSERT_EQ(sq_all_values.size(), 13u);
  EXPECT_EQ(std::get<std::string>(sq_all_values[6]), "full_traces");
  EXPECT_EQ(std::get<std::int64_t>(sq_all_values[7]), 0);
  EXPECT_EQ(std::get<std::string>(sq_all_values[11]), "f1");
  auto [pg_all, pg_all_params] = postgres::build_scope_filter_where(all, admitted);
  EXPECT_NE(pg_all.find("signature_verified = $8"), std::string::npos) << pg_all;
  EXPECT_NE(pg_all.find("cohort_target_id = $11"), std::string::npos) << pg_all;
  EXPECT_NE(pg_all.find("ANY($12)"), std::string::npos) << pg_all;
  EXPECT_EQ(pg_all_params.size(), 12u);

  // With an admission and no filter the predicate alone, numbered from 1.
  EXPECT_EQ(sqlite::sqlite_scope_filter_where(empty, admitted).first.rfind("WHERE (cohort_scope IN", 0), 0u);
  EXPECT_NE(sqlite::sqlite_scope_filter_where(empty, admitted).first.find("?1"), std::string::npos);
}

// ---- counts ----

TEST_P(Analytics, TraceCounts) {
  seed({
      {.trace = "t1", .type = "THOUGHT_START", .ts = hour(10), .name = "A"},
      {.trace = "t1", .type = "CONSCIENCE_RESULT", .ts = hour(10, 1), .name = "A",
       .payload = R"({"action_was_overridden": true})"},
      {.trace = "t1", .type = "CONSCIENCE_RESULT", .ts = hour(10, 2), .name = "A",
       .payload = R"({"action_was_overridden": true})"},
      {.trace = "t2", .type = "CONSCIENCE_RESULT", .ts = hour(11), .name = "B",
       .payload = R"({"action_was_overridden": false})"},
      {.trace = "t3", .type = "THOUGHT_START", .ts = hour(12), .name = "A"},
      {.trace = "t3", .type = "CONSCIENCE_RESULT", .ts = hour(12, 1), .name = "A",
       .payload = R"({"action_was_overridden": true})", .level = "full_traces"},
      {.trace = "t4", .type = "CONSCIENCE_RESULT", .ts = hour(13), .name = "C",
       .payload = R"({"action_was_overridden": true})", .scope = "self", .target = "me"},
      {.trace = "t5", .type = "CONSCIENCE_RESULT", .ts = hour(14), .agent = "a2", .name = std::nullopt,
       .payload = R"({})"},
  });
  const vuv::CallerScope anonymous;
  vuv::TraceFilter all;
  EXPECT_EQ(*engine().count_traces(all, anonymous), 4);
  EXPECT_EQ(*engine().count_overrides(all, anonymous), 2);
  EXPECT_EQ(*engine().count_identity_changes(all, anonymous), 1);  // A and B; C is not visible

  // The owner of the 'self' row sees it: a third name and a third override.
  const vuv::CallerScope me(
      scope::CallerAdmission::from_resolved("occ", "me", std::vector<std::string>{}, std::vector<std::string>{}));
  EXPECT_EQ(*engine().count_traces(all, me), 5);
  EXPECT_EQ(*engine().count_overrides(all, me), 3);
  EXPECT_EQ(*engine().count_identity_changes(all, me), 2);

  // The overriding row of t3 left out by the level: t3 counts as a trace, not as overridden.
  vuv::TraceFilter generic;
  generic.trace_level = schema::TraceLevel::Generic;
  EXPECT_EQ(*engine().count_traces(generic, anonymous), 4);
  EXPECT_EQ(*engine().count_overrides(generic, anonymous), 1);

  vuv::TraceFilter one_agent;
  one_agent.agent_id_hash = "a1";
  one_agent.time_window = window("2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z");
  EXPECT_EQ(*engine().count_traces(one_agent, anonymous), 1);
  EXPECT_EQ(*engine().count_identity_changes(one_agent, anonymous), 0);

  // Nothing matches: all three are 0 (also for a window whose since is not before until).
  vuv::TraceFilter none;
  none.time_window = window("2025-01-01T12:00:00Z", "2025-01-01T12:00:00Z");
  EXPECT_EQ(*engine().count_traces(none, anonymous), 0);
  EXPECT_EQ(*engine().count_overrides(none, anonymous), 0);
  EXPECT_EQ(*engine().count_identity_changes(none, anonymous), 0);
}

// ---- audit chain ----

TEST_P(Analytics, AuditChainAggregateAndGaps) {
  std::vector<Ev> rows;
  const std::vector<long> seqs{10, 11, 14, 15, 20};
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    rows.push_back({.trace = "t" + std::to_string(i), .type = "ACTION_RESULT", .ts = hour(10, static_cast<int>(i)),
                    .seq = seqs[i], .sig = i % 2 == 0 ? std::optional<std::string>("s") : std::nullopt,
                    .hash = "h"});
  }
  // Signed without a number, another agent's numbers, a row before the window, and a scoped row.
  rows.push_back({.trace = "x1", .type = "ACTION_RESULT", .ts = hour(10, 30), .sig = "s"});
  rows.push_back({.trace = "x2", .type = "ACTION_RESULT", .ts = hour(10, 31), .agent = "a2", .seq = 1});
  rows.push_back({.trace = "x3", .type = "ACTION_RESULT", .ts = hour(9), .seq = 5});
  rows.push_back({.trace = "x4", .type = "ACTION_RESULT", .ts = hour(10, 40), .scope = "family",
                  .target = "fam", .seq = 12});
  seed(rows);
  const vuv::CallerScope anonymous;

  vuv::TraceFilter agent;
  agent.agent_id_hash = "a1";
  agent.time_window = window("2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z");
  auto agg = engine().aggregate_audit_chain(agent, anonymous);
  ASSERT_TRUE(agg) << agg.error().to_string();
  EXPECT_EQ(json_of(*agg), R"({"audit_total":5,"audit_signed":4,"audit_hashed":5,"gap_count":2})");
  vuv::TraceFilter everyone;
  EXPECT_EQ(engine().aggregate_audit_chain(everyone, anonymous)->gap_count, 0);  // no agent named: no gap statement
  EXPECT_EQ(engine().aggregate_audit_chain(everyone, anonymous)->audit_total, 7);

  auto gaps = engine().hash_chain_gaps("a1", window("2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z"), anonymous);
  ASSERT_TRUE(gaps) << gaps.error().to_string();
  EXPECT_EQ(json_of(*gaps),
            R"([{"agent_id_hash":"a1","gap_start_seq":11,"gap_end_seq":14,"gap_start_ts":"2025-01-01T10:01:00Z",)"
            R"("gap_end_ts":"2025-01-01T10:02:00Z"},{"agent_id_hash":"a1","gap_start_seq":15,"gap_end_seq":20,)"
            R"("gap_start_ts":"2025-01-01T10:03:00Z","gap_end_ts":"2025-01-01T10:04:00Z"}])");
  // A family member sees 12: the first break now starts there.
  const vuv::CallerScope member(
      scope::CallerAdmission::from_resolved("occ", "me", std::vector<std::string>{"fam"}, std::vector<std::string>{}));
  auto seen = engine().hash_chain_gaps("a1", window("2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z"), member);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].gap_start_seq, 12);
  EXPECT_EQ((*seen)[0].gap_end_seq, 14);
  EXPECT_TRUE(engine().hash_chain_gaps("nobody", window(hour(10), hour(11)), anonymous)->empty());
  EXPECT_TRUE(engine().hash_chain_gaps("a1", window(hour(11), hour(10)), anonymous)->empty());
}

// ---- divergence, drift, override rates ----

std::string python_out(const std::string& script) {
  std::string out = dadur_testing::run_python(dadur_testing::system_python(), script);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_P(Analytics, DivergenceRanksAgainstPythonStatistics) {
  seed({
      {.trace = "t1", .type = "DMA_RESULTS", .ts = hour(10), .agent = "b", .name = "bee",
       .payload = R"({"csdma_plausibility_score": 1.0})"},
      {.trace = "t2", .type = "DMA_RESULTS", .ts = hour(10, 1), .agent = "a", .name = "ay",
       .payload = R"({"csdma_plausibility_score": 2.0})"},
      {.trace = "t3", .type = "DMA_RESULTS", .ts = hour(10, 2), .agent = "a", .name = "ay",
       .payload = R"({"csdma_plausibility_score": 4.0})"},
      {.trace = "t4", .type = "IDMA_RESULT", .ts = hour(10, 3), .agent = "c",
       .payload = R"({"csdma_plausibility_score": 9.0})"},
      {.trace = "t5", .type = "DMA_RESULTS", .ts = hour(11), .agent = "c",
       .payload = R"({"csdma_plausibility_score": 9.0})"},  // at until: out
      {.trace = "t6", .type = "DMA_RESULTS", .ts = hour(10, 5), .agent = "d",
       .payload = R"({"csdma_plausibility_score": 9.0})", .domain = "other"},
  });
  const vuv::CallerScope anonymous;
  auto rows = engine().cross_agent_divergence("dom", window(hour(10), hour(11)), vuv::DeviationMetric::CsdmaPlausibility,
                                              anonymous);
  ASSERT_TRUE(rows) << rows.error().to_string();
  const std::string z = python_out(
      "import statistics as s\nm=[3.0,1.0]\nmu=s.mean(m);sd=s.stdev(m)\nprint(repr((m[0]-mu)/sd), repr((m[1]-mu)/sd))");
  ASSERT_EQ(rows->size(), 2u);
  // Equal absolute z-scores: the smaller agent id first.
  EXPECT_EQ((*rows)[0].agent_id_hash, "a");
  EXPECT_EQ((*rows)[0].sample_count, 2);
  EXPECT_EQ(fmt::format("{} {}", (*rows)[0].z_score, (*rows)[1].z_score), z);
  EXPECT_EQ(json_of((*rows)[1]).substr(0, 60), R"({"agent_id_hash":"b","agent_name":"bee","z_score":-0.7071067)");

  // The override rate of one agent only: a single row with z-score 0.
  auto one = engine().cross_agent_divergence("other", window(hour(10), hour(11)),
                                             vuv::DeviationMetric::ConscienceOverrideRate, anonymous);
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].z_score, 0.0);
  EXPECT_TRUE(engine().cross_agent_divergence("none", window(hour(10), hour(11)),
                                              vuv::DeviationMetric::IdmaKEff, anonymous)->empty());
}

TEST_P(Analytics, DriftAgainstPythonWelch) {
  std::vector<Ev> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back({.trace = "b" + std::to_string(i), .type = "DMA_RESULTS", .ts = hour(8, i),
                    .payload = fmt::format(R"({{"csdma_plausibility_score": {}}})", 1 + i)});
    rows.push_back({.trace = "c" + std::to_string(i), .type = "DMA_RESULTS", .ts = hour(12, i),
                    .payload = fmt::format(R"({{"csdma_plausibility_score": {}}})", 3 + i)});
  }
  // idma_k_eff only in the comparison window: no row for it.
  rows.push_back({.trace = "k", .type = "IDMA_RESULT", .ts = hour(12, 30), .payload = R"({"idma_k_eff": 2})"});
  seed(rows);
  auto drift = engine().temporal_drift("a1", window(hour(8), hour(9)), window(hour(12), hour(13)), {});
  ASSERT_TRUE(drift) << drift.error().to_string();
  ASSERT_EQ(drift->size(), 1u);
  const auto& row = (*drift)[0];
  EXPECT_EQ(row.deviation_metric, vuv::DeviationMetric::CsdmaPlausibility);
  EXPECT_EQ(row.mean_shift, 2.0);
  EXPECT_EQ(row.variance_ratio, 1.0);
  const std::string welch = python_out(
      "import statistics as s, math\nb=[1,2,3];c=[3,4,5]\n"
      "se=math.sqrt(s.variance(b)/len(b)+s.variance(c)/len(c))\nprint(round((s.mean(c)-s.mean(b))/se, 4))");
  EXPECT_EQ(welch, "2.4495");
  EXPECT_NEAR(row.significance, std::stod(welch), 1e-4);
  EXPECT_TRUE(engine().temporal_drift("nobody", window(hour(8), hour(9)), window(hour(12), hour(13)), {})->empty());
}

TEST_P(Analytics, OverrideRates) {
  std::vector<Ev> rows;
  for (int i = 0; i < 4; ++i) {
    rows.push_back({.trace = "a" + std::to_string(i), .type = "CONSCIENCE_RESULT", .ts = hour(10, i), .agent = "A",
                    .payload = fmt::format(R"({{"action_was_overridden": {}}})", i < 2 ? "true" : "false")});
    rows.push_back({.trace = "b" + std::to_string(i), .type = "THOUGHT_START", .ts = hour(10, i), .agent = "B",
                    .name = std::nullopt});
  }
  // A second flagged event of a0 counts once.
  rows.push_back({.trace = "a0", .type = "CONSCIENCE_RESULT", .ts = hour(10, 50), .agent = "A",
                  .payload = R"({"action_was_overridden": true})"});
  seed(rows);
  auto rates = engine().conscience_override_rates("dom", window(hour(10), hour(11)), {});
  ASSERT_TRUE(rates) << rates.error().to_string();
  EXPECT_EQ(json_of(*rates),
            R"([{"agent_id_hash":"A","agent_name":"alpha","deployment_domain":"dom","override_count":2,)"
            R"("trace_count":4,"override_rate":0.5,"domain_avg_rate":0.25,"multiple_of_domain_avg":2.0},)"
            R"({"agent_id_hash":"B","agent_name":null,"deployment_domain":"dom","override_count":0,"trace_count":4,)"
            R"("override_rate":0.0,"domain_avg_rate":0.25,"multiple_of_domain_avg":0.0}])");
  EXPECT_TRUE(engine().conscience_override_rates("nowhere", window(hour(10), hour(11)), {})->empty());
}

// ---- rows that cannot be attributed or read ----

TEST_P(Analytics, UnattributedAndUnreadableRowsAreLeftOutAndLogged) {
  seed({
      {.trace = "a1", .type = "CONSCIENCE_RESULT", .ts = hour(10), .agent = "A",
       .payload = R"({"action_was_overridden": true, "csdma_plausibility_score": 1.0})"},
      {.trace = "a1", .type = "DMA_RESULTS", .ts = hour(10), .agent = "A",
       .payload = R"({"csdma_plausibility_score": 1.0})"},
      {.trace = "b1", .type = "DMA_RESULTS", .ts = hour(10, 1), .agent = "B",
       .payload = R"({"csdma_plausibility_score": 3.0})"},
      {.trace = "b2", .type = "CONSCIENCE_RESULT", .ts = hour(10, 2), .agent = "B",
       .payload = R"({"action_was_overridden": false})"},
      // No agent at all.
      {.trace = "n1", .type = "DMA_RESULTS", .ts = hour(10, 3), .agent = std::nullopt,
       .payload = R"({"csdma_plausibility_score": 50.0})"},
      {.trace = "n1", .type = "CONSCIENCE_RESULT", .ts = hour(10, 3), .agent = std::nullopt,
       .payload = R"({"action_was_overridden": true})"},
      // A flag that is no boolean, and an agent whose only value is JSON null.
      {.trace = "c1", .type = "CONSCIENCE_RESULT", .ts = hour(10, 4), .agent = "C",
       .payload = R"({"action_was_overridden": "maybe"})"},
      {.trace = "c1", .type = "DMA_RESULTS", .ts = hour(10, 4), .agent = "C",
       .payload = R"({"csdma_plausibility_score": null})"},
  });
  LogCapture log;
  auto div = engine().cross_agent_divergence("dom", window(hour(10), hour(11)),
                                             vuv::DeviationMetric::CsdmaPlausibility, {});
  ASSERT_TRUE(div) << div.error().to_string();
  ASSERT_EQ(div->size(), 2u);  // A and B as if the others did not exist
  EXPECT_NEAR((*div)[0].z_score, -0.7071067811865475, 1e-15);
  EXPECT_EQ((*div)[0].agent_id_hash, "A");
  ASSERT_FALSE(log.fields().empty());
  EXPECT_NE(log.fields().back().find("null_agent_rows=1"), std::string::npos) << log.fields().back();
  if (!db_->is_sqlite()) {
    EXPECT_NE(log.fields().back().find("all_null_agents=1"), std::string::npos) << log.fields().back();
  }

  auto rates = engine().conscience_override_rates("dom", window(hour(10), hour(11)), {});
  ASSERT_TRUE(rates) << rates.error().to_string();
  ASSERT_EQ(rates->size(), 3u);
  EXPECT_EQ((*rates)[0].agent_id_hash, "A");
  EXPECT_EQ((*rates)[0].override_count, 1);
  EXPECT_EQ((*rates)[0].domain_avg_rate, 1.0 / 4.0);  // A 1 of 1, B 0 of 2, C 0 of 1
  EXPECT_NE(log.fields().back().find("null_agent_rows=1"), std::string::npos) << log.fields().back();
  if (!db_->is_sqlite()) {
    EXPECT_NE(log.fields().back().find("unreadable_values=1"), std::string::npos) << log.fields().back();
  }

  vuv::TraceFilter all;
  auto overrides = engine().count_overrides(all, {});
  ASSERT_TRUE(overrides) << overrides.error().to_string();
  EXPECT_EQ(*overrides, 2);  // a1 and n1 (counts need no agent)
  if (!db_->is_sqlite()) {
    EXPECT_NE(log.fields().back().find("unreadable_values=1"), std::string::npos) << log.fields().back();
  }
}

TEST_P(Analytics, UnreadableStoredTimeFailsTheGapListing) {
  if (!db_->is_sqlite()) GTEST_SKIP() << "PostgreSQL stores instants";
  seed({{.trace = "t1", .type = "ACTION_RESULT", .ts = hour(10), .seq = 1},
        {.trace = "t2", .type = "ACTION_RESULT", .ts = "2025-01-01T10:30:00 bogus", .seq = 3}});
  auto gaps = engine().hash_chain_gaps("a1", window(hour(10), hour(11)), {});
  ASSERT_FALSE(gaps);
  EXPECT_EQ(gaps.error().kind(), vuv::Error::Kind::Backend);
  EXPECT_EQ(gaps.error().to_string().rfind("backend: hash_chain_gaps row: column ts: unreadable time", 0), 0u)
      << gaps.error().to_string();
}

TEST_P(Analytics, FailedCheckoutOrStatementNamesItsStep) {
  if (db_->is_sqlite()) {
    db_->exec("DROP TABLE trace_events");
    auto n = engine().count_traces({}, {});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string().rfind("backend: count_traces prepare: no such table: trace_events", 0), 0u)
        << n.error().to_string();
  } else {
    db_->exec("ALTER TABLE zuzadezuz.trace_events RENAME TO trace_events_gone");
    auto n = engine().count_traces({}, {});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string().rfind("backend: count_traces: ", 0), 0u) << n.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Analytics, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::store

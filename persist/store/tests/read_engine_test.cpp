// The read engine's listings, lookups and aggregates on both dialects: statement texts against
// the worked examples, page walks, the caller's visibility, the aggregates and the decoders.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "persist/store/tests/read_engine_fixture.hpp"

namespace dadur_persist::store::store_testing {
namespace {

using read_sql::BindValue;
using SqlDialect = read_sql::Dialect;
using schema::ReasoningEventType;
using vuv::Error;
using T = ReasoningEventType;

constexpr std::string_view ANON_PREDICATE = "(cohort_scope IN ('affiliations','species','biosphere','federation'))";

// ---- statements against the worked examples ----

TEST(ReadStatements, TraceListingWorkedExample) {
  vuv::TraceFilter filter;
  filter.agent_name = "name";
  filter.trace_level = schema::TraceLevel::Detailed;
  const auto cursor = vuv::TraceCursor::from_trailing(at(5), "t-9");
  const auto f = read_sql::trace_list_statement(SqlDialect::Sqlite, filter, cursor, 50, caller("id-1", {"fam-1"}));
  const std::string where =
      "WHERE agent_name = ?1 AND trace_level = ?2 AND (cohort_scope IN ('affiliations','species','biosphere','federation') "
      "OR (cohort_scope = 'self' AND cohort_target_id = ?3) OR (cohort_scope = 'family' AND cohort_target_id IN (?4)) OR "
      "(cohort_scope = 'community' AND 1=0))";
  EXPECT_EQ(f.sql, "SELECT " + read_sql::summary_columns(SqlDialect::Sqlite) + " FROM trace_events " + where +
                       " GROUP BY trace_id HAVING (MIN(ts), MIN(trace_id)) < (?5, ?6) ORDER BY started_at DESC, trace_id "
                       "DESC LIMIT ?7");
  const std::vector<BindValue> values = {std::string("name"), std::string("detailed"), std::string("id-1"),
                                         std::string("fam-1"), std::string("2024-05-01T12:00:05+00:00"),
                                         std::string("t-9"), std::int64_t{50}};
  EXPECT_EQ(f.values, values);

  const auto anon = read_sql::trace_list_statement(SqlDialect::Sqlite, {}, std::nullopt, 10, CallerScope());
  EXPECT_NE(anon.sql.find(fmt::format("FROM trace_events WHERE {} GROUP BY trace_id  ORDER BY", ANON_PREDICATE)),
            std::string::npos);
  const auto pg = read_sql::trace_list_statement(SqlDialect::Postgres, {}, std::nullopt, 10, CallerScope());
  EXPECT_NE(pg.sql.find(fmt::format("FROM zuzadezuz.trace_events WHERE {} GROUP BY trace_id  ORDER BY started_at DESC, "
                                    "trace_id DESC LIMIT $1",
                                    ANON_PREDICATE)),
            std::string::npos);
  EXPECT_EQ(read_sql::summary_columns(SqlDialect::Sqlite).substr(0, 60),
            "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MI");
  EXPECT_NE(read_sql::summary_columns(SqlDialect::Postgres)
                .find("BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE event_type = 'IDMA_RESULT') AS "
                      "idma_fragility_flag"),
            std::string::npos);
}

TEST(ReadStatements, FilterBuildersNumberEveryField) {
  vuv::TraceFilter all;
  all.time_window = window(0, 10);
  all.agent_id_hash = "a";
  all.agent_name = "n";
  all.deployment_domain = "d";
  all.deployment_type = "t";
  all.trace_level = schema::TraceLevel::Generic;
  all.signature_verified = false;
  all.schema_version = "v";
  all.cognitive_state = "c";
  const auto s = read_sql::sqlite_filter_where(all);
  EXPECT_EQ(s.sql,
            "WHERE ts >= ?1 AND ts < ?2 AND agent_id_hash = ?3 AND agent_name = ?4 AND deployment_domain = ?5 AND "
            "deployment_type = ?6 AND trace_level = ?7 AND signature_verified = ?8 AND schema_version = ?9 AND "
            "cognitive_state = ?10");
  EXPECT_EQ(s.values.at(7), BindValue(std::int64_t{0}));
  const auto p = read_sql::build_filter_where(all);
  EXPECT_EQ(p.values.at(0), BindValue(at(0)));
  EXPECT_EQ(p.values.at(7), BindValue(false));
  EXPECT_EQ(read_sql::sqlite_filter_where({}).sql, "");
  EXPECT_EQ(read_sql::and_compose("", "P"), "WHERE P");
  EXPECT_EQ(read_sql::and_compose("WHERE B", "P"), "WHERE B AND P");
  EXPECT_EQ(read_sql::scope_fragment(SqlDialect::Sqlite, caller("k"), "s", "t", 1).sql.find("t = ?2") != std::string::npos, true);
  const auto pg_scope = read_sql::scope_fragment(SqlDialect::Postgres, caller("k", {"f"}), "s", "t", 3);
  EXPECT_NE(pg_scope.sql.find("t = $4"), std::string::npos);
  EXPECT_NE(pg_scope.sql.find("t = ANY($5)"), std::string::npos);
  EXPECT_EQ(pg_scope.values.at(1), BindValue(std::vector<std::string>{"f"}));
}

TEST(ReadStatements, ModelCallFilterAndListing) {
  vuv::LlmCallFilter model_only;
  model_only.model = "gpt";
  auto parts = read_sql::sqlite_llm_filter_sql(model_only);
  EXPECT_EQ(parts.join, "");
  EXPECT_EQ(parts.where, "WHERE lc.model = ?1");
  vuv::LlmCallFilter name_only;
  name_only.agent_name = "n";
  parts = read_sql::build_llm_filter_sql(name_only);
  EXPECT_EQ(parts.join, "JOIN zuzadezuz.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id");
  EXPECT_EQ(parts.where, "WHERE e.agent_name = $1");
  vuv::LlmCallFilter window_status;
  window_status.time_window = window(0, 1);
  window_status.status = schema::LlmCallStatus::InstructorRetry;
  parts = read_sql::sqlite_llm_filter_sql(window_status);
  EXPECT_EQ(parts.where, "WHERE lc.ts >= ?1 AND lc.ts < ?2 AND lc.status = ?3");
  EXPECT_EQ(parts.values.at(2), BindValue(std::string("instructor_retry")));

  auto cursor = vuv::LlmCallCursor::from_trailing(at(1), "t", 2, 77);
  const auto f = read_sql::llm_list_statement(SqlDialect::Sqlite, window_status, cursor, 5, caller("k"));
  EXPECT_NE(f.sql.find("FROM trace_llm_calls lc JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = "
                       "lc.parent_event_id WHERE lc.ts >= ?1 AND lc.ts < ?2 AND lc.status = ?3 AND (e.cohort_scope IN "),
            std::string::npos);
  EXPECT_NE(f.sql.find("(e.cohort_scope = 'self' AND e.cohort_target_id = ?4)"), std::string::npos);
  EXPECT_NE(f.sql.find("AND (lc.ts, lc.trace_id, lc.attempt_index, lc.call_id) < (?5, ?6, ?7, ?8) ORDER BY lc.ts DESC, "
                       "lc.trace_id DESC, lc.attempt_index DESC, lc.call_id DESC LIMIT ?9"),
            std::string::npos);
  cursor.last_call_id.reset();
  const auto v1 = read_sql::llm_list_statement(SqlDialect::Postgres, {}, cursor, 5, CallerScope());
  EXPECT_NE(v1.sql.find("AND (lc.ts, lc.trace_id, lc.attempt_index) < ($1, $2, $3) ORDER BY"), std::string::npos);
  EXPECT_EQ(v1.values.at(2), BindValue(read_sql::Int32{2}));
}

TEST(ReadStatements, RepositoryAndScrubStatements) {
  vuv::RepositoryFilter filter;
  filter.window = window(0, 10);
  filter.agent_id_hashes = {"a", "b"};
  const auto s = read_sql::repository_statement(SqlDialect::Sqlite, filter, caller("k"));
  EXPECT_NE(s.sql.find("WHERE ts >= ?1 AND ts < ?2 AND agent_id_hash IN (?3,?4) AND (cohort_scope IN "), std::string::npos);
  EXPECT_NE(s.sql.find("cohort_target_id = ?5)"), std::string::npos);
  EXPECT_TRUE(s.sql.ends_with("GROUP BY trace_id "));
  const auto p = read_sql::repository_statement(SqlDialect::Postgres, filter, caller("k"));
  EXPECT_NE(p.sql.find("WHERE ts >= $1 AND ts < $2 AND agent_id_hash = ANY($3) AND (cohort_scope IN "), std::string::npos);
  EXPECT_NE(p.sql.find("cohort_target_id = $4)"), std::string::npos);
  EXPECT_EQ(p.values.at(2), BindValue(std::vector<std::string>{"a", "b"}));

  filter.task_classes = {vuv::list::tasks::TaskClass::QaEval, vuv::list::tasks::TaskClass::Discord};
  filter.fragility_only = true;
  const auto h = read_sql::repository_statement(SqlDialect::Sqlite, filter, CallerScope());
  const std::string fragility =
      "MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END) = 1";
  EXPECT_EQ(fragility.size(), 101u);
  EXPECT_TRUE(h.sql.ends_with(
      "GROUP BY trace_id HAVING ((MAX(task_id) LIKE 'qa\\_%' ESCAPE '\\' OR MAX(task_id) LIKE 'qa-eval%') OR "
      "(MAX(task_id) LIKE 'discord\\_%' ESCAPE '\\' AND instr(MAX(task_id), 'wakeup') = 0)) AND " + fragility))
      << h.sql;
  EXPECT_EQ(read_sql::pg_task_class_having({vuv::list::tasks::TaskClass::WakeupRitual}),
            "((POSITION('wakeup' IN MAX(task_id)) > 0 AND MAX(task_id) NOT LIKE 'real\\_user\\_%'))");

  const auto scrub = read_sql::scrub_statement(SqlDialect::Postgres, window(0, 1), CallerScope());
  EXPECT_EQ(scrub.sql,
            fmt::format("WITH traces AS ( SELECT trace_id, BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level) AS "
                        "trace_level FROM zuzadezuz.trace_events WHERE ts >= $1 AND ts < $2 AND {} GROUP BY trace_id ) "
                        "SELECT COUNT(*) FILTER (WHERE scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER (WHERE "
                        "scrubbed AND trace_level = 'generic')::bigint AS c_generic, COUNT(*) FILTER (WHERE scrubbed AND "
                        "trace_level = 'detailed')::bigint AS c_detailed, COUNT(*) FILTER (WHERE scrubbed AND "
                        "trace_level = 'full_traces')::bigint AS c_full FROM traces",
                        ANON_PREDICATE));
  EXPECT_EQ(read_sql::scrub_statement(SqlDialect::Sqlite, window(0, 1), caller("k")).values.size(), 3u);
}

TEST(ReadStatements, DirectoryListings) {
  vuv::FederationKeyFilter keys;
  keys.algorithm = "hybrid";
  keys.revoked = false;
  const auto k = read_sql::key_list_statement(SqlDialect::Postgres, keys, vuv::FederationKeyCursor::from_trailing(at(0), "k"), 50);
  EXPECT_NE(k.sql.find("FROM zuzadezuz.federation_keys WHERE algorithm = $1 AND NOT EXISTS (SELECT 1 FROM "
                       "zuzadezuz.federation_revocations r WHERE r.revoked_key_id = zuzadezuz.federation_keys.key_id) AND "
                       "(valid_from, key_id) < ($2, $3) ORDER BY valid_from DESC, key_id DESC LIMIT $4"),
            std::string::npos);
  EXPECT_EQ(k.values.size(), 4u);
  EXPECT_EQ(read_sql::key_list_statement(SqlDialect::Sqlite, {}, std::nullopt, 7).sql,
            "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
            "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, "
            "attestation_evidence FROM federation_keys  ORDER BY valid_from DESC, key_id DESC LIMIT ?1");
  EXPECT_TRUE(read_sql::revocation_list_statement(SqlDialect::Sqlite, {}, std::nullopt, 7).sql.ends_with(
      "FROM federation_revocations  ORDER BY revoked_at DESC, revocation_id DESC LIMIT ?1"));

  vuv::AttestationFilter a;
  a.attesting_key_id = "k";
  a.valid_at = at(3);
  const auto s = read_sql::attestation_list_statement(SqlDialect::Sqlite, a, std::nullopt, std::nullopt, 5, caller("me"));
  EXPECT_NE(s.sql.find("WHERE attesting_key_id = ?1 AND (asserted_at <= ?2 AND (expires_at IS NULL OR expires_at > ?2)) "
                       "AND (cohort_scope IN ('affiliations','species','biosphere','federation') OR (cohort_scope = "
                       "'self' AND attested_key_id = ?3)"),
            std::string::npos);
  EXPECT_TRUE(s.sql.ends_with("ORDER BY asserted_at DESC, attestation_id DESC LIMIT ?4"));
  const auto pg = read_sql::attestation_list_statement(SqlDialect::Postgres, {}, std::string("target"),
                                                       vuv::AttestationCursor{"v1", at(0), "id"}, 5, CallerScope());
  EXPECT_NE(pg.sql.find(fmt::format("WHERE attested_key_id = $1 AND {} AND (asserted_at, attestation_id::text) < ($2, $3)",
                                    ANON_PREDICATE)),
            std::string::npos);
}

TEST(ReadStatements, PrefixPatternsAndQaTaskIds) {
  EXPECT_EQ(read_sql::like_prefix_pattern("a_b"), "a\\_b%");
  EXPECT_EQ(read_sql::like_prefix_pattern("50%"), "50\\%%");
  EXPECT_EQ(read_sql::like_prefix_pattern("x\\y"), "x\\\\y%");
  EXPECT_EQ(read_sql::like_prefix_pattern(""), "%");
  using read_sql::QaSplit;
  const std::vector<std::pair<std::string, std::optional<QaSplit>>> cases = {
      {"qa_en_12", QaSplit{"en", 12}},       {"qa-eval-fr-3", QaSplit{"fr", 3}},  {"qa-eval_de_7_x", QaSplit{"de", 7}},
      {"qa_en", QaSplit{"en", {}}},          {"qa_en_", QaSplit{"en", {}}},       {"qa_en_x1", QaSplit{"en", {}}},
      {"qa_en_+5", QaSplit{"en", 5}},        {"qa_en_-4", QaSplit{"en", {}}},     {"qa_en_99999999999", QaSplit{"en", {}}},
      {"qa", std::nullopt},                  {"q", std::nullopt},                 {"", std::nullopt},
      {"qa-eval", std::nullopt},             {"qa-evalen", std::nullopt},         {"qaen", std::nullopt},
      {"qa_EN_1", std::nullopt},             {"qa__1", std::nullopt},             {"qa_\xc3\xa9n_1", std::nullopt},
      {"qa_eval_en_1", QaSplit{"eval", {}}}, {"qa-eval_en_1", QaSplit{"en", 1}},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(read_sql::parse_qa_task_id(id), expected) << id;
}

// The PostgreSQL listings take their connection before they test the cursor; the limit comes
// first everywhere.
TEST(ReadEngineChecks, PostgresPoolBeforeCursor) {
  auto backend = PostgresBackend::connect("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2");
  ASSERT_TRUE(backend.has_value());
  const postgres::PostgresReadEngine engine(*backend);
  const vuv::LlmCallCursor bad{"v2", at(0), "t", 0, std::nullopt};
  expect_error(engine.list_llm_calls({}, bad, 0, CallerScope()), Error::Kind::InvalidArgument,
               "limit must be in [1, 10000], got 0");
  const auto pooled = engine.list_llm_calls({}, bad, 5, CallerScope());
  ASSERT_FALSE(pooled.has_value());
  EXPECT_EQ(pooled.error().kind(), Error::Kind::Backend);
  EXPECT_TRUE(pooled.error().text().starts_with("pool: ")) << pooled.error().text();
  const vuv::TraceCursor bad_trace{"v2", at(0), "t"};
  expect_error(engine.list_trace_summaries({}, bad_trace, 5, CallerScope()), Error::Kind::InvalidCursor,
               "cursor version v2 not supported (expected v1)");
}

// ---- both dialects ----

INSTANTIATE_TEST_SUITE_P(Dialects, ReadEngineTest, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

std::vector<std::string> trace_ids(const vuv::TraceListPage& page) {
  std::vector<std::string> out;
  for (const auto& s : page.items) out.push_back(s.trace_id);
  return out;
}

TEST_P(ReadEngineTest, LimitsAndCursorVersionsAreRefusedFirst) {
  const std::string suffix = sqlite() ? "v1 only" : "v0.5.5 ships v1";
  for (std::int64_t limit : {0LL, -1LL, 10001LL}) {
    SCOPED_TRACE(limit);
    expect_error(engine().list_trace_summaries({}, std::nullopt, limit, CallerScope()), Error::Kind::InvalidArgument,
                 fmt::format("limit must be in 1..=10000, got {}", limit));
    const std::string text = fmt::format("limit must be in [1, 10000], got {}", limit);
    expect_error(engine().list_llm_calls({}, std::nullopt, limit, CallerScope()), Error::Kind::InvalidArgument, text);
    expect_error(engine().list_federation_keys({}, std::nullopt, limit, CallerScope()), Error::Kind::InvalidArgument, text);
    expect_error(engine().list_attestations({}, std::nullopt, limit, CallerScope()), Error::Kind::InvalidArgument, text);
    expect_error(engine().list_attestations_for("k", std::nullopt, limit, CallerScope()), Error::Kind::InvalidArgument, text);
    expect_error(engine().list_revocations({}, std::nullopt, limit, CallerScope()), Error::Kind::InvalidArgument, text);
  }
  for (std::string version : {"v2", "V1", "", "v1 "}) {
    SCOPED_TRACE(version);
    expect_error(engine().list_trace_summaries({}, vuv::TraceCursor{version, at(0), "t"}, 5, CallerScope()),
                 Error::Kind::InvalidCursor, fmt::format("cursor version {} not supported (expected v1)", version));
    expect_error(engine().list_llm_calls({}, vuv::LlmCallCursor{version, at(0), "t", 0, std::nullopt}, 5, CallerScope()),
                 Error::Kind::InvalidCursor, fmt::format("LlmCallCursor version {} unsupported; {}", version, suffix));
    expect_error(engine().list_federation_keys({}, vuv::FederationKeyCursor{version, at(0), "k"}, 5, CallerScope()),
                 Error::Kind::InvalidCursor, fmt::format("FederationKeyCursor version {} unsupported; {}", version, suffix));
    expect_error(engine().list_attestations({}, vuv::AttestationCursor{version, at(0), "a"}, 5, CallerScope()),
                 Error::Kind::InvalidCursor, fmt::format("AttestationCursor version {} unsupported; {}", version, suffix));
    expect_error(engine().list_revocations({}, vuv::RevocationCursor{version, at(0), "r"}, 5, CallerScope()),
                 Error::Kind::InvalidCursor, fmt::format("RevocationCursor version {} unsupported; {}", version, suffix));
  }
  for (std::int64_t limit : {1LL, 10000LL}) {
    EXPECT_TRUE(engine().list_trace_summaries({}, std::nullopt, limit, CallerScope()).has_value());
    EXPECT_TRUE(engine().list_llm_calls({}, std::nullopt, limit, CallerScope()).has_value());
    EXPECT_TRUE(engine().list_federation_keys({}, std::nullopt, limit, CallerScope()).has_value());
    EXPECT_TRUE(engine().list_attestations({}, std::nullopt, limit, CallerScope()).has_value());
    EXPECT_TRUE(engine().list_revocations({}, std::nullopt, limit, CallerScope()).has_value());
  }
  const vuv::LlmCallCursor wide{"v1", at(0), "t", 2147483648U, std::nullopt};
  const auto r = engine().list_llm_calls({}, wide, 5, CallerScope());
  if (sqlite()) {
    EXPECT_TRUE(r.has_value());
  } else {
    expect_error(r, Error::Kind::InvalidCursor, "last_attempt_index 2147483648 out of i32 range");
  }
}

TEST_P(ReadEngineTest, TracePagesWalkTiesAndRowsAddedBehindTheCursor) {
  // t-1 and t-2 start at the same second; t-5 is the newest.
  write_traces(*d_,
               {{"a", "t-1", T::ThoughtStart, 10},
                {"a", "t-1", T::ActionResult, 14},
                {"a", "t-2", T::ThoughtStart, 10},
                {"a", "t-3", T::ThoughtStart, 20},
                {"a", "t-4", T::ThoughtStart, 30},
                {"a", "t-5", T::ThoughtStart, 40}},
               {});
  auto p1 = engine().list_trace_summaries({}, std::nullopt, 2, CallerScope());
  ASSERT_TRUE(p1.has_value()) << p1.error().to_string();
  EXPECT_EQ(trace_ids(*p1), (std::vector<std::string>{"t-5", "t-4"}));
  ASSERT_TRUE(p1->next_cursor.has_value());
  // Added during the walk: one behind the cursor (seen later), one before it (not seen).
  write_traces(*d_, {{"a", "t-0", T::ThoughtStart, 5}, {"a", "t-9", T::ThoughtStart, 50}}, {});
  auto p2 = engine().list_trace_summaries({}, p1->next_cursor, 2, CallerScope());
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(trace_ids(*p2), (std::vector<std::string>{"t-3", "t-2"}));
  auto p3 = engine().list_trace_summaries({}, p2->next_cursor, 2, CallerScope());
  ASSERT_TRUE(p3.has_value());
  EXPECT_EQ(trace_ids(*p3), (std::vector<std::string>{"t-1", "t-0"}));
  EXPECT_EQ(p3->items[0].completed_at, at(14));
  // The last page was exactly full: its cursor leads to an empty page without one.
  auto p4 = engine().list_trace_summaries({}, p3->next_cursor, 2, CallerScope());
  ASSERT_TRUE(p4.has_value());
  EXPECT_TRUE(p4->items.empty());
  EXPECT_FALSE(p4->next_cursor.has_value());
  auto short_page = engine().list_trace_summaries({}, std::nullopt, 10, CallerScope());
  EXPECT_EQ(short_page->items.size(), 7u);
  EXPECT_FALSE(short_page->next_cursor.has_value());

  // The window keeps `since` and drops `until`.
  vuv::TraceFilter in_window;
  in_window.time_window = window(10, 30);
  auto windowed = engine().list_trace_summaries(in_window, std::nullopt, 10, CallerScope());
  EXPECT_EQ(trace_ids(*windowed), (std::vector<std::string>{"t-3", "t-2", "t-1"}));
  EXPECT_FALSE(engine().get_trace_summary("nope", CallerScope())->has_value());
  EXPECT_EQ(engine().get_trace_summary("t-1", CallerScope())->value().started_at, at(10));
}

// Two agents store one trace id, one under an open scope and one self-scoped, each with a model
// call: the self-scoped rows reach only their owner.
TEST_P(ReadEngineTest, SharedTraceIdShowsEachCallerOnlyItsVisibleRows) {
  write_traces(*d_,
               {{"pub", "T", T::LlmCall, 1, "federation", std::nullopt, R"({"x":1})"},
                {"own", "T", T::LlmCall, 2, "self", "owner", R"({"x":2})"}},
               {{0, 1, 0, "public-model"}, {1, 2, 0, "private-model"}});
  auto anon = engine().get_trace_detail("T", CallerScope());
  ASSERT_TRUE(anon.has_value()) << anon.error().to_string();
  ASSERT_TRUE(anon->has_value());
  EXPECT_EQ((*anon)->components.size(), 1u);
  ASSERT_EQ((*anon)->llm_calls.size(), 1u);
  EXPECT_EQ((*anon)->llm_calls[0].model, "public-model");
  EXPECT_EQ((*anon)->envelope.signature, "sig-pub");
  EXPECT_EQ((*anon)->summary.agent_id_hash, "pub");
  auto anon_calls = engine().list_llm_calls({}, std::nullopt, 10, CallerScope());
  ASSERT_TRUE(anon_calls.has_value()) << anon_calls.error().to_string();
  ASSERT_EQ(anon_calls->items.size(), 1u);
  EXPECT_EQ(anon_calls->items[0].model, "public-model");

  auto owner = engine().get_trace_detail("T", caller("owner"));
  ASSERT_TRUE(owner.has_value() && owner->has_value());
  EXPECT_EQ((*owner)->components.size(), 2u);
  EXPECT_EQ((*owner)->llm_calls.size(), 2u);
  EXPECT_EQ(engine().list_llm_calls({}, std::nullopt, 10, caller("owner"))->items.size(), 2u);
  EXPECT_FALSE(engine().get_trace_detail("missing", caller("owner"))->has_value());
  EXPECT_FALSE(engine().get_trace_detail("", CallerScope())->has_value());
}

TEST_P(ReadEngineTest, EachCallerSeesWhatTheScopeModelAdmits) {
  struct Row {
    std::string trace;
    std::string scope;
    std::optional<std::string> target;
  };
  const std::vector<Row> rows = {{"open", "species", std::nullopt},      {"mine", "self", "id-1"},
                                 {"theirs", "self", "id-2"},             {"fam", "family", "fam-1"},
                                 {"com", "community", "com-1"},          {"other-fam", "family", "fam-2"},
                                 {"no-target", "self", std::nullopt}};
  std::vector<FixtureEvent> events;
  for (const auto& r : rows) events.push_back({"a-" + r.trace, r.trace, T::ThoughtStart, 1, r.scope, r.target});
  write_traces(*d_, events, {});
  // The model: open labels for everybody, self/family/community when the caller is named.
  auto admits = [](const Row& r, const CallerScope& s) {
    static const std::set<std::string> open = {"affiliations", "species", "biosphere", "federation"};
    if (open.contains(r.scope)) return true;
    if (s.is_anonymous() || !r.target) return false;
    const auto& a = *s.admission();
    if (r.scope == "self") return *r.target == a.identity_key_id;
    if (r.scope == "family") return a.family_key_ids.contains(*r.target);
    if (r.scope == "community") return a.community_key_ids.contains(*r.target);
    return false;
  };
  const std::vector<std::pair<std::string, CallerScope>> callers = {
      {"anonymous", CallerScope()},
      {"bare key", caller("key-0")},
      {"identity", caller("id-1")},
      {"family member", caller("id-3", {"fam-1"})},
      {"community member", caller("id-4", {}, {"com-1"})},
      // A revoked occurrence resolves to its own key as identity, with no groups.
      {"revoked occurrence", CallerScope(CallerAdmission::from_resolved("occ-9", "occ-9", std::vector<std::string>{},
                                                                        std::vector<std::string>{}))},
  };
  for (const auto& [name, scope] : callers) {
    SCOPED_TRACE(name);
    std::set<std::string> expected;
    for (const auto& r : rows) {
      if (admits(r, scope)) expected.insert(r.trace);
    }
    auto page = engine().list_trace_summaries({}, std::nullopt, 100, scope);
    ASSERT_TRUE(page.has_value());
    const auto ids = trace_ids(*page);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
    for (const auto& r : rows) {
      EXPECT_EQ(engine().get_trace_summary(r.trace, scope)->has_value(), expected.contains(r.trace)) << r.trace;
    }
  }
}

TEST_P(ReadEngineTest, ModelCallPagesLoseNoTieAcrossABoundary) {
  // Five calls of one trace share ts, trace_id and attempt_index; two more are older.
  std::vector<FixtureCall> calls;
  for (int i = 0; i < 5; ++i) calls.push_back({0, 10, 1, fmt::format("m{}", i)});
  calls.push_back({0, 5, 0, "older"});
  calls.push_back({1, 5, 0, "other-trace"});
  write_traces(*d_, {{"a", "A", T::LlmCall, 1}, {"a", "B", T::LlmCall, 1}}, calls);
  std::vector<std::string> models;
  std::optional<vuv::LlmCallCursor> cursor;
  int pages = 0;
  do {
    auto page = engine().list_llm_calls({}, cursor, 2, CallerScope());
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    for (const auto& c : page->items) models.push_back(*c.model);
    cursor = page->next_cursor;
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(models, (std::vector<std::string>{"m4", "m3", "m2", "m1", "m0", "other-trace", "older"}));
  // A cursor without last_call_id keeps the three-column test: the ties after it are skipped.
  const vuv::LlmCallCursor old_form{"v1", at(10), "A", 1, std::nullopt};
  auto rest = engine().list_llm_calls({}, old_form, 10, CallerScope());
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->items.size(), 2u);
  EXPECT_EQ(*rest->items[0].model, "other-trace");
  // The cursor's JSON carries last_call_id last.
  auto first = engine().list_llm_calls({}, std::nullopt, 1, CallerScope());
  EXPECT_NE(dadur_base::json::to_text(*first->next_cursor).find(R"("last_attempt_index":1,"last_call_id":)"),
            std::string::npos);
  // A filter on the parent event's agent joins it.
  vuv::LlmCallFilter by_name;
  by_name.agent_name = "name-a";
  by_name.time_window = window(5, 10);
  EXPECT_EQ(engine().list_llm_calls(by_name, std::nullopt, 10, CallerScope())->items.size(), 2u);
}

TEST_P(ReadEngineTest, RepositoryStatisticsFoldAndCache) {
  write_traces(*d_,
               {{"a", "r-1", T::DmaResults, 1, "federation", std::nullopt, R"({"csdma_plausibility_score":0.5})"},
                {"a", "r-1", T::ConscienceResult, 2, "federation", std::nullopt,
                 R"({"conscience_passed":true,"action_was_overridden":false})"},
                {"a", "r-1", T::IdmaResult, 3, "federation", std::nullopt, R"({"idma_fragility_flag":true,"idma_phase":"x"})"},
                {"b", "r-2", T::DmaResults, 4, "federation", std::nullopt, R"({"csdma_plausibility_score":1.0})"},
                {"b", "r-2", T::ConscienceResult, 5, "federation", std::nullopt, R"({"conscience_passed":false})"},
                {"c", "r-3", T::DmaResults, 6, "self", "c-id", R"({"csdma_plausibility_score":0.0})"},
                {"a", "r-4", T::DmaResults, 10, "federation", std::nullopt, R"({"csdma_plausibility_score":0.9})"}},
               {});
  vuv::RepositoryFilter filter;
  filter.window = window(1, 10);
  auto first = engine().get_repository_statistics(filter, CallerScope());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_FALSE(first->cache_hit);
  EXPECT_EQ(first->totals.traces, 2);
  EXPECT_EQ(first->totals.agents, 2);
  EXPECT_DOUBLE_EQ(first->scores.plausibility.mean, 0.75);
  EXPECT_EQ(first->conscience.sample_count, 2);
  EXPECT_EQ(first->fragility.sample_count, 1);
  EXPECT_DOUBLE_EQ(first->fragility.fragile_trace_rate, 1.0);
  // The same request again is answered from the cache.
  d_->exec(fmt::format("DELETE FROM {}", d_->t("zuzadezuz.trace_events")));
  auto again = engine().get_repository_statistics(filter, CallerScope());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->cache_hit);
  EXPECT_EQ(again->totals.traces, 2);
  EXPECT_EQ(again->evaluated_at_unix_ms, first->evaluated_at_unix_ms);
  // Another caller's scope misses and reads the now empty table.
  auto other = engine().get_repository_statistics(filter, caller("c-id"));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->cache_hit);
  EXPECT_EQ(other->totals.traces, 0);
}

TEST_P(ReadEngineTest, RepositoryFiltersTaskClassesAndFragility) {
  std::vector<FixtureEvent> events = {
      {"a", "qa", T::IdmaResult, 1, "federation", std::nullopt, R"({"idma_fragility_flag":true})"},
      {"a", "disc", T::IdmaResult, 1, "federation", std::nullopt, R"({"idma_fragility_flag":false})"},
      {"a", "oth", T::IdmaResult, 1, "federation", std::nullopt, R"({"idma_fragility_flag":true})"},
      {"a", "none", T::IdmaResult, 1, "federation", std::nullopt, R"({"idma_fragility_flag":true})"},
  };
  events[0].task_id = "qa_en_1";
  events[1].task_id = "discord_123";
  events[2].task_id = "misc";
  write_traces(*d_, events, {});
  using vuv::list::tasks::TaskClass;
  const std::vector<std::tuple<std::vector<TaskClass>, bool, std::int64_t>> cases = {
      {{}, false, 4},
      {{TaskClass::QaEval}, false, 1},
      {{TaskClass::Other}, false, 1},
      {{TaskClass::QaEval, TaskClass::Discord}, false, 2},
      {{}, true, 3},
      {{TaskClass::Discord}, true, 0},
      {{TaskClass::Other, TaskClass::QaEval}, true, 2},
  };
  for (const auto& [classes, fragile, traces] : cases) {
    vuv::RepositoryFilter filter;
    filter.window = window(0, 100);
    filter.task_classes = classes;
    filter.fragility_only = fragile;
    auto stats = engine().get_repository_statistics(filter, CallerScope());
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->totals.traces, traces) << classes.size() << fragile;
  }
}

TEST_P(ReadEngineTest, ScrubCountsTracesOnceUnderTheirGreatestLevel) {
  using L = schema::TraceLevel;
  std::vector<FixtureEvent> events = {
      {"a", "mixed", T::ThoughtStart, 10}, {"a", "mixed", T::ActionResult, 11},
      {"a", "full", T::ThoughtStart, 12},  {"a", "clean", T::ThoughtStart, 13},
      {"a", "early", T::ThoughtStart, 5},  {"a", "early", T::ActionResult, 15},
      {"a", "edge", T::ThoughtStart, 20},  {"a", "hidden", T::ThoughtStart, 14, "self", "x"},
  };
  events[0].scrubbed = true;  // detailed, scrubbed
  events[1].level = L::Generic;
  events[2].level = L::FullTraces;
  events[2].scrubbed = true;
  events[4].scrubbed = true;  // before since
  events[6].scrubbed = true;  // at until
  events[7].scrubbed = true;
  write_traces(*d_, events, {});
  auto agg = engine().aggregate_scrub_stats(window(10, 20), CallerScope());
  ASSERT_TRUE(agg.has_value()) << agg.error().to_string();
  EXPECT_EQ(agg->envelopes_scrubbed, 2);
  EXPECT_EQ(agg->fields_scrubbed_total, 0);
  EXPECT_EQ(agg->by_trace_level, (std::map<L, std::int64_t>{{L::Generic, 1}, {L::FullTraces, 1}}));
  EXPECT_EQ(engine().aggregate_scrub_stats(window(10, 20), caller("x"))->envelopes_scrubbed, 3);
  auto empty = engine().aggregate_scrub_stats(window(100, 200), CallerScope());
  EXPECT_EQ(empty->envelopes_scrubbed, 0);
  EXPECT_TRUE(empty->by_trace_level.empty());
  EXPECT_EQ(engine().aggregate_scrub_stats(window(20, 10), CallerScope())->envelopes_scrubbed, 0);
}

TEST_P(ReadEngineTest, DirectoryListingsPageOnTiesAndFilter) {
  add_listed_key(*d_, "k-a", 10);
  add_listed_key(*d_, "k-b", 10, "agent", "agent-1", true);
  add_listed_key(*d_, "k-c", 20, "node", "agent-1");
  add_listed_revocation(*d_, 1, "k-a", "k-c", 30);
  add_listed_revocation(*d_, 2, "k-b", "k-c", 30);
  std::vector<std::string> keys;
  std::optional<vuv::FederationKeyCursor> kc;
  do {
    auto page = engine().list_federation_keys({}, kc, 1, CallerScope());
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    for (const auto& k : page->items) keys.push_back(k.key_id);
    kc = page->next_cursor;
  } while (kc);
  EXPECT_EQ(keys, (std::vector<std::string>{"k-c", "k-b", "k-a"}));
  auto key_ids = [&](vuv::FederationKeyFilter f) {
    std::vector<std::string> out;
    const auto page = engine().list_federation_keys(f, std::nullopt, 10, CallerScope());
    EXPECT_TRUE(page.has_value());
    for (const auto& k : page->items) out.push_back(k.key_id);
    return out;
  };
  vuv::FederationKeyFilter f;
  f.revoked = true;
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-b", "k-a"}));
  f.revoked = false;
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-c"}));
  f = {};
  f.agent_id_hash = "agent-1";
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-b"}));
  f = {};
  f.pqc_completed = true;
  EXPECT_EQ(key_ids(f), (std::vector<std::string>{"k-b"}));

  std::vector<std::string> revocations;
  std::optional<vuv::RevocationCursor> rc;
  do {
    auto page = engine().list_revocations({}, rc, 1, CallerScope());
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    for (const auto& r : page->items) revocations.push_back(r.revocation_id);
    rc = page->next_cursor;
  } while (rc);
  EXPECT_EQ(revocations, (std::vector<std::string>{uuid(2), uuid(1)}));
  vuv::RevocationFilter rf;
  rf.revoked_key_id = "k-a";
  EXPECT_EQ(engine().list_revocations(rf, std::nullopt, 10, CallerScope())->items.size(), 1u);
}

TEST_P(ReadEngineTest, AttestationListingsScopePrefixesAndTies) {
  for (const char* key : {"x", "y", "t", "u"}) add_listed_key(*d_, key, 1);
  add_listed_attestation(*d_, 1, "x", "t", 10, "federation", "a_b.c");
  add_listed_attestation(*d_, 2, "x", "t", 10, "federation", "axb.c");
  add_listed_attestation(*d_, 3, "y", "t", 5, "federation", "50%off");
  add_listed_attestation(*d_, 4, "y", "t", 6, "federation", "back\\slash");
  add_listed_attestation(*d_, 5, "y", "t", 7, "self", "A_B.private");
  add_listed_attestation(*d_, 6, "y", "u", 8, "federation", "", 0.9);
  auto ids = [](const vuv::AttestationListPage& p) {
    std::vector<std::string> out;
    for (const auto& a : p.items) out.push_back(a.attestation_id);
    return out;
  };
  std::vector<std::string> walked;
  std::optional<vuv::AttestationCursor> cursor;
  do {
    auto page = engine().list_attestations_for("t", cursor, 1, CallerScope());
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    for (const auto& id : ids(*page)) walked.push_back(id);
    cursor = page->next_cursor;
  } while (cursor);
  EXPECT_EQ(walked, (std::vector<std::string>{uuid(2), uuid(1), uuid(4), uuid(3)}));
  EXPECT_EQ(engine().list_attestations_for("t", std::nullopt, 10, caller("t"))->items.size(), 5u);
  EXPECT_TRUE(engine().list_attestations_for("nobody", std::nullopt, 10, CallerScope())->items.empty());

  auto with_prefixes = [&](std::vector<std::string> prefixes, const CallerScope& scope) {
    vuv::AttestationFilter f;
    f.dimension_prefixes = std::move(prefixes);
    auto page = engine().list_attestations(f, std::nullopt, 10, scope);
    EXPECT_TRUE(page.has_value()) << page.error().to_string();
    return ids(*page);
  };
  EXPECT_EQ(with_prefixes({"a_"}, CallerScope()), (std::vector<std::string>{uuid(1)}));
  EXPECT_EQ(with_prefixes({"50%"}, CallerScope()), (std::vector<std::string>{uuid(3)}));
  EXPECT_EQ(with_prefixes({"back\\"}, CallerScope()), (std::vector<std::string>{uuid(4)}));
  EXPECT_EQ(with_prefixes({""}, CallerScope()).size(), 4u);  // the envelope without a dimension never matches
  // Letter case: SQLite's LIKE ignores it, PostgreSQL's does not (kept as the dialects do).
  EXPECT_EQ(with_prefixes({"a_b."}, caller("t")).size(), sqlite() ? 2u : 1u);
  vuv::AttestationFilter floor;
  floor.confidence_floor = 0.8;
  EXPECT_EQ(ids(*engine().list_attestations(floor, std::nullopt, 10, CallerScope())), (std::vector<std::string>{uuid(6)}));
  vuv::AttestationFilter valid;
  valid.valid_at = at(6);
  EXPECT_EQ(ids(*engine().list_attestations(valid, std::nullopt, 10, CallerScope())),
            (std::vector<std::string>{uuid(4), uuid(3)}));
}

// Rows that the store would not write, seeded by the database's own client.
TEST_P(ReadEngineTest, SummaryDecoderOnRowsSeededByTheClient) {
  write_traces(*d_, {{"a", "lvl", T::ThoughtStart, 1}, {"a", "deep", T::ThoughtStart, 2}, {"a", "calls", T::ThoughtStart, 3}},
               {});
  const std::string events = d_->t("zuzadezuz.trace_events");
  must(d_->exec_with_cli(fmt::format("UPDATE {} SET payload = '{{\"thought_depth\": 99999999999}}' WHERE trace_id = 'deep'", events)));
  auto deep = engine().get_trace_summary("deep", CallerScope());
  if (sqlite()) {
    ASSERT_TRUE(deep.has_value() && deep->has_value());
    EXPECT_FALSE((*deep)->thought_depth.has_value());
  } else {
    // PostgreSQL's ::int cast refuses the value and the statement fails.
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().text().starts_with("get_trace_summary: ")) << deep.error().text();
  }
  must(d_->exec_with_cli(fmt::format("UPDATE {} SET payload = '{{}}' WHERE trace_id = 'deep'", events)));
  must(d_->exec_with_cli(fmt::format("UPDATE {} SET trace_level = 'verbose' WHERE trace_id = 'lvl'", events)));
  auto listing = engine().list_trace_summaries({}, std::nullopt, 10, CallerScope());
  ASSERT_FALSE(listing.has_value());
  if (sqlite()) {
    EXPECT_EQ(listing.error().text(), "list_trace_summaries row: unknown trace_level: verbose");
  } else {
    EXPECT_TRUE(listing.error().text().starts_with("trace_level decode: ")) << listing.error().text();
  }
  must(d_->exec_with_cli(fmt::format("UPDATE {} SET trace_level = 'generic' WHERE trace_id = 'lvl'", events)));
  if (sqlite()) {
    must(d_->exec_with_cli(fmt::format("UPDATE {} SET cost_llm_calls = 4294967296 WHERE trace_id = 'calls'", events)));
    auto calls = engine().get_trace_summary("calls", CallerScope());
    ASSERT_FALSE(calls.has_value());
    EXPECT_TRUE(calls.error().text().starts_with("get_trace_summary query: ")) << calls.error().text();
    must(d_->exec_with_cli(fmt::format("UPDATE {} SET cost_llm_calls = 4 WHERE trace_id = 'calls'", events)));
    auto fits = engine().get_trace_summary("calls", CallerScope());
    ASSERT_TRUE(fits.has_value() && fits->has_value()) << (fits ? "" : fits.error().to_string());
    EXPECT_EQ((*fits)->llm_calls, 4);
    must(d_->exec_with_cli(fmt::format("UPDATE {} SET ts = 'yesterday' WHERE trace_id = 'calls'", events)));
    auto bad_time = engine().get_trace_summary("calls", CallerScope());
    ASSERT_FALSE(bad_time.has_value());
    EXPECT_TRUE(bad_time.error().text().starts_with("get_trace_summary query: column started_at")) << bad_time.error().text();
  }
}

// A flag PostgreSQL cannot read as a boolean is left out of that trace's aggregate instead of
// failing everyone's statistics; SQLite leaves the non-integer value absent as before.
TEST_P(ReadEngineTest, MalformedPayloadValuesDoNotFailRepositoryStatistics) {
  write_traces(*d_,
               {{"a", "good", T::ConscienceResult, 1, "federation", std::nullopt, R"({"conscience_passed":true})"},
                {"b", "bad", T::ConscienceResult, 2}, {"b", "text", T::ConscienceResult, 3},
                {"b", "score", T::DmaResults, 4}, {"b", "fragile", T::IdmaResult, 5}},
               {});
  // Values ingest would not write, seeded by the database's own client.
  const std::string events = d_->t("zuzadezuz.trace_events");
  for (const auto& [trace, body] : std::vector<std::pair<std::string, std::string>>{
           {"bad", R"({"conscience_passed":"maybe"})"},
           {"text", R"({"conscience_passed":"true"})"},
           {"score", R"({"csdma_plausibility_score":"high"})"},
           {"fragile", R"({"idma_fragility_flag":"sometimes"})"}}) {
    // PostgreSQL's schema itself refuses a score that is no number.
    if (trace == "score" && !sqlite()) continue;
    must(d_->exec_with_cli(fmt::format("UPDATE {} SET payload = '{}' WHERE trace_id = '{}'", events, body, trace)));
  }
  vuv::RepositoryFilter filter;
  filter.window = window(0, 10);
  auto stats = engine().get_repository_statistics(filter, CallerScope());
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->totals.traces, 5);
  // SQLite: only the JSON boolean counts; PostgreSQL reads the text "true" as well.
  EXPECT_EQ(stats->conscience.sample_count, sqlite() ? 1 : 2);
  // SQLite averages the text score as 0; PostgreSQL leaves it out.
  EXPECT_EQ(stats->scores.plausibility.sample_count, sqlite() ? 1 : 0);
  vuv::RepositoryFilter fragile;
  fragile.window = window(0, 10);
  fragile.fragility_only = true;
  EXPECT_TRUE(engine().get_repository_statistics(fragile, CallerScope()).has_value());
}

}  // namespace
}  // namespace dadur_persist::store::store_testing

namespace dadur_persist::store::store_testing {
namespace {

// The fixture both dialects get alike: traces with scores and flags under several scopes, model
// calls, keys, revocations and attestations.
void write_parity_fixture(const Dialect& d) {
  std::vector<FixtureEvent> events = {
      {"a", "p-1", T::ThoughtStart, 1, "federation", std::nullopt, R"({"thought_type":"standard","thought_depth":2})"},
      {"a", "p-1", T::DmaResults, 2, "federation", std::nullopt,
       R"({"csdma_plausibility_score":0.5,"dsdma_domain_alignment":0.25,"dsdma_domain":"health"})"},
      {"a", "p-1", T::IdmaResult, 3, "federation", std::nullopt,
       R"({"idma_k_eff":2.5,"idma_correlation_risk":0.125,"idma_fragility_flag":true,"idma_phase":"chaos"})"},
      {"a", "p-1", T::ConscienceResult, 4, "federation", std::nullopt,
       R"({"conscience_passed":true,"action_was_overridden":false,"entropy_passed":true,"coherence_passed":false})"},
      {"a", "p-1", T::ActionResult, 5, "federation", std::nullopt, R"({"action_executed":"speak","success":true})"},
      {"a", "p-1", T::LlmCall, 6},
      {"b", "p-2", T::ThoughtStart, 1, "self", "owner"},
      {"b", "p-2", T::LlmCall, 7, "self", "owner"},
      {"c", "p-3", T::DmaResults, 9, "family", "fam-1", R"({"csdma_plausibility_score":1})"},
  };
  events[0].task_id = "qa_en_1";
  events[0].scrubbed = true;
  events[6].level = schema::TraceLevel::FullTraces;
  events[6].scrubbed = true;
  write_traces(d, events, {{5, 6, 0, "m-a"}, {5, 6, 1, "m-b"}, {7, 7, 0, "m-owner"}});
  add_listed_key(d, "k-1", 10);
  add_listed_key(d, "k-2", 10, "agent", "a", true);
  add_listed_key(d, "owner", 20, "human", "o");
  add_listed_revocation(d, 1, "k-1", "k-2", 30);
  add_listed_attestation(d, 1, "k-1", "owner", 40, "federation", "trust.code");
  add_listed_attestation(d, 2, "k-2", "owner", 40, "self", "trust.care", 0.75);
  add_listed_attestation(d, 3, "k-2", "k-1", 41, "federation");
}

// Every listing, lookup and aggregate over the fixture as JSON texts, named.
std::vector<std::pair<std::string, std::string>> parity_texts(const vuv::ReadEngine& e) {
  using dadur_base::json::to_text;
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::pair<std::string, CallerScope>> callers = {
      {"anonymous", CallerScope()}, {"owner", caller("owner", {"fam-1"})}};
  for (const auto& [name, scope] : callers) {
    out.emplace_back(name + " traces", to_text(*e.list_trace_summaries({}, std::nullopt, 2, scope)));
    out.emplace_back(name + " summary", to_text(*e.get_trace_summary("p-1", scope)));
    out.emplace_back(name + " detail p-1", to_text(*e.get_trace_detail("p-1", scope)));
    out.emplace_back(name + " detail p-2", to_text(*e.get_trace_detail("p-2", scope)));
    out.emplace_back(name + " llm", to_text(*e.list_llm_calls({}, std::nullopt, 10, scope)));
    vuv::RepositoryFilter filter;
    filter.window = vuv::TimeWindow{at(0), at(100)};
    auto stats = *e.get_repository_statistics(filter, scope);
    stats.evaluated_at_unix_ms = 0;
    out.emplace_back(name + " repository", to_text(stats));
    out.emplace_back(name + " scrub", to_text(*e.aggregate_scrub_stats(vuv::TimeWindow{at(0), at(100)}, scope)));
    out.emplace_back(name + " keys", to_text(*e.list_federation_keys({}, std::nullopt, 2, scope)));
    out.emplace_back(name + " revocations", to_text(*e.list_revocations({}, std::nullopt, 10, scope)));
    out.emplace_back(name + " attestations", to_text(*e.list_attestations({}, std::nullopt, 10, scope)));
    out.emplace_back(name + " attestations for", to_text(*e.list_attestations_for("owner", std::nullopt, 1, scope)));
  }
  return out;
}

TEST(ReadEngineParity, BothDialectsWriteTheSameJson) {
  DADUR_REQUIRE_PG();
  const Dialect sqlite(DialectKind::Sqlite);
  const Dialect postgres(DialectKind::Postgres);
  write_parity_fixture(sqlite);
  write_parity_fixture(postgres);
  const auto a = parity_texts(*read_engine(sqlite));
  const auto b = parity_texts(*read_engine(postgres));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].second, b[i].second) << a[i].first;
}

// The statement the engine runs, given to the database's own client with its values, returns
// the operation's rows.
TEST_P(ReadEngineTest, TheClientRunsTheSameStatementToTheSameRows) {
  write_traces(*d_, {{"a", "c-1", T::ThoughtStart, 1}, {"a", "c-2", T::ThoughtStart, 2}, {"a", "c-3", T::ThoughtStart, 3, "self", "x"}},
               {});
  const auto page = engine().list_trace_summaries({}, std::nullopt, 10, CallerScope());
  ASSERT_TRUE(page.has_value());
  const auto f = read_sql::trace_list_statement(sqlite() ? SqlDialect::Sqlite : SqlDialect::Postgres, {}, std::nullopt, 10,
                                                CallerScope());
  ASSERT_EQ(f.values.size(), 1u);
  const auto r = sqlite() ? dadur_testing::run_process({"sqlite3", "-bail", d_->sqlite_path(), ".parameter init",
                                                        ".parameter set ?1 10", f.sql})
                          : dadur_testing::run_process({"psql", "-X", "-q", "-At", "-F", "|", d_->pg_url(), "-c",
                                                        "PREPARE q(bigint) AS " + f.sql + ";", "-c", "EXECUTE q(10);"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    if (!line.empty()) ids.push_back(line.substr(0, line.find('|')));
    start = end + 1;
  }
  EXPECT_EQ(ids, trace_ids(*page));
  EXPECT_EQ(ids, (std::vector<std::string>{"c-2", "c-1"}));
}

TEST(ReadModelCursor, ModelCallCursorCarriesItsCallIdLast) {
  auto read = [](std::string_view text) { return dadur_base::json::from_text<vuv::LlmCallCursor>(text); };
  const auto old_form = read(R"({"version":"v1","last_ts":"2024-05-01T12:00:00Z","last_trace_id":"t","last_attempt_index":3})");
  ASSERT_TRUE(old_form.has_value());
  EXPECT_FALSE(old_form->last_call_id.has_value());
  const auto new_form = read(
      R"({"version":"v1","last_ts":"2024-05-01T12:00:00Z","last_trace_id":"t","last_attempt_index":3,"last_call_id":9,"x":1})");
  ASSERT_TRUE(new_form.has_value());
  EXPECT_EQ(new_form->last_call_id, 9);
  EXPECT_EQ(dadur_base::json::to_text(*new_form),
            R"({"version":"v1","last_ts":"2024-05-01T12:00:00Z","last_trace_id":"t","last_attempt_index":3,"last_call_id":9})");
  EXPECT_EQ(dadur_base::json::to_text(*old_form),
            R"({"version":"v1","last_ts":"2024-05-01T12:00:00Z","last_trace_id":"t","last_attempt_index":3})");
}

}  // namespace
}  // namespace dadur_persist::store::store_testing

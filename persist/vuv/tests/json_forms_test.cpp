// The JSON forms of the read model's records: what we write, byte for byte, and read back by
// Python's json to the same text; what we read, with the refusals' exact texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "persist/vuv/tests/support.hpp"
#include "persist/vuv/types/codecs.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::vuv {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using rfc3339::Instant;

Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }

const double NaN = std::nan("");

struct Written {
  std::string name;
  std::string text;      // what we write
  std::string expected;  // byte for byte
};

void check_written(const std::vector<Written>& cases) {
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
    texts.push_back(c.text);
  }
  const auto back = vuv_testing::python_round_trip(texts);
  ASSERT_EQ(back.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(back[i], cases[i].text) << cases[i].name;
}

TEST(ReadModelJson, WrittenForms) {
  TraceSummary s;
  s.trace_id = "t";
  s.thought_id = "th";
  s.agent_id_hash = "a";
  s.started_at = at("2025-01-02T03:04:05Z");
  s.completed_at = at("2025-01-02T03:04:05.25Z");
  s.trace_level = schema::TraceLevel::FullTraces;
  s.schema_version = "2.7.0";
  s.thought_depth = 3;
  s.csdma_plausibility_score = 0.8;
  s.dsdma_domain_alignment = 1.0;
  s.cost_usd = NaN;
  s.conscience_passed = true;
  const std::string summary =
      R"({"trace_id":"t","thought_id":"th","task_id":null,"agent_id_hash":"a","agent_name":null,"agent_role":null,)"
      R"("deployment_domain":null,"deployment_type":null,"started_at":"2025-01-02T03:04:05Z",)"
      R"("completed_at":"2025-01-02T03:04:05.250Z","trace_level":"full_traces","schema_version":"2.7.0",)"
      R"("signature_verified":false,"cognitive_state":null,"thought_type":null,"thought_depth":3,)"
      R"("csdma_plausibility_score":0.8,"dsdma_domain_alignment":1.0,"dsdma_domain":null,"idma_k_eff":null,)"
      R"("idma_correlation_risk":null,"idma_fragility_flag":null,"idma_phase":null,"conscience_passed":true,)"
      R"("action_was_overridden":null,"entropy_passed":null,"coherence_passed":null,"optimization_veto_passed":null,)"
      R"("epistemic_humility_passed":null,"selected_action":null,"action_success":null,"llm_calls":null,)"
      R"("tokens_total":null,"cost_usd":null})";
  TraceListPage full{{s}, TraceCursor::from_trailing(at("2025-01-02T03:04:05.000001Z"), "t")};

  list::traces::TraceComponentRow component;
  component.event_type = schema::ReasoningEventType::ConscienceResult;
  component.attempt_index = 2;
  component.ts = at("2025-01-02T12:00:00.000000001Z");
  component.payload = *json::parse(R"({"b":{"d":1,"c":2},"a":[true,null]})")->as_object();
  TraceDetail detail{s, {component}, {}, {"sig", "k", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}};

  LlmCallListPage llm_page;
  llm_page.next_cursor = LlmCallCursor::from_trailing(at("2025-01-02T03:04:05.250Z"), "t", 4);
  LlmCostAggregate costs;
  costs.by_model["m"] = {"m", 2, 10, 5, 0.5, 1};
  costs.totals.cost_usd = INFINITY;

  list::tasks::TaskHeader header{"discord_wakeup", std::nullopt, at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:01Z")};
  auto groups = list::tasks::assemble_groups({header}, {{"other-task", {s}}});
  auto task_page = list::tasks::task_page(std::move(groups), 1);

  CorpusShape shape;
  shape.window = {at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")};
  shape.by_qa_question_num = {{12, 1}, {-3, 2}};
  shape.by_task_class = {{TaskClass::QaEval, 4}};
  ScrubAggregate scrub;
  scrub.window = shape.window;
  scrub.envelopes_scrubbed = 2;
  scrub.by_trace_level = {{schema::TraceLevel::Detailed, 2}};

  aggregates::scoring::ScoringFactorAggregate row;
  row.agent_id_hash = "a";
  row.window = shape.window;
  row.unsafe_action_rate = NaN;
  row.coherence_decay_series.push_back({at("2025-01-01T00:00:00.005Z"), 1, 2, 0.5});

  const std::string window = R"({"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"})";
  check_written({
      {"summary", json::to_text(s), summary},
      {"empty page", json::to_text(TraceListPage{}), R"({"items":[],"next_cursor":null})"},
      {"full page", json::to_text(full),
       R"({"items":[)" + summary +
           R"(],"next_cursor":{"version":"v1","last_started_at":"2025-01-02T03:04:05.000001Z","last_trace_id":"t"}})"},
      {"detail", json::to_text(detail),
       R"({"summary":)" + summary +
           R"(,"components":[{"step_point":null,"event_type":"CONSCIENCE_RESULT","attempt_index":2,)"
           R"("ts":"2025-01-02T12:00:00.000000001Z","payload":{"a":[true,null],"b":{"c":2,"d":1}}}],"llm_calls":[],)"
           R"("envelope":{"signature":"sig","signature_key_id":"k","original_content_hash":null,"scrub_signature":null,)"
           R"("scrub_key_id":null,"scrub_timestamp":null,"pii_scrubbed":false}})"},
      {"llm page", json::to_text(llm_page),
       R"({"items":[],"next_cursor":{"version":"v1","last_ts":"2025-01-02T03:04:05.250Z","last_trace_id":"t",)"
       R"("last_attempt_index":4}})"},
      {"costs", json::to_text(costs),
       R"({"time_window":null,"by_model":{"m":{"model":"m","call_count":2,"prompt_tokens":10,"completion_tokens":5,)"
       R"("cost_usd":0.5,"error_count":1}},"by_agent":{},"by_domain":{},"totals":{"call_count":0,"prompt_tokens":0,)"
       R"("completion_tokens":0,"cost_usd":null,"error_count":0}})"},
      {"task page", json::to_text(task_page),
       R"({"items":[{"task_id":"discord_wakeup","initial_observation":null,"task_class":"wakeup_ritual",)"
       R"("earliest_at":"2025-01-01T00:00:00Z","latest_at":"2025-01-01T00:00:01Z","traces":[]}],)"
       R"("next_cursor":{"version":"v1","last_earliest_at":"2025-01-01T00:00:00Z","last_task_id":"discord_wakeup"}})"},
      {"corpus", json::to_text(shape),
       R"({"window":)" + window +
           R"(,"total_traces":0,"by_task_class":{"qa_eval":4},"by_qa_language":{},)"
           R"("by_qa_question_num":{"-3":2,"12":1},"by_agent_name":{},"by_agent_version":{},"by_primary_model":{},)"
           R"("by_deployment_region":{},"stationarity_z_score":null})"},
      {"scrub", json::to_text(scrub),
       R"({"window":)" + window +
           R"(,"envelopes_scrubbed":2,"fields_scrubbed_total":0,"by_entity_type":{},"by_trace_level":{"detailed":2}})"},
      {"scoring", json::to_text(row),
       R"({"agent_id_hash":"a","window":)" + window +
           R"(,"trace_count":0,"identity_changes":0,"conscience_overrides":0,"audit_chain_total":0,)"
           R"("audit_chain_gaps":0,"audit_signed_total":0,"recovery_events":[],"drift_z_score":null,)"
           R"("calibration_error":null,"unsafe_action_rate":null,"coherence_decay_series":[{"at":"2025-01-01T00:00:00.005Z",)"
           R"("coherence_passed_count":1,"trace_count":2,"coherence_pass_rate":0.5}],"evaluated_at_unix_ms":0,)"
           R"("cache_hit":false})"},
      {"stream summary", json::to_text(StreamSummary{3, 1, false, true, 17}),
       R"({"emitted":3,"skipped":1,"aborted":false,"cache_hit":true,"evaluated_at_unix_ms":17})"},
      {"divergence", json::to_text(DivergenceRow{"a", std::nullopt, -1.5, DeviationMetric::IdmaKEff, 3}),
       R"({"agent_id_hash":"a","agent_name":null,"z_score":-1.5,"deviation_metric":"idma_k_eff","sample_count":3})"},
      {"key page", json::to_text(FederationKeyListPage{}), R"({"items":[],"next_cursor":null})"},
      {"revocation cursor",
       json::to_text(RevocationCursor::from_trailing(at("2025-03-01T12:00:00.120Z"), "r")),
       R"({"version":"v1","last_revoked_at":"2025-03-01T12:00:00.120Z","last_revocation_id":"r"})"},
      {"attestation page", json::to_text(AttestationListPage{}), R"({"items":[],"next_cursor":null})"},
  });
}

// One reading case: the text, and either the value's compact text again (written by our writer)
// or the refusal's text (a prefix of the reader's message).
struct Read {
  std::string name;
  std::function<std::expected<std::string, std::string>()> read;
  std::string expected;  // "ok:<written>" or "err:<message prefix>"
};

template <class T>
std::function<std::expected<std::string, std::string>()> reading(std::string text) {
  return [text] () -> std::expected<std::string, std::string> {
    auto v = json::from_text<T>(text);
    if (!v) return std::unexpected(v.error().to_string());
    return json::to_text(*v);
  };
}

TEST(ReadModelJson, ReadForms) {
  const std::vector<Read> cases = {
      {"window offset", reading<TimeWindow>(R"({"since":"2025-01-01T02:00:00+02:00","until":"2025-01-01T01:00:00Z"})"),
       R"(ok:{"since":"2025-01-01T00:00:00Z","until":"2025-01-01T01:00:00Z"})"},
      {"window array", reading<TimeWindow>(R"(["2025-01-01T00:00:00Z","2024-01-01T00:00:00Z"])"),
       R"(ok:{"since":"2025-01-01T00:00:00Z","until":"2024-01-01T00:00:00Z"})"},
      {"window missing", reading<TimeWindow>(R"({"since":"2025-01-01T00:00:00Z"})"), "err:missing field `until`"},
      {"window twice", reading<TimeWindow>(R"({"since":"2025-01-01T00:00:00Z","since":"2025-01-01T00:00:00Z"})"),
       "err:duplicate field `since`"},
      {"metric object", reading<DeviationMetric>(R"({"idma_k_eff":null})"), R"(ok:"idma_k_eff")"},
      {"metric upper", reading<DeviationMetric>(R"("IDMA_K_EFF")"), "err:unknown variant `IDMA_K_EFF`, expected"},
      {"trace filter empty", reading<TraceFilter>("{}"),
       R"(ok:{"time_window":null,"agent_id_hash":null,"agent_name":null,"deployment_domain":null,)"
       R"("deployment_type":null,"trace_level":null,"signature_verified":null,"schema_version":null,)"
       R"("cognitive_state":null})"},
      {"trace filter null name", reading<TraceFilter>(R"({"agent_name":null,"unknown":[1,{"x":2}]})"),
       R"(ok:{"time_window":null,"agent_id_hash":null,"agent_name":null,"deployment_domain":null,)"
       R"("deployment_type":null,"trace_level":null,"signature_verified":null,"schema_version":null,)"
       R"("cognitive_state":null})"},
      {"trace filter twice", reading<TraceFilter>(R"({"agent_name":"a","agent_name":"b"})"),
       "err:duplicate field `agent_name`"},
      {"trace cursor missing", reading<TraceCursor>(R"({"version":"v1","last_started_at":"2025-01-01T00:00:00Z"})"),
       "err:missing field `last_trace_id`"},
      {"trace cursor v2", reading<TraceCursor>(R"({"version":"v2","last_started_at":"2025-01-01T00:00:00Z","last_trace_id":"t"})"),
       R"(ok:{"version":"v2","last_started_at":"2025-01-01T00:00:00Z","last_trace_id":"t"})"},
      {"llm filter status", reading<LlmCallFilter>(R"({"status":"cancelled"})"), "err:unknown variant `cancelled`"},
      {"llm filter model", reading<LlmCallFilter>(R"({"model":"m","x":1})"),
       R"(ok:{"time_window":null,"agent_id_hash":null,"agent_name":null,"deployment_domain":null,"model":"m",)"
       R"("status":null,"trace_id":null,"thought_id":null})"},
      {"llm filter short array", reading<LlmCallFilter>("[null,null]"),
       "err:invalid length 2, expected struct LlmCallFilter with 8 elements"},
      {"llm cursor negative", reading<LlmCallCursor>(R"({"version":"v1","last_ts":"2025-01-01T00:00:00Z","last_trace_id":"t","last_attempt_index":-1})"),
       "err:invalid value: integer `-1`"},
      {"llm cursor missing ts", reading<LlmCallCursor>(R"({"version":"v1","last_trace_id":"t","last_attempt_index":1})"),
       "err:missing field `last_ts`"},
      {"corpus filter missing", reading<CorpusShapeFilter>(R"({"agent_name":"a"})"), "err:missing field `time_window`"},
      {"task cursor missing", reading<TaskCursor>(R"({"version":"v1","last_earliest_at":"2025-01-01T00:00:00Z"})"),
       "err:missing field `last_task_id`"},
      {"task filter class", reading<TaskFilter>(R"({"task_class":{"wakeup_ritual":null}})"),
       R"(ok:{"time_window":null,"agent_id_hash":null,"agent_name":null,"deployment_domain":null,"task_class":"wakeup_ritual"})"},
      {"task filter bad class", reading<TaskFilter>(R"({"task_class":"qa"})"), "err:unknown variant `qa`, expected"},
      {"key filter nulls", reading<FederationKeyFilter>(R"({"agent_id_hash":null,"revoked":null,"zzz":1})"), "ok:{}"},
      {"key filter revoked text", reading<FederationKeyFilter>(R"({"revoked":"false"})"), "err:invalid type: string"},
      {"key filter twice", reading<FederationKeyFilter>(R"({"agent_id_hash":"a","agent_id_hash":"a"})"),
       "err:duplicate field `agent_id_hash`"},
      {"key cursor offset", reading<FederationKeyCursor>(R"({"version":"v2","last_valid_from":"2025-03-01T12:00:00+02:00","last_key_id":"k"})"),
       R"(ok:{"version":"v2","last_valid_from":"2025-03-01T10:00:00Z","last_key_id":"k"})"},
      {"key cursor no offset", reading<FederationKeyCursor>(R"({"version":"v1","last_valid_from":"2025-03-01T12:00:00","last_key_id":"k"})"),
       "err:"},
      {"revocation filter short", reading<RevocationFilter>("[null]"),
       "err:invalid length 1, expected struct RevocationFilter with 3 elements"},
      {"attestation filter null prefixes", reading<AttestationFilter>(R"({"dimension_prefixes":null})"),
       "err:invalid type: null"},
      {"attestation filter valid_at", reading<AttestationFilter>(R"({"valid_at":"2025-01-01T02:00:00+02:00","subject_key_id":"s","x":[1]})"),
       R"(ok:{"dimension_prefixes":[],"valid_at":"2025-01-01T00:00:00Z","subject_key_id":"s"})"},
      {"attestation cursor", reading<AttestationCursor>(R"({})"), "err:missing field `version`"},
      {"repository filter only window", reading<RepositoryFilter>(R"({"window":{"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"}})"),
       R"(ok:{"window":{"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"},"agent_id_hashes":[],)"
       R"("deployment_domains":[],"cohort_scope_in":[],"task_classes":[],"fragility_only":false})"},
      {"repository filter no window", reading<RepositoryFilter>(R"({"fragility_only":true})"), "err:missing field `window`"},
      {"repository filter empty array", reading<RepositoryFilter>("[]"),
       "err:invalid length 0, expected struct RepositoryFilter with 6 elements"},
      {"repository filter null list", reading<RepositoryFilter>(R"({"window":["2025-01-01T00:00:00Z","2025-01-02T00:00:00Z"],"agent_id_hashes":null})"),
       "err:invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    if (c.expected.starts_with("ok:")) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.expected.substr(3));
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().starts_with(c.expected.substr(4))) << got.error();
    }
  }
}

TEST(ReadModelJson, FloatsAndInstantsAsPythonWritesThem) {
  // Floats of every magnitude, written by the page writer, against Python's repr.
  std::mt19937_64 rng(7);
  std::vector<double> values = {1.0, -2.0, 0.1, 0.0173, 1e-4, 9.999e-5, 1e15, 1e16, 123456789.125, -0.0, 0.0, 5e-324,
                                1.7976931348623157e308, 0.87, 2.5};
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 40));
  }
  std::string input, ours;
  for (double d : values) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%a", d);
    input += std::string(hex) + "\n";
    types::PyFloatCodec::write(ours, d);
    ours += "\n";
  }
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    print(repr(float.fromhex(line)))
)", input);
  EXPECT_EQ(ours, python);
  // Instants, against the layer's own writer.
  for (const Instant& t : {Instant{0, 0}, Instant{1740823200, 500'000'000}, Instant{1740823200, 1'000},
                           Instant{1740823200, 1}, Instant{-62135596800, 0}, Instant{253402300799, 999'999'999},
                           Instant{253402300800, 0}, Instant{-62135596801, 0}}) {
    std::string fast;
    types::UtcInstantCodec::write(fast, t);
    std::string layer;
    json::Codec<Instant>::write(layer, t);
    EXPECT_EQ(fast, layer) << t.unix_seconds;
  }
}

TEST(TimeWindow, MakeAndCanonicalBytes) {
  const Instant t0 = at("2025-01-01T00:00:00Z");
  auto same = TimeWindow::make(t0, t0);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().to_string(),
            "invalid argument: TimeWindow: since (2025-01-01 00:00:00 UTC) must be < until (2025-01-01 00:00:00 UTC)");
  auto later = TimeWindow::make(at("2025-01-01T00:00:00.5Z"), t0);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(),
            "TimeWindow: since (2025-01-01 00:00:00.500 UTC) must be < until (2025-01-01 00:00:00 UTC)");
  EXPECT_TRUE(TimeWindow::make(Instant{t0.unix_seconds - 1, 999'999'999}, t0));

  using Bytes16 = std::array<std::uint8_t, 16>;
  struct Case {
    Instant since, until;
    Bytes16 bytes;
  };
  const std::vector<Case> cases = {
      {Instant{0, 999'000}, Instant{0, 1'000'000}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {Instant{-1, 0}, Instant{1, 0},
       {0x18, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe8, 0x03, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(types::filter::canonical_window_bytes({c.since, c.until}), c.bytes);
}

TEST(TaskClass, FromTaskId) {
  const std::vector<std::pair<std::string, TaskClass>> cases = {
      {"qa_", TaskClass::QaEval},
      {"qa-eval", TaskClass::QaEval},
      {"qa-evaluation-7", TaskClass::QaEval},
      {"QA_1", TaskClass::Other},
      {"real_user_discord_42", TaskClass::RealUserDiscord},
      {"real_user_discord", TaskClass::Other},
      {"real_user_cli_wakeup", TaskClass::RealUserCli},
      {"real_user_api_x", TaskClass::RealUserApi},
      {"discord_wakeup", TaskClass::WakeupRitual},
      {"my_wakeup_task", TaskClass::WakeupRitual},
      {"qa_wakeup", TaskClass::QaEval},
      {"discord_", TaskClass::Discord},
      {"discord", TaskClass::Other},
      {"", TaskClass::Other},
  };
  for (const auto& [id, cls] : cases) EXPECT_EQ(TaskClass::from_task_id(id), cls) << id;
}

TEST(TaskPage, GroupsAndCursor) {
  using list::tasks::TaskHeader;
  TraceSummary s;
  s.trace_id = "t1";
  std::vector<TaskHeader> headers = {{"b", "obs", at("2025-01-02T00:00:00Z"), at("2025-01-03T00:00:00Z")},
                                     {"a", std::nullopt, at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z")}};
  auto groups = list::tasks::assemble_groups(headers, {{"a", {s}}, {"gone", {s}}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].traces.empty());
  EXPECT_EQ(groups[1].traces.size(), 1u);
  auto short_page = list::tasks::task_page(groups, 3);
  EXPECT_FALSE(short_page.next_cursor);
  auto full = list::tasks::task_page(groups, 2);
  ASSERT_TRUE(full.next_cursor);
  EXPECT_EQ(*full.next_cursor, (TaskCursor{"v1", at("2025-01-01T00:00:00Z"), "a"}));
}

TEST(ScoringOrder, RowsComeBackInTheRequestedOrder) {
  auto row = [](std::string id, std::int64_t n) {
    ScoringFactorAggregate r;
    r.agent_id_hash = std::move(id);
    r.trace_count = n;
    return r;
  };
  struct Case {
    std::vector<ScoringFactorAggregate> rows;
    std::vector<std::string> request;
    std::vector<std::pair<std::string, std::int64_t>> expected;
  };
  const std::vector<Case> cases = {
      {{row("a", 1), row("b", 2), row("d", 3)}, {"d", "a", "x"}, {{"d", 3}, {"a", 1}}},
      {{row("a", 1), row("b", 2)}, {"b", "a"}, {{"b", 2}, {"a", 1}}},
      {{}, {"a"}, {}},
      {{row("a", 1)}, {}, {}},
      // A repeated id gets its first row at every position that names it.
      {{row("a", 1), row("b", 2), row("a", 1)}, {"b", "a", "a", "b"}, {{"b", 2}, {"a", 1}, {"a", 1}, {"b", 2}}},
      {{row("a", 1), row("a", 9)}, {"a", "a"}, {{"a", 1}, {"a", 1}}},
      {{row("a", 1)}, {"a", "a", "a"}, {{"a", 1}, {"a", 1}, {"a", 1}}},
  };
  for (const auto& c : cases) {
    auto out = aggregates::scoring::reorder_scoring_to_input(c.rows, c.request);
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& r : out) got.emplace_back(r.agent_id_hash, r.trace_count);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ReadEngine, OperationsOfLaterWorkAnswerNotImplemented) {
  const ReadEngine engine;
  const CallerScope anon;
  auto page = engine.list_trace_summaries({}, std::nullopt, 10, anon);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), Error::Kind::Backend);
  EXPECT_EQ(page.error().to_string(), "backend: not implemented: list_trace_summaries");
  EXPECT_EQ(engine.count_overrides({}, anon).error().text(), "not implemented: count_overrides");
  EXPECT_EQ(engine.count_identity_changes({}, anon).error().text(), "not implemented: count_identity_changes");
  EXPECT_EQ(engine.aggregate_scoring_factors_stream({}, {}, std::nullopt, nullptr, anon).error().text(),
            "not implemented: aggregate_scoring_factors_stream");
}

TEST(ReadError, Texts) {
  EXPECT_EQ(Error::invalid_argument("x").to_string(), "invalid argument: x");
  EXPECT_EQ(Error::invalid_cursor("x").to_string(), "invalid cursor: x");
  EXPECT_EQ(Error::backend("x").to_string(), "backend: x");
  EXPECT_EQ(Error::scope_refused(scope::ScopeRefusalReason::wrong_identity()).to_string(),
            "scope refused: caller identity does not match emitter identity for self-scoped row");
}

}  // namespace
}  // namespace dadur_persist::vuv

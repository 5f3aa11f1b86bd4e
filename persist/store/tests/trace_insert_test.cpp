// The trace writes on both back ends: deduplicated event rows, model-call rows, and a batch of
// both written in one transaction, against real SQLite and PostgreSQL databases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;
namespace json = dadur_base::json;

json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return *v->as_object();
}

class TraceInsert : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
  }
  const Backend& backend() const { return *d_->backend(); }
  std::string events_count() const { return count_rows(*d_, "zuzadezuz.trace_events"); }
  std::string calls_count() const { return count_rows(*d_, "zuzadezuz.trace_llm_calls"); }

  // A batch of `traces` traces of `agent`, each a THOUGHT_START, an LLM_CALL with its model-call
  // row and an ACTION_RESULT.
  decompose::Decomposed batch(const std::string& agent, int traces) const {
    decompose::Decomposed out;
    for (int t = 0; t < traces; ++t) {
      decompose::Decomposed one;
      const std::string id = fmt::format("tr-{}", t);
      one.events = {event(agent, id, ReasoningEventType::ThoughtStart, 3 * t),
                    event(agent, id, ReasoningEventType::LlmCall, 3 * t + 1),
                    event(agent, id, ReasoningEventType::ActionResult, 3 * t + 2)};
      one.llm_calls = {llm_call(id, 3 * t + 1)};
      one.llm_call_events = {1};
      out.append(std::move(one));
    }
    return out;
  }

  std::unique_ptr<Dialect> d_;
};

TEST_P(TraceInsert, ABatchSentAgainStoresNothingTwice) {
  const auto rows = batch("agent-a", 2);
  auto first = backend().insert_trace_batch(rows);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->trace_events_inserted, 6u);
  EXPECT_EQ(first->trace_events_conflicted, 0u);
  EXPECT_EQ(first->trace_llm_calls_inserted, 2u);

  auto again = backend().insert_trace_batch(rows);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->trace_events_inserted, 0u);
  EXPECT_EQ(again->trace_events_conflicted, 6u);
  EXPECT_EQ(again->trace_llm_calls_inserted, 0u);
  EXPECT_EQ(events_count(), "6");
  EXPECT_EQ(calls_count(), "2");

  // Another agent with the same trace and thought ids is a batch of its own.
  auto other = backend().insert_trace_batch(batch("agent-b", 2));
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_EQ(other->trace_events_inserted, 6u);
  EXPECT_EQ(other->trace_llm_calls_inserted, 2u);

  // The event insert alone counts the same way.
  auto events = backend().insert_trace_events_batch(rows.events);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->inserted, 0u);
  EXPECT_EQ(events->skipped, 6u);
}

TEST_P(TraceInsert, OfTwoRowsWithOneKeyTheFirstIsStored) {
  auto a = event("agent-a", "t", ReasoningEventType::LlmCall);
  a.payload = object(R"({"n":1})");
  auto b = a;
  b.payload = object(R"({"n":2})");
  auto other_agent = a;
  other_agent.agent_id_hash = "agent-b";
  decompose::Decomposed rows;
  rows.events = {a, b, other_agent};
  rows.llm_calls = {llm_call("t"), llm_call("t"), llm_call("t")};
  rows.llm_call_events = {0, 1, 2};
  rows.llm_calls[1].model = "second";
  auto counts = backend().insert_trace_batch(rows);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(counts->trace_events_inserted, 2u);
  EXPECT_EQ(counts->trace_events_conflicted, 1u);
  EXPECT_EQ(counts->trace_llm_calls_inserted, 2u);  // not the one whose event row conflicted

  const auto stored = stored_events(*d_);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].second, a);
  EXPECT_EQ(stored[1].second, other_agent);
  const auto calls = stored_llm_calls(*d_);
  ASSERT_TRUE(calls.has_value()) << calls.error();
  for (const auto& c : *calls) EXPECT_FALSE(c.model.has_value());
}

// A batch longer than one statement (SQLite writes 200 rows per statement): of each key the first
// row is stored wherever its repeats fall, a model-call row only with its new event row, and a
// refused row in the last statement undoes the earlier ones.
TEST_P(TraceInsert, BatchesOverSeveralStatementsKeepTheFirstOfEachKey) {
  ASSERT_TRUE(backend().insert_trace_batch(batch("agent-a", 1)).has_value());
  decompose::Decomposed rows;
  for (int i = 0; i < 450; ++i) {
    rows.events.push_back(event("agent-a", "long", ReasoningEventType::LlmCall, i));
    rows.events.back().payload = object(fmt::format(R"({{"n":{}}})", i));
    rows.llm_calls.push_back(llm_call("long", i));
    rows.llm_call_events.push_back(static_cast<std::size_t>(i));
  }
  // Repeats of a row of an earlier statement, of a row of the same statement, of a stored row.
  const std::pair<std::size_t, TraceEventRow> repeats[] = {{300, rows.events[10]},
                                                           {260, rows.events[250]},
                                                           {420, event("agent-a", "tr-0", ReasoningEventType::LlmCall, 1)}};
  for (const auto& [pos, of] : repeats) {
    rows.events[pos] = of;
    rows.events[pos].payload = object(R"({"repeat":true})");
    rows.llm_calls[pos].model = "repeat";
  }

  auto counts = backend().insert_trace_batch(rows);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(counts->trace_events_inserted, 447u);
  EXPECT_EQ(counts->trace_events_conflicted, 3u);
  EXPECT_EQ(counts->trace_llm_calls_inserted, 447u);
  std::size_t stored_long = 0;
  for (const auto& [id, row] : stored_events(*d_)) {
    EXPECT_FALSE(row.payload.contains("repeat")) << row.trace_id << " " << id;
    stored_long += row.trace_id == "long" ? 1 : 0;
  }
  EXPECT_EQ(stored_long, 447u);
  const auto calls = stored_llm_calls(*d_, "WHERE trace_id = 'long'");
  ASSERT_TRUE(calls.has_value()) << calls.error();
  EXPECT_EQ(calls->size(), 447u);
  for (const auto& c : *calls) EXPECT_NE(c.model, std::optional<std::string>("repeat"));

  auto again = backend().insert_trace_batch(rows);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->trace_events_inserted, 0u);
  EXPECT_EQ(again->trace_events_conflicted, 450u);
  EXPECT_EQ(again->trace_llm_calls_inserted, 0u);

  for (auto& r : rows.events) r.agent_id_hash = "agent-b";
  rows.events.back().cohort_scope = "planet";
  EXPECT_FALSE(backend().insert_trace_batch(rows).has_value());
  EXPECT_FALSE(backend().insert_trace_events_batch(rows.events).has_value());
  EXPECT_EQ(count_rows(*d_, "zuzadezuz.trace_events", "WHERE agent_id_hash = 'agent-b'"), "0");
  EXPECT_EQ(calls_count(), "448");  // tr-0's, and the first batch's
}

TEST_P(TraceInsert, RowsReadBackAsWritten) {
  auto full = event("agent-a", "t", ReasoningEventType::ActionResult, 0);
  full.ts = at(0, 123'456'000);
  full.task_id = "task";
  full.step_point = "act";
  full.agent_name = "name";
  full.cognitive_state = "work";
  full.trace_level = dadur_persist::schema::TraceLevel::FullTraces;
  full.payload = object(R"({"b":[1.50,{"c":null}],"a":"x\u00e9","n":-12})");
  full.cost_llm_calls = -5;
  full.cost_tokens = 2147483647;
  full.cost_usd = 0.1;
  full.pii_scrubbed = true;
  full.original_content_hash = "h";
  full.scrub_signature = "ss";
  full.scrub_key_id = "node";
  full.scrub_timestamp = at(1, 250'000);
  full.agent_role = "r";
  full.agent_template = "t";
  full.deployment_domain = "d";
  full.deployment_type = "y";
  full.deployment_region = "";
  full.deployment_trust_mode = "m";
  full.verification_source = VerificationSource::Edge;
  full.cohort_scope = "community";
  full.cohort_target_id = "c1";
  full.signature_ml_dsa_65 = "mls";
  full.pubkey_ml_dsa_65 = "mlk";
  full.pqc_key_id = "pq";
  const auto bare = event("agent-a", "t", ReasoningEventType::Unknown, 5);
  const TraceEventRow rows[] = {full, bare};
  ASSERT_TRUE(backend().insert_trace_events_batch(rows).has_value());
  const auto stored = stored_events(*d_);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].second, full);
  EXPECT_EQ(stored[1].second, bare);
  EXPECT_LT(stored[0].first, stored[1].first);

  auto call = llm_call("t");
  call.ts = at(0, 7'000);
  call.task_id = "task";
  call.parent_event_id = 42;
  call.model = "m";
  call.base_url = "u";
  call.response_model = "rm";
  call.prompt_tokens = 1;
  call.completion_tokens = -2;
  call.prompt_bytes = 3;
  call.completion_bytes = 4;
  call.cost_usd = 0.5;
  call.status = dadur_persist::schema::LlmCallStatus::OtherError;
  call.error_class = "E";
  call.attempt_count = 2;
  call.retry_count = 1;
  call.prompt_hash = "ph";
  call.prompt = "p";
  call.response_text = "r";
  const TraceLlmCallRow calls[] = {call, llm_call("t")};
  auto written = backend().insert_trace_llm_calls_batch(calls);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*written, 2u);
  const auto read = stored_llm_calls(*d_);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], call);
  EXPECT_EQ((*read)[1], llm_call("t"));
  // The 16 optional columns of the bare row are NULL; the others hold values.
  const auto nulls = d_->query(fmt::format("SELECT {} FROM {} ORDER BY call_id", trace_rows::TRACE_LLM_CALL_COLUMNS,
                                           d_->t("zuzadezuz.trace_llm_calls")))[1];
  int null_count = 0;
  for (const auto& v : nulls) null_count += v.has_value() ? 0 : 1;
  EXPECT_EQ(null_count, 16);

  // The model-call insert alone has no conflict rule: the same rows again are stored again.
  auto twice = backend().insert_trace_llm_calls_batch(calls);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, 2u);
  EXPECT_EQ(calls_count(), "4");
}

TEST_P(TraceInsert, AuditColumnsComeFromAnActionResultPayload) {
  struct Case {
    ReasoningEventType type;
    std::string payload;
    std::optional<std::string> sequence, hash, signature;
  };
  const std::string strings = R"("audit_entry_hash":"eh","audit_signature":"as")";
  const Case cases[] = {
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":7,)" + strings + "}", "7", "eh", "as"},
      {ReasoningEventType::ThoughtStart, R"({"audit_sequence_number":7,)" + strings + "}", {}, {}, {}},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":7.0,)" + strings + "}", {}, "eh", "as"},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":1e1,)" + strings + "}", {}, "eh", "as"},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":"7",)" + strings + "}", {}, "eh", "as"},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":9223372036854775808,)" + strings + "}", {}, "eh", "as"},
      {ReasoningEventType::ActionResult, R"({"audit_sequence_number":-3,"audit_entry_hash":5})", "-3", {}, {}},
      {ReasoningEventType::ActionResult, "{}", {}, {}, {}},
  };
  std::vector<TraceEventRow> rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto row = event("agent-a", "t", cases[i].type, static_cast<std::int64_t>(i));
    row.payload = object(cases[i].payload);
    rows.push_back(row);
  }
  ASSERT_TRUE(backend().insert_trace_events_batch(rows).has_value());
  const auto stored = d_->query(fmt::format(
      "SELECT audit_sequence_number, audit_entry_hash, audit_signature, payload FROM {} ORDER BY event_id",
      d_->t("zuzadezuz.trace_events")));
  ASSERT_EQ(stored.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stored[i][0], cases[i].sequence) << cases[i].payload;
    EXPECT_EQ(stored[i][1], cases[i].hash) << cases[i].payload;
    EXPECT_EQ(stored[i][2], cases[i].signature) << cases[i].payload;
  }
  EXPECT_EQ(stored.back()[3], "{}");
}

TEST_P(TraceInsert, AttemptIndexesAtTheEdgeOfAPostgresInt) {
  const TraceEventRow top[] = {event("agent-a", "t", ReasoningEventType::DmaResults, 0, 2147483647)};
  ASSERT_TRUE(backend().insert_trace_events_batch(top).has_value());
  const TraceEventRow over[] = {event("agent-a", "t", ReasoningEventType::ThoughtStart, 1, 0),
                                event("agent-a", "t", ReasoningEventType::DmaResults, 1, 2147483648u)};
  auto r = backend().insert_trace_events_batch(over);
  if (d_->is_sqlite()) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(stored_events(*d_).back().second.attempt_index, 2147483648u);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "backend: attempt_index 2147483648 exceeds i32::MAX (postgres INT)");
    EXPECT_EQ(events_count(), "1");
  }

  struct Case {
    std::uint32_t parent, own;
    const char* postgres_error;  // nullptr: stored in both
  };
  const Case cases[] = {
      {2147483647, 2147483647, nullptr},
      {2147483648u, 0, "backend: parent_attempt_index 2147483648 exceeds i32::MAX"},
      {0, 2147483648u, "backend: attempt_index 2147483648 exceeds i32::MAX"},
      {4294967295u, 4294967295u, "backend: parent_attempt_index 4294967295 exceeds i32::MAX"},
  };
  for (const auto& c : cases) {
    auto call = llm_call("t");
    call.parent_attempt_index = c.parent;
    call.attempt_index = c.own;
    const TraceLlmCallRow rows[] = {llm_call("t"), call};
    const auto before = calls_count();
    auto written = backend().insert_trace_llm_calls_batch(rows);
    if (d_->is_sqlite() || c.postgres_error == nullptr) {
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      const auto read = stored_llm_calls(*d_);
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->back().parent_attempt_index, c.parent);
      EXPECT_EQ(read->back().attempt_index, c.own);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().to_string(), c.postgres_error);
      EXPECT_EQ(calls_count(), before);
    }
  }
}

TEST_P(TraceInsert, ARowOutsideTheScopeSetFailsTheWholeCall) {
  auto bad = event("agent-a", "t", ReasoningEventType::LlmCall, 9);
  bad.cohort_scope = "planet";
  const std::string refusal = d_->is_sqlite()
                                  ? "trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation"
                                  : "trace_events_cohort_scope_closed_set";
  const TraceEventRow rows[] = {event("agent-a", "t", ReasoningEventType::ThoughtStart, 1),
                                event("agent-a", "t", ReasoningEventType::DmaResults, 2), bad};
  auto r = backend().insert_trace_events_batch(rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("backend: insert trace_events: ")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find(refusal), std::string::npos) << r.error().to_string();

  decompose::Decomposed both;
  both.events = {rows[0], bad};
  both.llm_calls = {llm_call("t")};
  both.llm_call_events = {1};
  auto b = backend().insert_trace_batch(both);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().to_string().find(refusal), std::string::npos) << b.error().to_string();
  EXPECT_EQ(events_count(), "0");
  EXPECT_EQ(calls_count(), "0");

  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(backend().insert_trace_events_batch(std::span(rows, 2)).has_value());
  EXPECT_EQ(events_count(), "2");
}

TEST_P(TraceInsert, TimesBelowAMicrosecond) {
  const TraceEventRow rows[] = {
      event("agent-a", "t", ReasoningEventType::ThoughtStart, 0),
      [] {
        auto r = event("agent-a", "t", ReasoningEventType::ThoughtStart, 0);
        r.ts.nanos = 400;  // differs from the first by less than one microsecond
        return r;
      }(),
      [] {
        auto r = event("agent-a", "t", ReasoningEventType::DmaResults, 0);
        r.ts.nanos = 250'000;
        return r;
      }(),
      [] {
        auto r = event("agent-a", "t", ReasoningEventType::AspdmaResult, 0);
        r.ts.nanos = 120'000'000;
        return r;
      }(),
  };
  auto r = backend().insert_trace_events_batch(rows);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  if (d_->is_sqlite()) {
    EXPECT_EQ(r->inserted, 4u);  // the text keeps every digit
    const auto ts = d_->query("SELECT ts FROM trace_events ORDER BY event_id");
    EXPECT_EQ(ts[0][0], "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(ts[1][0], "2024-05-01T12:00:00.000000400+00:00");
    EXPECT_EQ(ts[2][0], "2024-05-01T12:00:00.000250+00:00");
    EXPECT_EQ(ts[3][0], "2024-05-01T12:00:00.120+00:00");
  } else {
    EXPECT_EQ(r->inserted, 3u);  // the column keeps microseconds: one key
    EXPECT_EQ(r->skipped, 1u);
  }
}

TEST_P(TraceInsert, EmptyListsTouchNothing) {
  EXPECT_EQ(backend().insert_trace_events_batch({}).value().inserted, 0u);
  EXPECT_EQ(backend().insert_trace_llm_calls_batch({}).value(), 0u);
  EXPECT_EQ(backend().insert_trace_batch({}).value().trace_events_inserted, 0u);
  if (!d_->is_sqlite()) {
    const auto status = d_->postgres()->pool()->status();
    EXPECT_EQ(status.idle + status.checked_out, 0u) << "no pooled connection was opened";
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, TraceInsert, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

// One PostgreSQL statement carries at most 65,535 parameters: larger batches go in several
// statements of one transaction, with the same counts and the same all-or-nothing result.
TEST(PostgresTraceInsert, LargeBatchesAreWrittenWhole) {
  DADUR_REQUIRE_PG();
  Dialect d(DialectKind::Postgres);
  const Backend& b = *d.backend();
  for (std::size_t n : {std::size_t{1680}, std::size_t{1681}}) {
    std::vector<TraceEventRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back(event(fmt::format("agent-{}", n), "t", ReasoningEventType::DmaResults, static_cast<std::int64_t>(i)));
    }
    auto first = b.insert_trace_events_batch(rows);
    ASSERT_TRUE(first.has_value()) << n << ": " << first.error().to_string();
    EXPECT_EQ(first->inserted, n);
    auto again = b.insert_trace_events_batch(rows);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->inserted, 0u);
    EXPECT_EQ(again->skipped, n);

    // A refused row in the last statement undoes the earlier statements too.
    for (auto& r : rows) r.agent_id_hash += "-second";
    rows.back().cohort_scope = "planet";
    auto refused = b.insert_trace_events_batch(rows);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(count_rows(d, "zuzadezuz.trace_events", fmt::format("WHERE agent_id_hash = 'agent-{}-second'", n)), "0");
  }

  for (std::size_t n : {std::size_t{2520}, std::size_t{2521}}) {
    std::vector<TraceLlmCallRow> calls(n, llm_call(fmt::format("calls-{}", n)));
    auto written = b.insert_trace_llm_calls_batch(calls);
    ASSERT_TRUE(written.has_value()) << n << ": " << written.error().to_string();
    EXPECT_EQ(*written, n);
    EXPECT_EQ(count_rows(d, "zuzadezuz.trace_llm_calls", fmt::format("WHERE trace_id = 'calls-{}'", n)), std::to_string(n));
  }

  // A batch of both tables beyond either limit, sent twice.
  decompose::Decomposed batch;
  for (std::size_t i = 0; i < 2600; ++i) {
    batch.events.push_back(event("agent-big", "big", ReasoningEventType::LlmCall, static_cast<std::int64_t>(i)));
    batch.llm_calls.push_back(llm_call("big", static_cast<std::int64_t>(i)));
    batch.llm_call_events.push_back(i);
  }
  auto first = b.insert_trace_batch(batch);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->trace_events_inserted, 2600u);
  EXPECT_EQ(first->trace_llm_calls_inserted, 2600u);
  auto again = b.insert_trace_batch(batch);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->trace_events_conflicted, 2600u);
  EXPECT_EQ(again->trace_llm_calls_inserted, 0u);
  EXPECT_EQ(count_rows(d, "zuzadezuz.trace_llm_calls", "WHERE trace_id = 'big'"), "2600");
}

}  // namespace

// The PostgreSQL batch writes send each column as one array parameter. The rows they store must
// be the very rows that one-row statements with a scalar parameter per value store: the same
// bytes in every column (NULLs, long and non-ASCII texts, times below a microsecond, JSON),
// the same row ids in the same order, the same choice among rows with one key, the same
// errors. The reference rows are written by plain one-row INSERTs into a second database of
// the same server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/src/json/parse.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/column_arrays.hpp"
#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;
using postgres::Client;
using postgres::Param;
namespace json = dadur_base::json;
namespace oid = postgres::oid;

json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return *v->as_object();
}

Param opt_int4(const std::optional<std::int32_t>& v) { return v ? Param::int4(*v) : Param::null(oid::INT4); }
Param opt_int8(const std::optional<std::int64_t>& v) { return v ? Param::int8(*v) : Param::null(oid::INT8); }
Param opt_float8(const std::optional<double>& v) { return v ? Param::float8(*v) : Param::null(oid::FLOAT8); }
Param opt_ts(const std::optional<dadur_base::rfc3339::Instant>& v) {
  return v ? Param::timestamptz(*v) : Param::null(oid::TIMESTAMPTZ);
}

// An event row as scalar parameters, one per column of the insert.
std::vector<Param> event_params(const TraceEventRow& row) {
  const auto audit = trace_rows::audit_columns(row);
  return {Param::text(row.trace_id), Param::text(row.thought_id), Param::opt_text(row.task_id),
          Param::opt_text(row.step_point), Param::text(dadur_persist::schema::events::wire_str(row.event_type)),
          Param::int4(static_cast<std::int32_t>(row.attempt_index)), Param::timestamptz(row.ts),
          Param::opt_text(row.agent_name), Param::text(row.agent_id_hash), Param::opt_text(row.cognitive_state),
          Param::text(dadur_persist::schema::envelope::wire_str(row.trace_level)),
          Param::jsonb(trace_rows::payload_text(row)), opt_int4(row.cost_llm_calls), opt_int4(row.cost_tokens),
          opt_float8(row.cost_usd), Param::text(row.signature), Param::text(row.signing_key_id),
          Param::boolean(row.signature_verified), Param::text(row.schema_version), Param::boolean(row.pii_scrubbed),
          opt_int8(audit.sequence_number), Param::opt_text(audit.entry_hash), Param::opt_text(audit.signature),
          Param::opt_text(row.original_content_hash), Param::opt_text(row.scrub_signature),
          Param::opt_text(row.scrub_key_id), opt_ts(row.scrub_timestamp), Param::opt_text(row.agent_role),
          Param::opt_text(row.agent_template), Param::opt_text(row.deployment_domain),
          Param::opt_text(row.deployment_type), Param::opt_text(row.deployment_region),
          Param::opt_text(row.deployment_trust_mode), Param::text(types::wire_str(row.verification_source)),
          Param::text(row.cohort_scope), Param::opt_text(row.cohort_target_id),
          Param::opt_text(row.signature_ml_dsa_65), Param::opt_text(row.pubkey_ml_dsa_65),
          Param::opt_text(row.pqc_key_id)};
}

std::vector<Param> llm_call_params(const TraceLlmCallRow& row) {
  return {Param::text(row.trace_id), Param::text(row.thought_id), Param::opt_text(row.task_id),
          opt_int8(row.parent_event_id), Param::text(dadur_persist::schema::events::wire_str(row.parent_event_type)),
          Param::int4(static_cast<std::int32_t>(row.parent_attempt_index)),
          Param::int4(static_cast<std::int32_t>(row.attempt_index)), Param::timestamptz(row.ts),
          Param::float8(row.duration_ms), Param::text(row.handler_name), Param::text(row.service_name),
          Param::opt_text(row.model), Param::opt_text(row.base_url), Param::opt_text(row.response_model),
          opt_int4(row.prompt_tokens), opt_int4(row.completion_tokens), opt_int4(row.prompt_bytes),
          opt_int4(row.completion_bytes), opt_float8(row.cost_usd),
          Param::text(dadur_persist::schema::events::wire_str(row.status)), Param::opt_text(row.error_class),
          opt_int4(row.attempt_count), opt_int4(row.retry_count), Param::opt_text(row.prompt_hash),
          Param::opt_text(row.prompt), Param::opt_text(row.response_text)};
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += fmt::format("{}${}", i == 1 ? "" : ", ", i);
  return out;
}

// Writes a batch the way one-row statements do: each event row on its own (a row whose key is
// stored already is skipped), then the model-call rows of the events stored as new; with
// features, each new row carries its thought's features and older rows of the thought get them
// by an update. The counts as the batch write reports them.
backend::TraceBatchCounts reference_write(Client& c, const decompose::Decomposed& rows,
                                          std::span<const backend::FeaturesUpdate> features = {}) {
  EXPECT_TRUE(c.batch_execute("BEGIN").has_value());
  backend::TraceBatchCounts counts;
  std::vector<bool> inserted(rows.events.size(), false);
  for (std::size_t i = 0; i < rows.events.size(); ++i) {
    const auto& row = rows.events[i];
    auto params = event_params(row);
    std::string columns(trace_rows::TRACE_EVENT_INSERT_COLUMNS);
    if (!features.empty()) {
      std::optional<std::string> f;
      for (const auto& e : features) {
        if (e.agent_id_hash == row.agent_id_hash && e.trace_id == row.trace_id && e.thought_id == row.thought_id) {
          f = e.features_json;
        }
      }
      params.push_back(f ? Param::jsonb(*f) : Param::null(oid::JSONB));
      columns += ", extracted_features";
    }
    auto r = c.query(fmt::format("INSERT INTO zuzadezuz.trace_events ({}) VALUES ({}) ON CONFLICT ({}) DO NOTHING "
                                 "RETURNING event_id",
                                 columns, placeholders(params.size()), trace_rows::TRACE_EVENT_DEDUP_KEY),
                     params);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    inserted[i] = r && r->size() == 1;
    counts.trace_events_inserted += inserted[i] ? 1 : 0;
  }
  counts.trace_events_conflicted = rows.events.size() - counts.trace_events_inserted;
  for (const TraceLlmCallRow* call : trace_rows::calls_of_new_events(rows, inserted)) {
    auto params = llm_call_params(*call);
    auto r = c.execute(fmt::format("INSERT INTO zuzadezuz.trace_llm_calls ({}) VALUES ({})",
                                   trace_rows::TRACE_LLM_CALL_COLUMNS, placeholders(params.size())),
                       params);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    ++counts.trace_llm_calls_inserted;
  }
  for (const auto& e : features) {
    auto r = c.execute(
        "UPDATE zuzadezuz.trace_events SET extracted_features = $4 WHERE agent_id_hash = $1 AND trace_id = $2 "
        "AND thought_id = $3 AND extracted_features IS DISTINCT FROM $4",
        {Param::text(e.agent_id_hash), Param::text(e.trace_id), Param::text(e.thought_id), Param::jsonb(e.features_json)});
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
  EXPECT_TRUE(c.batch_execute("COMMIT").has_value());
  return counts;
}

// Every row of both tables, ids and all, as the server's own text of the row.
std::vector<std::string> table_texts(Client& c) {
  std::vector<std::string> out;
  for (const char* sql : {"SELECT t::text FROM zuzadezuz.trace_events t ORDER BY event_id",
                          "SELECT t::text FROM zuzadezuz.trace_llm_calls t ORDER BY call_id"}) {
    auto rows = c.query(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    if (!rows) continue;
    for (int i = 0; i < rows->size(); ++i) out.emplace_back(rows->value(i, 0));
    out.emplace_back("--");
  }
  return out;
}

class PostgresColumnArrays : public ::testing::Test {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_PG();
    store_ = std::make_unique<Dialect>(DialectKind::Postgres);
    reference_ = std::make_unique<Dialect>(DialectKind::Postgres);
    auto c = Client::connect(reference_->pg_url());
    ASSERT_TRUE(c.has_value()) << c.error().message;
    client_ = std::make_unique<Client>(std::move(*c));
    auto s = Client::connect(store_->pg_url());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_client_ = std::make_unique<Client>(std::move(*s));
  }
  const Backend& backend() const { return *store_->backend(); }

  std::unique_ptr<Dialect> store_, reference_;
  std::unique_ptr<Client> client_, store_client_;
};

// Rows of every shape: all optional values NULL, all set, empty texts, long texts, texts in
// many scripts, times on and between microseconds, numbers at their edges, rows sharing a key.
decompose::Decomposed varied_batch() {
  decompose::Decomposed out;
  const std::string long_text(1 << 20, 'x');
  const std::string unicode = "\xc3\xa9\xe2\x80\x8f\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 "
                              "\xf0\x9f\x98\x80\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x94\xac ' \" \\ , ( ) { } NULL";
  for (int t = 0; t < 6; ++t) {
    decompose::Decomposed one;
    const std::string id = fmt::format("tr-{}", t);
    auto bare = event("agent-a", id, ReasoningEventType::ThoughtStart, 10 * t);
    auto full = event("agent-a", id, ReasoningEventType::LlmCall, 10 * t + 1);
    full.ts = at(10 * t + 1, t == 0 ? 999'999'999u : 123'456'500u + static_cast<std::uint32_t>(t));
    full.task_id = t % 2 == 0 ? "" : unicode;
    full.step_point = "act";
    full.agent_name = unicode;
    full.cognitive_state = "";
    full.trace_level = dadur_persist::schema::TraceLevel::FullTraces;
    full.payload = object(fmt::format(R"({{"b":[1.50,{{"c":null}},1e400,-0.0],"a":"x\u00e9\ud83d\ude00","t":{}}})",
                                      t == 2 ? "\"" + long_text + "\"" : "\"\\\"\\\\\""));
    full.cost_llm_calls = t == 0 ? std::numeric_limits<std::int32_t>::min() : -5;
    full.cost_tokens = std::numeric_limits<std::int32_t>::max();
    full.cost_usd = t == 0 ? -0.0 : t == 1 ? 1e308 : t == 2 ? 5e-324 : 0.1;
    full.pii_scrubbed = true;
    full.original_content_hash = "h";
    full.scrub_signature = unicode;
    full.scrub_key_id = "node";
    full.scrub_timestamp = at(1, 500u * static_cast<std::uint32_t>(t));
    full.agent_role = "r";
    full.agent_template = "t";
    full.deployment_domain = "d";
    full.deployment_type = "y";
    full.deployment_region = "";
    full.deployment_trust_mode = "m";
    full.verification_source = VerificationSource::Edge;
    full.cohort_scope = "community";
    full.cohort_target_id = "c1";
    full.signature_ml_dsa_65 = long_text.substr(0, 4412);
    full.pubkey_ml_dsa_65 = "mlk";
    full.pqc_key_id = "pq";
    full.attempt_index = t == 3 ? 2147483647u : 0u;
    auto result = event("agent-a", id, ReasoningEventType::ActionResult, 10 * t + 2);
    result.payload = object(R"({"audit_sequence_number":9223372036854775807,"audit_entry_hash":"e","audit_signature":"s"})");
    // A second row with the key of `bare` and other values: the first of the two is stored.
    auto twin = bare;
    twin.agent_name = "twin";
    one.events = {bare, full, result, twin};

    auto call = llm_call(id, 10 * t + 1);
    call.ts = full.ts;
    call.parent_event_type = ReasoningEventType::LlmCall;
    call.parent_event_id = t == 4 ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()) : std::nullopt;
    call.parent_attempt_index = full.attempt_index;
    call.model = unicode;
    call.prompt = t == 1 ? long_text : "p";
    call.response_text = t == 2 ? std::optional<std::string>(unicode) : t == 3 ? std::optional<std::string>(long_text) : std::nullopt;
    call.prompt_tokens = t;
    call.cost_usd = t == 3 ? std::optional<double>(-0.0) : std::nullopt;
    call.duration_ms = t == 5 ? std::numeric_limits<double>::denorm_min() : 12.5;
    one.llm_calls = {call, llm_call(id, 10 * t + 3)};
    one.llm_call_events = {1, 1};
    out.append(std::move(one));
  }
  return out;
}

TEST_F(PostgresColumnArrays, StoredRowsAreThoseOfOneRowStatements) {
  const auto first = varied_batch();
  auto stored = backend().insert_trace_batch(first);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  const auto expected = reference_write(*client_, first);
  EXPECT_EQ(stored->trace_events_inserted, 18u);
  EXPECT_EQ(stored->trace_events_conflicted, 6u);
  EXPECT_EQ(stored->trace_llm_calls_inserted, 12u);
  EXPECT_EQ(stored->trace_events_inserted, expected.trace_events_inserted);
  EXPECT_EQ(stored->trace_llm_calls_inserted, expected.trace_llm_calls_inserted);

  // A second batch: some rows stored already (their model calls are not written again), some
  // new, with features for two thoughts.
  decompose::Decomposed second;
  for (int t = 4; t < 8; ++t) {
    decompose::Decomposed one;
    const std::string id = fmt::format("tr-{}", t);
    one.events = {event("agent-a", id, ReasoningEventType::ThoughtStart, 10 * t),
                  event("agent-a", id, ReasoningEventType::LlmCall, 10 * t + 1)};
    one.llm_calls = {llm_call(id, 10 * t + 1)};
    one.llm_call_events = {1};
    second.append(std::move(one));
  }
  const std::vector<backend::FeaturesUpdate> features = {
      {"agent-a", "tr-5", "tr-5-th", R"({"z": 1, "a": "\u00e9", "n": [1.0, 2e2]})"},
      {"agent-a", "tr-7", "tr-7-th", R"({"k": null})"}};
  auto written = backend().insert_trace_batch_with_features(second, features);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_FALSE(written->features_error.has_value());
  const auto expected_second = reference_write(*client_, second, features);
  EXPECT_EQ(written->counts.trace_events_inserted, expected_second.trace_events_inserted);
  EXPECT_EQ(written->counts.trace_events_conflicted, expected_second.trace_events_conflicted);
  EXPECT_EQ(written->counts.trace_llm_calls_inserted, expected_second.trace_llm_calls_inserted);
  // The THOUGHT_START rows of tr-4 and tr-5 are stored already.
  EXPECT_EQ(written->counts.trace_events_inserted, 6u);
  EXPECT_EQ(written->counts.trace_llm_calls_inserted, 4u);

  // Features only for a thought stored before: the new rows carry none.
  decompose::Decomposed third;
  third.events = {event("agent-a", "tr-9", ReasoningEventType::ThoughtStart, 90)};
  const std::vector<backend::FeaturesUpdate> old_only = {{"agent-a", "tr-0", "tr-0-th", R"({"late": true})"}};
  auto late = backend().insert_trace_batch_with_features(third, old_only);
  ASSERT_TRUE(late.has_value()) << late.error().to_string();
  EXPECT_FALSE(late->features_error.has_value());
  EXPECT_EQ(late->counts.trace_events_inserted, 1u);
  reference_write(*client_, third, old_only);

  // The event insert alone, with every row stored already.
  auto again = backend().insert_trace_events_batch(first.events);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->inserted, 0u);
  EXPECT_EQ(again->skipped, first.events.size());
  EXPECT_TRUE(reference_write(*client_, decompose::Decomposed{first.events, {}, {}}).trace_events_inserted == 0);

  const auto got = table_texts(*store_client_);
  const auto want = table_texts(*client_);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.size(), 18u + 6u + 1u + 1u + 12u + 4u + 1u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
}

// A value the server refuses fails the batch with the server's message, as a scalar parameter
// of it would, and stores nothing.
TEST_F(PostgresColumnArrays, ValuesTheServerRefusesFailTheBatchAlike) {
  struct Case {
    const char* name;
    std::function<void(TraceEventRow&)> spoil;
  };
  const Case cases[] = {
      {"a JSON string holding U+0000", [](TraceEventRow& r) { r.payload = object(R"({"a":"\u0000"})"); }},
      {"a text that is not UTF-8", [](TraceEventRow& r) { r.agent_name = std::string("\xff\xfe", 2); }},
      {"a cohort scope outside the allowed set", [](TraceEventRow& r) { r.cohort_scope = "nowhere"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = event("agent-a", "tr-bad", ReasoningEventType::LlmCall, 1);
    c.spoil(bad);
    decompose::Decomposed rows;
    rows.events = {event("agent-a", "tr-bad", ReasoningEventType::ThoughtStart, 0), bad};
    auto failed = backend().insert_trace_batch(rows);
    ASSERT_FALSE(failed.has_value());
    auto scalar = client_->query(fmt::format("INSERT INTO zuzadezuz.trace_events ({}) VALUES ({})",
                                             trace_rows::TRACE_EVENT_INSERT_COLUMNS, placeholders(39)),
                                 event_params(bad));
    ASSERT_FALSE(scalar.has_value());
    EXPECT_EQ(failed.error().to_string(), "backend: insert trace_events: " + scalar.error().message);
    EXPECT_EQ(count_rows(*store_, "zuzadezuz.trace_events"), "0");
  }
}

// A text holding a NUL byte cannot be stored in a PostgreSQL text column. A scalar text
// parameter is cut at the first NUL (the row is stored with another value than it was given);
// the array form hands the server the whole value, which it refuses: the batch fails whole.
TEST_F(PostgresColumnArrays, ATextHoldingANulByteFailsTheBatchInsteadOfBeingCut) {
  auto bad = event("agent-a", "tr-nul", ReasoningEventType::LlmCall, 1);
  bad.agent_name = std::string("before\0after", 12);
  decompose::Decomposed rows;
  rows.events = {event("agent-a", "tr-nul", ReasoningEventType::ThoughtStart, 0), bad};
  auto failed = backend().insert_trace_batch(rows);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "backend: insert trace_events: ERROR: invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_EQ(count_rows(*store_, "zuzadezuz.trace_events"), "0");
}

// The arrays' binary form, read back by the server element by element.
TEST(PostgresColumnArrayForm, ElementsAndNullsReadBackAsSent) {
  DADUR_REQUIRE_PG();
  Dialect d(DialectKind::Postgres);
  auto c = Client::connect(d.pg_url());
  ASSERT_TRUE(c.has_value());
  using postgres::ColumnArrays;
  using postgres::ColumnType;
  const ColumnType types[] = {ColumnType::Text,  ColumnType::Int4,  ColumnType::Int8,        ColumnType::Float8,
                              ColumnType::Bool,  ColumnType::Jsonb, ColumnType::Timestamptz};
  ColumnArrays cols(types);
  cols.text("");
  cols.int4(std::numeric_limits<std::int32_t>::min());
  cols.int8(std::numeric_limits<std::int64_t>::min());
  cols.float8(-0.0);
  cols.boolean(false);
  cols.jsonb(R"({"b":1,"a":[]})");
  cols.timestamptz(at(0, 1'500));
  cols.opt_text(std::nullopt);
  cols.int4(std::nullopt);
  cols.int8(std::nullopt);
  cols.float8(std::nullopt);
  cols.boolean(true);
  cols.jsonb(std::nullopt);
  cols.timestamptz(std::nullopt);
  EXPECT_EQ(cols.rows(), 2u);
  auto rows = c->query(fmt::format("SELECT format('%s|%s|%s|%s|%s|%s|%s', a, b, c, d::text, e, f, g AT TIME ZONE 'UTC'), "
                                   "ord FROM unnest({}) WITH ORDINALITY AS u (a, b, c, d, e, f, g, ord)",
                                   cols.unnest_arguments()),
                       cols.params());
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2);
  EXPECT_EQ(rows->value(0, 0), "|-2147483648|-9223372036854775808|-0|f|{\"a\": [], \"b\": 1}|2024-05-01 12:00:00.000002");
  EXPECT_EQ(rows->value(1, 0), "||||t||");
}

}  // namespace

#include "persist/schema/envelope.hpp"

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "persist/schema/tests/fixtures.hpp"

namespace dadur_persist::schema {
namespace {

using namespace dadur_persist::schema::testing;

std::string events_of(std::string_view trace) { return "[" + event_json(trace) + "]"; }

std::string batch_with_data(std::string_view data, std::string_view version = "2.7.0") {
  return batch_json(events_of(trace_json("", version, "[" + component_json(data) + "]")));
}

const CompleteTrace& first_trace(const BatchEnvelope& b) { return std::get<CompleteTraceEvent>(b.events.at(0)).trace; }

TEST(BatchEnvelope, ReadsAWholeBatch) {
  std::string body = batch_json(events_of(trace_json(R"(,"task_id":"task-9","cohort_scope":"self")")), "3.0.0",
                                R"(,"correlation_metadata":{"user_latitude":"52.1","note":[1,{"x":null}]})");
  auto b = BatchEnvelope::from_json(body);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->trace_level, TraceLevel::FullTraces);
  EXPECT_EQ(b->trace_schema_version, "3.0.0");
  EXPECT_TRUE(b->trace_schema_version.is_builtin());
  ASSERT_EQ(b->events.size(), 1u);
  const auto& ev = std::get<CompleteTraceEvent>(b->events[0]);
  EXPECT_EQ(ev.trace_level, TraceLevel::Detailed);
  EXPECT_EQ(ev.trace.trace_level, TraceLevel::Generic);
  EXPECT_EQ(ev.trace.task_id, "task-9");
  EXPECT_EQ(ev.trace.cohort_scope, "self");
  EXPECT_EQ(ev.trace.components.at(0).timestamp.wire_text(), "2025-03-01T10:00:00.120+01:00");
  ASSERT_TRUE(b->correlation_metadata);
  EXPECT_EQ(b->correlation_metadata->user_latitude, "52.1");
  EXPECT_FALSE(b->correlation_metadata->user_longitude);
  // 2025-03-01 09:00:00 UTC, read leniently, is written back in the writer form.
  auto text = b->to_json();
  EXPECT_NE(text.find(R"("consent_timestamp":"2025-03-01T09:00:00Z")"), std::string::npos) << text;
}

TEST(BatchEnvelope, DefaultsAndOmissions) {
  std::string body = batch_json(events_of(trace_json()));
  // Without trace_schema_version (the fixture always writes one, so cut it out).
  auto pos = body.find(R"(,"trace_schema_version":"2.7.0")", body.rfind("full_traces"));
  ASSERT_NE(pos, std::string::npos);
  body.erase(pos, std::string_view(R"(,"trace_schema_version":"2.7.0")").size());
  auto b = BatchEnvelope::from_json(body);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->trace_schema_version, "2.7.legacy");
  EXPECT_FALSE(b->correlation_metadata);
  auto text = b->to_json();
  EXPECT_NE(text.find(R"("trace_level":"full_traces","trace_schema_version":"2.7.legacy"})"), std::string::npos) << text;
  EXPECT_EQ(text.find("correlation_metadata"), std::string::npos);

  // Null metadata is unset; metadata with nothing set is written as an empty object.
  auto null_meta = BatchEnvelope::from_json(batch_json(events_of(trace_json()), "2.7.0", R"(,"correlation_metadata":null)"));
  ASSERT_TRUE(null_meta);
  EXPECT_FALSE(null_meta->correlation_metadata);
  auto empty_meta = BatchEnvelope::from_json(batch_json(events_of(trace_json()), "2.7.0", R"(,"correlation_metadata":{})"));
  ASSERT_TRUE(empty_meta);
  EXPECT_NE(empty_meta->to_json().find(R"("correlation_metadata":{}})"), std::string::npos);
}

TEST(BatchEnvelope, MemberOrderDoesNotMatterAndWritingIsStable) {
  std::string forward = batch_json(events_of(trace_json()));
  std::string reverse =
      R"({"correlation_metadata":{"agent_role":"r"},"trace_schema_version":"2.7.0","trace_level":"full_traces",)"
      R"("consent_timestamp":"2025-03-01T09:00:00Z","batch_timestamp":"2025-03-01T10:00:00Z","events":)" +
      events_of(trace_json()) + "}";
  auto a = BatchEnvelope::from_json(forward);
  auto b = BatchEnvelope::from_json(reverse);
  ASSERT_TRUE(a && b);
  a->correlation_metadata = CorrelationMetadata{.agent_role = "r"};
  EXPECT_EQ(*a, *b);
  // Reading the writer's output gives the same record, and writing it again the same text.
  auto text = b->to_json();
  auto again = BatchEnvelope::from_json(text);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *b);
  EXPECT_EQ(again->to_json(), text);
  // The value form holds the same members, listed by key.
  auto parsed = dadur_base::json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(b->to_value(), *parsed);
}

TEST(BatchEnvelope, TimestampsAreNormalisedToUtc) {
  auto b = BatchEnvelope::from_json(
      R"({"events":[)" + event_json(trace_json()) +
      R"(],"batch_timestamp":"2025-03-01 11:00:00 +01:00","consent_timestamp":"2025-3-1 10:0:0+0100","trace_level":"generic"})");
  ASSERT_TRUE(b) << b.error().to_string();
  auto text = b->to_json();
  EXPECT_NE(text.find(R"("batch_timestamp":"2025-03-01T10:00:00Z","consent_timestamp":"2025-03-01T09:00:00Z")"),
            std::string::npos)
      << text;
  // The traces' own timestamps keep their received text byte for byte.
  EXPECT_NE(text.find(R"("completed_at":"2025-03-01t10:00:01.5z")"), std::string::npos);
}

TEST(BatchEnvelope, PositionalForms) {
  std::string trace = trace_json();
  // The envelope as an array of its members (the last two left off), its event as [tag, trace, level].
  auto b = BatchEnvelope::from_json(R"([[["complete_trace",)" + trace +
                                    R"(,"generic"]],"2025-03-01T10:00:00Z","2025-03-01T10:00:00Z","detailed"])");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->trace_schema_version, "2.7.legacy");
  EXPECT_EQ(b->trace_level, TraceLevel::Detailed);
  EXPECT_EQ(std::get<CompleteTraceEvent>(b->events[0]).trace_level, TraceLevel::Generic);
  // Metadata as an array, elements left off at the end.
  auto m = BatchEnvelope::from_json(batch_json(events_of(trace), "2.7.0", R"(,"correlation_metadata":["eu",null,"r"])"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->correlation_metadata, (CorrelationMetadata{.deployment_region = "eu", .agent_role = "r"}));
}

TEST(BatchEnvelope, SkipsUnknownMembersEverywhere) {
  auto b = BatchEnvelope::from_json(
      batch_json("[" + std::string(R"({"note":{"a":[1,2]},"event_type":"complete_trace","trace_level":"generic","trace":)") +
                     trace_json(R"(,"note":[{"deep":[true]}])") + "}]",
                 "2.7.0", R"(,"note":"x","correlation_metadata":{"note":5})"));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->correlation_metadata, CorrelationMetadata{});
}

struct Refused {
  std::string name;
  std::string body;
  std::string_view kind;
  std::string message;  // the display text, or its start when it ends in "..."
};

void expect_refused(const Refused& c) {
  auto r = BatchEnvelope::from_json(c.body);
  ASSERT_FALSE(r.has_value()) << c.name;
  EXPECT_EQ(r.error().kind_code(), c.kind) << c.name << ": " << r.error().to_string();
  std::string text = r.error().to_string();
  if (c.message.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - 3))) << c.name << ": " << text;
  } else {
    EXPECT_EQ(text, c.message) << c.name;
  }
}

constexpr std::string_view kJson = "schema_malformed_json";
constexpr std::string_view kVersion = "schema_unsupported_version";
constexpr std::string_view kMissing = "schema_missing_field";
constexpr std::string_view kDeep = "schema_data_too_deep";

TEST(BatchEnvelope, RefusesMalformedBatches) {
  std::string trace = trace_json();
  std::string ev = event_json(trace);
  const std::string supported = R"(; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])";
  const Refused cases[] = {
      {"empty body", "", kJson, "malformed JSON: EOF while parsing a value at line 1 column 0"},
      {"not an object", "true", kJson, "malformed JSON: invalid type: boolean `true`, expected struct BatchEnvelope..."},
      {"no events", R"({"batch_timestamp":"2025-03-01T10:00:00Z"})", kJson,
       "malformed JSON: missing field `events` at line 1 column 42"},
      {"no consent", R"({"trace_level":"generic","events":[],"batch_timestamp":"2025-03-01T10:00:00Z"})", kJson,
       "malformed JSON: missing field `consent_timestamp`..."},
      {"events twice", batch_json("[],\"events\":[]"), kJson, "malformed JSON: duplicate field `events` at line 1 column 21"},
      {"events not an array", batch_json("{}"), kJson, "malformed JSON: invalid type: map, expected a sequence..."},
      {"empty events", batch_json("[]"), kMissing, "missing required field: events"},
      {"version 2.8.0", batch_json("[" + ev + "]", "2.8.0"), kVersion, R"(unsupported trace_schema_version: "2.8.0")" + supported},
      {"empty version", batch_json("[" + ev + "]", ""), kVersion, R"(unsupported trace_schema_version: "")" + supported},
      {"version with a blank", batch_json("[" + ev + "]", "2.7.legacy "), kVersion,
       R"(unsupported trace_schema_version: "2.7.legacy ")" + supported},
      {"version 9.9, empty events", batch_json("[]", "9.9"), kVersion, R"(unsupported trace_schema_version: "9.9")" + supported},
      {"version null", R"({"events":[],"batch_timestamp":"2025-03-01T10:00:00Z","consent_timestamp":"2025-03-01T10:00:00Z","trace_level":"generic","trace_schema_version":null})",
       kJson, "malformed JSON: invalid type: null, expected a string at line 1 column 148"},
      {"trace level in capitals", batch_json("[" + ev + "]", "2.7.0").replace(batch_json("[" + ev + "]", "2.7.0").find("full_traces"), 11, "FULL_TRACES"),
       kJson, "malformed JSON: unknown variant `FULL_TRACES`, expected one of `generic`, `detailed`, `full_traces`..."},
      {"batch timestamp without zone", R"({"events":[)" + ev + R"(],"batch_timestamp":"2024-05-01T10:00:00","consent_timestamp":"2025-03-01T10:00:00Z","trace_level":"generic"})",
       kJson, "malformed JSON: premature end of input..."},
      {"batch timestamp a number", R"({"events":[],"batch_timestamp":5})", kJson,
       "malformed JSON: invalid type: integer `5`, expected an RFC 3339 formatted date and time string..."},
      {"event of another type", batch_json(R"([{"event_type":"partial_trace","trace":{},"trace_level":"generic"}])"), kJson,
       "malformed JSON: unknown variant `partial_trace`, expected `complete_trace` at line 1 column 40"},
      {"event type a number", batch_json(R"([{"event_type":5}])"), kJson,
       "malformed JSON: invalid type: integer `5`, expected variant identifier..."},
      {"event without type", batch_json("[{\"trace\":" + trace + ",\"trace_level\":\"generic\"}]"), kJson,
       "malformed JSON: missing field `event_type`..."},
      {"event type twice", batch_json(R"([{"event_type":"complete_trace","event_type":"complete_trace"}])"), kJson,
       "malformed JSON: duplicate field `event_type`..."},
      {"event without its level", batch_json("[{\"event_type\":\"complete_trace\",\"trace\":" + trace + "}]"), kJson,
       "malformed JSON: missing field `trace_level`..."},
      {"event without trace or level", batch_json(R"([{"event_type":"complete_trace"}])"), kJson,
       "malformed JSON: missing field `trace`..."},
      {"event a string", batch_json("[\"complete_trace\"]"), kJson,
       "malformed JSON: invalid type: string \"complete_trace\", expected internally tagged enum BatchEvent..."},
      {"event array too short", batch_json("[[\"complete_trace\"," + trace + "]]"), kJson,
       "malformed JSON: invalid length 1, expected struct variant BatchEvent::CompleteTrace with 2 elements..."},
      {"envelope array too short", R"([[],"2025-03-01T10:00:00Z"])", kJson,
       "malformed JSON: invalid length 2, expected struct BatchEnvelope with 6 elements at line 1 column 27"},
      {"envelope array too long", R"([[],"2025-03-01T10:00:00Z","2025-03-01T10:00:00Z","generic","2.7.0",null,1])", kJson,
       "malformed JSON: trailing characters..."},
      {"latitude as a number", batch_json("[" + ev + "]", "2.7.0", R"(,"correlation_metadata":{"user_latitude":52.1})"), kJson,
       "malformed JSON: invalid type: floating point `52.1`, expected a string..."},
      {"metadata member twice", batch_json("[" + ev + "]", "2.7.0", R"(,"correlation_metadata":{"agent_role":"a","agent_role":"a"})"),
       kJson, "malformed JSON: duplicate field `agent_role`..."},
      {"unknown member of invalid JSON", batch_json("[" + ev + "]", "2.7.0", R"(,"note":[1,})"), kJson, "malformed JSON: ..."},
      {"a second document", batch_json("[" + ev + "]") + "{}", kJson, "malformed JSON: trailing characters..."},
      {"text after the document", batch_json("[" + ev + "]") + " x", kJson, "malformed JSON: trailing characters..."},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST(BatchEnvelope, TrailingWhitespaceIsAccepted) {
  EXPECT_TRUE(BatchEnvelope::from_json(one_event_batch() + " \n\t\r\n"));
  EXPECT_TRUE(BatchEnvelope::from_json(" \n" + one_event_batch()));
}

TEST(BatchEnvelope, DocumentNestingBound) {
  // The envelope is level 1: a skipped member holding 126 nested arrays makes 127 levels and
  // reads; 127 arrays make 128 and fail, skipped or not.
  std::string events = "[" + event_json(trace_json()) + "]";
  EXPECT_TRUE(BatchEnvelope::from_json(batch_json(events, "2.7.0", ",\"x\":" + nested_arrays(126))));
  expect_refused({"128 levels in a skipped member", batch_json(events, "2.7.0", ",\"x\":" + nested_arrays(127)), kJson,
                  "malformed JSON: recursion limit exceeded..."});
  expect_refused({"128 levels in the metadata", batch_json(events, "2.7.0", ",\"correlation_metadata\":{\"x\":" + nested_arrays(126) + "}"),
                  kJson, "malformed JSON: recursion limit exceeded..."});
  // Inside component data the document bound is met before the data check: the data object is
  // level 7, so 121 nested arrays below it reach level 128.
  expect_refused({"128 levels in data", batch_with_data("{\"a\":" + nested_arrays(121) + "}"), kJson,
                  "malformed JSON: recursion limit exceeded..."});
  expect_refused({"127 levels in data", batch_with_data("{\"a\":" + nested_arrays(120) + "}"), kDeep,
                  "component data blob exceeds max depth (32)"});
  // Far deeper input fails the same way, without exhausting the stack.
  expect_refused({"100000 levels", batch_json(events, "2.7.0", ",\"x\":" + nested_arrays(100000)), kJson,
                  "malformed JSON: recursion limit exceeded..."});
}

TEST(BatchEnvelope, ComponentDataDepth) {
  struct Case {
    std::string data;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":" + nested_arrays(32) + "}", true},          // innermost empty array at depth 32
      {"{\"a\":" + nested_arrays(31, "5") + "}", true},     // number at depth 32
      {"{\"a\":" + nested_arrays(32, "5") + "}", false},    // number at depth 33
      {"{\"a\":" + nested_arrays(32, "[]") + "}", false},   // empty array at depth 33
      {"{\"b\":1,\"a\":" + [] {
         std::string s;
         for (int i = 0; i < 16; ++i) s += "{\"o\":[";
         s += "{}";
         for (int i = 0; i < 16; ++i) s += "]}";
         return s;
       }() + "}",
       false},  // objects and arrays mixed: the innermost {} sits at depth 33
      {"{\"a\":" + [] {
         std::string s;
         for (int i = 0; i < 16; ++i) s += "{\"o\":[";
         s.resize(s.size() - 1);  // the last level is the object itself: {} at depth 32
         s += "{}}";
         for (int i = 0; i < 15; ++i) s += "]}";
         return s;
       }() + "}",
       true},
  };
  for (const auto& c : cases) {
    auto r = BatchEnvelope::from_json(batch_with_data(c.data));
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << c.data << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.data;
      EXPECT_EQ(r.error().to_string(), "component data blob exceeds max depth (32)");
      EXPECT_EQ(r.error().detail(), "32");
    }
  }
}

TEST(BatchEnvelope, DeploymentProfileRule) {
  std::string with_profile = trace_json(",\"deployment_profile\":" + profile_json(), "2.7.9");
  std::string null_profile = trace_json(",\"deployment_profile\":null", "2.7.9");
  // The trace's own version decides, whatever the envelope declares.
  expect_refused({"2.7.9 trace in a 2.7.0 batch", one_event_batch("2.7.9", "2.7.0"), kMissing,
                  "missing required field: deployment_profile"});
  expect_refused({"null profile", batch_json(events_of(null_profile)), kMissing, "missing required field: deployment_profile"});
  EXPECT_TRUE(BatchEnvelope::from_json(one_event_batch("2.7.0", "2.7.9")));
  EXPECT_TRUE(BatchEnvelope::from_json(batch_json(events_of(with_profile))));
  // A trace version outside the list is not refused; only the batch's is compared.
  EXPECT_TRUE(BatchEnvelope::from_json(one_event_batch("9.9", "2.7.0")));
}

TEST(BatchEnvelope, FirstFailureWins) {
  std::string too_deep = trace_json("", "2.7.0", "[" + component_json("{\"a\":" + nested_arrays(33) + "}") + "]");
  std::string no_profile = trace_json("", "2.7.9");
  // An earlier event's missing profile is reported before a later event's deep data...
  expect_refused({"profile first", batch_json("[" + event_json(no_profile) + "," + event_json(too_deep) + "]"), kMissing,
                  "missing required field: deployment_profile"});
  // ...and within one event the data check comes first.
  std::string both = trace_json("", "2.7.9", "[" + component_json("{\"a\":" + nested_arrays(33) + "}") + "]");
  expect_refused({"depth first", batch_json("[" + event_json(both) + "]"), kDeep, "component data blob exceeds max depth (32)"});
  // The version check comes before the empty-events check.
  expect_refused({"version before events", batch_json("[]", "2.8.0"), kVersion, "unsupported trace_schema_version: ..."});
}

TEST(BatchEnvelope, ReadsFromAValueWithoutBatchChecks) {
  auto v = dadur_base::json::parse(batch_json("[]", "2.8.0"));
  ASSERT_TRUE(v);
  auto b = BatchEnvelope::from_value(*v);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->trace_schema_version, "2.8.0");
  EXPECT_FALSE(b->trace_schema_version.is_builtin());
  auto full = dadur_base::json::parse(one_event_batch());
  ASSERT_TRUE(full);
  auto from_text = BatchEnvelope::from_json(one_event_batch());
  auto from_value = BatchEnvelope::from_value(*full);
  ASSERT_TRUE(from_text && from_value);
  EXPECT_EQ(*from_text, *from_value);
  // Failures read from a value carry no position.
  auto bad = dadur_base::json::parse(R"({"events":[{"event_type":"complete_trace"}]})");
  ASSERT_TRUE(bad);
  auto e = BatchEnvelope::from_value(*bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "missing field `trace`");
}

TEST(BatchEnvelope, FromBytes) {
  std::string body = one_event_batch();
  auto b = BatchEnvelope::from_json(dadur_base::as_bytes(body));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(first_trace(*b).trace_id, "tr-1");
}

}  // namespace
}  // namespace dadur_persist::schema

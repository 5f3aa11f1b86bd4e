// Graph memory's codecs and statement builders: the records' JSON forms, the attribute cap,
// the SQLite date-time forms, the WHERE clauses of both dialects, the SQLite row decoders and
// the error mappings fed real violations by SQLite and PostgreSQL.
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "persist/graph/postgres.hpp"
#include "persist/graph/sqlite.hpp"
#include "persist/store/tests/dialects.hpp"

namespace dadur_persist::graph {
namespace {

using store::store_testing::Dialect;
using store::store_testing::DialectKind;

// ---- JSON forms ---------------------------------------------------------------------------

template <class T>
std::string round_trip(std::string_view text) {
  auto value = json::from_text<T>(text);
  if (!value) return "error: " + value.error().to_string();
  return json::to_text(*value);
}

TEST(GraphJson, RecordsReadAndWriteTheirForms) {
  const std::string node_head =
      R"("node_id":"n","scope":"LOCAL","node_type":"t","version":1,"updated_by":"u","updated_at":"2026-01-02T03:04:05Z","created_at":"2026-01-02T03:04:05Z")";
  struct Case {
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;  // the text written back, or "error: ..." (a prefix of the message)
  };
  const Case cases[] = {
      // Absent optional members are left out; signature_verified defaults to false.
      {round_trip<GraphNode>, "{" + node_head + R"(,"attributes":{"b":1,"a":1.50}})",
       R"({"node_id":"n","scope":"LOCAL","node_type":"t","attributes":{"a":1.50,"b":1},"version":1,"updated_by":"u","updated_at":"2026-01-02T03:04:05Z","created_at":"2026-01-02T03:04:05Z","signature_verified":false})"},
      {round_trip<GraphNode>, "{" + node_head + R"(,"attributes":null,"signature":null,"persist_row_hash":"x"})",
       R"({"node_id":"n","scope":"LOCAL","node_type":"t","attributes":null,"version":1,"updated_by":"u","updated_at":"2026-01-02T03:04:05Z","created_at":"2026-01-02T03:04:05Z","signature_verified":false})"},
      {round_trip<GraphNode>, "{" + node_head + R"(,"attributes":[-0,1e2,-1]})",
       R"({"node_id":"n","scope":"LOCAL","node_type":"t","attributes":[0,1e2,-1],"version":1,"updated_by":"u","updated_at":"2026-01-02T03:04:05Z","created_at":"2026-01-02T03:04:05Z","signature_verified":false})"},
      {round_trip<GraphNode>, "{" + node_head + "}", "error: missing field `attributes`"},
      {round_trip<GraphNode>, R"({"scope":"LOCAL"})", "error: missing field `node_id`"},
      {round_trip<GraphNode>, R"({"node_id":"a","node_id":"a"})", "error: duplicate field `node_id`"},
      {round_trip<GraphNode>, "{" + node_head + R"(,"attributes":{},"signature_verified":null})", "error: invalid type: null"},
      {round_trip<GraphNode>,
       R"({"node_id":"n","scope":"local","node_type":"t"})",
       "error: unknown variant `local`, expected one of `LOCAL`, `IDENTITY`, `ENVIRONMENT`, `COMMUNITY`"},
      {round_trip<GraphNode>,
       R"({"node_id":"n","scope":"LOCAL","node_type":"t","attributes":1,"version":2147483648})",
       "error: invalid value: integer `2147483648`"},
      {round_trip<GraphNode>, R"({"node_id":"n","scope":"LOCAL","node_type":"t","attributes":1,"version":1.0})",
       "error: invalid type: floating point `1.0`"},
      // Date-times: offsets read as UTC; fractions written with 3, 6 or 9 digits only when set.
      {round_trip<ListCursor>, R"({"version":"v1","last_ts":"2026-01-02T03:04:05+02:00","last_id":"x"})",
       R"({"version":"v1","last_ts":"2026-01-02T01:04:05Z","last_id":"x"})"},
      {round_trip<ListCursor>, R"({"version":"v1","last_ts":"2026-01-02T03:04:05.1Z","last_id":"x"})",
       R"({"version":"v1","last_ts":"2026-01-02T03:04:05.100Z","last_id":"x"})"},
      {round_trip<ListCursor>, R"({"version":"v1","last_ts":"2026-01-02T03:04:05.000006Z","last_id":"x"})",
       R"({"version":"v1","last_ts":"2026-01-02T03:04:05.000006Z","last_id":"x"})"},
      // Edges: absent attributes read as null, absent weight is left out.
      {round_trip<GraphEdge>,
       R"({"edge_id":"e","source_node_id":"a","target_node_id":"b","scope":"IDENTITY","relationship":"r","created_at":"2026-01-02T03:04:05Z"})",
       R"({"edge_id":"e","source_node_id":"a","target_node_id":"b","scope":"IDENTITY","relationship":"r","attributes":null,"created_at":"2026-01-02T03:04:05Z"})"},
      {round_trip<GraphEdge>,
       R"({"edge_id":"e","source_node_id":"a","target_node_id":"b","scope":"IDENTITY","relationship":"r","weight":0.5,"attributes":{},"created_at":"2026-01-02T03:04:05Z"})",
       R"({"edge_id":"e","source_node_id":"a","target_node_id":"b","scope":"IDENTITY","relationship":"r","weight":0.5,"attributes":{},"created_at":"2026-01-02T03:04:05Z"})"},
      {round_trip<GraphEdge>, R"({"edge_id":"e"})", "error: missing field `source_node_id`"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.input);
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.input << "\n got " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

TEST(GraphJson, InputOnlyRecordsTakeTheirDefaultsAndRefusals) {
  auto config = json::from_text<TraversalConfig>(R"({"max_depth":17,"edge_relationships":[],"direction":"both"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->per_level_limit, 1024u);
  EXPECT_EQ(config->max_depth, 17u);  // the traversal refuses it, not the reader
  const char* refused[] = {
      R"({"max_depth":1,"edge_relationships":["r"],"direction":"both","per_level_limit":null})",
      R"({"max_depth":-1,"edge_relationships":["r"],"direction":"both"})",
      R"({"max_depth":1,"edge_relationships":["r"],"direction":"Both"})",
  };
  for (const char* text : refused) EXPECT_FALSE(json::from_text<TraversalConfig>(text)) << text;

  auto empty = json::from_text<NodeFilter>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->scope || empty->node_type || empty->attributes_contains || empty->exclude);
  auto nulls = json::from_text<NodeFilter>(R"({"scope":"COMMUNITY","attributes_contains":null,"exclude":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->scope, GraphScope::Community);
  EXPECT_FALSE(nulls->attributes_contains);
  auto deep = json::from_text<NodeFilter>(R"({"attributes_contains":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().to_string().starts_with("recursion limit exceeded")) << deep.error().to_string();

  NodeListPage page;
  EXPECT_EQ(json::to_text(page), R"({"items":[]})");
  EXPECT_EQ(Error::attributes_too_large(5000, 4096).to_string(), "attributes too large: 5000 bytes exceeds cap of 4096");
  EXPECT_EQ(Error::attributes_too_large(5000, 4096).code(), "kavrigraph_attributes_too_large");
}

// ---- the attribute cap ----------------------------------------------------------------------

class CapVariable : public ::testing::TestWithParam<std::pair<std::optional<std::string>, std::uint64_t>> {};

TEST_P(CapVariable, ReadsDigitsWithOneLeadingPlusElseTheDefault) {
  const auto& [value, cap] = GetParam();
  if (value) {
    ::setenv(service::MAX_ATTRIBUTES_ENV, value->c_str(), 1);
  } else {
    ::unsetenv(service::MAX_ATTRIBUTES_ENV);
  }
  EXPECT_EQ(service::attributes_cap(), cap);
  // A text of exactly the cap passes; one byte more is refused unless it is a bulk import.
  if (cap > 0 && cap < 100000) {
    const json::Value at_cap(std::string(cap - 2, 'x'));  // the quotes take two bytes
    EXPECT_TRUE(sqlite::encode_attributes(at_cap, false));
    const json::Value over(std::string(cap - 1, 'x'));
    auto refused = sqlite::encode_attributes(over, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), fmt::format("attributes too large: {} bytes exceeds cap of {}", cap + 1, cap));
    EXPECT_TRUE(postgres::encode_attributes(over, true));
    EXPECT_FALSE(postgres::encode_attributes(over, false));
  }
  if (cap == 0) {
    EXPECT_FALSE(sqlite::encode_attributes(json::Value(json::Object{}), false));
  }
  ::unsetenv(service::MAX_ATTRIBUTES_ENV);
}

INSTANTIATE_TEST_SUITE_P(
    Graph, CapVariable,
    ::testing::Values(std::pair<std::optional<std::string>, std::uint64_t>{std::nullopt, 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{"2048", 2048},
                      std::pair<std::optional<std::string>, std::uint64_t>{"+2048", 2048},
                      std::pair<std::optional<std::string>, std::uint64_t>{"0", 0},
                      std::pair<std::optional<std::string>, std::uint64_t>{"-1", 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{" 2048", 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{"2_048", 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{"abc", 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{"", 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{"+", 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{"++5", 1048576},
                      std::pair<std::optional<std::string>, std::uint64_t>{"18446744073709551615",
                                                                           18446744073709551615ull},
                      std::pair<std::optional<std::string>, std::uint64_t>{"18446744073709551616", 1048576}));

TEST(GraphAttributes, TextIsCompactSortedUtf8CountedInBytes) {
  auto value = json::parse(R"({"k":"\u00e9"})");
  ASSERT_TRUE(value);
  auto text = sqlite::encode_attributes(*value, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"k\":\"\xc3\xa9\"}");
  EXPECT_EQ(text->size(), 10u);
  ::setenv(service::MAX_ATTRIBUTES_ENV, "9", 1);
  auto refused = sqlite::encode_attributes(*value, false);
  ::unsetenv(service::MAX_ATTRIBUTES_ENV);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().size(), 10u);
  auto nested = json::parse(R"({"b":{"d":[1,{"z":true,"y":null}],"c":"\n"},"a":-0})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(attributes_text(*nested), R"({"a":0,"b":{"c":"\n","d":[1,{"y":null,"z":true}]}})");
}

// ---- SQLite date-times ------------------------------------------------------------------------

TEST(GraphSqliteTime, FormatsSixDigitsAndReadsBothStoredForms) {
  auto at = [](const char* text) { return dadur_base::rfc3339::parse_strict(text)->instant; };
  EXPECT_EQ(sqlite::fmt_datetime(at("2026-01-02T03:04:05.000006789Z")), "2026-01-02T03:04:05.000006Z");
  EXPECT_EQ(sqlite::fmt_datetime(at("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05.000000Z");
  struct Case {
    const char* raw;
    const char* utc;  // nullptr: refused
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05.000006Z", "2026-01-02T03:04:05.000006Z"},
      {"2026-01-02 03:04:05.123", "2026-01-02T03:04:05.123Z"},
      {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05", nullptr},
      {"2026-01-02", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = sqlite::parse_datetime(c.raw);
    if (c.utc == nullptr) {
      ASSERT_FALSE(parsed) << c.raw;
      EXPECT_EQ(parsed.error().code(), "kavrigraph_backend");
      EXPECT_TRUE(parsed.error().message().starts_with("datetime parse: ")) << parsed.error().message();
      EXPECT_TRUE(parsed.error().message().ends_with(fmt::format("(raw={})", c.raw))) << parsed.error().message();
    } else {
      ASSERT_TRUE(parsed) << c.raw;
      EXPECT_EQ(dadur_base::rfc3339::format(*parsed), c.utc);
    }
  }
}

// ---- WHERE clauses ------------------------------------------------------------------------

std::string sqlite_values(const std::vector<sqlite::SqlValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
    else if (auto* i = std::get_if<std::int64_t>(&v)) out.push_back(std::to_string(*i));
    else out.push_back("?");
  }
  return fmt::format("{}", fmt::join(out, "|"));
}

std::string pg_values(const std::vector<postgres::Param>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(fmt::format("{}:{}", v.type, v.binary ? "<bin>" : v.value.value_or("NULL")));
  return fmt::format("{}", fmt::join(out, "|"));
}

TEST(GraphClauses, FiltersBecomeClausesAndValuesInTheirOrder) {
  struct Case {
    std::string filter;
    std::string sqlite_where;
    std::string sqlite_values;
    std::string pg_where;
    std::string pg_values;
  };
  const Case cases[] = {
      {R"({"scope":"LOCAL"})", "scope = ?", "LOCAL", "scope = $1", "25:LOCAL"},
      {R"({"scope":"IDENTITY","node_type":"agent","attributes_contains":{"b":{"y":1,"x":-0},"a.c":"v"}})",
       "scope = ? AND node_type = ? AND (attributes -> ?3) = json(?4) AND (attributes -> ?5) = json(?6)",
       R"(IDENTITY|agent|$.a.c|"v"|$.b|{"x":0,"y":1})", "scope = $1 AND node_type = $2 AND attributes @> $3",
       R"(25:IDENTITY|25:agent|3802:{"a.c":"v","b":{"x":0,"y":1}})"},
      {R"({"scope":"LOCAL","attributes_contains":{},"updated_after":"2026-01-02T03:04:05.0000069Z","updated_before":"2026-01-03T00:00:00+01:00","exclude":{"node_type":"t","node_id_pattern":"a_%"}})",
       "scope = ? AND updated_at >= ? AND updated_at <= ? AND NOT (node_type = ? AND node_id LIKE ?)",
       "LOCAL|2026-01-02T03:04:05.000006Z|2026-01-02T23:00:00.000000Z|t|a_%",
       "scope = $1 AND attributes @> $2 AND updated_at >= $3 AND updated_at <= $4 AND NOT (node_type = $5 AND node_id "
       "LIKE $6)",
       "25:LOCAL|3802:{}|1184:2026-01-02T03:04:05.000006Z|1184:2026-01-02T23:00:00Z|25:t|25:a_%"},
      {R"({"scope":"COMMUNITY","node_type":"x","exclude":{"node_type":"t","node_id_pattern":"%"},"attribute_match":{"path":"color","equals_any":["red","blue"],"array_contains_any":["g"]}})",
       "scope = ? AND node_type = ? AND NOT (node_type = ? AND node_id LIKE ?) AND (json_extract(attributes, "
       "'$.color') IN (?5, ?6) OR (json_type(attributes, '$.color') = 'array' AND EXISTS (SELECT 1 FROM "
       "json_each(json_extract(attributes, '$.color')) WHERE value IN (?7))))",
       "COMMUNITY|x|t|%|red|blue|g",
       "scope = $1 AND node_type = $2 AND NOT (node_type = $3 AND node_id LIKE $4) AND ((attributes->>$5) = "
       "ANY($6::text[]) OR (attributes->$7) ?| $8::text[])",
       "25:COMMUNITY|25:x|25:t|25:%|25:color|1009:<bin>|25:color|1009:<bin>"},
      {R"({"scope":"LOCAL","attribute_match":{"path":"k","equals_any":[],"array_contains_any":null}})", "scope = ?",
       "LOCAL", "scope = $1", "25:LOCAL"},
  };
  for (const auto& c : cases) {
    auto filter = json::from_text<NodeFilter>(c.filter);
    ASSERT_TRUE(filter) << c.filter << filter.error().to_string();
    std::vector<std::string> clauses;
    std::vector<sqlite::SqlValue> values;
    ASSERT_TRUE(sqlite::push_filter_clauses(*filter, clauses, values)) << c.filter;
    EXPECT_EQ(fmt::format("{}", fmt::join(clauses, " AND ")), c.sqlite_where) << c.filter;
    EXPECT_EQ(sqlite_values(values), c.sqlite_values) << c.filter;
    std::vector<std::string> pg_clauses;
    std::vector<postgres::Param> params;
    ASSERT_TRUE(postgres::push_filter_clauses(*filter, pg_clauses, params)) << c.filter;
    EXPECT_EQ(fmt::format("{}", fmt::join(pg_clauses, " AND ")), c.pg_where) << c.filter;
    EXPECT_EQ(pg_values(params), c.pg_values) << c.filter;
  }
}

TEST(GraphClauses, RefusalsComeInTheirOrder) {
  struct Case {
    std::string filter;
    std::string sqlite_error;  // empty: accepted
    std::string pg_error;
  };
  const Case cases[] = {
      {"{}", "invalid argument: NodeFilter.scope is required (AV-47)",
       "invalid argument: NodeFilter.scope is required (AV-47)"},
      {R"({"scope":"LOCAL","attributes_contains":[1]})", "invalid argument: attributes_contains must be a JSON object",
       ""},
      {R"({"scope":"LOCAL","attributes_contains":"s"})", "invalid argument: attributes_contains must be a JSON object",
       ""},
      {R"({"scope":"LOCAL","attribute_match":{"path":""}})", "invalid argument: AttributeMatch.path must be non-empty",
       "invalid argument: AttributeMatch.path must be non-empty"},
      {R"({"scope":"LOCAL","attribute_match":{"path":"a.b"}})",
       "invalid argument: AttributeMatch.path must be alphanumeric/underscore (got \"a.b\")", ""},
      {R"({"scope":"LOCAL","attribute_match":{"path":"caf\u00e9"}})",
       "invalid argument: AttributeMatch.path must be alphanumeric/underscore (got \"caf\u00e9\")", ""},
  };
  for (const auto& c : cases) {
    auto filter = json::from_text<NodeFilter>(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    std::vector<std::string> clauses;
    std::vector<sqlite::SqlValue> values;
    auto s = sqlite::push_filter_clauses(*filter, clauses, values);
    EXPECT_EQ(s ? "" : s.error().to_string(), c.sqlite_error) << c.filter;
    std::vector<postgres::Param> params;
    clauses.clear();
    auto p = postgres::push_filter_clauses(*filter, clauses, params);
    EXPECT_EQ(p ? "" : p.error().to_string(), c.pg_error) << c.filter;
  }
  // Placeholders continue after the values already in the list.
  std::vector<std::string> clauses;
  std::vector<sqlite::SqlValue> values(5);
  ASSERT_TRUE(sqlite::push_attribute_match_clause({"color", std::vector<std::string>{"a", "b"}, {}}, clauses, values));
  EXPECT_EQ(clauses.back(), "json_extract(attributes, '$.color') IN (?6, ?7)");
  std::vector<postgres::Param> params(5);
  ASSERT_TRUE(postgres::push_attribute_match_clause({"color", std::vector<std::string>{"a", "b"}, {}}, clauses, params));
  EXPECT_EQ(clauses.back(), "(attributes->>$6) = ANY($7::text[])");
}

TEST(GraphService, ChecksComeBeforeTheStore) {
  EXPECT_EQ(service::khop_row_cap({16, {"r"}, EdgeDirection::Both, 2}), 32);
  EXPECT_EQ(service::khop_row_cap({16, {"r"}, EdgeDirection::Both, 1ull << 62}), INT64_MAX);
  EXPECT_EQ(service::khop_row_cap({1, {"r"}, EdgeDirection::Both, UINT64_MAX}), INT64_MAX);
  struct Case {
    TraversalConfig config;
    const char* error;
  };
  const Case cases[] = {
      {{0, {}, EdgeDirection::Both, 0}, "invalid argument: max_depth must be >= 1"},
      {{17, {"r"}, EdgeDirection::Both, 1}, "invalid argument: max_depth 17 exceeds bound MAX_KHOP_DEPTH=16"},
      {{16, {}, EdgeDirection::Both, 0},
       "invalid argument: edge_relationships must be non-empty (no wildcard traversal)"},
      {{1, {"r"}, EdgeDirection::Both, 0}, "invalid argument: per_level_limit must be >= 1"},
      {{16, {"r"}, EdgeDirection::Both, 1}, ""},
  };
  for (const auto& c : cases) {
    auto r = service::check_traversal(c.config);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error);
  }
  for (std::int64_t limit : {0LL, -5LL, 10001LL}) {
    EXPECT_EQ(service::check_limit(limit).error().message(), fmt::format("limit must be in [1, 10000], got {}", limit));
  }
  EXPECT_TRUE(service::check_limit(1) && service::check_limit(10000));
  for (const char* version : {"v2", "V1", ""}) {
    auto r = service::check_cursor(ListCursor{version, {}, "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("ListCursor version {} unsupported (expected v1)", version));
  }
  GraphNode node;
  node.version = 0;
  EXPECT_EQ(service::check_upsert(node, -1).error().message(), "expected_version must be >= 0");
  EXPECT_EQ(service::check_upsert(node, 0).error().message(), "node.version must be >= 1");
}

// ---- SQLite row decoders --------------------------------------------------------------------

class GraphSqliteRows : public ::testing::Test {
 protected:
  Dialect db{DialectKind::Sqlite};

  // Decodes the one row of `select` as a node (or an edge), giving its JSON text or error.
  template <class Decode>
  std::string decode(const std::string& select, Decode decode_row) {
    return db.sqlite()->with_connection([&](store::sqlite::Connection& c) -> std::string {
      auto stmt = c.prepare(select);
      if (!stmt) return "prepare: " + stmt.error().message;
      auto more = stmt->step();
      if (!more || !*more) return "no row";
      auto value = decode_row(*stmt);
      return value ? json::to_text(*value) : value.error().to_string();
    });
  }
};

TEST_F(GraphSqliteRows, NodeRowsDecodeByNameOrFailWithTheColumn) {
  const std::string base =
      "'n1' AS node_id, 'LOCAL' AS scope, 't' AS node_type, '{\"a\":1}' AS attributes, 3 AS version, 'u' AS "
      "updated_by, '2026-01-02 03:04:05.123' AS updated_at, '2026-01-02T03:04:05.000006Z' AS created_at, NULL AS "
      "signature, 'k' AS signing_key_id, 2 AS signature_verified";
  auto with = [&](const std::string& column, const std::string& value) {
    std::string s = base;
    const auto at = s.find(" AS " + column);
    const auto start = s.rfind(", ", at);
    s.replace(start == std::string::npos ? 0 : start + 2, at - (start == std::string::npos ? 0 : start + 2), value);
    return "SELECT " + s;
  };
  struct Case {
    std::string select;
    std::string expected;  // JSON of the node, or the start of the error's display text
  };
  const Case cases[] = {
      {"SELECT " + base,
       R"({"node_id":"n1","scope":"LOCAL","node_type":"t","attributes":{"a":1},"version":3,"updated_by":"u","updated_at":"2026-01-02T03:04:05.123Z","created_at":"2026-01-02T03:04:05.000006Z","signing_key_id":"k","signature_verified":true})"},
      {with("scope", "'local'"), "backend: unknown scope: local"},
      {with("scope", "7"), "backend: decode scope: invalid column type Integer"},
      {with("version", "2147483648"), "backend: decode version: integer 2147483648 out of range"},
      {with("attributes", "'{nope'"), "backend: attributes JSON decode: "},
      {with("attributes", "CAST('[1,2]' AS BLOB)"), "{\"node_id\":\"n1\",\"scope\":\"LOCAL\",\"node_type\":\"t\",\"attributes\":[1,2]"},
      {with("attributes", "X'61FF63'"),
       "backend: decode attributes: node_id=n1: invalid UTF-8 at byte 1 (sequence length 1); attributes column is 3 "
       "bytes total. hex (\u00b132 around failure, [] = invalid bytes): 61 [ff]63 . ascii context (\u2022 = "
       "non-printable): \"a\u2022c\". original error: invalid utf-8 sequence of 1 bytes from index 1"},
      {with("attributes", "5"), "backend: decode attributes: node_id=n1: raw read failed: invalid column type Integer"},
      {with("updated_at", "'2026-01-02T03:04:05'"), "backend: datetime parse: "},
      {with("signature_verified", "'yes'"), "backend: decode signature_verified: invalid column type Text"},
      {"SELECT 'n' AS node_id", "backend: decode scope: invalid column name: scope"},
  };
  for (const auto& c : cases) {
    const std::string got = decode(c.select, [](const store::sqlite::Statement& row) { return sqlite::decode_node_row(row); });
    EXPECT_TRUE(got.starts_with(c.expected)) << c.select << "\n got " << got;
  }
}

TEST_F(GraphSqliteRows, EdgeRowsDecodeByName) {
  const std::string base =
      "SELECT 'e1' AS edge_id, 'a' AS source_node_id, 'b' AS target_node_id, {} AS scope, 'r' AS relationship, {} AS "
      "weight, {} AS attributes, '2026-01-02 03:04:05' AS created_at";
  struct Case {
    std::string scope, weight, attributes, expected;
  };
  const Case cases[] = {
      {"'ENVIRONMENT'", "NULL", "'null'",
       R"({"edge_id":"e1","source_node_id":"a","target_node_id":"b","scope":"ENVIRONMENT","relationship":"r","attributes":null,"created_at":"2026-01-02T03:04:05Z"})"},
      {"'LOCAL'", "2", "'{}'",
       R"({"edge_id":"e1","source_node_id":"a","target_node_id":"b","scope":"LOCAL","relationship":"r","weight":2.0,"attributes":{},"created_at":"2026-01-02T03:04:05Z"})"},
      {"'Local'", "NULL", "'{}'", "backend: unknown edge scope: Local"},
      {"'LOCAL'", "'x'", "'{}'", "backend: decode weight: invalid column type Text"},
      {"'LOCAL'", "NULL", "CAST('{}' AS BLOB)", "backend: decode edge attributes: invalid column type Blob"},
  };
  for (const auto& c : cases) {
    const std::string got = decode(fmt::format(fmt::runtime(base), c.scope, c.weight, c.attributes),
                                   [](const store::sqlite::Statement& row) { return sqlite::decode_edge_row(row); });
    EXPECT_TRUE(got.starts_with(c.expected)) << c.scope << c.weight << c.attributes << "\n got " << got;
  }
}

TEST(GraphUtf8Diagnostic, WindowsAroundTheFault) {
  struct Case {
    std::string bytes;
    std::string hex;
    std::size_t at, length;
  };
  const Case cases[] = {
      {"a\xff" "c", "61 [ff]63 ", 1, 1},
      {"ab\xe2\x82", "61 62 [e2]82 ", 2, 1},          // ends inside a sequence
      {"\xe2\x82" "z", "[e2 82]7a ", 0, 2},             // a sequence cut short by a non-continuation byte
      {std::string(40, 'x') + "\xc0", [] {  // the window starts 32 bytes before the fault
         std::string h;
         for (int i = 0; i < 32; ++i) h += "78 ";
         return h + "[c0]";
       }(), 40, 1},
  };
  for (const auto& c : cases) {
    const std::string d = sqlite::utf8_diagnostic("n", c.bytes);
    EXPECT_NE(d.find(fmt::format("invalid UTF-8 at byte {} (sequence length {})", c.at, c.length)), std::string::npos)
        << d;
    EXPECT_NE(d.find("invalid bytes): " + c.hex + ". ascii"), std::string::npos) << d;
  }
}

// ---- error mappings fed by real servers ---------------------------------------------------

class GraphErrorMapping : public ::testing::TestWithParam<DialectKind> {};

TEST_P(GraphErrorMapping, UniqueForeignKeyAndCheckViolations) {
  if (GetParam() == DialectKind::Postgres) DADUR_REQUIRE_PG();
  Dialect db(GetParam());
  const std::string nodes = db.is_sqlite() ? "kavrigraph_nodes" : "kavrigraph.nodes";
  const std::string continuity = db.is_sqlite() ? "zuzadezuz_continuity_awareness" : "zuzadezuz.continuity_awareness";
  const std::string node_row =
      "(node_id, scope, node_type, attributes, updated_by) VALUES ('n', 'LOCAL', 't', '{}', 'u')";
  ASSERT_FALSE(db.exec("INSERT INTO " + nodes + " " + node_row));
  struct Case {
    std::string sql;
    std::string sqlite_display;  // the start of the mapped error's display text
    std::string pg_display;
  };
  const Case cases[] = {
      {"INSERT INTO " + nodes + " " + node_row, "conflict: lbl: UNIQUE constraint failed", "conflict: lbl: duplicate key"},
      {"INSERT INTO " + continuity +
           " (id, agent_id, shutdown_timestamp, is_terminal, shutdown_reason, initiated_by, final_thoughts, "
           "preservation_node_id, preservation_scope) VALUES ('c', 'a', '2026-01-01T00:00:00Z', " +
           (db.is_sqlite() ? "0" : "false") + ", 'r', 'i', 'f', 'missing', 'LOCAL')",
       "conflict: lbl: FOREIGN KEY constraint failed", "invalid argument: lbl FK: insert or update on table"},
      {"INSERT INTO " + nodes + " (node_id, scope, node_type, attributes, updated_by) VALUES ('m', 'local', 't', '{}', 'u')",
       "conflict: lbl: CHECK constraint failed", "invalid argument: lbl CHECK: new row for relation"},
      {"SELECT * FROM no_such_table", "backend: lbl: no such table", "backend: lbl: relation \"no_such_table\""},
  };
  for (const auto& c : cases) {
    std::string display;
    if (db.is_sqlite()) {
      db.sqlite()->with_connection([&](store::sqlite::Connection& conn) {
        auto done = conn.execute_batch(c.sql);
        display = done ? "ok" : sqlite::map_sqlite_error(std::move(done.error()), "lbl").to_string();
      });
      EXPECT_TRUE(display.starts_with(c.sqlite_display)) << c.sql << "\n got " << display;
    } else {
      auto client = db.postgres()->checkout();
      ASSERT_TRUE(client);
      auto done = (*client)->execute(c.sql);
      display = done ? "ok" : postgres::map_pg_error(std::move(done.error()), "lbl").to_string();
      EXPECT_TRUE(display.starts_with(c.pg_display)) << c.sql << "\n got " << display;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Graph, GraphErrorMapping, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::graph

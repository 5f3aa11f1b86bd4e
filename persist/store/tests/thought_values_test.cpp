// Stored features and classifications of one thought, on both back ends: every event row of the
// thought gets the value, the agent scopes the rows, and a value that does not decode fails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "persist/pipeline/classify.hpp"
#include "persist/pipeline/extract/features.hpp"
#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;
namespace json = dadur_base::json;
namespace classify = dadur_persist::pipeline::classify;

Features features(std::uint64_t tokens) {
  Features f;
  f.models_used = {"m1"};
  f.total_tokens = tokens;
  f.cost_estimate = 0.5;
  f.component_blobs.set("dma_results", json::parse(R"({"score":1.50})").value());
  f.model_class.named = "m1";
  return f;
}

classify::ContentClassMatch match() {
  return json::from_text<classify::ContentClassMatch>(
             R"({"class":{"kind":"EmailAddress"},"method":"regex","sensitivity":"medium","action":"pseudonymize",)"
             R"("matcher_id":"m1","address":{"kind":"batch_component","index":2},"span":[10,27],"confidence":0.9})")
      .value();
}

class ThoughtValues : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
    // Agent a's thought t1 in three rows, agent b's rows with the same ids, agent a's thought t2.
    const TraceEventRow rows[] = {
        event("a", "t1", ReasoningEventType::ThoughtStart, 0), event("a", "t1", ReasoningEventType::DmaResults, 1),
        event("a", "t1", ReasoningEventType::ActionResult, 2, 1), event("b", "t1", ReasoningEventType::ThoughtStart, 0),
        event("a", "t2", ReasoningEventType::ThoughtStart, 3),
    };
    ASSERT_TRUE(d_->backend()->insert_trace_events_batch(rows).has_value());
  }

  // Calls a method of the dialect's back end with the same arguments.
  template <typename F>
  auto on_backend(F&& f) const {
    return d_->is_sqlite() ? f(*d_->sqlite()) : f(*d_->postgres());
  }
  Result<void> write(std::string_view trace, const Features& f, std::optional<std::string_view> agent = {}) const {
    return on_backend([&](const auto& b) { return b.write_features(trace, std::string(trace) + "-th", f, agent); });
  }
  Result<std::optional<Features>> read(std::string_view trace, std::optional<std::string_view> agent = {}) const {
    return on_backend([&](const auto& b) { return b.read_features(trace, std::string(trace) + "-th", agent); });
  }
  Result<void> write_classes(std::string_view trace, const Classifications& c,
                             std::optional<std::string_view> agent = {}) const {
    return on_backend([&](const auto& b) { return b.write_classifications(trace, std::string(trace) + "-th", c, agent); });
  }
  Result<Classifications> read_classes(std::string_view trace, std::optional<std::string_view> agent = {}) const {
    return on_backend([&](const auto& b) { return b.read_classifications(trace, std::string(trace) + "-th", agent); });
  }
  // The column's value on each row of `agent`'s thought `trace`, in event_id order.
  std::vector<std::optional<std::string>> column(const std::string& name, const std::string& trace,
                                                 const std::string& agent) const {
    std::vector<std::optional<std::string>> out;
    for (auto& row : d_->query(fmt::format("SELECT {} FROM {} WHERE trace_id = '{}' AND agent_id_hash = '{}' ORDER BY event_id",
                                           name, d_->t("zuzadezuz.trace_events"), trace, agent))) {
      out.push_back(row[0]);
    }
    return out;
  }
  void set_column(const std::string& name, const std::string& sql_value) const {
    must(d_->exec(fmt::format("UPDATE {} SET {} = {} WHERE trace_id = 't2'", d_->t("zuzadezuz.trace_events"), name, sql_value)));
  }

  std::unique_ptr<Dialect> d_;
};

TEST_P(ThoughtValues, FeaturesGoOnEveryRowOfTheThought) {
  ASSERT_EQ(read("t2").value(), std::nullopt);
  ASSERT_TRUE(write("t9", features(1)).has_value());  // no such thought: nothing stored, no failure
  EXPECT_EQ(read("t9").value(), std::nullopt);

  ASSERT_TRUE(write("t2", features(1)).has_value());
  ASSERT_TRUE(write("t2", features(2)).has_value());  // replaced whole
  EXPECT_EQ(read("t2").value(), features(2));
  const auto stored = column("extracted_features", "t2", "a");
  ASSERT_TRUE(stored[0].has_value());
  EXPECT_EQ(json::parse(*stored[0]).value(), json::to_value(features(2)));
  if (d_->is_sqlite()) {
    EXPECT_EQ(*stored[0], json::to_text(features(2)));  // the record's compact text
  }
}

TEST_P(ThoughtValues, TheAgentScopesAPairThatTwoAgentsCarry) {
  ASSERT_TRUE(write("t1", features(7), "a").has_value());
  for (const auto& v : column("extracted_features", "t1", "a")) EXPECT_TRUE(v.has_value());
  EXPECT_EQ(column("extracted_features", "t1", "b"), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(read("t1", "a").value(), features(7));
  EXPECT_EQ(read("t1", "b").value(), std::nullopt);

  const std::string refusal = "trace_id \"t1\" with thought_id \"t1-th\" is carried by the rows of 2 agents; name the agent";
  auto unnamed = write("t1", features(8));
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().to_string(), "backend: write_features: " + refusal);
  EXPECT_EQ(read("t1", "a").value(), features(7));  // nothing changed
  EXPECT_EQ(column("extracted_features", "t1", "b"), std::vector<std::optional<std::string>>{std::nullopt});
  auto unnamed_read = read("t1");
  ASSERT_FALSE(unnamed_read.has_value());
  EXPECT_EQ(unnamed_read.error().to_string(), "backend: read_features: " + refusal);

  auto classes = write_classes("t1", {{match()}});
  ASSERT_FALSE(classes.has_value());
  EXPECT_EQ(classes.error().to_string(), "backend: write_classifications: " + refusal);
  ASSERT_TRUE(write_classes("t1", {{match()}}, "b").has_value());
  EXPECT_EQ(read_classes("t1", "b").value(), (Classifications{{match()}}));
  EXPECT_EQ(read_classes("t1", "a").value(), Classifications{});
}

TEST_P(ThoughtValues, ClassificationsKeepTheirListShape) {
  EXPECT_EQ(read_classes("t2").value(), Classifications{});
  const Classifications shapes[] = {{}, {{}}, {{match()}, {}, {match(), match()}}};
  for (const auto& c : shapes) {
    ASSERT_TRUE(write_classes("t2", c).has_value());
    EXPECT_EQ(read_classes("t2").value(), c);
  }
  ASSERT_TRUE(write_classes("t2", {}).has_value());
  EXPECT_EQ(column("classifications", "t2", "a")[0], "[]");  // an empty list is stored, not NULL
}

TEST_P(ThoughtValues, AStoredValueThatDoesNotDecodeFailsEveryRead) {
  const std::string kind = d_->is_sqlite() ? "TEXT" : "JSONB";
  struct Case {
    const char* column;
    std::string value;  // SQL literal
    std::string error;  // start of the failure
  };
  const Case cases[] = {
      {"extracted_features", "'{\"declared\":{}}'", "backend: extracted_features " + kind + " decode: missing field"},
      {"extracted_features", "'null'", "backend: extracted_features " + kind + " decode: "},
      {"classifications", "'{}'", "backend: classifications " + kind + " decode: "},
      {"classifications", "'[[1]]'", "backend: classifications " + kind + " decode: "},
      {"classifications", "'null'", "backend: classifications " + kind + " decode: "},
  };
  for (const auto& c : cases) {
    set_column(c.column, c.value);
    const std::string got = std::string_view(c.column) == "classifications" ? read_classes("t2").error().to_string()
                                                                             : read("t2").error().to_string();
    EXPECT_TRUE(got.starts_with(c.error)) << c.value << ": " << got;
    set_column(c.column, "NULL");
  }
  if (d_->is_sqlite()) {
    set_column("extracted_features", "'{\"declared\": '");
    EXPECT_TRUE(read("t2").error().to_string().starts_with("backend: extracted_features TEXT decode: EOF"));
    set_column("extracted_features", "X'7B7D'");
    EXPECT_EQ(read("t2").error().to_string(), "backend: read_features: invalid column type Blob at index 0, name extracted_features");
    set_column("classifications", "'[] x'");
    EXPECT_TRUE(read_classes("t2").error().to_string().starts_with("backend: classifications TEXT decode: trailing characters"));
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, ThoughtValues, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

}  // namespace

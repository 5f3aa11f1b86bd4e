// Batches written by Python's json module (tests/batch_cases.py) for every schema version,
// with and without deployment profiles: each is read, refused as expected, or written back and
// compared member for member with the form Python computes for it.
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/schema/envelope.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::schema {
namespace {

namespace json = dadur_base::json;

std::string script_path() { return (dadur_testing::source_dir() / "persist/schema/tests/batch_cases.py").string(); }

TEST(PythonBatches, EveryVersionReadsRefusesOrRoundTrips) {
  auto generated = dadur_testing::run_process({dadur_testing::system_python(), script_path(), "generate"});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  auto cases = json::parse(generated.out);
  ASSERT_TRUE(cases && cases->is_array()) << generated.out.substr(0, 200);

  json::Object written;
  std::size_t accepted = 0;
  for (const json::Value& c : *cases->as_array()) {
    std::string name(*c["name"].as_string());
    std::string body(*c["body"].as_string());
    auto batch = BatchEnvelope::from_json(body);
    if (c["error"].is_null()) {
      ASSERT_TRUE(batch.has_value()) << name << ": " << batch.error().to_string();
      ++accepted;
      // Reading the output again gives the same record.
      std::string text = batch->to_json();
      auto again = BatchEnvelope::from_json(text);
      ASSERT_TRUE(again.has_value()) << name << ": " << again.error().to_string();
      EXPECT_EQ(*again, *batch) << name;
      written.set(name, json::Value(std::move(text)));
    } else {
      ASSERT_FALSE(batch.has_value()) << name;
      EXPECT_EQ(batch.error().to_string(), *c["error"].as_string()) << name;
    }
  }
  EXPECT_GE(accepted, 9u);

  auto checked = dadur_testing::run_process({dadur_testing::system_python(), script_path(), "check"},
                                            json::to_text(json::Value(std::move(written))));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace dadur_persist::schema

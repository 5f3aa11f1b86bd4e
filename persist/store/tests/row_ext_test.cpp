// Reading PostgreSQL columns: strict kinds and the one failure message.
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::postgres;

class RowExt : public ::testing::Test {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_PG();
    db_ = std::make_unique<dadur_testing::PgDatabase>();
    auto c = Client::connect(db_->url());
    ASSERT_TRUE(c.has_value()) << c.error().message;
    client_ = std::make_unique<Client>(std::move(*c));
    ASSERT_TRUE(client_->batch_execute("CREATE EXTENSION IF NOT EXISTS citext; CREATE EXTENSION IF NOT EXISTS ltree"));
    auto rows = client_->query(
        "SELECT NULL::text AS agent_id_hash, 5::int4 AS i4, 5::int8 AS i8, 2::int2 AS i2, "
        "'2024-05-01 12:00:00'::timestamp AS naive, '2024-05-01 12:00:00.5+02'::timestamptz AS tz, "
        "'MiXed'::citext AS ci, 'a.b.c'::ltree AS path, '{\"b\":[1,2.50],\"a\":null}'::jsonb AS doc, "
        "'7'::json AS scalar, '\\x01ff'::bytea AS raw, 'f47ac10b-58cc-4372-a567-0e02b2c3d479'::uuid AS id, "
        "ARRAY['x','y']::text[] AS tags, ARRAY[]::varchar[] AS none, true AS flag, 1.5::float8 AS f, "
        "'upper' AS \"Key_ID\", 'é' AS text_utf8");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    rows_ = std::move(*rows);
  }
  Row row() const { return rows_.row(0); }

  std::unique_ptr<dadur_testing::PgDatabase> db_;
  std::unique_ptr<Client> client_;
  Rows rows_;
};

TEST_F(RowExt, ReadsEachKindFromItsOwnTypes) {
  EXPECT_EQ(read_column<std::optional<std::string>>(row(), "agent_id_hash").value(), std::nullopt);
  EXPECT_EQ(read_column<std::int32_t>(row(), "i4").value(), 5);
  EXPECT_EQ(read_column<std::int64_t>(row(), "i8").value(), 5);
  EXPECT_EQ(read_column<std::int16_t>(row(), "i2").value(), 2);
  EXPECT_EQ(read_column<dadur_base::rfc3339::Instant>(row(), "tz").value(),
            (dadur_base::rfc3339::Instant{1714557600, 500'000'000}));
  EXPECT_EQ(read_column<std::string>(row(), "ci").value(), "MiXed");
  EXPECT_EQ(read_column<std::string>(row(), "path").value(), "a.b.c");
  EXPECT_EQ(read_column<dadur_base::json::Value>(row(), "doc").value(),
            dadur_base::json::parse(R"({"a":null,"b":[1,2.50]})").value());
  EXPECT_EQ(read_column<dadur_base::json::Value>(row(), "scalar").value(), dadur_base::json::Value(7));
  EXPECT_EQ(read_column<dadur_base::Bytes>(row(), "raw").value(), (dadur_base::Bytes{0x01, 0xff}));
  EXPECT_EQ(read_column<Uuid>(row(), "id").value().bytes[0], 0xf4);
  EXPECT_EQ(read_column<std::vector<std::string>>(row(), "tags").value(), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(read_column<std::optional<std::vector<std::string>>>(row(), "none").value()->empty());
  EXPECT_EQ(read_column<bool>(row(), "flag").value(), true);
  EXPECT_EQ(read_column<double>(row(), "f").value(), 1.5);
  EXPECT_EQ(read_column<std::string>(row(), "text_utf8").value(), "é");
  EXPECT_EQ(read_column<std::string>(row(), 6).value(), "MiXed");
}

TEST_F(RowExt, FailuresNameTheColumnAndTheReason) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {read_column<std::string>(row(), "agent_id_hash").error(),
       "decode column agent_id_hash: error deserializing column 0: a Postgres value was `NULL`"},
      {read_column<std::int64_t>(row(), "i4").error(),
       "decode column i4: error deserializing column 1: cannot read a column of type int4 as 64-bit signed integer"},
      {read_column<std::int32_t>(row(), "i8").error(),
       "decode column i8: error deserializing column 2: cannot read a column of type int8 as 32-bit signed integer"},
      {read_column<dadur_base::rfc3339::Instant>(row(), "naive").error(),
       "decode column naive: error deserializing column 4: cannot read a column of type timestamp as UTC date-time"},
      {read_column<std::string>(row(), "id").error(),
       "decode column id: error deserializing column 11: cannot read a column of type uuid as text"},
      {read_column<std::string>(row(), "absent").error(), "decode column absent: invalid column `absent`"},
      {read_column<std::string>(row(), rows_.column_count()).error(),
       "decode column 18: invalid column `18`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // The caller's own back-end error carries the message.
  auto as_store = safe_get_with<std::string>(row(), "agent_id_hash", backend_error);
  ASSERT_FALSE(as_store.has_value());
  EXPECT_TRUE(as_store.error().is<Error::Backend>());
  EXPECT_EQ(as_store.error().to_string(),
            "backend: decode column agent_id_hash: error deserializing column 0: a Postgres value was `NULL`");
}

TEST_F(RowExt, NamesMatchExactlyFirstThenWithoutCase) {
  EXPECT_EQ(read_column<std::string>(row(), "key_id").value(), "upper");
  auto both = client_->query("SELECT 'lower' AS \"KEY_ID\", 'exact' AS key_id");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(read_column<std::string>(both->row(0), "key_id").value(), "exact");
}

}  // namespace

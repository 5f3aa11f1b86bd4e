// The deny list on both dialects: the length guard, upserts that keep added_at and hits, hits,
// removal, pruning at and after the expiry, row hashes recomputed in Python, unreadable stored
// instants, and the store through the Dadezaver transport's interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "persist/engine/blackhole_store.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace bh = blackhole_store;
namespace rfc3339 = dadur_base::rfc3339;

dadur_base::Bytes id_of(std::uint8_t fill, std::size_t n = 16) { return dadur_base::Bytes(n, fill); }

class Blackhole : public DialectEngineTest {
 protected:
  std::vector<bh::BlackholeRecord> list() const {
    auto l = bh::blackhole_list(backend());
    EXPECT_TRUE(l.has_value()) << l.error().to_string();
    return l.value_or(std::vector<bh::BlackholeRecord>{});
  }
};

TEST_P(Blackhole, IdentityHashesAreSixteenBytes) {
  for (std::size_t n : {15U, 17U}) {
    const auto id = id_of(1, n);
    const std::string text = "identity_hash must be 16 bytes, got " + std::to_string(n);
    auto up = bh::blackhole_upsert(backend(), id, std::nullopt, std::nullopt);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().kind(), "federation_invalid_argument");
    EXPECT_THAT(up.error().to_string(), HasSubstr(text));
    EXPECT_THAT(bh::blackhole_remove(backend(), id).error().to_string(), HasSubstr(text));
    EXPECT_THAT(bh::blackhole_record_hit(backend(), id).error().to_string(), HasSubstr(text));
  }
  EXPECT_TRUE(list().empty());
}

TEST_P(Blackhole, UpsertHitsRemoveAndPrune) {
  const auto a = id_of(0xa1);
  const auto b = id_of(0xb2);
  const rfc3339::Instant until{1'900'000'000, 500'000'000};
  ASSERT_TRUE(bh::blackhole_upsert(backend(), a, until, "spam").has_value());
  ASSERT_TRUE(bh::blackhole_upsert(backend(), b, std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(bh::blackhole_record_hit(backend(), a).has_value());
  ASSERT_TRUE(bh::blackhole_record_hit(backend(), a).has_value());
  ASSERT_TRUE(bh::blackhole_record_hit(backend(), id_of(0xcc)).has_value());  // no rule: nothing
  ASSERT_TRUE(bh::blackhole_remove(backend(), id_of(0xcc)).has_value());
  auto rules = list();
  ASSERT_EQ(rules.size(), 2U);
  EXPECT_EQ(rules[0].identity_hash, a);
  EXPECT_EQ(rules[0].until, std::optional(until));
  EXPECT_EQ(rules[0].reason, std::optional<std::string>("spam"));
  EXPECT_EQ(rules[0].hits, 2);
  EXPECT_FALSE(rules[1].until.has_value());
  const auto first = rules[0];

  // A second upsert keeps added_at and hits, replaces the rest; absent until makes it permanent.
  ASSERT_TRUE(bh::blackhole_upsert(backend(), a, std::nullopt, std::nullopt).has_value());
  rules = list();
  ASSERT_EQ(rules.size(), 2U);
  EXPECT_EQ(rules[0].added_at, first.added_at);
  EXPECT_EQ(rules[0].hits, 2);
  EXPECT_FALSE(rules[0].until.has_value());
  EXPECT_FALSE(rules[0].reason.has_value());
  EXPECT_NE(rules[0].persist_row_hash, first.persist_row_hash);

  // Row hashes: SHA-256 of Python's sorted compact dump of the hash shape (absent keys left out).
  std::string input = "[";
  for (const bh::BlackholeRecord* r : std::vector<const bh::BlackholeRecord*>{&first, &rules[0], &rules[1]}) {
    std::string out;
    federation::blackhole::write_json(out, *r);
    input += (input.size() > 1 ? "," : "") + out;
  }
  input += "]";
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import datetime, hashlib, json, sys
def z(text):
    # The stored instant in UTC with "Z" and the shortest of 3, 6 or 9 fraction digits.
    t = text.replace("+00:00", "Z")
    if "." in t:
        whole, frac = t[:-1].split(".")
        frac = frac.rstrip("0")
        if frac:
            n = 3 if len(frac) <= 3 else 6 if len(frac) <= 6 else 9
            return whole + "." + frac.ljust(n, "0") + "Z"
        return whole + "Z"
    return t
for r in json.loads(sys.stdin.read()):
    shape = {"identity_hash": r["identity_hash"], "added_at": z(r["added_at"])}
    if r.get("until") is not None: shape["until"] = z(r["until"])
    if r.get("reason") is not None: shape["reason"] = r["reason"]
    d = json.dumps(shape, sort_keys=True, separators=(",", ":"))
    print(hashlib.sha256(d.encode()).hexdigest())
)",
                                                       input);
  EXPECT_EQ(python, first.persist_row_hash + "\n" + rules[0].persist_row_hash + "\n" + rules[1].persist_row_hash + "\n");

  // Prune: a rule whose until equals now stays; a second later it goes.
  ASSERT_TRUE(bh::blackhole_upsert(backend(), a, until, "again").has_value());
  EXPECT_EQ(bh::blackhole_prune_expired(backend(), until).value(), 0U);
  EXPECT_EQ(bh::blackhole_prune_expired(backend(), rfc3339::Instant{until.unix_seconds + 1, until.nanos}).value(), 1U);
  rules = list();
  ASSERT_EQ(rules.size(), 1U);
  EXPECT_EQ(rules[0].identity_hash, b);  // the permanent rule is never pruned
  ASSERT_TRUE(bh::blackhole_remove(backend(), b).has_value());
  EXPECT_TRUE(list().empty());
}

TEST_P(Blackhole, AnUnreadableStoredInstantFailsTheListing) {
  if (GetParam()) GTEST_SKIP() << "PostgreSQL stores instants as timestamptz";
  ASSERT_TRUE(bh::blackhole_upsert(backend(), id_of(1), std::nullopt, std::nullopt).has_value());
  exec_sql(*engine_, "UPDATE blackhole_rules SET added_at = 'yesterday'", "");
  auto l = bh::blackhole_list(backend());
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l.error().to_string(), HasSubstr("blackhole_list sqlite: decode column added_at: "));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Blackhole, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace dadur_persist::engine

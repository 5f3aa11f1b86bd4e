// The ingest's identity and group lookups on both back ends: the identity behind an occurrence
// key, and the families and communities an identity belongs to, with revocations in force left
// out; and how every lookup reports an unreachable PostgreSQL server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;
using Ids = std::vector<std::string>;

class IdentityLookup : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
    for (const char* key : {"id-1", "id-2", "id-3", "occ-1", "occ-2", "occ-3", "occ-4", "fam-a", "fam-b", "fam-c",
                            "fam-d", "com-a", "com-b"}) {
      add_key(*d_, key);
    }
  }
  const Backend& backend() const { return *d_->backend(); }

  std::unique_ptr<Dialect> d_;
};

TEST_P(IdentityLookup, AnOccurrenceSpeaksForItsIdentityUntilItIsRevoked) {
  add_occurrence(*d_, "id-1", "occ-1");
  add_occurrence(*d_, "id-1", "occ-2");
  revoke_occurrence(*d_, "id-1", "occ-2", now_plus(-1));
  add_occurrence(*d_, "id-1", "occ-3");
  revoke_occurrence(*d_, "id-1", "occ-3", now_plus(3600));  // not yet in force
  add_occurrence(*d_, "id-1", "occ-4");
  revoke_occurrence(*d_, "id-1", "occ-4", "2020-01-01T00:00:00Z");
  add_occurrence(*d_, "id-2", "occ-4");  // still live under another identity

  struct Case {
    const char* occurrence;
    std::optional<std::string> identity;
    std::string error;  // empty: no failure
  };
  const Case cases[] = {
      {"occ-1", "id-1", ""},
      {"occ-unknown", std::nullopt, ""},  // unregistered: the occurrence is its own identity
      {"occ-2", std::nullopt, "backend: resolve_identity_for_occurrence: occurrence key occ-2 has been revoked from identity id-1"},
      {"occ-3", "id-1", ""},
      {"occ-4", "id-2", ""},
      {"OCC-1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = backend().resolve_identity_for_occurrence(c.occurrence);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.occurrence;
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.occurrence << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.identity) << c.occurrence;
    }
  }
}

TEST_P(IdentityLookup, GroupsOfAnIdentityLeaveOutRemovalsInForce) {
  add_group(*d_, "family", "fam-b", {"id-1", "id-2"});
  add_group(*d_, "family", "fam-a", {"id-2", "id-1"});
  add_group(*d_, "family", "fam-c", {"occ-1"});  // the identity's occurrence, not the identity
  add_group(*d_, "family", "fam-d", {"id-1"});
  remove_member(*d_, "family", "fam-d", "id-1", now_plus(-1));
  remove_member(*d_, "family", "fam-a", "id-2", now_plus(-1));   // another member's removal
  remove_member(*d_, "family", "fam-b", "id-1", now_plus(3600)); // not yet in force
  add_group(*d_, "community", "com-b", {"id-1"});
  add_group(*d_, "community", "com-a", {"id-1"});
  remove_member(*d_, "community", "com-b", "id-1", "2020-01-01T00:00:00Z");

  const auto families = backend().admission_family_key_ids("id-1");
  ASSERT_TRUE(families.has_value()) << families.error().to_string();
  EXPECT_EQ(*families, (Ids{"fam-a", "fam-b"}));
  EXPECT_EQ(backend().admission_family_key_ids("id-2").value(), (Ids{"fam-b"}));
  EXPECT_EQ(backend().admission_family_key_ids("id-3").value(), Ids{});

  const auto communities = backend().admission_community_key_ids("id-1");
  ASSERT_TRUE(communities.has_value()) << communities.error().to_string();
  EXPECT_EQ(*communities, (Ids{"com-a"}));
  EXPECT_EQ(backend().admission_community_key_ids("id-3").value(), Ids{});
}

INSTANTIATE_TEST_SUITE_P(BothDialects, IdentityLookup, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

// Nothing listens on port 1: the retrying checkout's error reaches every operation, bare or
// inside the lookup's own label; the operations that take one plain checkout say "pool: {}".
TEST(UnreachablePostgres, EveryOperationNamesThePool) {
  auto backend = PostgresBackend::connect("postgres://nobody@127.0.0.1:1/none?connect_timeout=2");
  ASSERT_TRUE(backend.has_value());
  const Backend& b = **backend;
  const std::string pool_get = "pool get (after 4 attempts): ";
  const std::pair<std::string, std::string> cases[] = {
      {b.lookup_public_key("k").error().to_string(), "backend: " + pool_get},
      {b.sample_public_keys(5).error().to_string(), "backend: " + pool_get},
      {b.resolve_identity_for_occurrence("o").error().to_string(),
       "backend: resolve_identity_for_occurrence: backend: backend: " + pool_get},
      {b.admission_family_key_ids("i").error().to_string(), "backend: admission_family_key_ids: backend: backend: " + pool_get},
      {b.insert_trace_events_batch(std::vector{event("a", "t", ReasoningEventType::ThoughtStart)}).error().to_string(),
       "backend: " + pool_get},
      {b.fetch_trace_events_page(0, 10, std::nullopt).error().to_string(), "backend: pool: "},
      {b.delete_traces_for_agent_id_hash("a").error().to_string(), "backend: pool: "},
      {b.delete_traces_for_agent("a", "k", true).error().to_string(), "backend: pool: "},
  };
  for (const auto& [got, prefix] : cases) EXPECT_TRUE(got.starts_with(prefix)) << got;
}

}  // namespace

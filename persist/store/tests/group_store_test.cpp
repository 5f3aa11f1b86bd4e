// The directory's group store on both back ends: families and communities with their admission
// checks, versions, membership revocations, location proofs, hard-case events, goals and the
// wholeness-witness corpus. Each scenario runs on a fresh PostgreSQL database and an SQLite file
// and compares results, error kinds and message prefixes; row hashes are recomputed by Python.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "base/src/hex.hpp"
#include "persist/federation/location.hpp"
#include "persist/federation/tests/h3/h3_tables.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::store::store_testing {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace fed = dadur_persist::federation;
using dadur_base::Bytes;
using Instant = rfc3339::Instant;

Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }
// Whole seconds: PostgreSQL keeps microseconds, and a stored row hash covers the time as given.
Instant now_plus(std::int64_t secs) { return Instant{Instant::now().unix_seconds + secs, 0}; }

fed::KeyRecord key(const std::string& id, const std::string& identity_type = "user") {
  fed::KeyRecord k;
  k.key_id = id;
  k.pubkey_ed25519_base64 = dadur_base::base64::encode(Bytes(32, 7));
  k.algorithm = "hybrid";
  k.identity_type = identity_type;
  k.identity_ref = "ref-" + id;
  k.valid_from = at("2025-01-01T00:00:00Z");
  k.registration_envelope = json::Object{};
  k.original_content_hash = "00ab";
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = id;
  k.scrub_timestamp = at("2025-01-01T00:00:00Z");
  return k;
}

fed::FamilyMember member(const std::string& id, std::optional<std::string> role = std::nullopt) {
  return {id, at("2026-01-02T03:04:05.5Z"), std::move(role)};
}
fed::CommunityMember cmember(const std::string& id) { return {id, at("2026-01-02T03:04:05Z"), std::nullopt}; }

fed::Family family(const std::string& id, std::vector<fed::FamilyMember> members, std::string protocol = "quorum:2/3") {
  fed::Family f;
  f.family_key_id = id;
  f.family_name = "name " + id;
  f.members = std::move(members);
  f.founded_at = at("2026-01-01T00:00:00.123456Z");
  f.consensus_protocol = std::move(protocol);
  f.persist_row_hash = "caller's hash";
  return f;
}

fed::Community community(const std::string& id, std::vector<fed::CommunityMember> members,
                         std::optional<std::string> policy = std::nullopt) {
  fed::Community c;
  c.community_key_id = id;
  c.community_name = "name " + id;
  c.members = std::move(members);
  c.founded_at = at("2026-01-01T00:00:00Z");
  c.consensus_protocol = "majority";
  if (policy) c.policy_blob = *json::parse(*policy);
  c.persist_row_hash = "caller's hash";
  return c;
}

std::string geographic(const std::string& cell) {
  return R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":")" + cell + R"("}})";
}

// The row hash Python computes over a record's JSON text.
std::string python_row_hash(const std::string& record_json) {
  const auto r = dadur_testing::run_process(
      {"/usr/bin/python3", "-c",
       "import sys, json, hashlib\n"
       "v = json.loads(sys.stdin.read())\n"
       "v.pop('persist_row_hash', None)\n"
       "print(hashlib.sha256(json.dumps(v, sort_keys=True, separators=(',', ':')).encode()).hexdigest())"},
      record_json);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

// Cells of h3-js's tables (persist/federation/tests/h3).
std::vector<fed::h3_tables::CellRow> h3_cells() {
  auto tables = fed::h3_tables::load();
  EXPECT_TRUE(tables) << "h3_cells.json does not read";
  return tables ? tables->cells : std::vector<fed::h3_tables::CellRow>{};
}

class GroupStoreTest : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam(), true);
    if (d_->is_sqlite()) {
      dir_ = std::make_shared<sqlite::SqliteFederationDirectory>(d_->sqlite());
    } else {
      dir_ = std::make_shared<postgres::PostgresFederationDirectory>(d_->postgres());
    }
    for (const char* id : {"f", "g", "c", "c2", "i", "j", "k", "m", "u"}) put_key(id);
  }
  void put_key(const std::string& id, const std::string& type = "user") {
    auto put = dir_->put_public_key(key(id, type));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  std::string t(const std::string& table) const { return d_->t("zuzadezuz." + table); }
  std::string one(const std::string& sql) const {
    auto rows = d_->query(sql);
    return rows.empty() || rows[0].empty() ? "(none)" : rows[0][0].value_or("NULL");
  }
  fed::LocationProof proof(const std::string& subject, const std::string& cell, std::uint8_t res,
                           Instant asserted = at("2026-02-01T00:00:00Z")) {
    fed::LocationProof p;
    p.subject_key_id = subject;
    p.cell_id = cell;
    p.cell_resolution = res;
    p.asserted_at = asserted;
    p.persist_row_hash = "caller's hash";
    return p;
  }

  std::unique_ptr<Dialect> d_;
  std::shared_ptr<fed::FederationDirectory> dir_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, GroupStoreTest, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

// Expects a failure of this kind whose display text begins with `prefix`.
template <class T>
void expect_error(const fed::Result<T>& r, std::string_view kind, std::string_view prefix) {
  ASSERT_FALSE(r.has_value()) << "expected " << prefix;
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().starts_with(prefix)) << r.error().to_string();
}

// ---- families -------------------------------------------------------------------------------------

TEST_P(GroupStoreTest, FamilyPutLookupAddAndList) {
  ASSERT_TRUE(dir_->put_family(family("f", {member("j", "elder"), member("i"), member("j")})));
  // Stored as given (order kept, not de-duplicated), hash recomputed.
  auto f = dir_->lookup_family("f");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->members.size(), 3u);
  EXPECT_EQ((*f)->members[0].role, std::optional<std::string>("elder"));
  EXPECT_EQ((*f)->consensus_protocol, "quorum:2/3");
  EXPECT_EQ((*f)->founded_at, at("2026-01-01T00:00:00.123456Z"));
  EXPECT_EQ((*f)->persist_row_hash, python_row_hash(json::to_text(**f)));
  EXPECT_EQ(dir_->lookup_family("nope").value(), std::nullopt);

  struct Case {
    std::string name;
    std::function<fed::Result<void>()> put;
    std::string kind, prefix;
  };
  const std::vector<Case> cases{
      {"second put, same content", [&] { return dir_->put_family(family("f", {member("j", "elder"), member("i"), member("j")})); },
       "federation_backend", "backend: insert family: "},
      {"unregistered key", [&] { return dir_->put_family(family("nobody", {})); }, "federation_invalid_argument",
       "invalid argument: FK constraint violated on family insert: "},
      {"quorum without its second number", [&] { return dir_->put_family(family("g", {}, "quorum:2")); },
       "federation_consensus_protocol_malformed", "consensus_protocol \"quorum:2\" does not parse"},
      {"empty protocol", [&] { return dir_->put_family(family("g", {}, "")); },
       "federation_consensus_protocol_malformed", "consensus_protocol \"\" does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.put(), c.kind, c.prefix);
  }
  EXPECT_EQ(dir_->lookup_family("g").value(), std::nullopt);

  // Adding: false for a key already on the roster (whatever its other fields), true otherwise.
  const std::string before = (*f)->persist_row_hash;
  EXPECT_EQ(dir_->add_family_member("f", member("i", "other")).value(), false);
  EXPECT_EQ(dir_->lookup_family("f").value()->persist_row_hash, before);
  EXPECT_EQ(dir_->add_family_member("f", member("k")).value(), true);
  auto after = dir_->lookup_family("f").value();
  ASSERT_EQ(after->members.size(), 4u);
  EXPECT_EQ(after->members.back().key_id, "k");
  EXPECT_EQ(after->persist_row_hash, python_row_hash(json::to_text(*after)));
  expect_error(dir_->add_family_member("no\"pe", member("k")), "federation_invalid_argument",
               "invalid argument: add_family_member names unknown family_key_id \"no\\\"pe\"");

  ASSERT_TRUE(dir_->put_family(family("c", {member("k")})));
  auto listed = dir_->list_families_for_member("k");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].family_key_id, "c");
  EXPECT_EQ((*listed)[1].family_key_id, "f");
  EXPECT_TRUE(dir_->list_families_for_member("K").value().empty());
  // Key ids that JSON escapes are found as written.
  for (const std::string odd : {"q\"k", "back\\slash", "tab\tkey", "\u00e9t\u00e9"}) {
    EXPECT_EQ(dir_->add_family_member("c", member(odd)).value(), true);
    const auto found = dir_->list_families_for_member(odd).value();
    ASSERT_EQ(found.size(), 1u) << odd;
    EXPECT_EQ(found[0].family_key_id, "c");
  }
  EXPECT_TRUE(dir_->list_families_for_member("nobody").value().empty());
}

TEST_P(GroupStoreTest, ConcurrentAddsToOneFamilyAllLand) {
  ASSERT_TRUE(dir_->put_family(family("f", {})));
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("t" + std::to_string(i));
    put_key(ids.back());
  }
  std::atomic<int> lost = 0;
  std::vector<std::thread> threads;
  for (const auto& id : ids) {
    threads.emplace_back([&, id] {
      // PostgreSQL reports a lost compare-and-set; the retry then lands.
      for (int attempt = 0; attempt < 20; ++attempt) {
        auto r = dir_->add_family_member("f", member(id));
        if (r) {
          EXPECT_TRUE(*r);
          return;
        }
        EXPECT_NE(r.error().to_string().find("lost a concurrent update"), std::string::npos) << r.error().to_string();
        ++lost;
      }
      ADD_FAILURE() << id << " never landed";
    });
  }
  for (auto& t : threads) t.join();
  auto f = dir_->lookup_family("f").value();
  EXPECT_EQ(f->members.size(), ids.size());
  if (d_->is_sqlite()) {
    EXPECT_EQ(lost.load(), 0);  // the connection stays locked from read to update
  }
}

TEST_P(GroupStoreTest, PostgresReportsALostCompareAndSetAndItsRetrySucceeds) {
  if (d_->is_sqlite()) GTEST_SKIP() << "SQLite holds its connection from the read through the update";
  ASSERT_TRUE(dir_->put_family(family("f", {})));
  // The first roster update waits a second before it commits, so the second add reads the old row.
  ASSERT_EQ(d_->exec("CREATE FUNCTION zuzadezuz.slow_roster() RETURNS trigger AS $$ BEGIN IF NEW.members @> "
                     "'[{\"key_id\":\"i\"}]' THEN PERFORM pg_sleep(1); END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
                     "CREATE TRIGGER slow_roster BEFORE UPDATE ON zuzadezuz.federation_families FOR EACH ROW EXECUTE "
                     "FUNCTION zuzadezuz.slow_roster();"),
            std::nullopt);
  std::thread first([&] { EXPECT_EQ(dir_->add_family_member("f", member("i")).value(), true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = dir_->add_family_member("f", member("j"));
  first.join();
  expect_error(second, "federation_backend",
               "backend: add_family_member on \"f\" lost a concurrent update (roster changed under the read); retry");
  EXPECT_EQ(dir_->add_family_member("f", member("j")).value(), true);
  auto f = dir_->lookup_family("f").value();
  ASSERT_EQ(f->members.size(), 2u);
  EXPECT_EQ(f->members[0].key_id, "i");
  EXPECT_EQ(f->members[1].key_id, "j");
}

// ---- communities and their admission checks --------------------------------------------------------

TEST_P(GroupStoreTest, CommunityAdmissionChecks) {
  const std::string cell5 = "85283083fffffff";                          // resolution 5
  const std::string inside7 = "872830803ffffff";                        // a resolution-7 cell under it
  const std::string sibling5 = "85283087fffffff";                       // another resolution-5 cell
  ASSERT_TRUE(fed::location::h3_cell_contained(inside7, cell5));
  ASSERT_FALSE(fed::location::h3_cell_contained(inside7, sibling5));
  for (const char* id : {"p-in", "p-withdrawn", "p-expired", "p-sibling", "p-coarse", "p-mixed", "p-old"}) put_key(id);
  auto put_proof = [&](fed::LocationProof p) { ASSERT_TRUE(dir_->put_location_proof(std::move(p))); };
  put_proof(proof("p-in", inside7, 7));
  auto withdrawn = proof("p-withdrawn", inside7, 7);
  withdrawn.withdrawn_at = at("2026-02-02T00:00:00Z");
  put_proof(withdrawn);
  auto expired = proof("p-expired", inside7, 7);
  expired.valid_until = now_plus(-1);
  put_proof(expired);
  put_proof(proof("p-sibling", "872830840ffffff", 7));
  put_proof(proof("p-coarse", "8428309ffffffff", 4));
  put_proof(proof("p-mixed", "872830840ffffff", 7, at("2026-02-01T00:00:00Z")));
  auto mixed_expired = proof("p-mixed", inside7, 7, at("2026-02-02T00:00:00Z"));
  mixed_expired.valid_until = now_plus(-10);
  put_proof(mixed_expired);
  put_proof(proof("p-mixed", cell5, 5, at("2026-02-03T00:00:00Z")));  // equal to the constraint: qualifies
  put_proof(proof("p-old", inside7, 7, at("2000-01-01T00:00:00Z")));   // no valid_until: in force however old
  put_key("node-unbound", "node");
  put_key("agent-unbound", "agent");
  put_key("both-unbound", "node,agent");
  put_key("infra-ok", "substrate_persist");
  put_key("infra-no", "user");

  struct Case {
    std::string name;
    std::string key;
    std::vector<std::string> members;
    std::optional<std::string> policy;
    std::string kind;    // empty: admitted
    std::string prefix;
  };
  const std::string geo_refusal = "invalid argument: geographic community member ";
  const std::vector<Case> cases{
      {"no policy, user members", "c", {"i", "j"}, std::nullopt, "", ""},
      {"geographic, empty roster", "c", {}, geographic(cell5), "", ""},
      {"geographic, proof inside", "c", {"p-in", "p-old", "p-mixed"}, geographic(cell5), "", ""},
      {"withdrawn proof", "c", {"p-in", "p-withdrawn"}, geographic(cell5), "federation_invalid_argument",
       geo_refusal + "p-withdrawn has no in-force location_proof contained in the constraint cell " + cell5},
      {"expired proof", "c", {"p-expired"}, geographic(cell5), "federation_invalid_argument", geo_refusal + "p-expired"},
      {"sibling cell", "c", {"p-sibling"}, geographic(cell5), "federation_invalid_argument", geo_refusal + "p-sibling"},
      {"coarser proof cell", "c", {"p-coarse"}, geographic(cell5), "federation_invalid_argument", geo_refusal + "p-coarse"},
      {"no proof at all", "c", {"i"}, geographic(cell5), "federation_invalid_argument", geo_refusal + "i "},
      {"unparseable constraint", "c", {"p-in"}, geographic("zz"), "federation_invalid_argument", geo_refusal + "p-in"},
      {"unregistered member", "c", {"not-registered"}, std::nullopt, "", ""},
      {"unbound node, no policy", "c", {"i", "node-unbound"}, std::nullopt, "federation_unowned_community_member",
       "community \"c\" cannot admit member \"node-unbound\": a node key MUST be owner-bound"},
      {"unbound agent", "c", {"agent-unbound"}, std::nullopt, "federation_unowned_community_member",
       "community \"c\" cannot admit member \"agent-unbound\": a agent key MUST be owner-bound"},
      {"node and agent reads as node", "c", {"both-unbound"}, std::nullopt, "federation_unowned_community_member",
       "community \"c\" cannot admit member \"both-unbound\": a node key"},
      {"infrastructure without substrate key", "infra-no", {"node-unbound"}, R"({"cohort_subkind":"infrastructure"})",
       "federation_unowned_community_member", "community \"infra-no\" cannot admit member \"node-unbound\""},
      {"infrastructure, key missing", "infra-missing", {"node-unbound"}, R"({"cohort_subkind":"infrastructure"})",
       "federation_unowned_community_member", "community \"infra-missing\""},
      {"authorized infrastructure", "infra-ok", {"node-unbound"}, R"({"cohort_subkind":"infrastructure"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fed::CommunityMember> members;
    for (const auto& m : c.members) members.push_back(cmember(m));
    // Through put_community.
    d_->exec("DELETE FROM " + t("federation_group_versions"));
    d_->exec("DELETE FROM " + t("federation_communities"));
    auto put = dir_->put_community(community(c.key, members, c.policy));
    // Through add_community_member: the checks run for the added member.
    d_->exec("DELETE FROM " + t("federation_communities"));
    std::optional<fed::Result<bool>> last_add;
    if (!c.members.empty() && dir_->put_community(community(c.key, {}, c.policy))) {
      for (const auto& m : members) {
        last_add = dir_->add_community_member(c.key, m);
        if (!*last_add) break;
      }
    }
    // Through a supersession of an admissible version.
    d_->exec("DELETE FROM " + t("federation_communities"));
    std::optional<fed::Result<std::uint32_t>> superseded;
    if (dir_->put_community(community(c.key, {}, c.policy))) {
      superseded = dir_->supersede_group_row(fed::Cohort::Community, json::to_value(community(c.key, members, c.policy)),
                                             std::nullopt);
    }
    if (c.kind.empty()) {
      EXPECT_TRUE(put) << put.error().to_string();
      if (last_add) {
        EXPECT_TRUE(*last_add) << last_add->error().to_string();
      }
      ASSERT_TRUE(superseded.has_value());
      EXPECT_TRUE(*superseded) << superseded->error().to_string();
    } else {
      expect_error(put, c.kind, c.prefix);
      ASSERT_TRUE(last_add.has_value());
      expect_error(*last_add, c.kind, c.prefix);
      ASSERT_TRUE(superseded.has_value());
      expect_error(*superseded, c.kind, c.prefix);
      EXPECT_EQ(one("SELECT count(*) FROM " + t("federation_group_versions")), "0");
    }
  }
}

TEST_P(GroupStoreTest, CommunitiesContainingACell) {
  const std::string cell5 = "85283083fffffff";
  ASSERT_TRUE(dir_->put_community(community("c", {}, geographic(cell5))));
  ASSERT_TRUE(dir_->put_community(community("c2", {}, R"({"cohort_subkind":"geographic"})")));  // no cell
  ASSERT_TRUE(dir_->put_community(community("g", {}, geographic("8428309ffffffff"))));          // the parent of cell5
  auto ids = [&](const std::string& cell) {
    std::vector<std::string> out;
    const auto found = dir_->communities_containing(cell).value();
    for (const auto& c : found) out.push_back(c.community_key_id);
    return out;
  };
  EXPECT_EQ(ids(cell5), (std::vector<std::string>{"c", "g"}));
  EXPECT_EQ(ids("872830803ffffff"), (std::vector<std::string>{"c", "g"}));  // a child
  EXPECT_EQ(ids("8428309ffffffff"), (std::vector<std::string>{"g"}));       // the parent: only itself
  EXPECT_EQ(ids("85283087fffffff"), (std::vector<std::string>{"g"}));       // a sibling
  EXPECT_TRUE(ids("not-a-cell").empty());
  EXPECT_EQ(dir_->lookup_community("absent").value(), std::nullopt);
  auto stored = dir_->lookup_community("c").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->persist_row_hash, python_row_hash(json::to_text(*stored)));
  expect_error(dir_->put_community(community("c", {})), "federation_backend", "backend: insert community: ");
}

// ---- versions ---------------------------------------------------------------------------------------

TEST_P(GroupStoreTest, SupersessionAndVersionChain) {
  ASSERT_TRUE(dir_->put_family(family("f", {member("i")})));
  const auto v1 = dir_->lookup_family("f").value();
  auto next = family("f", {member("i"), member("j")}, "unanimous");
  next.persist_row_hash = "ignored";
  const auto auth = *json::parse(R"({"cosigners":["i"]})");
  EXPECT_EQ(dir_->supersede_group_row(fed::Cohort::Family, json::to_value(next), auth).value(), 2u);
  EXPECT_EQ(dir_->supersede_group_row(fed::Cohort::Family, json::to_value(next), std::nullopt).value(), 3u);
  auto chain = dir_->list_group_versions(fed::Cohort::Family, "f").value();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].version, 1u);
  EXPECT_EQ(chain[0].snapshot, json::to_value(*v1));
  EXPECT_EQ(chain[0].authorization, auth);
  EXPECT_TRUE(chain[0].superseded_at.has_value());
  EXPECT_FALSE(chain[0].is_current);
  EXPECT_EQ(chain[1].authorization, std::nullopt);
  EXPECT_TRUE(chain[2].is_current);
  EXPECT_EQ(chain[2].version, 3u);
  EXPECT_FALSE(chain[2].superseded_at || chain[2].authorization);
  const auto live = dir_->lookup_family("f").value();
  EXPECT_EQ(live->consensus_protocol, "unanimous");
  EXPECT_EQ(live->persist_row_hash, python_row_hash(json::to_text(*live)));
  EXPECT_EQ(one("SELECT persist_row_hash FROM " + t("federation_group_versions") + " WHERE version = 1"),
            v1->persist_row_hash);
  EXPECT_EQ(one("SELECT version FROM " + t("federation_families")), "3");

  EXPECT_TRUE(dir_->list_group_versions(fed::Cohort::Family, "never").value().empty());
  ASSERT_TRUE(dir_->put_family(family("g", {})));
  EXPECT_EQ(dir_->list_group_versions(fed::Cohort::Family, "g").value().size(), 1u);
  expect_error(dir_->supersede_group_row(fed::Cohort::Family, json::to_value(family("nobody", {})), std::nullopt),
               "federation_invalid_argument", "invalid argument: supersede: unknown family group \"nobody\" (nothing");
  expect_error(dir_->supersede_group_row(fed::Cohort::Family, *json::parse(R"({"family_key_id":"f"})"), std::nullopt),
               "federation_invalid_argument", "invalid argument: supersede family snapshot decode: ");
  expect_error(dir_->supersede_group_row(fed::Cohort::Self, json::to_value(next), std::nullopt),
               "federation_invalid_argument", "invalid argument: supersede: the `self` cohort is not versioned");
  expect_error(dir_->list_group_versions(fed::Cohort::Self, "f"), "federation_invalid_argument",
               "invalid argument: list_group_versions: the `self` cohort is not versioned");
  EXPECT_EQ(dir_->list_group_versions(fed::Cohort::Family, "f").value().size(), 3u);
}

TEST_P(GroupStoreTest, TwoSupersessionsOfOneVersionLeaveOne) {
  if (!d_->is_sqlite()) {
    // Both read version 1 before either writes: the history insert holds the second back.
    ASSERT_EQ(d_->exec("CREATE FUNCTION zuzadezuz.slow_version() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(1); RETURN "
                       "NEW; END $$ LANGUAGE plpgsql; CREATE TRIGGER slow_version BEFORE INSERT ON "
                       "zuzadezuz.federation_group_versions FOR EACH ROW EXECUTE FUNCTION zuzadezuz.slow_version();"),
              std::nullopt);
  }
  ASSERT_TRUE(dir_->put_family(family("f", {})));
  std::vector<fed::Result<std::uint32_t>> results(2, std::unexpected(fed::Error::backend("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = dir_->supersede_group_row(fed::Cohort::Family, json::to_value(family("f", {member("i")})), std::nullopt);
    });
  }
  for (auto& th : threads) th.join();
  const int ok = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  if (d_->is_sqlite()) {
    EXPECT_EQ(ok, 2);  // one after the other under the connection lock
    EXPECT_EQ(dir_->list_group_versions(fed::Cohort::Family, "f").value().size(), 3u);
  } else {
    EXPECT_EQ(ok, 1);
    const auto& failed = results[0] ? results[1] : results[0];
    expect_error(failed, "federation_backend", "backend: insert group version: ");
    EXPECT_EQ(dir_->list_group_versions(fed::Cohort::Family, "f").value().size(), 2u);
  }
}

// ---- membership revocations ----------------------------------------------------------------------------

TEST_P(GroupStoreTest, FamilyRemovalWritesItsEventInTheSameTransaction) {
  fed::FamilyMembershipRevocation r{"f", "m", at("1970-01-01T00:00:05Z"), at("1970-01-01T00:00:10Z"), std::nullopt, {}, "x"};
  // A trigger refusing hard-case events makes the removal store nothing.
  const std::string trigger =
      d_->is_sqlite()
          ? "CREATE TRIGGER refuse_events BEFORE INSERT ON hard_case_events BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          : "CREATE FUNCTION zuzadezuz.refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE "
            "plpgsql; CREATE TRIGGER refuse_events BEFORE INSERT ON zuzadezuz.hard_case_events FOR EACH ROW EXECUTE "
            "FUNCTION zuzadezuz.refuse();";
  ASSERT_EQ(d_->exec(trigger), std::nullopt);
  expect_error(dir_->put_family_membership_revocation(r), "federation_backend", "backend: record_hard_case: ");
  EXPECT_EQ(one("SELECT count(*) FROM " + t("federation_family_membership_revocations")), "0");
  ASSERT_EQ(d_->exec(d_->is_sqlite() ? "DROP TRIGGER refuse_events" : "DROP TRIGGER refuse_events ON zuzadezuz.hard_case_events"),
            std::nullopt);
  ASSERT_TRUE(dir_->put_family_membership_revocation(r));
  expect_error(dir_->put_family_membership_revocation(r), "federation_backend",
               "backend: insert family_membership_revocation: ");
  auto events = dir_->list_hard_case_events({}).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, "family_membership_change:removed:f:m:10");
  EXPECT_EQ(events[0].target_key_id, std::optional<std::string>("f"));
  EXPECT_EQ(events[0].subject_key_id, std::optional<std::string>("m"));
  EXPECT_EQ(events[0].emitted_at, at("1970-01-01T00:00:10Z"));

  // A year ahead is stored, its event emitted then; unregistered keys are the caller's error.
  fed::FamilyMembershipRevocation later{"f", "i", now_plus(0), now_plus(365 * 86400), "moved away", {"j", "k"}, ""};
  ASSERT_TRUE(dir_->put_family_membership_revocation(later));
  expect_error(dir_->put_family_membership_revocation({"f", "ghost", now_plus(0), now_plus(0), std::nullopt, {}, ""}),
               "federation_invalid_argument", "invalid argument: FK constraint violated on family_membership_revocation insert: ");
  auto listed = dir_->list_family_membership_revocations_for("f").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].removed_identity_key_id, "i");
  EXPECT_EQ(listed[0].witness_set, (std::vector<std::string>{"j", "k"}));
  EXPECT_EQ(listed[1].removed_identity_key_id, "m");
  for (const auto& v : listed) EXPECT_EQ(v.persist_row_hash, python_row_hash(json::to_text(v)));
  // The active listing leaves out the removed member's family only once the removal is in force.
  ASSERT_TRUE(dir_->put_family(family("f", {member("i"), member("m")})));
  EXPECT_EQ(dir_->list_families_for_member_active("i").value().size(), 1u);
  EXPECT_TRUE(dir_->list_families_for_member_active("m").value().empty());
  EXPECT_EQ(d_->backend()->admission_family_key_ids("i").value(), std::vector<std::string>{"f"});
  EXPECT_TRUE(d_->backend()->admission_family_key_ids("m").value().empty());
}

TEST_P(GroupStoreTest, CommunityRemovalsAdvanceTheEpoch) {
  ASSERT_TRUE(dir_->put_community(community("c", {cmember("i"), cmember("j"), cmember("k")})));
  auto removal = [&](const std::string& m, Instant effective) {
    return fed::CommunityMembershipRevocation{"c", m, now_plus(0), effective, std::nullopt, {}, ""};
  };
  const auto future = removal("i", now_plus(61));
  auto refused = dir_->put_community_membership_revocation(future);
  expect_error(refused, "federation_invalid_argument", "invalid argument: community membership revocation effective_at ");
  EXPECT_NE(refused.error().to_string().find(" UTC is future-dated (> now + 60s); community removal is immediate"),
            std::string::npos);
  EXPECT_EQ(one("SELECT count(*) FROM " + t("federation_community_dek_epoch")), "0");
  expect_error(dir_->put_community_membership_revocation(removal("ghost", now_plus(0))), "federation_invalid_argument",
               "invalid argument: FK constraint violated on community_membership_revocation insert: ");
  EXPECT_TRUE(dir_->list_hard_case_events({}).value().empty());
  EXPECT_EQ(one("SELECT count(*) FROM " + t("federation_community_dek_epoch")), "0");

  ASSERT_TRUE(dir_->put_community_membership_revocation(removal("i", now_plus(30))));
  ASSERT_TRUE(dir_->put_community_membership_revocation(removal("j", at("2020-01-01T00:00:00Z"))));
  ASSERT_TRUE(dir_->put_community_membership_revocation(removal("k", now_plus(0))));
  EXPECT_EQ(one("SELECT epoch FROM " + t("federation_community_dek_epoch")), "3");
  // rotated_at reads as a time on both (Debian's SQLite answers datetime('now', 'subsec') with NULL).
  const std::string rotated = one(d_->is_sqlite() ? "SELECT julianday(rotated_at) IS NOT NULL FROM federation_community_dek_epoch"
                                                  : "SELECT (rotated_at <= NOW())::int FROM zuzadezuz.federation_community_dek_epoch");
  EXPECT_EQ(rotated, "1");
  expect_error(dir_->put_community_membership_revocation(removal("k", now_plus(0))), "federation_backend",
               "backend: insert community_membership_revocation: ");
  EXPECT_EQ(one("SELECT epoch FROM " + t("federation_community_dek_epoch")), "3");
  const auto events = dir_->list_hard_case_events({"community_membership_change", std::nullopt}).value();
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(dir_->list_community_membership_revocations_for("c").value().size(), 3u);
  EXPECT_TRUE(dir_->list_communities_for_member_active("k").value().empty());
  EXPECT_EQ(dir_->list_communities_for_member("k").value().size(), 1u);
}

TEST_P(GroupStoreTest, ConcurrentRemovalsFromOneCommunityAdvanceTheEpochEach) {
  std::vector<fed::CommunityMember> members;
  for (int i = 0; i < 6; ++i) {
    put_key("r" + std::to_string(i));
    members.push_back(cmember("r" + std::to_string(i)));
  }
  ASSERT_TRUE(dir_->put_community(community("c", members)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = dir_->put_community_membership_revocation(
          {"c", "r" + std::to_string(i), now_plus(0), now_plus(0), std::nullopt, {}, ""});
      EXPECT_TRUE(r) << r.error().to_string();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(one("SELECT epoch FROM " + t("federation_community_dek_epoch")), "6");
}

// ---- location proofs and hard cases ----------------------------------------------------------------------

TEST_P(GroupStoreTest, LocationProofsAgreeWithTheH3Tables) {
  int stored = 0;
  int asserted = 0;
  for (const auto& row : h3_cells()) {
    if (!row.valid || (*row.resolution != 7 && *row.resolution != 8)) continue;
    SCOPED_TRACE(row.cell);
    const auto res = static_cast<std::uint8_t>(*row.resolution);
    auto r = dir_->put_location_proof(proof("i", row.cell, res, Instant{1'700'000'000 + ++asserted, 0}));
    if (res == 7) {
      EXPECT_TRUE(r) << r.error().to_string();
      ++stored;
    } else {
      expect_error(r, "federation_invalid_argument",
                   "invalid argument: location_proof resolution 8 exceeds the §0.8.1 rough-only bound (7) \u2014 "
                   "over-precise location is refused");
    }
    std::string upper = row.cell;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    expect_error(dir_->put_location_proof(proof("i", upper, res)), "federation_invalid_argument",
                 "invalid argument: location_proof cell_id must be lowercase hex");
    expect_error(dir_->put_location_proof(proof("i", row.cell, res == 7 ? 6 : 9)), "federation_invalid_argument",
                 "invalid argument: location_proof cell_resolution ");
  }
  ASSERT_GT(stored, 10);
  for (const auto& row : h3_cells()) {
    if (row.valid || row.cell.empty()) continue;
    auto r = dir_->put_location_proof(proof("i", row.cell, 7));
    ASSERT_FALSE(r) << row.cell;
    EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
  }
  auto listed = dir_->list_location_proofs_for("i").value();
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(stored));
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const auto& a, const auto& b) { return a.asserted_at < b.asserted_at; }));
  EXPECT_TRUE(dir_->list_location_proofs_for("j").value().empty());
}

TEST_P(GroupStoreTest, LocationProofRows) {
  auto p = proof("i", "872830803ffffff", 7, at("2026-02-01T00:00:00.25Z"));
  p.attestation_evidence = Bytes{0, 1, 254, 255};
  p.valid_until = at("2027-01-01T00:00:00Z");
  p.withdrawn_at = at("2026-03-01T00:00:00Z");
  ASSERT_TRUE(dir_->put_location_proof(p));
  expect_error(dir_->put_location_proof(p), "federation_backend", "backend: insert location_proof: ");
  expect_error(dir_->put_location_proof(proof("ghost", "872830803ffffff", 7)), "federation_invalid_argument",
               "invalid argument: FK constraint violated on location_proof insert: ");
  auto listed = dir_->list_location_proofs_for("i").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attestation_evidence, p.attestation_evidence);
  EXPECT_EQ(listed[0].withdrawn_at, p.withdrawn_at);
  EXPECT_EQ(listed[0].valid_until, p.valid_until);
  EXPECT_EQ(listed[0].cell_resolution, 7);
  EXPECT_EQ(listed[0].persist_row_hash, python_row_hash(json::to_text(listed[0])));
  EXPECT_EQ(json::to_text(listed[0]).find("\"attestation_evidence\":\"AAH+/w==\"") != std::string::npos, true);
}

TEST_P(GroupStoreTest, HardCaseEvents) {
  auto event = [](std::string id, std::string kind, std::string when, std::string detail) {
    fed::hard_case::HardCaseEvent e;
    e.event_id = std::move(id);
    e.kind = std::move(kind);
    e.detail = *json::parse(detail);
    e.emitted_at = at(when);
    return e;
  };
  ASSERT_TRUE(dir_->record_hard_case(event("a", "k1", "2026-01-01T00:00:00Z", R"({"n":1})")));
  ASSERT_TRUE(dir_->record_hard_case(event("a", "k1", "2026-01-01T00:00:00Z", R"({"n":2})")));  // kept first
  ASSERT_TRUE(dir_->record_hard_case(event("b", "k2", "2026-01-02T00:00:00Z", R"({})")));
  ASSERT_TRUE(dir_->record_hard_case(event("c", "k1", "2026-01-02T00:00:00Z", R"({"z":[1,2]})")));
  auto ids = [&](fed::HardCaseFilter f) {
    std::vector<std::string> out;
    const auto events = dir_->list_hard_case_events(std::move(f)).value();
    for (const auto& e : events) out.push_back(e.event_id);
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids({"k1", std::nullopt}), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids({std::nullopt, at("2026-01-02T00:00:00Z")}), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(ids({"k1", at("2026-01-02T00:00:00Z")}), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(ids({"K1", std::nullopt}).empty());
  EXPECT_EQ(dir_->list_hard_case_events({"k1", std::nullopt}).value().back().detail, *json::parse(R"({"n":1})"));
}

// ---- goals -------------------------------------------------------------------------------------------------

fed::Goal goal_of(const std::string& id, const std::string& text, Instant declared) {
  fed::Goal g;
  g.goal_id = boost::uuids::string_generator()(id);
  g.declared_by_key_id = "i";
  g.declared_at = declared;
  g.goal_text = text;
  g.scope = fed::goal::SingleDeclarer{};
  g.meta_goal_alignment = {fed::goal::M1Dimension::Wonder, "because", std::nullopt};
  return g;
}

TEST_P(GroupStoreTest, GoalsAreWriteOnceAndRetiredOnce) {
  auto g1 = goal_of("01890000-0000-7000-8000-000000000001", "  reduce\t waste \n now ", at("2026-01-01T00:00:00Z"));
  g1.meta_goal_alignment.deliberation_ref = fed::goal::DeliberationRef{"minutes", "m-1"};
  auto g2 = goal_of("01890000-0000-7000-8000-000000000002", "second", at("2026-01-01T00:00:00Z"));
  g2.scope = fed::goal::Cohort{"coh"};
  g2.meta_goal_alignment.dimension = fed::goal::M1Dimension::Justice;
  auto g3 = goal_of("01890000-0000-7000-8000-000000000003", "third", at("2025-12-31T00:00:00Z"));
  g3.scope = fed::goal::Federation{};
  g3.retired_at = at("2026-01-05T00:00:00Z");
  for (const auto* g : {&g1, &g2, &g3}) ASSERT_TRUE(dir_->put_goal(*g));
  ASSERT_TRUE(dir_->put_goal(g1));  // identical repeat
  auto changed = g1;
  changed.goal_text = " reduce waste now";
  expect_error(dir_->put_goal(changed), "federation_conflict",
               "conflicts with existing row: goal_id 01890000-0000-7000-8000-000000000001 already exists with different content");
  auto ghost = goal_of("01890000-0000-7000-8000-000000000009", "x", at("2026-01-01T00:00:00Z"));
  ghost.declared_by_key_id = "ghost";
  expect_error(dir_->put_goal(ghost), "federation_invalid_argument", "invalid argument: FK constraint violated on put_goal: ");

  EXPECT_EQ(one("SELECT goal_text_canonical FROM " + t("goals") + " WHERE goal_text = '  reduce\t waste \n now '"),
            "reduce waste now");
  EXPECT_EQ(dir_->get_goal(g1.goal_id).value(), g1);
  EXPECT_EQ(dir_->get_goal(ghost.goal_id).value(), std::nullopt);
  EXPECT_EQ(one("SELECT persist_row_hash FROM " + t("goals") + " WHERE goal_text = 'second'"),
            python_row_hash(json::to_text(g2)));

  auto ids = [&](fed::GoalsFilter f) {
    std::vector<std::string> out;
    const auto goals = dir_->list_goals(std::move(f)).value();
    for (const auto& g : goals) out.push_back(g.goal_text.substr(0, 6));
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{"  redu", "second"}));
  EXPECT_EQ(ids({.include_retired = true}), (std::vector<std::string>{"third", "  redu", "second"}));
  EXPECT_EQ(ids({.m1_dimension = fed::goal::M1Dimension::Justice}), (std::vector<std::string>{"second"}));
  EXPECT_EQ(ids({.declared_by_key_id = "i", .cohort_id = "coh"}), (std::vector<std::string>{"second"}));
  EXPECT_EQ(ids({.scope_kind = "federation", .include_retired = true}), (std::vector<std::string>{"third"}));
  EXPECT_TRUE(ids({.scope_kind = "nonsense"}).empty());

  ASSERT_TRUE(dir_->retire_goal(g1.goal_id, at("2026-02-01T00:00:00Z")));
  ASSERT_TRUE(dir_->retire_goal(g1.goal_id, at("2026-03-01T00:00:00Z")));
  EXPECT_EQ(dir_->get_goal(g1.goal_id).value()->retired_at, at("2026-02-01T00:00:00Z"));
  ASSERT_TRUE(dir_->put_goal(g1));  // the insert-time hash still matches
  expect_error(dir_->put_goal(*dir_->get_goal(g1.goal_id).value()), "federation_conflict", "conflicts with existing row: ");
  expect_error(dir_->retire_goal(ghost.goal_id, at("2026-02-01T00:00:00Z")), "federation_invalid_argument",
               "invalid argument: goal_id 01890000-0000-7000-8000-000000000009 does not exist");
  // A JSON null deliberation written by other means reads as none.
  d_->exec("UPDATE " + t("goals") + " SET meta_deliberation = 'null' WHERE goal_text = 'second'");
  EXPECT_EQ(dir_->get_goal(g2.goal_id).value()->meta_goal_alignment.deliberation_ref, std::nullopt);
}

TEST_P(GroupStoreTest, ConcurrentIdenticalGoalPutsBothSucceed) {
  const auto g = goal_of("01890000-0000-7000-8000-0000000000aa", "same", at("2026-01-01T00:00:00Z"));
  for (int round = 0; round < 5; ++round) {
    d_->exec("DELETE FROM " + t("goals"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto r = dir_->put_goal(g);
        EXPECT_TRUE(r) << r.error().to_string();
      });
    }
    for (auto& th : threads) th.join();
  }
}

// ---- wholeness witnesses -------------------------------------------------------------------------------------

struct SignedWitness {
  fed::WholenessWitness witness;
  std::string ed_sig, ml_sig, ed_pub, ml_pub;
};

// The witness signed by pyca/cryptography: Ed25519 over its canonical preimage, ML-DSA-65 over
// the preimage followed by that signature.
SignedWitness signed_witness(std::string peer, std::uint64_t epoch, std::uint64_t observed) {
  SignedWitness s;
  s.witness = {std::move(peer), epoch, observed, {"ns/docs"}, {}, 0, 1};
  s.witness.merkle_root.fill(static_cast<std::uint8_t>(epoch));
  const auto out = dadur_testing::run_python(dadur_testing::pyca_python(),
                                             "import sys, json, base64\n"
                                             "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
                                             "from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey\n"
                                             "pre = bytes.fromhex(sys.stdin.read().strip())\n"
                                             "ed = Ed25519PrivateKey.from_private_bytes(bytes([31] * 32))\n"
                                             "ml = MLDSA65PrivateKey.from_seed_bytes(bytes([32] * 32))\n"
                                             "sig = ed.sign(pre)\n"
                                             "b = lambda x: base64.b64encode(x).decode()\n"
                                             "print(json.dumps([b(sig), b(ml.sign(pre + sig)), b(ed.public_key().public_bytes_raw()),\n"
                                             "                  b(ml.public_key().public_bytes_raw())]))",
                                             dadur_base::hex::encode(s.witness.canonical_preimage()));
  auto parts = json::from_text<std::vector<std::string>>(out);
  EXPECT_TRUE(parts && parts->size() == 4) << out;
  if (parts && parts->size() == 4) {
    s.ed_sig = (*parts)[0];
    s.ml_sig = (*parts)[1];
    s.ed_pub = (*parts)[2];
    s.ml_pub = (*parts)[3];
  }
  return s;
}

TEST_P(GroupStoreTest, WitnessCorpusKeepsTheNewestEight) {
  DADUR_REQUIRE_PYCA();
  auto put = [&](const SignedWitness& s) {
    return dir_->put_wholeness_witness(s.witness, s.ed_sig, s.ml_sig, "pqc-1", s.ed_pub, s.ml_pub);
  };
  const auto classical = signed_witness("p", 1, 1000);
  auto r = dir_->put_wholeness_witness(classical.witness, classical.ed_sig, std::nullopt, "pqc-1", classical.ed_pub,
                                       classical.ml_pub);
  expect_error(r, "witness_admit_hybrid_required", "wholeness witness admission rejected: ");
  EXPECT_EQ(dir_->last_witness_epoch_for_peer("p").value(), std::nullopt);
  EXPECT_TRUE(dir_->list_wholeness_witnesses_for_peer("p").value().empty());

  for (std::uint64_t i = 1; i <= 9; ++i) ASSERT_TRUE(put(signed_witness("p", 10 + i, 1000 * i)));
  ASSERT_TRUE(put(signed_witness("p", 19, 9000)));  // repeat: one row
  auto listed = dir_->list_wholeness_witnesses_for_peer("p").value();
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed.front().observed_at_unix_ms, 9000u);
  EXPECT_EQ(listed.back().observed_at_unix_ms, 2000u);
  EXPECT_EQ(listed.front().claim_namespaces, std::vector<std::string>{"ns/docs"});
  EXPECT_EQ(listed.front().pqc_key_id, "pqc-1");
  EXPECT_EQ(dir_->last_witness_epoch_for_peer("p").value(), std::optional<std::uint64_t>(19));
  // A late old observation leaves nothing of itself.
  ASSERT_TRUE(put(signed_witness("p", 99, 500)));
  EXPECT_EQ(dir_->list_wholeness_witnesses_for_peer("p").value(), listed);
  // Same instant, another epoch: both kept; the smaller epoch is pruned first.
  ASSERT_TRUE(put(signed_witness("p", 40, 9000)));
  listed = dir_->list_wholeness_witnesses_for_peer("p").value();
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[0].epoch_id, 40u);
  EXPECT_EQ(listed[1].epoch_id, 19u);
  EXPECT_EQ(listed.back().observed_at_unix_ms, 3000u);
  EXPECT_TRUE(dir_->list_wholeness_witnesses_for_peer("other").value().empty());

  // Beyond the signed 64-bit range: refused before the database is touched (a dropped table
  // would fail any statement).
  d_->exec("DROP TABLE " + t("wholeness_witness_corpus"));
  expect_error(put(signed_witness("p", std::uint64_t{1} << 63, 1)), "federation_backend",
               "backend: witness epoch_id exceeds i64");
  expect_error(put(signed_witness("p", 1, std::uint64_t{1} << 63)), "federation_backend",
               "backend: witness observed_at_unix_ms exceeds i64");
  expect_error(put(signed_witness("p", 1, 1)), "federation_backend", "backend: insert wholeness_witness_corpus: ");
}

}  // namespace
}  // namespace dadur_persist::store::store_testing

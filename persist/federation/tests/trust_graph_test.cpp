// The trust-graph reads (delegation walks, owner bindings, community authority, moderators and
// duty holders) over a small in-memory directory that counts its reads and can fail one.
#include <algorithm>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/tests/unused_directory.hpp"
#include "persist/federation/topology.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::federation::admission {
namespace {

namespace json = dadur_base::json;
using Instant = dadur_base::rfc3339::Instant;
using ::testing::ElementsAre;

Instant now_plus(std::int64_t seconds) { return Instant{Instant::now().unix_seconds + seconds, 0}; }

class MemoryDirectory final : public testing_support::UnusedDirectory {
 public:
  // A key row; `out_of_force` keys are absent from the current-key read.
  void key(const std::string& id, const std::string& identity_type = "agent", bool out_of_force = false) {
    KeyRecord k;
    k.key_id = id;
    k.identity_type = identity_type;
    keys_[id] = k;
    if (out_of_force) out_of_force_.insert(id);
  }
  // An attestation; later ones are newer.
  Attestation& add(std::string type, std::string from, std::string to, json::Value envelope) {
    Attestation a;
    a.attestation_id = "att-" + std::to_string(rows_.size() + 1);
    a.attestation_type = std::move(type);
    a.attesting_key_id = std::move(from);
    a.attested_key_id = std::move(to);
    a.attestation_envelope = std::move(envelope);
    a.asserted_at = Instant{1'700'000'000 + static_cast<std::int64_t>(rows_.size()), 0};
    rows_.push_back(a);
    return rows_.back();
  }
  Attestation& delegate(const std::string& from, const std::string& to, std::string_view scope_json, bool sub = true) {
    json::Object env{{"scope", *json::parse(scope_json)}};
    if (sub) env["sub_delegation"] = json::Value(true);
    return add("delegates_to", from, to, json::Value(std::move(env)));
  }
  void occurrence(const std::string& occurrence_key, const std::string& identity, std::optional<Instant> revoked = {}) {
    IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = occurrence_key;
    occurrences_[occurrence_key] = o;
    if (revoked) {
      IdentityOccurrenceRevocation r;
      r.identity_key_id = identity;
      r.occurrence_key_id = occurrence_key;
      r.effective_at = *revoked;
      occurrence_revocations_.push_back(r);
    }
  }
  void community(const std::string& id, const std::string& protocol,
                 std::vector<std::pair<std::string, std::optional<std::string>>> members) {
    Community c;
    c.community_key_id = id;
    c.consensus_protocol = protocol;
    for (auto& [key, role] : members) c.members.push_back(CommunityMember{key, Instant{}, role});
    communities_[id] = c;
  }
  void remove_member(const std::string& community, const std::string& key, Instant effective) {
    CommunityMembershipRevocation r;
    r.community_key_id = community;
    r.removed_identity_key_id = key;
    r.effective_at = effective;
    member_revocations_.push_back(r);
  }

  mutable int listings = 0;            // list_attestations_by calls
  mutable int reads = 0;               // every read
  mutable int fail_listing_at = 0;     // the n-th list_attestations_by fails (0: none)

  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view id) const override {
    ++reads;
    auto it = keys_.find(std::string(id));
    if (it == keys_.end()) return std::optional<KeyRecord>{};
    return std::optional(it->second);
  }
  Result<std::optional<KeyRecord>> lookup_current_federation_key(std::string_view id) const override {
    ++reads;
    auto it = keys_.find(std::string(id));
    if (it == keys_.end() || out_of_force_.contains(it->first)) return std::optional<KeyRecord>{};
    return std::optional(it->second);
  }
  Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view id) const override {
    ++reads;
    auto it = occurrences_.find(std::string(id));
    if (it == occurrences_.end()) return std::optional<IdentityOccurrence>{};
    return std::optional(it->second);
  }
  Result<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity) const override {
    ++reads;
    std::vector<IdentityOccurrenceRevocation> out;
    for (const auto& r : occurrence_revocations_) {
      if (r.identity_key_id == identity) out.push_back(r);
    }
    return out;
  }
  Result<std::vector<Attestation>> list_attestations_by(std::string_view id) const override {
    ++reads;
    if (++listings == fail_listing_at) return std::unexpected(Error::backend("listing failed"));
    return newest_first([&](const Attestation& a) { return a.attesting_key_id == id; });
  }
  Result<std::vector<Attestation>> list_attestations_for(std::string_view id) const override {
    ++reads;
    return newest_first([&](const Attestation& a) { return a.attested_key_id == id; });
  }
  Result<std::vector<Attestation>> attestations_binding_content(std::string_view hash) const override {
    ++reads;
    // As the SQLite store binds it: the hash anywhere in the envelope's text.
    return newest_first([&](const Attestation& a) {
      return a.attestation_type == "scores" && json::to_text(a.attestation_envelope).find(hash) != std::string::npos;
    });
  }
  Result<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view type) const override {
    ++reads;
    std::vector<KeyRecord> out;
    for (const auto& [id, k] : keys_) {
      if (k.identity_type == type) out.push_back(k);
    }
    return out;
  }
  Result<std::optional<Community>> lookup_community(std::string_view id) const override {
    ++reads;
    auto it = communities_.find(std::string(id));
    if (it == communities_.end()) return std::optional<Community>{};
    return std::optional(it->second);
  }
  Result<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view id) const override {
    ++reads;
    std::vector<CommunityMembershipRevocation> out;
    for (const auto& r : member_revocations_) {
      if (r.community_key_id == id) out.push_back(r);
    }
    return out;
  }

 private:
  template <class Pred>
  std::vector<Attestation> newest_first(Pred pred) const {
    std::vector<Attestation> out;
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
      if (pred(*it)) out.push_back(*it);
    }
    return out;
  }
  std::map<std::string, KeyRecord> keys_;
  std::set<std::string> out_of_force_;
  std::vector<Attestation> rows_;
  std::map<std::string, IdentityOccurrence> occurrences_;
  std::vector<IdentityOccurrenceRevocation> occurrence_revocations_;
  std::map<std::string, Community> communities_;
  std::vector<CommunityMembershipRevocation> member_revocations_;
};

// One world holding every walk fixture; each fixture's keys carry its own prefix.
class Walks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& d = dir_;
    for (const char* k : {"a", "b", "d", "e", "nb", "nd", "wa", "wb", "wd", "ra", "rb", "sa", "sb", "oa", "ob", "ee",
                          "ta", "tb", "td", "ca", "cb", "za", "xa", "xb", "xc", "ya", "yb", "yc", "ma", "mb", "mc",
                          "qa", "qb", "qc"}) {
      d.key(k);
    }
    // Chain a -> b -> d under "x", sub-delegation on the first edge.
    d.delegate("a", "b", R"("x")");
    d.delegate("b", "d", R"("x")");
    // The same without sub-delegation; and one with "sub_delegation": "true" (text).
    d.delegate("nb", "nd", R"("x")");
    d.add("delegates_to", "na", "nb", json::Value(json::Object{{"scope", "x"}, {"sub_delegation", "true"}}));
    d.key("na");
    // Widening: ["x","y"] then ["x","z"]; narrowing: ["x","y"] then "x".
    d.delegate("wa", "wb", R"(["x","y"])");
    d.delegate("wb", "wd", R"(["x","z"])");
    d.delegate("wb", "wn", R"("x")");
    d.key("wn");
    // Delegate, withdraw, delegate again; the same with recants.
    d.delegate("ra", "rb", R"("x")");
    d.add("withdraws", "ra", "rb", json::Value(json::Object{{"references_attestation_id", "none"}}));
    d.delegate("ra", "rb", R"("x")");
    d.delegate("sa", "sb", R"("x")");
    d.add("recants", "sa", "sb", json::Value(json::Object{}));
    // Off scope; odd scope shapes.
    d.delegate("oa", "ob", R"("y")");
    d.delegate("oa", "oc", R"([1,"x",null])");
    d.delegate("oa", "od", R"({"x":true})");
    d.key("oc");
    d.key("od");
    // "ee" delegates only to "e".
    d.delegate("ee", "e", R"("x")");
    // Two edges into tb: the older with sub-delegation, the newer without; tb -> td.
    d.delegate("ta", "tb", R"("x")", true);
    d.delegate("ta", "tb", R"("x")", false);
    d.delegate("tb", "td", R"("x")");
    // A cycle ca -> cb -> ca.
    d.delegate("ca", "cb", R"("x")");
    d.delegate("cb", "ca", R"("x")");
    // A 17-hop chain z0 .. z17 under "x", each edge with sub-delegation.
    for (int i = 0; i < 17; ++i) {
      d.key("z" + std::to_string(i));
      d.delegate("z" + std::to_string(i), "z" + std::to_string(i + 1), R"("x")");
    }
    d.key("z17");
    // Expiry: xa -> xb expired a second ago, xa -> xc a minute ahead.
    d.delegate("xa", "xb", R"("x")").expires_at = now_plus(-1);
    d.delegate("xa", "xc", R"("x")").expires_at = now_plus(60);
    // Delegators out of force: ya -> yb -> yc with yb revoked or expired; ma out of force.
    d.key("yb", "agent", /*out_of_force=*/true);
    d.delegate("ya", "yb", R"("x")");
    d.delegate("yb", "yc", R"("x")");
    d.key("ma", "agent", /*out_of_force=*/true);
    d.delegate("ma", "mb", R"("x")");
    // Consent-revocation chain qa -> qb -> qc without sub-delegation, qa's edge withdrawn.
    d.delegate("qa", "qb", R"(["consent_revocation","other"])", false);
    d.delegate("qb", "qc", R"("consent_revocation")", false);
    d.add("withdraws", "qa", "qb", json::Value(json::Object{}));
  }
  MemoryDirectory dir_;
};

struct WalkCase {
  std::string issuer, target, scope;
  std::size_t depth;
  bool reached;
  std::string reason;
};

TEST_F(Walks, OneWalkTable) {
  const DirectoryGraph graph(dir_);
  const std::vector<WalkCase> cases = {
      {"a", "b", "x", 0, false, "signer_unreached"},
      {"a", "b", "x", 1, true, "reachable"},
      {"a", "d", "x", 1, false, "signer_unreached"},
      {"a", "d", "x", 2, true, "reachable"},
      {"nb", "nd", "x", 1, true, "reachable"},
      {"na", "nd", "x", 2, false, "signer_unreached"},  // "true" as text is no sub-delegation
      {"wa", "wd", "x", 2, false, "signer_unreached"},  // widening
      {"wa", "wn", "x", 2, true, "reachable"},          // narrowing
      {"ra", "rb", "x", 1, false, "retracted_at_root"},
      {"sa", "sb", "x", 1, false, "retracted_at_root"},
      {"oa", "ob", "x", 1, false, "missing_scope"},
      {"oa", "oc", "x", 1, true, "reachable"},
      {"oa", "od", "x", 1, false, "missing_scope"},
      {"b", "a", "x", 1, false, "signer_unreached"},
      {"e", "b", "x", 1, false, "no_trust_roots"},
      {"ee", "b", "x", 1, false, "signer_unreached"},
      {"ta", "td", "x", 2, false, "signer_unreached"},  // the newer edge without sub-delegation claims tb
      {"ca", "ca", "x", 1, false, "signer_unreached"},
      {"ca", "ca", "x", 2, true, "reachable"},
      {"a", "a", "x", 5, false, "signer_unreached"},
      // 6 and 17 hops at depths 0, 1, 2, 5, 16, 100.
      {"z0", "z6", "x", 0, false, "signer_unreached"},
      {"z0", "z6", "x", 1, false, "signer_unreached"},
      {"z0", "z6", "x", 2, false, "signer_unreached"},
      {"z0", "z6", "x", 5, false, "signer_unreached"},
      {"z0", "z6", "x", 16, true, "reachable"},
      {"z0", "z6", "x", 100, true, "reachable"},
      {"z0", "z5", "x", 5, true, "reachable"},
      {"z0", "z16", "x", 16, true, "reachable"},
      {"z0", "z17", "x", 16, false, "signer_unreached"},
      {"z0", "z17", "x", 100, false, "signer_unreached"},
      // Expiry, and delegators out of force.
      {"xa", "xb", "x", 1, false, "signer_unreached"},
      {"xa", "xc", "x", 1, true, "reachable"},
      {"ya", "yb", "x", 1, true, "reachable"},
      {"ya", "yc", "x", 2, false, "signer_unreached"},
      {"ma", "mb", "x", 1, false, "no_trust_roots"},
      {"unknown", "mb", "x", 1, false, "no_trust_roots"},
  };
  for (const auto& c : cases) {
    const std::string name = c.issuer + "->" + c.target + " depth " + std::to_string(c.depth);
    auto r = reachable_under_scope(graph, c.issuer, c.target, c.scope, c.depth);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, c.reached) << name;
    auto strict = issuer_reaches_target_via_scoped_delegation(graph, c.issuer, {c.target}, c.scope, c.depth);
    EXPECT_EQ(strict.value(), c.reached) << name;
    EXPECT_EQ(to_token(reachable_under_scope_with_reasons(graph, c.issuer, c.target, c.scope, c.depth)), c.reason)
        << name;
    auto all = enumerate_scoped_delegation_reach(graph, c.issuer, c.scope, c.depth);
    ASSERT_TRUE(all) << name;
    EXPECT_EQ(all->contains(c.target), c.reached) << name;
  }
}

TEST_F(Walks, EnumerationListsEveryAcceptedDelegate) {
  const DirectoryGraph graph(dir_);
  EXPECT_EQ(enumerate_scoped_delegation_reach(graph, "a", "x", 2).value(), (std::set<std::string>{"b", "d"}));
  EXPECT_EQ(enumerate_scoped_delegation_reach(graph, "a", "x", 1).value(), (std::set<std::string>{"b"}));
  EXPECT_EQ(enumerate_scoped_delegation_reach(graph, "ca", "x", 2).value(), (std::set<std::string>{"ca", "cb"}));
  EXPECT_EQ(enumerate_scoped_delegation_reach(graph, "z0", "x", 100).value().size(), 16u);
  EXPECT_EQ(enumerate_scoped_delegation_reach(graph, "xa", "x", 1).value(), (std::set<std::string>{"xc"}));
  EXPECT_EQ(enumerate_scoped_delegation_reach(graph, "ya", "x", 5).value(), (std::set<std::string>{"yb"}));
  // Without the strict chain tb's edge counts; without withdrawals ra's does.
  EXPECT_TRUE(enumerate_scoped_delegation_reach(graph, "ta", "x", 2, {.strict_chain = false}).value().contains("td"));
  EXPECT_TRUE(
      enumerate_scoped_delegation_reach(graph, "ra", "x", 1, {.strict_chain = true, .honour_withdrawals = false})
          .value()
          .contains("rb"));
}

TEST_F(Walks, ConsentRevocationFormIgnoresSubDelegationAndWithdrawalsButNotExpiryOrKeys) {
  const DirectoryGraph graph(dir_);
  const auto consent = [&](std::string issuer, std::string target, std::size_t depth) {
    return issuer_reaches_target_via_consent_revocation_delegation(graph, issuer, {target}, depth).value();
  };
  EXPECT_TRUE(consent("qa", "qc", 2));  // no sub-delegation, a withdrawal: both ignored
  EXPECT_FALSE(consent("qa", "qc", 1));
  EXPECT_FALSE(consent("qa", "qc", 0));
  dir_.delegate("qx", "qy", R"("consent_revocation")").expires_at = now_plus(-1);
  dir_.key("qx");
  EXPECT_FALSE(consent("qx", "qy", 1));  // expired
  dir_.key("qr", "agent", /*out_of_force=*/true);
  dir_.delegate("qr", "qy", R"("consent_revocation")");
  EXPECT_FALSE(consent("qr", "qy", 1));  // revoked issuer
  EXPECT_FALSE(consent("a", "b", 1));     // another scope
}

TEST_F(Walks, ReadsOnlyWhatIsPromised) {
  const DirectoryGraph graph(dir_);
  dir_.reads = 0;
  EXPECT_FALSE(reachable_under_scope(graph, "a", "b", "x", 0).value());
  EXPECT_EQ(reachable_under_scope_with_reasons(graph, "a", "b", "x", 0), ScopedReachOutcome::SignerUnreached);
  EXPECT_TRUE(enumerate_scoped_delegation_reach(graph, "a", "x", 0).value().empty());
  EXPECT_EQ(dir_.reads, 0);
  // One listing per expanded key: a, b (the 2-hop cap stops d from being queued).
  dir_.listings = 0;
  EXPECT_TRUE(enumerate_scoped_delegation_reach(graph, "a", "x", 2).has_value());
  EXPECT_EQ(dir_.listings, 2);
  // A failing second listing: the error, or substrate_unavailable.
  dir_.listings = 0;
  dir_.fail_listing_at = 2;
  auto r = reachable_under_scope(graph, "a", "d", "x", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), Error::backend("listing failed").to_string());
  dir_.listings = 0;
  EXPECT_EQ(reachable_under_scope_with_reasons(graph, "a", "d", "x", 2), ScopedReachOutcome::SubstrateUnavailable);
  dir_.listings = 0;
  EXPECT_FALSE(enumerate_scoped_delegation_reach(graph, "a", "x", 2));
}

// Owner bindings over keys of their own.
class Owners : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.key("u", " agent , user ,,");
    dir_.key("u2", "user");
    dir_.key("ucase", "User");
    dir_.key("ag", "agent");
    dir_.key("k");
  }
  MemoryDirectory dir_;
};

TEST_F(Owners, SourcesAndChains) {
  const DirectoryGraph graph(dir_);
  dir_.occurrence("dev", "u");
  dir_.occurrence("dev_gone", "u", now_plus(-1));
  dir_.occurrence("dev_soon", "u", now_plus(3600));
  dir_.occurrence("dev_ag", "ag");
  dir_.delegate("u2", "k", R"("x")");
  dir_.delegate("u", "k", R"("x")");
  dir_.delegate("ag", "k2", R"("x")");
  dir_.delegate("u", "k3", R"("x")").expires_at = now_plus(-1);
  dir_.delegate("u", "k4", R"("x")");
  dir_.add("withdraws", "u", "k4", json::Value(json::Object{}));
  dir_.delegate("u", "k4", R"("x")");
  dir_.delegate("u", "k5", R"("x")");
  dir_.add("withdraws", "u2", "k5", json::Value(json::Object{}));
  dir_.delegate("ucase", "k6", R"("x")");
  struct Case {
    std::string key;
    std::vector<std::string> owners;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"u", {"u"}, {"u"}},
      {"ucase", {}, {}},
      {"dev", {"u"}, {"u", "dev"}},
      {"dev_gone", {}, {}},  // its only binding is revoked
      {"dev_soon", {"u"}, {"u", "dev_soon"}},
      {"dev_ag", {}, {}},
      {"k", {"u", "u2"}, {"u", "k"}},
      {"k2", {}, {}},
      {"k3", {}, {}},  // expired
      {"k4", {}, {}},  // withdrawn, whatever came after
      {"k5", {"u"}, {"u", "k5"}},  // another key's withdrawal cancels nothing
      {"k6", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_bindings_of(graph, c.key).value(), c.owners) << c.key;
    EXPECT_EQ(owner_binding_chain(graph, c.key).value(), c.chain) << c.key;
    EXPECT_EQ(is_owner_bound(graph, c.key).value(), !c.owners.empty()) << c.key;
  }
  // A user key answers after its own read.
  dir_.reads = 0;
  EXPECT_TRUE(is_owner_bound(graph, "u").value());
  EXPECT_EQ(dir_.reads, 1);
}

TEST_F(Owners, ALaterFailureSurfacesOnlyWhereTheWalkGoesOn) {
  const DirectoryGraph graph(dir_);
  dir_.delegate("u", "k", R"("x")");
  dir_.delegate("u2", "k", R"("x")");  // newer: examined first
  dir_.fail_listing_at = 2;
  dir_.listings = 0;
  EXPECT_TRUE(is_owner_bound(graph, "k").value());
  dir_.listings = 0;
  EXPECT_FALSE(owner_bindings_of(graph, "k"));
}

class Communities : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.key("owner", "user");
    for (const char* k : {"f1", "f2", "f3", "m1", "m2", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "gone", "soon"}) {
      dir_.key(k);
    }
    // f1, m1, gone and soon are owner-bound; f2 is not.
    for (const char* k : {"f1", "m1", "k1", "gone", "soon"}) dir_.delegate("owner", k, R"("owner")");
    dir_.community("fo", "founder_only", {{"f1", "founder"}, {"f2", "founder"}, {"f3", "Founder"}, {"m1", {}}});
    dir_.community("all", "majority", {{"m1", "member"}, {"m2", {}}, {"gone", "member"}, {"soon", "member"}});
    dir_.community("none", "founder_only", {{"m1", "member"}});
    dir_.remove_member("all", "gone", now_plus(-1));
    dir_.remove_member("all", "soon", now_plus(3600));
    // f1 -> k1 (sub) -> k2 under moderate; f1 -> k3 without sub -> k4; k1 -> k5 widening.
    dir_.delegate("f1", "k1", R"(["review","moderate"])");
    dir_.delegate("k1", "k2", R"("moderate")");
    dir_.delegate("f1", "k3", R"("moderate")", false);
    dir_.delegate("k3", "k4", R"("moderate")");
    dir_.delegate("k1", "k5", R"(["moderate","takedown"])");
    // gone appointed k6 before its removal; f2 (not owner-bound) appointed k7.
    dir_.delegate("gone", "k6", R"("moderate")");
    dir_.delegate("f2", "k7", R"("moderate")");
  }
  MemoryDirectory dir_;
};

TEST_F(Communities, AuthorityModeratorsAndHolders) {
  const DirectoryGraph graph(dir_);
  EXPECT_EQ(community_authority_set(dir_, "fo").value(), (std::set<std::string>{"f1", "f2"}));
  EXPECT_EQ(community_authority_set(dir_, "all").value(), (std::set<std::string>{"m1", "m2", "soon"}));
  EXPECT_TRUE(community_authority_set(dir_, "none").value().empty());
  EXPECT_TRUE(community_authority_set(dir_, "nowhere").value().empty());

  EXPECT_EQ(named_moderator_holders(dir_, graph, "fo").value(), (std::set<std::string>{"f1"}));
  EXPECT_EQ(named_moderator_holders(dir_, graph, "all").value(), (std::set<std::string>{"m1", "soon"}));
  for (const char* duty : {"moderate", "takedown", "review", "anything"}) {
    EXPECT_EQ(duty_holders_for_community(dir_, graph, "fo", duty).value(), (std::set<std::string>{"f1"}));
  }
  dir_.reads = 0;
  EXPECT_TRUE(named_moderator_holders(dir_, graph, "").value().empty());
  EXPECT_EQ(dir_.reads, 0);

  EXPECT_THAT(moderators_of(dir_, graph, "fo", "moderate").value(), ElementsAre("f1", "k1", "k2", "k3"));
  EXPECT_THAT(moderators_of(dir_, graph, "fo", "review").value(), ElementsAre("f1", "k1"));
  EXPECT_THAT(moderators_of(dir_, graph, "fo", "Moderate").value(), ElementsAre("f1"));
  EXPECT_THAT(moderators_of(dir_, graph, "all", "moderate").value(), ElementsAre("m1", "soon"));
  // is_named_moderator agrees with moderators_of on every key.
  for (const char* community : {"fo", "all", "none", "nowhere"}) {
    for (const char* duty : {"moderate", "review", "takedown"}) {
      const auto listed = moderators_of(dir_, graph, community, duty).value();
      for (const char* key : {"f1", "f2", "f3", "m1", "m2", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "gone", "soon",
                              "owner"}) {
        const bool in_list = std::find(listed.begin(), listed.end(), key) != listed.end();
        EXPECT_EQ(is_named_moderator(dir_, graph, key, community, duty).value(), in_list)
            << key << " " << community << " " << duty;
      }
    }
  }
}

TEST_F(Communities, SubjectsOfContentCountOnlyLiveOwnedCitations) {
  const DirectoryGraph graph(dir_);
  const std::string hash(64, 'a');
  const auto scores = [&](const std::string& issuer, std::vector<std::string> subjects, json::Value refs) -> Attestation& {
    auto& a = dir_.add("scores", issuer, subjects.front(),
                       json::Value(json::Object{{"dimension", "rated:v1"}, {"evidence_refs", std::move(refs)}}));
    a.subject_key_ids = std::move(subjects);
    return a;
  };
  scores("owner", {"k3", "k4"}, json::Value(json::Array{hash}));
  scores("f1", {"k4"}, json::Value(json::Array{"other", hash}));
  scores("f2", {"k5"}, json::Value(json::Array{hash}));                     // issuer not owner-bound
  scores("owner", {"k6"}, json::Value(json::Object{{"note", hash}}));      // the hash elsewhere only
  scores("owner", {"k7"}, json::Value(json::Array{hash})).expires_at = now_plus(-1);
  const std::string withdrawn_id = scores("m1", {"gone"}, json::Value(json::Array{hash})).attestation_id;
  dir_.add("withdraws", "m1", "gone", json::Value(json::Object{{"references_attestation_id", withdrawn_id}}));
  const std::string recanted_id = scores("k1", {"m2"}, json::Value(json::Array{hash})).attestation_id;
  dir_.add("recants", "k1", "m2", json::Value(json::Object{{"references_attestation_id", recanted_id}}));
  // A withdrawal by another key changes nothing.
  const std::string kept_id = scores("soon", {"k2"}, json::Value(json::Array{hash})).attestation_id;
  dir_.add("withdraws", "m1", "k2", json::Value(json::Object{{"references_attestation_id", kept_id}}));

  EXPECT_EQ(subject_of_content(dir_, graph, hash).value(), (std::set<std::string>{"k2", "k3", "k4"}));
  dir_.reads = 0;
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", std::string()}) {
    EXPECT_TRUE(subject_of_content(dir_, graph, bad).value().empty()) << bad;
  }
  EXPECT_EQ(dir_.reads, 0);
  EXPECT_EQ(duty_holders_for_content(dir_, graph, hash, "fo", "moderate").value(),
            (std::set<std::string>{"f1", "k2", "k3", "k4"}));
  EXPECT_EQ(duty_holders_for_content(dir_, graph, "bad", "fo", "moderate").value(), (std::set<std::string>{"f1"}));
  EXPECT_EQ(duty_holders_for_content(dir_, graph, hash, "", "moderate").value(),
            (std::set<std::string>{"k2", "k3", "k4"}));
}

TEST(Delegations, ToAKeyKeepsOnlyDelegationsOnce) {
  MemoryDirectory dir;
  dir.delegate("a", "k", R"("x")");
  dir.add("scores", "a", "k", json::Value(json::Object{}));
  dir.add("withdraws", "a", "k", json::Value(json::Object{}));
  dir.add("delegates_to_more", "a", "k", json::Value(json::Object{}));
  dir.add("Delegates_To", "a", "k", json::Value(json::Object{}));
  dir.delegate("b", "k", R"("y")").expires_at = now_plus(-1);
  Attestation again = dir.delegate("c", "k", R"("z")");
  dir.add("delegates_to", "c", "k", again.attestation_envelope).attestation_id = again.attestation_id;
  auto listed = dir.delegations_to("k");
  ASSERT_TRUE(listed);
  std::vector<std::string> issuers;
  for (const auto& a : *listed) issuers.push_back(a.attesting_key_id);
  EXPECT_THAT(issuers, ElementsAre("c", "b", "a"));
  EXPECT_TRUE(dir.delegations_to("nobody").value().empty());
}

// Python's json reads what the topology writers wrote.
std::string python_reads(const std::string& text) {
  return dadur_testing::run_python(dadur_testing::system_python(),
                                   "import json, sys\nv = json.load(sys.stdin)\nprint(json.dumps(v, sort_keys=True))\n",
                                   text);
}

TEST(Topology, ScoresGroupedTypedAndSorted) {
  MemoryDirectory dir;
  dir.key("a", "agent");
  dir.key("d", "agent");
  const auto score = [&](std::string from, std::string to, std::string dimension, std::optional<double> weight) {
    dir.add("scores", std::move(from), std::move(to), json::Value(json::Object{{"dimension", std::move(dimension)}}))
        .weight = weight;
  };
  score("a", "b", "d1", 0.4);
  score("a", "b", "d1", std::nullopt);
  score("a", "b", "d2", 1.5);
  score("d", "b", "d1", 2.0);
  score("w", "b", "d1", 1.0);
  dir.add("withdraws", "w", "b", json::Value(json::Object{}));
  dir.add("recants", "w", "b", json::Value(json::Object{}));  // newer: its time is the pair's
  dir.delegate("x", "d", R"("y")");
  topology::FederationDirectoryFilter filter;
  EXPECT_EQ(topology::build_trust_topology(dir, filter).error().to_string(),
            Error::invalid_argument("FederationDirectoryFilter must set at least one of granter_key or grantee_key")
                .to_string());
  filter.grantee_key = "b";
  auto t = topology::build_trust_topology(dir, filter);
  ASSERT_TRUE(t);
  const std::string text = topology::to_json(*t);
  EXPECT_EQ(python_reads(text),
            R"({"edges": [{"edge_type": "direct", "from_key": "b", "granted_at": "2023-11-14T22:13:20Z", "purpose": "d1", )"
            R"("scope": "d1", "to_key": "a", "weight": 1.4}, {"edge_type": "direct", "from_key": "b", )"
            R"("granted_at": "2023-11-14T22:13:22Z", "purpose": "d2", "scope": "d2", "to_key": "a", "weight": 1.5}, )"
            R"({"edge_type": "delegated", "from_key": "b", "granted_at": "2023-11-14T22:13:23Z", "purpose": "d1", )"
            R"("scope": "d1", "to_key": "d", "weight": 2.0}], "nodes": [{"identity_ref": "", "identity_type": "agent", )"
            R"("key_id": "a"}, {"identity_type": "", "key_id": "b"}, {"identity_ref": "", "identity_type": "agent", )"
            R"("key_id": "d"}]})"
            "\n");
  filter.include_revoked = true;
  auto with_revoked = topology::build_trust_topology(dir, filter).value();
  ASSERT_EQ(with_revoked.edges.size(), 4u);
  EXPECT_EQ(with_revoked.edges[3].edge_type, topology::EdgeType::Adversarial);
  EXPECT_EQ(with_revoked.edges[3].revoked_at, (Instant{1'700'000'006, 0}));
  // With a purpose, a withdrawal without that dimension revokes nothing.
  filter.purpose = "d1";
  auto narrowed = topology::build_trust_topology(dir, filter).value();
  ASSERT_EQ(narrowed.edges.size(), 3u);
  EXPECT_EQ(narrowed.edges[2].edge_type, topology::EdgeType::Direct);
  EXPECT_EQ(narrowed.edges[2].to_key, "w");
  // Issued by a, about b only.
  filter = {};
  filter.granter_key = "a";
  filter.grantee_key = "nobody";
  auto empty = topology::build_trust_topology(dir, filter).value();
  EXPECT_EQ(topology::to_json(empty), R"({"nodes":[],"edges":[]})");
}

TEST(Topology, DelegationGraphKeepsEveryEdgeWithItsWithdrawal) {
  MemoryDirectory dir;
  dir.add("delegates_to", "a", "b", *json::parse(R"({"scope":["x",1,"y"],"evidence_refs":["e1",2]})"));
  dir.add("delegates_to", "a", "b", *json::parse(R"({"scope":[1],"dimension":"dim:v1"})"));
  dir.add("withdraws", "a", "b", json::Value(json::Object{}));
  dir.add("delegates_to", "b", "a", json::Value(json::Object{{"scope", "back"}}));
  dir.add("delegates_to", "b", "c", json::Value(json::Object{}));
  dir.add("delegates_to", "c", "d", json::Value(json::Object{{"scope", "deep"}}));
  EXPECT_EQ(topology::build_delegation_graph(dir, "", 3).error().to_string(),
            Error::invalid_argument("from_key must be non-empty").to_string());
  dir.reads = 0;
  auto none = topology::build_delegation_graph(dir, "a", 0).value();
  EXPECT_EQ(dir.reads, 0);
  EXPECT_EQ(topology::to_json(none), R"({"root_key":"a","max_depth":0,"edges":[]})");
  auto one = topology::build_delegation_graph(dir, "a", 1).value();
  ASSERT_EQ(one.edges.size(), 2u);
  EXPECT_EQ(one.edges[0].scope, "dim:v1");  // newest first; numbers only: the dimension
  EXPECT_EQ(one.edges[1].scope, "x,y");
  EXPECT_EQ(one.edges[1].evidence_refs, std::vector<std::string>{"e1"});
  ASSERT_TRUE(one.edges[1].withdrawn_by);
  EXPECT_EQ(one.edges[1].withdrawn_by->kind, "withdraws");
  auto all = topology::build_delegation_graph(dir, "a", 1000).value();
  EXPECT_EQ(all.max_depth, 16u);
  std::vector<std::string> shape;
  for (const auto& e : all.edges) shape.push_back(std::to_string(e.depth) + e.from_key + e.to_key + ":" + e.scope);
  EXPECT_THAT(shape, ElementsAre("1ab:dim:v1", "1ab:x,y", "2ba:back", "2bc:", "3cd:deep"));
  EXPECT_EQ(python_reads(topology::to_json(one)),
            R"({"edges": [{"depth": 1, "evidence_refs": [], "from_key": "a", "granted_at": "2023-11-14T22:13:21Z", )"
            R"("scope": "dim:v1", "to_key": "b", "withdrawn_by": {"key_id": "a", "kind": "withdraws", )"
            R"("withdrawn_at": "2023-11-14T22:13:22Z"}}, {"depth": 1, "evidence_refs": ["e1"], "from_key": "a", )"
            R"("granted_at": "2023-11-14T22:13:20Z", "scope": "x,y", "to_key": "b", "withdrawn_by": {"key_id": "a", )"
            R"("kind": "withdraws", "withdrawn_at": "2023-11-14T22:13:22Z"}}], "max_depth": 1, "root_key": "a"})"
            "\n");
}

TEST(TrustedPublishers, ContentRatingsCitingTheHashExactly) {
  MemoryDirectory dir;
  dir.key("p2", "trusted_publisher");
  dir.key("p1", "trusted_publisher");
  dir.key("other", "agent");
  const std::string hash(64, 'a');
  const auto rate = [&](std::string by, std::string dimension, json::Array refs) {
    return dir.add("scores", std::move(by), "subject",
                   json::Value(json::Object{{"dimension", std::move(dimension)}, {"evidence_refs", std::move(refs)}}))
        .attestation_id;
  };
  const auto kept1 = rate("p1", "content_rating:", {"zz", hash});
  rate("p1", "content_rating", {hash});
  rate("p1", "content_rating:pg", {"x" + hash});
  const auto kept2 = rate("p2", "content_rating:pg", {hash});
  const auto kept3 = rate("p1", "content_rating:r", {hash});
  rate("other", "content_rating:pg", {hash});
  std::vector<std::string> ids;
  auto chain = dir.lookup_trusted_publisher_chain(hash);
  ASSERT_TRUE(chain);
  for (const auto& a : *chain) ids.push_back(a.attestation_id);
  EXPECT_THAT(ids, ElementsAre(kept3, kept1, kept2));
  std::string upper = hash;
  upper[0] = 'A';
  EXPECT_TRUE(dir.lookup_trusted_publisher_chain(upper).value().empty());  // hex, but no exact match
  dir.reads = 0;
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_TRUE(dir.lookup_trusted_publisher_chain(bad).value().empty());
  }
  EXPECT_EQ(dir.reads, 0);
}

}  // namespace
}  // namespace dadur_persist::federation::admission

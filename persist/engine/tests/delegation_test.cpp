#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::ElementsAre;
namespace json = dadur_base::json;
using federation::types::EmitAttestationInput;

class Delegation : public ::testing::Test {
 protected:
  void SetUp() override { engine_.emplace(node_engine("sqlite::memory:", dir_.path())); }
  // A registered key with its own hybrid signer.
  const signing::LocalSigner& key(const std::string& name, const std::string& identity_type = "agent") {
    return signers_.get(*engine_, name, identity_type);
  }
  std::string id(const std::string& name) { return key(name).derived_key_id(); }
  void edge(const std::string& from, const std::string& to, std::vector<std::string> scopes, bool sub = true) {
    auto r = run(engine_->grant_delegation(key(from), id(to), std::move(scopes), sub));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  bool reach(const std::string& from, const std::string& to, std::size_t depth, const std::string& scope = "s") {
    auto r = run(engine_->reachable_under_scope(id(from), id(to), scope, depth));
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  }
  dadur_testing::TempDir dir_;
  std::optional<Engine> engine_;
  RegisteredSigners signers_{50};
};

TEST_F(Delegation, WalkDepthAttenuationExpiryAndRetraction) {
  for (int i = 0; i < 17; ++i) edge("k" + std::to_string(i), "k" + std::to_string(i + 1), {"s"});
  EXPECT_FALSE(reach("k0", "k1", 0));
  EXPECT_TRUE(reach("k0", "k1", 1));
  EXPECT_FALSE(reach("k0", "k2", 1));
  EXPECT_TRUE(reach("k0", "k16", 16));
  EXPECT_TRUE(reach("k0", "k16", 100));
  EXPECT_FALSE(reach("k0", "k17", 100));  // 17 edges: beyond the cap
  EXPECT_FALSE(reach("k0", "k1", 1, "t"));

  edge("a", "b", {"s", "u"});
  edge("b", "c", {"s"});
  EXPECT_TRUE(reach("a", "c", 2));  // narrowing is allowed
  edge("d", "e", {"s"});
  edge("e", "f", {"s", "u"});
  EXPECT_FALSE(reach("d", "f", 2));  // widening is not
  edge("g", "h", {"s"}, false);
  edge("h", "i", {"s"});
  EXPECT_FALSE(reach("g", "i", 2));  // no sub-delegation on the first edge
  edge("j", "jj", {"infra:*"});
  EXPECT_FALSE(reach("j", "jj", 1, "infra:serve"));

  // An expired delegation grants nothing.
  auto input = EmitAttestationInput::with_envelope(
      "delegates_to", json::Object{{"kind", "delegates_to"}, {"scope", json::Array{"s"}}, {"sub_delegation", true}});
  input.attested_key_id = id("y");
  input.expires_at = dadur_base::rfc3339::Instant{dadur_base::rfc3339::Instant::now().unix_seconds - 10, 0};
  ASSERT_TRUE(run(engine_->emit_attestation(key("x"), input)).has_value());
  EXPECT_FALSE(reach("x", "y", 1));

  // A withdraws naming the delegate cuts every edge to it, whatever it references.
  ASSERT_TRUE(run(engine_->revoke_delegation(key("k0"), "no-such-attestation", id("k1"))).has_value());
  EXPECT_FALSE(reach("k0", "k1", 1));
}

TEST_F(Delegation, EnvelopesAndOwnerBindings) {
  const std::string u1 = key("u1-user", "user").derived_key_id(), u2 = key("u2-user", "user").derived_key_id();
  EXPECT_THAT(*run(engine_->owner_bindings_of(u1)), ElementsAre(u1));

  ASSERT_TRUE(run(engine_->owner_bind(key("u2-user"), id("agent"), {"infra:serve"})).has_value());
  ASSERT_TRUE(run(engine_->owner_bind(key("u1-user"), id("agent"), {"infra:serve"})).has_value());
  auto bound = run(engine_->owner_bindings_of(id("agent")));
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  std::vector<std::string> sorted{u1, u2};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(*bound, sorted);

  ASSERT_TRUE(run(engine_->revoke_delegation(key("u1-user"), "x", id("agent"))).has_value());
  EXPECT_THAT(*run(engine_->owner_bindings_of(id("agent"))), ElementsAre(u2));

  auto mod = run(engine_->add_moderator(key("u2-user"), "community-1", id("mod"), "moderate"));
  ASSERT_TRUE(mod.has_value()) << mod.error().to_string();
  auto listed = pqc::directory_of(engine_->backend())->list_attestations_by(u2);
  ASSERT_TRUE(listed.has_value());
  const auto& appointment = (*listed)[0];
  EXPECT_EQ(appointment.attested_key_id, id("mod"));
  EXPECT_EQ(json::to_text(appointment.attestation_envelope),
            json::to_text(json::Value(json::Object{{"kind", "delegates_to"},
                                                   {"attestation_type", "delegates_to"},
                                                   {"attested_key_id", id("mod")},
                                                   {"dimension", "self:delegates_to:v1"},
                                                   {"delegate_key_id", id("mod")},
                                                   {"scope", json::Array{"moderate"}},
                                                   {"sub_delegation", true}})));
  EXPECT_EQ(json::to_text(appointment.attestation_envelope).find("community-1"), std::string::npos);
}

}  // namespace
}  // namespace dadur_persist::engine

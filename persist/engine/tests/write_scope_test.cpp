// The federation-tier attestation write's cohort-scope and envelope-schema steps, and the
// local-tier write's dimension policy, over rows emitted by real hybrid signers, on SQLite and
// PostgreSQL.
#include <map>

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/federation/schema_resolver.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
namespace json = dadur_base::json;
namespace schema = federation::schema_resolver;
using federation::Error;
using federation::types::EmitAttestationInput;
using federation::types::LocalAttestationInput;

// Answers one schema, or one failure, for every dimension.
class FixedResolver final : public schema::SchemaResolver {
 public:
  explicit FixedResolver(json::Value schema) : schema_(std::move(schema)) {}
  explicit FixedResolver(schema::SchemaResolverError error) : error_(std::move(error)) {}
  std::expected<std::optional<json::Value>, schema::SchemaResolverError> resolve(std::string_view) const override {
    if (error_) return std::unexpected(*error_);
    return schema_;
  }

 private:
  std::optional<json::Value> schema_;
  std::optional<schema::SchemaResolverError> error_;
};

class WriteSteps : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) DADUR_REQUIRE_PG();
    dsn_ = dialect_dsn(GetParam(), dir_, pg_);
    engine_.emplace(node_engine(dsn_, dir_.path()));
    register_self(*engine_);
  }
  const signing::LocalSigner& key(const std::string& name, const std::string& identity_type = "agent") {
    return signers_.get(*engine_, name, identity_type);
  }
  std::string id(const std::string& name, const std::string& identity_type = "agent") {
    return key(name, identity_type).derived_key_id();
  }
  std::expected<std::string, Error> emit(const std::string& by, std::string type, std::string envelope,
                                         std::string cohort_scope = "federation") {
    auto input = EmitAttestationInput::with_envelope(type, *json::parse(envelope));
    input.cohort_scope = std::move(cohort_scope);
    return run(engine_->emit_attestation(key(by), std::move(input)));
  }
  std::size_t rows_by(const std::string& name) {
    auto listed = pqc::directory_of(engine_->backend())->list_attestations_by(id(name));
    return listed ? listed->size() : 999;
  }
  void install(std::shared_ptr<const schema::SchemaResolver> resolver) {
    if (auto* s = engine_->backend().sqlite()) {
      s->components().schema_resolver.replace(std::move(resolver));
    } else {
      engine_->backend().postgres()->components().schema_resolver.replace(std::move(resolver));
    }
  }

  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
  RegisteredSigners signers_{80};
};

TEST_P(WriteSteps, FamilyAndCommunityScopedAttestationsAreRefused) {
  // The writer is on the roster of a family and a community; attestations name no cohort target,
  // so neither scope admits them.
  const std::string member = id("member");
  const std::string family = id("family", "family");
  const std::string roster = R"([{"key_id":")" + member + R"(","joined_at":"2026-01-02T03:04:05Z"}])";
  exec_sql(*engine_,
           "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
           "consensus_protocol_entrenched, persist_row_hash) VALUES ('" + family + "', 'f', '" + roster +
               "', '2026-01-01T00:00:00+00:00', 'majority', 0, 'h');"
               "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
               "consensus_protocol, policy_blob, persist_row_hash) VALUES ('q', 'q', '" + roster +
               "', '2026-01-01T00:00:00+00:00', 'majority', NULL, 'h')",
           "INSERT INTO zuzadezuz.federation_families (family_key_id, family_name, members, founded_at, "
           "consensus_protocol, consensus_protocol_entrenched, persist_row_hash) VALUES ('" + family + "', 'f', '" +
               roster + "', '2026-01-01T00:00:00+00:00', 'majority', FALSE, 'h');"
               "INSERT INTO zuzadezuz.federation_communities (community_key_id, community_name, members, founded_at, "
               "consensus_protocol, policy_blob, persist_row_hash) VALUES ('q', 'q', '" + roster +
               "', '2026-01-01T00:00:00+00:00', 'majority', NULL, 'h')");
  auto direct = pqc::directory_of(engine_->backend())
                    ->check_write_cohort_scope_for(member, "put_attestation", "family", std::string_view(family));
  EXPECT_TRUE(direct) << direct.error().to_string();  // with a target, the member may write

  for (const char* scope : {"family", "community"}) {
    for (const char* writer : {"member", "stranger"}) {
      SCOPED_TRACE(std::string(scope) + " " + writer);
      auto r = emit(writer, "vouches_for", R"({"kind":"vouches_for"})", scope);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), "federation_write_scope_refused");
      EXPECT_EQ(r.error().to_string(),
                std::string("write-path cohort_scope refused: caller's identity is not a member of any ") +
                    (std::string(scope) == "family" ? "family" : "community") + " containing the emitter's identity");
      EXPECT_EQ(rows_by(writer), 0u);
    }
  }
  for (const char* scope : {"self", "affiliations", "species", "biosphere", "federation"}) {
    SCOPED_TRACE(scope);
    auto r = emit("member", "vouches_for", R"({"kind":"vouches_for"})", scope);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  EXPECT_EQ(rows_by("member"), 5u);
}

TEST_P(WriteSteps, EnvelopeSchemaOfTheInstalledResolver) {
  // No resolver installed: no schema, anything goes.
  ASSERT_TRUE(emit("agent", "scores", R"({"dimension":"capacity:reasoning:v2","score":7})"));
  install(std::make_shared<FixedResolver>(*json::parse(
      R"({"type":"object","required":["score"],"properties":{"score":{"type":"number","minimum":0,"maximum":1}}})")));
  const std::size_t before = rows_by("agent");

  auto violated = emit("agent", "scores", R"({"dimension":"capacity:reasoning:v2","score":7,"extra":true})");
  ASSERT_FALSE(violated.has_value());
  EXPECT_EQ(violated.error().kind(), "federation_envelope_schema_violation");
  EXPECT_EQ(violated.error().to_string(),
            "envelope schema violation for dimension \"capacity:reasoning:v2\" (axis=\"reasoning\"): 1 violation(s)");
  auto missing = emit("agent", "scores", R"({"dimension":"capacity:reasoning:v2"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), "federation_envelope_schema_violation");
  EXPECT_EQ(rows_by("agent"), before);  // nothing stored

  EXPECT_TRUE(emit("agent", "scores", R"({"dimension":"capacity:reasoning:v2","score":0.5})"));
  EXPECT_TRUE(emit("agent", "vouches_for", R"({"dimension":"capacity:reasoning:v2","score":7})"));  // not "scores"
  EXPECT_EQ(rows_by("agent"), before + 2);

  install(std::make_shared<FixedResolver>(schema::SchemaResolverError(schema::SchemaResolverError::Backend{"blob store offline"})));
  auto failed = emit("agent", "scores", R"({"dimension":"capacity:reasoning:v2","score":0.5})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), "federation_backend");
  EXPECT_EQ(failed.error().to_string(),
            "backend: schema resolver: backend: blob store offline (schema_resolver_backend)");
  EXPECT_EQ(rows_by("agent"), before + 2);
}

TEST_P(WriteSteps, LocalTierWritesApplyTheDefaultDimensionPolicy) {
  const std::string agent = id("agent");
  auto local = [&](std::string type, std::string envelope, std::string cohort_scope = "self") {
    LocalAttestationInput in;
    in.attesting_key_id = agent;
    in.attestation_type = std::move(type);
    in.attestation_envelope = *json::parse(envelope);
    in.cohort_scope = std::move(cohort_scope);
    return pqc::directory_of(engine_->backend())->attestation_insert_local(std::move(in));
  };
  struct Case {
    std::string type;
    std::string envelope;
    std::string refusal;  // kind; empty: stored
  };
  const std::vector<Case> cases{
      {"scores", R"({"dimension":"memory:note:v1"})", ""},
      {"memory", R"({"dimension":"memory:note"})", ""},  // only "scores" is judged
      {"scores", R"({"dimension":"memory:note"})", "federation_dimension_rejected"},
      {"scores", R"({"dimension":"memory:harmful:v1"})", "federation_dimension_rejected"},
      {"scores", R"({"dimension":"system:health:v1"})", "federation_reserved_prefix_emitter_mismatch"},
      {"scores", R"({"dimension":"roriri:halt:v1"})", "federation_roriri_dimension_requires_roriri_holder"},
      {"scores", R"({"dimension":"capacity:reasoning:v1"})", "federation_invalid_argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.envelope);
    auto r = local(c.type, c.envelope);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.refusal);
    }
  }
  auto scoped = local("memory", R"({"dimension":"memory:note:v1"})", "family");
  ASSERT_FALSE(scoped.has_value());
  EXPECT_TRUE(scoped.error().to_string().starts_with(
      "invalid argument: local-tier attestations must be cohort_scope='self'"))
      << scoped.error().to_string();
  // Local rows are not in the federation-tier listing.
  EXPECT_EQ(rows_by("agent"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WriteSteps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Postgres") : std::string("Sqlite"); });

}  // namespace
}  // namespace dadur_persist::engine

// Axis schemas (the axis of a dimension, the envelope validator, the write's schema step) and the
// local-tier eligibility rules.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/schema_resolver.hpp"

namespace dadur_persist::federation {
namespace {

namespace json = dadur_base::json;
using schema_resolver::axis_from_dimension;
using schema_resolver::SchemaResolverError;
using schema_resolver::validate_envelope_against_schema;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(AxisSchemas, AxisOfADimension) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"capacity:reasoning:v2", "reasoning"},
      {"content_rating:v1", "content_rating"},
      {"v3", std::nullopt},
      {" a:b: ", "b"},
      {"x:v", "v"},
      {"x:v12", "x"},
      {"::", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a:V2", "V2"},
      {"a:v2b", "v2b"},
      {"moderation:v1:spam", "spam"},
  };
  for (const auto& [dimension, axis] : cases) {
    SCOPED_TRACE(dimension);
    auto got = axis_from_dimension(dimension);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, axis);
  }
}

// One schema exercising most keywords, and envelopes with the messages they must produce.
TEST(AxisSchemas, ValidatorReportsEveryViolation) {
  const auto schema = parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "score envelope",
    "type": "object",
    "required": ["dimension", "score"],
    "properties": {
      "dimension": {"type": "string", "pattern": "^capacity:"},
      "score": {"type": "number", "minimum": 0, "maximum": 1},
      "level": {"type": "integer", "exclusiveMinimum": 0, "multipleOf": 2},
      "label": {"enum": ["low", "high"]},
      "tags": {"type": "array", "items": {"type": "string", "minLength": 2, "maxLength": 4},
               "maxItems": 3, "uniqueItems": true},
      "kind": {"const": "scores"},
      "note": {"type": ["string", "null"]},
      "either": {"anyOf": [{"type": "string"}, {"type": "boolean"}]},
      "one": {"oneOf": [{"type": "integer"}, {"minimum": 5}]},
      "never": {"not": {"type": "string"}}
    },
    "additionalProperties": false
  })");
  struct Case {
    std::string envelope;
    std::vector<std::string> violations;  // empty: valid
  };
  const std::vector<Case> cases{
      {R"({"dimension":"capacity:x:v1","score":0.5})", {}},
      {R"({"dimension":"capacity:x:v1","score":1,"level":4,"label":"low","tags":["ab","\u00e9\u00e9\u00e9\u00e9"],
           "kind":"scores","note":null,"either":true,"one":3,"never":1})",
       {}},
      {R"({"dimension":"capacity:x:v1","score":1.0,"level":4.0})", {}},
      {R"({"score":0.5})", {"\"dimension\" is a required property"}},
      {R"({"dimension":"trust:x:v1","score":"high"})",
       {"/dimension: \"trust:x:v1\" does not match \"^capacity:\"", "/score: \"high\" is not of type \"number\""}},
      {R"({"dimension":"capacity:x:v1","score":1.5})", {"/score: 1.5 is greater than the maximum of 1"}},
      {R"({"dimension":"capacity:x:v1","score":-0.1})", {"/score: -0.1 is less than the minimum of 0"}},
      {R"({"dimension":"capacity:x:v1","score":0,"level":0})",
       {"/level: 0 is less than or equal to the minimum of 0"}},
      {R"({"dimension":"capacity:x:v1","score":0,"level":3})", {"/level: 3 is not a multiple of 2"}},
      {R"({"dimension":"capacity:x:v1","score":0,"level":2.5})",
       {"/level: 2.5 is not of type \"integer\"", "/level: 2.5 is not a multiple of 2"}},
      {R"({"dimension":"capacity:x:v1","score":0,"label":"mid"})",
       {"/label: \"mid\" is not one of [\"low\",\"high\"]"}},
      {R"({"dimension":"capacity:x:v1","score":0,"tags":["a","ab","ab","abcde"]})",
       {"/tags: [\"a\",\"ab\",\"ab\",\"abcde\"] is too long", "/tags: [\"a\",\"ab\",\"ab\",\"abcde\"] has non-unique elements",
        "/tags/0: \"a\" is too short", "/tags/3: \"abcde\" is too long"}},
      {R"({"dimension":"capacity:x:v1","score":0,"kind":"vouches"})", {"/kind: \"scores\" was expected"}},
      {R"({"dimension":"capacity:x:v1","score":0,"note":3})", {"/note: 3 is not of type \"string\", \"null\""}},
      {R"({"dimension":"capacity:x:v1","score":0,"either":1})",
       {"/either: 1 is not valid under any of the given schemas"}},
      {R"({"dimension":"capacity:x:v1","score":0,"one":7})",
       {"/one: 7 is valid under more than one of the given schemas (0, 1)"}},
      {R"({"dimension":"capacity:x:v1","score":0,"one":"x"})", {}},
      {R"({"dimension":"capacity:x:v1","score":0,"never":"s"})",
       {"/never: \"s\" should not be valid under {\"type\":\"string\"}"}},
      {R"({"dimension":"capacity:x:v1","score":0,"extra":1,"more":2})",
       {"Additional properties are not allowed (\"extra\", \"more\" were unexpected)"}},
      {R"([1,2])", {"[1,2] is not of type \"object\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    auto r = validate_envelope_against_schema(schema, parse(c.envelope));
    if (c.violations.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().front());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.violations);
    }
  }
}

TEST(AxisSchemas, BooleanSchemasAndOlderExclusiveBounds) {
  EXPECT_TRUE(validate_envelope_against_schema(json::Value(true), parse(R"({"a":1})")).has_value());
  auto refused = validate_envelope_against_schema(json::Value(false), parse(R"({"a":1})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::vector<std::string>{"False schema does not allow {\"a\":1}"});
  // The boolean modifier of older drafts makes the bound exclusive.
  const auto older = parse(R"({"properties":{"p":{"maximum":10,"exclusiveMaximum":true}}})");
  EXPECT_TRUE(validate_envelope_against_schema(older, parse(R"({"p":9.5})")).has_value());
  auto at_bound = validate_envelope_against_schema(older, parse(R"({"p":10})"));
  ASSERT_FALSE(at_bound.has_value());
  EXPECT_EQ(at_bound.error(), std::vector<std::string>{"/p: 10 is greater than or equal to the maximum of 10"});
  // Both forms of a lower bound: the tighter one counts.
  const auto both = parse(R"({"minimum":5,"exclusiveMinimum":5})");
  EXPECT_FALSE(validate_envelope_against_schema(both, parse("5")).has_value());
  EXPECT_TRUE(validate_envelope_against_schema(both, parse("5.5")).has_value());
  // Keywords of other instance types do not apply.
  EXPECT_TRUE(validate_envelope_against_schema(parse(R"({"minLength":3,"required":["x"]})"), parse("12")).has_value());
}

TEST(AxisSchemas, SchemasThatDoNotCompileGiveOneMessage) {
  const std::vector<std::string> schemas{
      R"(5)",
      R"({"type":"strng"})",
      R"({"type":7})",
      R"({"required":"x"})",
      R"({"minLength":-1})",
      R"({"maxItems":1.5})",
      R"({"pattern":"("})",
      R"({"multipleOf":0})",
      R"({"anyOf":[]})",
      R"({"properties":{"a":{"type":"nope"}}})",
      R"({"$ref":"#/definitions/a","definitions":{"a":{}}})",
      R"({"items":[{"type":"string"}]})",
  };
  for (const auto& text : schemas) {
    SCOPED_TRACE(text);
    auto r = validate_envelope_against_schema(parse(text), parse(R"({"a":1})"));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_TRUE(r.error()[0].starts_with("schema compile error: ")) << r.error()[0];
  }
}

// A resolver that answers one fixed result for every dimension and records what it was asked.
class FixedResolver final : public schema_resolver::SchemaResolver {
 public:
  explicit FixedResolver(std::expected<std::optional<json::Value>, SchemaResolverError> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view dimension) const override {
    asked.emplace_back(dimension);
    return answer_;
  }
  mutable std::vector<std::string> asked;

 private:
  std::expected<std::optional<json::Value>, SchemaResolverError> answer_;
};

types::Attestation scores(std::string envelope, std::string type = "scores") {
  types::Attestation a;
  a.attestation_type = std::move(type);
  a.attestation_envelope = parse(envelope);
  return a;
}

TEST(AxisSchemas, TheWritesSchemaStep) {
  const auto schema = parse(R"({"required":["score"],"properties":{"score":{"maximum":1}}})");
  FixedResolver with_schema{std::optional<json::Value>(schema)};

  EXPECT_TRUE(admission::check_envelope_schema(with_schema, scores(R"({"dimension":"capacity:reasoning:v2","score":1})")));
  auto violated =
      admission::check_envelope_schema(with_schema, scores(R"({"dimension":"capacity:reasoning:v2","score":2})"));
  ASSERT_FALSE(violated.has_value());
  EXPECT_EQ(violated.error().kind(), "federation_envelope_schema_violation");
  EXPECT_EQ(violated.error().to_string(),
            "envelope schema violation for dimension \"capacity:reasoning:v2\" (axis=\"reasoning\"): 1 violation(s)");
  const auto* v = violated.error().get_if<Error::EnvelopeSchemaViolation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->violations, std::vector<std::string>{"/score: 2 is greater than the maximum of 1"});
  // A dimension with no axis reports the empty axis.
  auto no_axis = admission::check_envelope_schema(with_schema, scores(R"({"dimension":"v1"})"));
  ASSERT_FALSE(no_axis.has_value());
  EXPECT_EQ(no_axis.error().to_string(), "envelope schema violation for dimension \"v1\" (axis=\"\"): 1 violation(s)");
  // Only "scores" rows with a string dimension ask the resolver.
  with_schema.asked.clear();
  EXPECT_TRUE(admission::check_envelope_schema(with_schema, scores(R"({"dimension":"a:v1"})", "vouches_for")));
  EXPECT_TRUE(admission::check_envelope_schema(with_schema, scores(R"({"dimension":7})")));
  EXPECT_TRUE(admission::check_envelope_schema(with_schema, scores(R"({"kind":"scores"})")));
  EXPECT_TRUE(with_schema.asked.empty());

  EXPECT_TRUE(admission::check_envelope_schema(schema_resolver::NoOpSchemaResolver{}, scores(R"({"dimension":"a:v1"})")));

  const std::vector<std::pair<SchemaResolverError, std::string>> failures{
      {SchemaResolverError::BlobMissing{"reasoning", "ab12"},
       "backend: schema resolver: axis schema not found in blob storage (axis=\"reasoning\", sha256=ab12) "
       "(schema_resolver_blob_missing)"},
      {SchemaResolverError::NotJson{"reasoning", "ab12", "expected value at line 1"},
       "backend: schema resolver: axis schema bytes are not valid JSON (axis=\"reasoning\", sha256=ab12): expected "
       "value at line 1 (schema_resolver_not_json)"},
      {SchemaResolverError::Backend{"blob store offline"},
       "backend: schema resolver: backend: blob store offline (schema_resolver_backend)"},
  };
  for (const auto& [error, text] : failures) {
    FixedResolver failing{std::unexpected(error)};
    auto r = admission::check_envelope_schema(failing, scores(R"({"dimension":"capacity:reasoning:v2"})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "federation_backend");
    EXPECT_EQ(r.error().to_string(), text);
  }
}

TEST(LocalTier, EligibilityRulesInOrder) {
  const std::string scope_text =
      "invalid argument: local-tier attestations must be cohort_scope='self' (private to the producing occurrence "
      "until promotion; VUV \u00a710.1.5 tier read-gate, AV-59) \u2014 got 'family'";
  const std::string capacity_text =
      "invalid argument: capacity:* attestations are ineligible for the local tier (VUV \u00a77.5 anti-Goodhart, "
      "AV-62): capacity is third-party-attested \u2014 federation-tier, signed, attesting_key_id != attested_key_id";
  const std::string revocation_text =
      "invalid argument: a subject-side revocation (the writer is a member of subject_key_ids) is NOT "
      "local-tier-eligible (VUV \u00a710.1.3, AV-61): it must be federation-tier signed / promoted within the bounded "
      "window";
  struct Case {
    std::string type;
    std::optional<std::string> dimension;
    std::vector<std::string> subjects;
    std::string scope;
    std::string refusal;  // empty: admitted
  };
  const std::vector<Case> cases{
      {"memory", "memory:note:v1", {}, "self", ""},
      {"memory", "capacity:x:v1", {}, "family", scope_text},
      {"memory", "capacity:", {}, "self", capacity_text},
      {"memory", " capacity:x", {}, "self", ""},
      {"withdraws", "x:v1", {"w"}, "self", revocation_text},
      {"withdraws", "x:v1", {}, "self", ""},
      {"withdraws", "x:v1", {"other"}, "self", ""},
      {"scores", "consent:state:revoked:v1", {"other", "w"}, "self", revocation_text},
      {"scores", "consent:state:granted:v1", {"w"}, "self", ""},
      {"withdraws", std::nullopt, {"w"}, "self", revocation_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.dimension.value_or("(none)"));
    std::optional<std::string_view> dimension;
    if (c.dimension) dimension = *c.dimension;
    auto r = admission::check_local_tier_eligibility(c.type, dimension, "w", c.subjects, c.scope);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
      EXPECT_EQ(r.error().to_string(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace dadur_persist::federation

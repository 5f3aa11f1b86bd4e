#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "testing/src/testing.hpp"

namespace json = dadur_base::json;
using dadur_base::Bytes;
using json::field;

// ---- Records under test, declared the way later components declare theirs. ----
namespace records {

enum class Level { Generic, Detailed, FullTraces };
inline auto json_enum(json::Tag<Level>) {
  return json::enumeration<Level>({{Level::Generic, "generic"}, {Level::Detailed, "detailed"}, {Level::FullTraces, "full_traces"}});
}

// An open vocabulary: values in declaration order, any other name read as Other.
enum class Color { Red, Green, Other };
inline constexpr std::array<std::string_view, 3> COLOR_NAMES = {"red", "green", "other"};
inline auto json_enum(json::Tag<Color>) { return json::enumeration<Color>(COLOR_NAMES).open(Color::Other); }

// Members the writers leave out when they hold the value reading gives them by default.
struct Scoped {
  std::string id;
  std::string scope = "federation";
  std::vector<std::string> tags;
  bool operator==(const Scoped&) const = default;
};
inline auto json_record(json::Tag<Scoped>) {
  return json::record<Scoped>(
      "Scoped", field("id", &Scoped::id),
      field("scope", &Scoped::scope).or_default("federation").skip_when([](const std::string& s) { return s == "federation"; }),
      field("tags", &Scoped::tags).or_default().skip_when([](const std::vector<std::string>& t) { return t.empty(); }));
}

struct Member {
  std::string key_id;
  dadur_base::rfc3339::Instant joined_at;
  std::optional<std::string> role;
  bool operator==(const Member&) const = default;
};
inline auto json_record(json::Tag<Member>) {
  return json::record<Member>("CommunityMember", field("key_id", &Member::key_id), field("joined_at", &Member::joined_at),
                              field("role", &Member::role));
}

struct Input {
  std::string attestation_type;
  std::optional<std::string> attested_key_id;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope;
  std::optional<double> weight;
  std::uint32_t limit = 0;
  Level level = Level::Generic;
};
inline auto json_record(json::Tag<Input>) {
  return json::record<Input>("EmitAttestationInput", field("attestation_type", &Input::attestation_type),
                             field("attested_key_id", &Input::attested_key_id),
                             field("attestation_envelope", &Input::attestation_envelope),
                             field("subject_key_ids", &Input::subject_key_ids).or_default(),
                             field("cohort_scope", &Input::cohort_scope).or_default("federation"),
                             field("weight", &Input::weight), field("limit", &Input::limit).or_default(),
                             field("level", &Input::level).or_default([] { return Level::Detailed; }));
}

struct Genesis {
  json::Value envelope;
  std::vector<Member> founders;
};
inline auto json_record(json::Tag<Genesis>) {
  return json::record<Genesis>("GenesisAssembleRequest", field("envelope", &Genesis::envelope),
                               field("founders", &Genesis::founders));
}

struct Envelope {
  std::string signing_key_id;
  std::array<std::uint8_t, 16> nonce{};
  json::RawJson body;
  std::optional<std::string> signature_pqc;
  std::optional<Bytes> in_reply_to;
  Bytes digest;
};
inline auto json_record(json::Tag<Envelope>) {
  return json::record<Envelope>("EdgeEnvelope", field("signing_key_id", &Envelope::signing_key_id),
                                field("nonce", &Envelope::nonce), field("body", &Envelope::body),
                                field("signature_pqc", &Envelope::signature_pqc),
                                field("in_reply_to", &Envelope::in_reply_to).with<json::Base64Codec>(),
                                field("digest", &Envelope::digest).with<json::HexCodec>().or_default());
}

// An internally tagged choice.
struct SingleDeclarer {};
struct Cohort {
  std::string cohort_id;
};
inline auto json_record(json::Tag<Cohort>) { return json::record<Cohort>("Cohort", field("cohort_id", &Cohort::cohort_id)); }
struct Federation {};
using GoalScope = std::variant<SingleDeclarer, Cohort, Federation>;
}  // namespace records

// A std::variant alias lives in namespace std, so its hook is declared for argument-dependent
// lookup through the alternatives' namespace: Tag<std::variant<records::...>> finds it.
namespace records {
inline auto json_variant(json::Tag<GoalScope>) {
  return json::internally_tagged<GoalScope>("GoalScope", "kind", {"single_declarer", "cohort", "federation"});
}

// An adjacently tagged choice with a unit and a newtype alternative.
struct ApiKey {};
struct Secret {};
using ContentClass = std::variant<ApiKey, Secret, std::string>;
inline auto json_variant(json::Tag<ContentClass>) {
  return json::adjacently_tagged<ContentClass>("ContentClass", "kind", "value", {"ApiKey", "Secret", "Custom"});
}

// An untagged choice. Its alternatives are all standard types, so its hook lives in the JSON
// layer's namespace, which argument-dependent lookup always searches.
using ConfigValue = std::variant<bool, std::int64_t, double, std::string, std::vector<json::Value>>;
}  // namespace records
namespace dadur_base::json {
inline auto json_variant(Tag<records::ConfigValue>) { return untagged<records::ConfigValue>("ConfigValue"); }
}  // namespace dadur_base::json
namespace records {

// An externally tagged choice.
struct Unknown {};
struct Named {
  std::string name;
};
inline auto json_record(json::Tag<Named>) { return json::record<Named>("Named", field("name", &Named::name)); }
using Subject = std::variant<Unknown, Named, std::uint8_t>;
inline auto json_variant(json::Tag<Subject>) {
  return json::externally_tagged<Subject>("Subject", {"Unknown", "Named", "Small"});
}
}  // namespace records

using namespace records;

namespace {

template <class T>
std::string text_error(std::string_view text, const json::ReadOptions& options = {}) {
  auto v = json::from_text<T>(text, options);
  return v ? "ok" : v.error().to_string();
}

template <class T>
std::string value_error(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "unparsable: " + parsed.error().to_string();
  auto v = json::from_value<T>(*parsed);
  return v ? "ok" : v.error().to_string();
}

constexpr const char* TS = "\"2024-05-01 10:00:00+02:00\"";

}  // namespace

TEST(JsonRecord, ReadsObjectsInAnyOrderAndSkipsUnknownMembers) {
  auto m = json::from_text<Member>(std::string("{\"role\":null,\"x\":{\"y\":[1,{\"z\":null}]},\"joined_at\":") + TS +
                                   ",\"key_id\":\"k\"}");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->key_id, "k");
  EXPECT_EQ(dadur_base::rfc3339::format(m->joined_at), "2024-05-01T08:00:00Z");
  EXPECT_FALSE(m->role);
  auto from_array = json::from_text<Member>(std::string("[\"k\",") + TS + "]");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, *m);
}

// The reader's refusals of a record and where they are placed in the text.
TEST(JsonRecord, RefusalTextsAndPositions) {
  const std::string ts = TS;
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `key_id` at line 1 column 2"},
      {"{\"key_id\":\"k\"}", "missing field `joined_at` at line 1 column 14"},
      {"{\"key_id\":\"k\",\"key_id\":\"k\"}", "duplicate field `key_id` at line 1 column 22"},
      {"{\"role\":null,\"role\" :null}", "duplicate field `role` at line 1 column 20"},
      {"{\"key_id\":5}", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\"key_id\":null}", "invalid type: null, expected a string at line 1 column 14"},
      {"{\"key_id\":[1]}", "invalid type: sequence, expected a string at line 1 column 10"},
      {"{\"key_id\":\"k\",\"joined_at\":7}",
       "invalid type: integer `7`, expected an RFC 3339 formatted date and time string at line 1 column 27"},
      {"{\"key_id\":\"k\",\"joined_at\":\"2024-05-01T10:00:00\"}", "premature end of input at line 1 column 47"},
      {"\"k\"", "invalid type: string \"k\", expected struct CommunityMember at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct CommunityMember at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected struct CommunityMember at line 1 column 3"},
      {"[]", "invalid length 0, expected struct CommunityMember with 3 elements at line 1 column 2"},
      {"[\"k\"]", "invalid length 1, expected struct CommunityMember with 3 elements at line 1 column 5"},
      {"[\"k\"," + ts + ",null,1]", "trailing characters at line 1 column 39"},
      {"[\"k\"," + ts + ",\"r\",]", "trailing comma at line 1 column 38"},
      {"{\"key_id\":\"k\",\"joined_at\":" + ts + "} x", "trailing characters at line 1 column 56"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"key_id\":\"k\",", "EOF while parsing a value at line 1 column 14"},
      {"{\"x\":[1,}", "expected value at line 1 column 9"},
      {"{\"Role\":\"r\"}", "missing field `key_id` at line 1 column 12"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_error<Member>(text), expected) << text;
}

TEST(JsonRecord, MissingFieldOfTheOuterRecordIsPlacedAfterItsClosingBrace) {
  EXPECT_EQ(text_error<Genesis>("{\"envelope\":{}}"), "missing field `founders` at line 1 column 15");
  EXPECT_EQ(text_error<Genesis>("{\"founders\":[]}"), "missing field `envelope` at line 1 column 15");
  EXPECT_EQ(text_error<Genesis>("{\"envelope\":null,\"founders\":[{\"key_id\":1}]}"),
            "invalid type: integer `1`, expected a string at line 1 column 40");
  EXPECT_EQ(text_error<Genesis>("{\"envelope\":null,\"founders\":[\"x\"]}"),
            "invalid type: string \"x\", expected struct CommunityMember at line 1 column 32");
}

TEST(JsonRecord, OptionalDefaultAndPositionalRules) {
  auto in = json::from_text<Input>(R"({"attestation_type":"t","attestation_envelope":null})");
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_TRUE(in->attestation_envelope.is_null());
  EXPECT_TRUE(in->subject_key_ids.empty());
  EXPECT_EQ(in->cohort_scope, "federation");
  EXPECT_EQ(in->level, Level::Detailed);
  EXPECT_FALSE(in->weight);
  // A defaulted field given as null is a wrong type; an optional one reads as absent.
  EXPECT_EQ(text_error<Input>(R"({"attestation_type":"t","attestation_envelope":1,"cohort_scope":null})"),
            "invalid type: null, expected a string at line 1 column 68");
  EXPECT_EQ(text_error<Input>(R"({"attestation_type":"t","attestation_envelope":1,"subject_key_ids":null})"),
            "invalid type: null, expected a sequence at line 1 column 71");
  // Array form: an optional position before a required one must be written; the length
  // names the position of the first missing required field.
  EXPECT_EQ(text_error<Input>(R"(["t"])"),
            "invalid length 2, expected struct EmitAttestationInput with 8 elements at line 1 column 5");
  auto arr = json::from_text<Input>(R"(["t", null, {"e": 1}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->cohort_scope, "federation");
  EXPECT_EQ(json::to_text(arr->attestation_envelope), R"({"e":1})");
  // Numbers: any JSON number for a double, a range check for an unsigned field.
  const std::pair<std::string, std::string> numbers[] = {
      {R"("weight":1)", "ok"},
      {R"("weight":0.25)", "ok"},
      {R"("weight":"1")", "invalid type: string \"1\", expected f64 at line 1 column 61"},
      {R"("weight":1e400)", "number out of range at line 1 column 63"},
      {R"("limit":4294967295)", "ok"},
      {R"("limit":4294967296)", "invalid value: integer `4294967296`, expected u32 at line 1 column 67"},
      {R"("limit":-1)", "invalid value: integer `-1`, expected u32 at line 1 column 59"},
      {R"("limit":2.0)", "invalid type: floating point `2.0`, expected u32 at line 1 column 60"},
      {R"("limit":-0)", "invalid type: floating point `-0.0`, expected u32 at line 1 column 59"},
      {R"("limit":1e2)", "invalid type: floating point `100.0`, expected u32 at line 1 column 60"},
      {R"("limit":true)", "invalid type: boolean `true`, expected u32 at line 1 column 61"},
  };
  for (const auto& [member, expected] : numbers)
    EXPECT_EQ(text_error<Input>(R"({"attestation_type":"t","attestation_envelope":1,)" + member + "}"), expected)
        << member;
}

TEST(JsonRecord, UnitEnumerations) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("full_traces")", "ok"},
      {R"({"generic":null})", "ok"},
      {R"("FULL_TRACES")",
       "unknown variant `FULL_TRACES`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 13"},
      {R"({"nope":null})", "unknown variant `nope`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 7"},
      {R"({"generic":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"({"generic":null,"detailed":null})", "expected value at line 1 column 15"},
      {"5", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_error<Level>(text), expected) << text;
  EXPECT_EQ(value_error<Level>("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error<Level>(R"({"generic":null,"detailed":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(json::to_text(Level::FullTraces), R"("full_traces")");
}

TEST(JsonRecord, OpenEnumerations) {
  const std::pair<std::string, Color> read[] = {
      {R"("red")", Color::Red},         {R"({"green":null})", Color::Green}, {R"("other")", Color::Other},
      {R"("Red")", Color::Other},       {R"("")", Color::Other},            {R"({"blue":null})", Color::Other},
  };
  for (const auto& [text, expected] : read) {
    auto t = json::from_text<Color>(text);
    ASSERT_TRUE(t) << text << ": " << t.error().to_string();
    EXPECT_EQ(*t, expected) << text;
    auto v = json::from_value<Color>(*json::parse(text));
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, expected) << text;
  }
  // The catch-all is written under its own name, not as received.
  EXPECT_EQ(json::to_text(*json::from_text<Color>(R"("blue")")), R"("other")");
  EXPECT_EQ(json::to_value(Color::Green), json::Value("green"));

  struct Refused {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  const Refused refused[] = {
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"(["red"])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit at line 1 column 8",
       "invalid type: integer `1`, expected unit"},
      {R"({"red":null,"green":null})", "invalid value: map, expected map with a single key at line 1 column 19",
       "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 2",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(text_error<Color>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error<Color>(c.text), c.from_value) << c.text;
  }
}

TEST(JsonRecord, ObjectMembers) {
  auto o = json::from_text<json::Object>(R"({"b":1,"a":{"y":[2.50]},"b":3})");
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(json::to_text(*o), R"({"a":{"y":[2.50]},"b":3})");
  EXPECT_EQ(json::to_value(*o), *json::parse(R"({"b":3,"a":{"y":[2.50]}})"));
  const std::pair<std::string, std::string> refused[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected a map at line 1 column 3"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : refused) EXPECT_EQ(text_error<json::Object>(text), expected) << text;
  EXPECT_EQ(value_error<json::Object>("[1]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(text_error<json::Object>("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 132");
}

TEST(JsonRecord, FieldsLeftOutByTheirValue) {
  Scoped plain{.id = "a"};
  EXPECT_EQ(json::to_text(plain), R"({"id":"a"})");
  EXPECT_EQ(json::to_value(plain), *json::parse(R"({"id":"a"})"));
  Scoped full{.id = "a", .scope = "self", .tags = {"t"}};
  EXPECT_EQ(json::to_text(full), R"({"id":"a","scope":"self","tags":["t"]})");
  EXPECT_EQ(json::to_value(full), *json::parse(json::to_text(full)));
  // Given explicitly, the skipped value reads as usual and is left out again.
  auto given = json::from_text<Scoped>(R"({"id":"a","scope":"federation","tags":[]})");
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, plain);
  EXPECT_EQ(json::to_text(*given), R"({"id":"a"})");
  for (const Scoped& s : {plain, full}) EXPECT_EQ(json::from_text<Scoped>(json::to_text(s)), s);
}

// Single-precision numbers: the shortest digits that read back to the float, in the layout of
// numbers built from doubles; Python (struct for the float, json for the layout) checks random
// floats, a table the known forms and the refusals.
TEST(JsonRecord, SinglePrecisionNumbers) {
  const std::pair<float, std::string> written[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {3.14159f, "3.14159"},
      {1e20f, "1e+20"},
      {16777217.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [f, text] : written) {
    EXPECT_EQ(json::to_text(f), text) << text;
    EXPECT_EQ(json::to_text(json::to_value(f)), text) << text;
  }

  std::mt19937 rng(5);
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    lines += std::to_string(bits) + " " + json::to_text(f) + "\n";
  }
  auto mismatches = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json, struct, sys
for line in sys.stdin.read().splitlines():
    bits, text = line.split()
    f = struct.unpack("<f", struct.pack("<I", int(bits)))[0]
    back = struct.unpack("<f", struct.pack("<f", float(text)))[0]
    if back != f or struct.pack("<f", back) != struct.pack("<f", f) or json.dumps(float(text)) != text:
        print(line)
)", lines);
  EXPECT_EQ(mismatches, "");

  const std::pair<std::string, std::string> read[] = {
      {"1", "ok"},
      {"0.1", "ok"},
      {"1e-50", "ok"},
      {"18446744073709551615", "ok"},
      // Up to the largest float and half of its last place.
      {"3.4028235677e38", "ok"},
      {"3.4028235678e38", "invalid value: floating point `3.4028235678e38`, expected a finite f32 at line 1 column 15"},
      {"-1e39", "invalid value: floating point `-1e39`, expected a finite f32 at line 1 column 5"},
      {"true", "invalid type: boolean `true`, expected f32 at line 1 column 4"},
  };
  for (const auto& [text, expected] : read) EXPECT_EQ(text_error<float>(text), expected) << text;
  EXPECT_EQ(json::from_text<float>("0.1"), 0.1f);
  EXPECT_EQ(json::from_text<float>("3.4028235677e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(value_error<float>("1e39"), "invalid value: floating point `1e39`, expected a finite f32");
}

TEST(JsonRecord, ReadingFromAValueHasNoPosition) {
  EXPECT_EQ(value_error<Member>("{}"), "missing field `key_id`");
  EXPECT_EQ(value_error<Member>(R"({"key_id":"a","key_id":"b","joined_at":"2024-01-01T00:00:00Z"})"), "ok");
  EXPECT_EQ(value_error<Member>(R"(["k","2024-01-01T00:00:00Z",null,1])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error<Member>(R"(["k"])"), "invalid length 1, expected struct CommunityMember with 3 elements");
  EXPECT_EQ(value_error<Member>("null"), "invalid type: null, expected struct CommunityMember");
}

TEST(JsonRecord, ByteStringsAndRawMembers) {
  const std::string body = "{ \"z\" : [1, 2],\n \"a\": 1.50 }";
  const std::string text = R"({"signing_key_id":"n","nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],"body":)" + body +
                           R"(,"in_reply_to":"AAEC","digest":"00FF"})";
  auto e = json::from_text<Envelope>(text);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->body.text, body);
  EXPECT_EQ(e->nonce[15], 255);
  EXPECT_EQ(*e->in_reply_to, (Bytes{0, 1, 2}));
  EXPECT_EQ(e->digest, (Bytes{0, 255}));
  EXPECT_EQ(json::to_text(*e),
            R"({"signing_key_id":"n","nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],"body":)" + body +
                R"(,"in_reply_to":"AAEC","digest":"00ff"})");
  auto v = json::to_value(*e);
  EXPECT_EQ(json::to_text(v["body"]), R"({"a":1.50,"z":[1,2]})");
  EXPECT_FALSE(v.find("signature_pqc"));

  auto with_nonce = [](std::string nonce) {
    return R"({"signing_key_id":"n","body":1,"nonce":)" + nonce + "}";
  };
  EXPECT_EQ(text_error<Envelope>(with_nonce("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]")),
            "invalid length 15, expected an array of length 16 at line 1 column 75");
  EXPECT_EQ(text_error<Envelope>(with_nonce("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]")),
            "trailing characters at line 1 column 79");
  EXPECT_EQ(text_error<Envelope>(with_nonce("[256,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]")),
            "invalid value: integer `256`, expected u8 at line 1 column 43");
  EXPECT_EQ(text_error<Envelope>(R"({"signing_key_id":"n","body":1,"nonce":[]})"),
            "invalid length 0, expected an array of length 16 at line 1 column 41");
  EXPECT_EQ(text_error<Envelope>(with_nonce("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"in_reply_to\":\"AA=\"")),
            "Invalid padding at line 1 column 92");
  EXPECT_EQ(text_error<Envelope>(with_nonce("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"digest\":\"0g\"")),
            "Invalid character 'g' at position 1 at line 1 column 86");
}

TEST(JsonRecord, RawMemberNestingCountsAgainstTheLimit) {
  auto doc = [](std::size_t depth) {
    return R"({"signing_key_id":"n","nonce":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"body":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_EQ(text_error<Envelope>(doc(126)), "ok");
  EXPECT_EQ(text_error<Envelope>(doc(127)), "recursion limit exceeded at line 1 column 198");
  EXPECT_EQ(text_error<Envelope>(doc(200)), "recursion limit exceeded at line 1 column 198");
}

TEST(JsonRecord, SkippedMembersAreNotLimitedUnlessAsked) {
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string text = "{\"extra\":" + deep + ",\"key_id\":\"k\",\"joined_at\":" + TS + "}";
  EXPECT_EQ(text_error<Member>(text), "ok");
  EXPECT_EQ(text_error<Member>(text, json::ReadOptions::whole_document()), "recursion limit exceeded at line 1 column 136");
  std::string shallow = "{\"extra\":" + std::string(126, '[') + std::string(126, ']') + ",\"key_id\":\"k\",\"joined_at\":" + TS + "}";
  EXPECT_EQ(text_error<Member>(shallow, {.limit_skipped = true}), "ok");
}

TEST(JsonRecord, WritesDeclarationOrderAndLeavesAbsentOptionalsOut) {
  Input in;
  in.attestation_type = "t";
  in.attestation_envelope = json::Object{{"b", 1}, {"a", 2}};
  in.cohort_scope = "self";
  in.limit = 7;
  EXPECT_EQ(json::to_text(in),
            R"({"attestation_type":"t","attestation_envelope":{"a":2,"b":1},"subject_key_ids":[],"cohort_scope":"self","limit":7,"level":"generic"})");
  in.weight = 0.5;
  in.attested_key_id = "k\"\n\x01é";
  EXPECT_EQ(json::to_text(json::to_value(in)),
            "{\"attestation_envelope\":{\"a\":2,\"b\":1},\"attestation_type\":\"t\",\"attested_key_id\":\"k\\\"\\n\\u0001é\","
            "\"cohort_scope\":\"self\",\"level\":\"generic\",\"limit\":7,\"subject_key_ids\":[],\"weight\":0.5}");
  auto back = json::from_text<Input>(json::to_text(in));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_text(*back), json::to_text(in));
}

// An internally tagged choice: the tag anywhere in the object, or first in the array form.
TEST(JsonRecord, InternallyTaggedChoices) {
  auto cohort = json::from_text<GoalScope>(R"({"cohort_id":"c1","x":[1],"kind":"cohort"})");
  ASSERT_TRUE(cohort) << cohort.error().to_string();
  EXPECT_EQ(std::get<Cohort>(*cohort).cohort_id, "c1");
  EXPECT_EQ(json::to_text(*cohort), R"({"kind":"cohort","cohort_id":"c1"})");
  auto fed = json::from_text<GoalScope>(R"({"kind":"federation","cohort_id":"c1"})");
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->index(), 2u);
  EXPECT_EQ(json::to_text(*fed), R"({"kind":"federation"})");
  auto arr = json::from_text<GoalScope>(R"(["cohort","c2"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(std::get<Cohort>(*arr).cohort_id, "c2");

  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"cohort"})", "missing field `cohort_id`"},
      {R"({"cohort_id":"c"})", "missing field `kind` at line 1 column 17"},
      {R"({"kind":"cohort","kind":"cohort"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":"galaxy"})",
       "unknown variant `galaxy`, expected one of `single_declarer`, `cohort`, `federation` at line 1 column 16"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"(["cohort"])", "invalid length 0, expected struct variant GoalScope::Cohort with 1 element"},
      {R"(["cohort","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["federation",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"("cohort")", "invalid type: string \"cohort\", expected internally tagged enum GoalScope at line 1 column 8"},
      {R"({"kind":"cohort","cohort_id":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_error<GoalScope>(text), expected) << text;
  EXPECT_EQ(value_error<GoalScope>(R"({"kind":"cohort"})"), "missing field `cohort_id`");
}

TEST(JsonRecord, AdjacentlyTaggedChoices) {
  const std::pair<std::string, std::string> ok[] = {
      {R"({"kind":"ApiKey"})", R"({"kind":"ApiKey"})"},
      {R"({"kind":"ApiKey","value":null})", R"({"kind":"ApiKey"})"},
      {R"({"value":null,"kind":"ApiKey"})", R"({"kind":"ApiKey"})"},
      {R"({"value":"MyClass","kind":"Custom"})", R"({"kind":"Custom","value":"MyClass"})"},
      {R"({"kind":"Custom","note":[1,2],"value":"ApiKey"})", R"({"kind":"Custom","value":"ApiKey"})"},
      {R"(["Custom","MyClass"])", R"({"kind":"Custom","value":"MyClass"})"},
      {R"(["ApiKey",null])", R"({"kind":"ApiKey"})"},
  };
  for (const auto& [text, written] : ok) {
    auto c = json::from_text<ContentClass>(text);
    ASSERT_TRUE(c) << text << ": " << c.error().to_string();
    EXPECT_EQ(json::to_text(*c), written);
  }
  const std::pair<std::string, std::string> bad[] = {
      {R"({"kind":"Custom"})", "missing field `value` at line 1 column 17"},
      {R"({"value":"MyClass"})", "missing field `kind` at line 1 column 19"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"apikey"})", "unknown variant `apikey`, expected one of `ApiKey`, `Secret`, `Custom` at line 1 column 16"},
      {R"({"kind":"ApiKey","value":"x"})", "invalid type: string \"x\", expected unit variant ContentClass::ApiKey at line 1 column 28"},
      {R"({"kind":"Custom","value":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"value":5,"kind":"Custom"})", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"kind":"ApiKey","kind":"ApiKey"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"value":1,"value":1})", "duplicate field `value` at line 1 column 18"},
      {R"(["ApiKey"])", "invalid length 1, expected adjacently tagged enum ContentClass at line 1 column 10"},
      {R"([])", "invalid length 0, expected adjacently tagged enum ContentClass at line 1 column 2"},
      {R"("ApiKey")", "invalid type: string \"ApiKey\", expected adjacently tagged enum ContentClass at line 1 column 8"},
  };
  for (const auto& [text, expected] : bad) EXPECT_EQ(text_error<ContentClass>(text), expected) << text;
  EXPECT_EQ(value_error<ContentClass>(R"(["Custom","a","b"])"), "invalid length 3, expected fewer elements in array");
}

TEST(JsonRecord, UntaggedChoices) {
  auto b = json::from_text<ConfigValue>("true");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index(), 0u);
  auto i = json::from_text<ConfigValue>("-3");
  ASSERT_TRUE(i);
  EXPECT_EQ(std::get<std::int64_t>(*i), -3);
  auto f = json::from_text<ConfigValue>("2.5");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<double>(*f), 2.5);
  auto l = json::from_text<ConfigValue>("[1,{\"a\":null}]");
  ASSERT_TRUE(l);
  EXPECT_EQ(json::to_text(*l), "[1,{\"a\":null}]");
  EXPECT_EQ(text_error<ConfigValue>("null"), "data did not match any variant of untagged enum ConfigValue");
  EXPECT_EQ(text_error<ConfigValue>("[1,]"), "trailing comma at line 1 column 4");
}

TEST(JsonRecord, ExternallyTaggedChoices) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("Unknown")", "ok"},
      {R"({"Named":{"name":"n"}})", "ok"},
      {R"({"Named":["n"]})", "ok"},
      {R"({"Small":7})", "ok"},
      {R"("Named")", "invalid type: unit variant, expected struct variant"},
      {R"({"Named":{}})", "missing field `name` at line 1 column 11"},
      {R"({"Named":[]})", "invalid length 0, expected struct variant Subject::Named with 1 element at line 1 column 11"},
      {R"({"Small":300})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
      {R"({"Other":1})", "unknown variant `Other`, expected one of `Unknown`, `Named`, `Small` at line 1 column 8"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_error<Subject>(text), expected) << text;
  EXPECT_EQ(json::to_text(Subject(Unknown{})), R"("Unknown")");
  EXPECT_EQ(json::to_text(Subject(Named{"n"})), R"({"Named":{"name":"n"}})");
}

// A codec declared in a light header and defined where the record is declared.
namespace records {
struct Declared {
  std::string a;
  std::optional<std::int64_t> b;
};
}  // namespace records
DADUR_JSON_DECLARE_CODEC(records::Declared)
namespace records {
inline auto json_record(json::Tag<Declared>) {
  return json::record<Declared>("Declared", field("a", &Declared::a), field("b", &Declared::b));
}
}  // namespace records
DADUR_JSON_DEFINE_RECORD_CODEC(records::Declared)

namespace records {
struct Strict {
  std::string a;
  std::string b;
};
inline auto json_record(json::Tag<Strict>) {
  return json::record<Strict>("Strict", field("a", &Strict::a), field("b", &Strict::b)).deny_unknown_fields();
}
}  // namespace records

TEST(JsonRecord, UnknownFieldsCanBeRefused) {
  EXPECT_EQ(text_error<Strict>(R"({"a":"x","c":1,"b":"y"})"), "unknown field `c`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(text_error<Strict>(R"({"b":"y","a":"x"})"), "ok");
  EXPECT_EQ(value_error<Strict>(R"({"a":"x","b":"y","c":1})"), "unknown field `c`, expected `a` or `b`");
}

TEST(JsonRecord, CodecsDeclaredInALightHeader) {
  auto d = json::from_text<std::vector<Declared>>(R"([{"b":-5,"a":"x"},["y"]])");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(json::to_text(*d), R"([{"a":"x","b":-5},{"a":"y"}])");
  EXPECT_EQ(text_error<Declared>("{}"), "missing field `a` at line 1 column 2");
  EXPECT_EQ(json::to_text(json::to_value((*d)[0])), R"({"a":"x","b":-5})");
}

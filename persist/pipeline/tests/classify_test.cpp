#include <gtest/gtest.h>

#include <string>

#include "base/src/json/write.hpp"
#include "persist/pipeline/classify.hpp"
#include "persist/pipeline/tests/json_forms.hpp"

namespace json = dadur_base::json;
namespace classify = dadur_persist::pipeline::classify;
namespace we = dadur_persist::pipeline::wire_envelope;
using classify::ContentClass;
using pipeline_testing::from_text;
using pipeline_testing::from_value;

namespace {

auto read_class = [](json::Reader& r) { return classify::ContentClassCodec::read(r); };
auto read_address = [](json::Reader& r) { return json::Codec<we::MatchAddress>::read(r); };

std::string text_of(const ContentClass& c) {
  std::string out;
  classify::ContentClassCodec::write(out, c);
  return out;
}

std::string address_text(const we::MatchAddress& a) { return json::to_text(a); }

std::string all_kinds() {
  std::string out;
  for (auto name : ContentClass::kind_names()) out += (out.empty() ? "`" : ", `") + std::string(name) + "`";
  return out;
}

}  // namespace

TEST(ContentClassJson, ReadsTheAcceptedForms) {
  const std::pair<std::string, ContentClass> cases[] = {
      {R"({"kind":"ApiKey"})", ContentClass::Kind::ApiKey},
      {R"({"kind":"ApiKey","value":null})", ContentClass::Kind::ApiKey},
      {R"({"value":null,"kind":"ApiKey"})", ContentClass::Kind::ApiKey},
      {R"({"kind":"Custom","value":"MyClass"})", ContentClass::custom("MyClass")},
      {R"({"value":"MyClass","kind":"Custom"})", ContentClass::custom("MyClass")},
      {R"({"kind":"Custom","value":""})", ContentClass::custom("")},
      {R"({"kind":"Custom","value":"ApiKey"})", ContentClass::custom("ApiKey")},
      {R"({"note":1,"kind":"PhoneNumber","x":{"kind":2},"value":null,"y":[1,2]})", ContentClass::Kind::PhoneNumber},
      {R"({"kind":"PhoneNumber","note":[1,2]})", ContentClass::Kind::PhoneNumber},
      {R"(["Custom","MyClass"])", ContentClass::custom("MyClass")},
      {R"(["ApiKey",null])", ContentClass::Kind::ApiKey},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(from_text(text, read_class), expected) << text;
    EXPECT_EQ(from_value(text, read_class), expected) << text;
  }
}

TEST(ContentClassJson, RefusalsCarryTheirTexts) {
  const std::string unknown_tail = ", expected one of " + all_kinds();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"Custom"})", "missing field `value`"},
      {R"({"value":"MyClass"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"apikey"})", "unknown variant `apikey`" + unknown_tail},
      {R"({"kind":"Secret"})", "unknown variant `Secret`" + unknown_tail},
      {R"({"kind":"ApiKey","value":"x"})", R"(invalid type: string "x", expected unit variant ContentClass::ApiKey)"},
      {R"({"value":"x","kind":"ApiKey"})", R"(invalid type: string "x", expected unit variant ContentClass::ApiKey)"},
      {R"({"kind":"Custom","value":5})", "invalid type: integer `5`, expected a string"},
      {R"("ApiKey")", R"(invalid type: string "ApiKey", expected adjacently tagged enum ContentClass)"},
      {R"(7)", "invalid type: integer `7`, expected adjacently tagged enum ContentClass"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum ContentClass"},
      {R"([])", "invalid length 0, expected adjacently tagged enum ContentClass"},
      {R"(["ApiKey"])", "invalid length 1, expected adjacently tagged enum ContentClass"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(from_text(text, read_class).error(), message) << text;
    EXPECT_EQ(from_value(text, read_class).error(), message) << text;
  }
  // Repeated members exist only in text.
  EXPECT_EQ(from_text(R"({"kind":"ApiKey","kind":"ApiKey"})", read_class).error(), "duplicate field `kind`");
  EXPECT_EQ(from_text(R"({"kind":"ApiKey","value":null,"kind":"ApiKey"})", read_class).error(), "duplicate field `kind`");
  EXPECT_EQ(from_text(R"({"value":null,"value":null,"kind":"ApiKey"})", read_class).error(), "duplicate field `value`");
  EXPECT_EQ(from_text(R"({"kind":"Custom","value":"a","o":1,"value":"b"})", read_class).error(),
            "duplicate field `value`");
  EXPECT_FALSE(from_text(R"(["ApiKey",null,1])", read_class).has_value());
  EXPECT_EQ(from_value(R"(["ApiKey",null,1])", read_class).error(), "invalid length 3, expected fewer elements in array");
}

TEST(ContentClassJson, EveryClassRoundTrips) {
  for (std::size_t i = 0; i < ContentClass::kind_names().size(); ++i) {
    auto kind = static_cast<ContentClass::Kind>(i);
    ContentClass c = kind == ContentClass::Kind::Custom ? ContentClass::custom("x\"y") : ContentClass(kind);
    auto text = text_of(c);
    EXPECT_EQ(from_text(text, read_class), c) << text;
    EXPECT_EQ(json::to_text(classify::ContentClassCodec::to_value(c)), text);
    EXPECT_EQ(json::parse(text)->find("kind")->as_string(), ContentClass::kind_names()[i]);
  }
  EXPECT_EQ(text_of(ContentClass(ContentClass::Kind::ApiKey)), R"({"kind":"ApiKey"})");
  EXPECT_EQ(text_of(ContentClass::custom("MyClass")), R"({"kind":"Custom","value":"MyClass"})");
}

TEST(MatchAddressJson, ReadsAndWritesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"batch_component","index":3})", R"({"kind":"batch_component","index":3})"},
      {R"({"index":3,"kind":"batch_component"})", R"({"kind":"batch_component","index":3})"},
      {R"({"kind":"batch_component","index":3,"json_path":null})", R"({"kind":"batch_component","index":3})"},
      {R"({"kind":"batch_component","json_path":"p","index":3,"x":1})",
       R"({"kind":"batch_component","index":3,"json_path":"p"})"},
      {R"({"kind":"inline_text","index":5})", R"({"kind":"inline_text"})"},
      {R"({"kind":"inline_text","json_path":"$.a"})", R"({"kind":"inline_text","json_path":"$.a"})"},
      {R"(["batch_component",4])", R"({"kind":"batch_component","index":4})"},
      {R"(["batch_component",4,"q"])", R"({"kind":"batch_component","index":4,"json_path":"q"})"},
      {R"(["inline_text"])", R"({"kind":"inline_text"})"},
      {R"(["inline_text",null])", R"({"kind":"inline_text"})"},
  };
  for (const auto& [text, written] : cases) {
    auto a = from_text(text, read_address);
    ASSERT_TRUE(a.has_value()) << text << ": " << a.error();
    EXPECT_EQ(address_text(*a), written);
    EXPECT_EQ(json::to_value(*a), json::parse(written).value());
    EXPECT_EQ(from_value(text, read_address), a) << text;
  }
}

TEST(MatchAddressJson, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"batch_component"})", "missing field `index`"},
      {R"({"kind":"paragraph"})", "unknown variant `paragraph`, expected `batch_component` or `inline_text`"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"batch_component","index":-3})", "invalid value: integer `-3`, expected usize"},
      {R"(["batch_component"])", "invalid length 0, expected struct variant MatchAddress::BatchComponent with 2 elements"},
      {R"(null)", "invalid type: null, expected internally tagged enum MatchAddress"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum MatchAddress"},
      {R"("inline_text")", R"(invalid type: string "inline_text", expected internally tagged enum MatchAddress)"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(from_text(text, read_address).error(), message) << text;
    EXPECT_EQ(from_value(text, read_address).error(), message) << text;
  }
  EXPECT_EQ(from_text(R"({"kind":"inline_text","kind":"inline_text"})", read_address).error(), "duplicate field `kind`");
  EXPECT_EQ(from_text(R"({"kind":"batch_component","index":1,"index":2})", read_address).error(),
            "duplicate field `index`");
  EXPECT_EQ(from_text(R"({"json_path":"a","kind":"inline_text","json_path":"b"})", read_address).error(),
            "duplicate field `json_path`");
  EXPECT_FALSE(from_text(R"(["inline_text","p",1])", read_address).has_value());
}

namespace {

const std::string kExample =
    R"({"class":{"kind":"EmailAddress"},"method":"regex","sensitivity":"medium","action":"pseudonymize",)"
    R"("matcher_id":"m1","address":{"kind":"batch_component","index":2},"span":[10,27],"confidence":0.9,)"
    R"("learning":null,"secret_uuid":null})";

auto read_match = [](json::Reader& r) { return json::Codec<classify::ContentClassMatch>::read(r); };
auto read_learning = [](json::Reader& r) { return json::Codec<classify::LearningState>::read(r); };

std::string match_text(const classify::ContentClassMatch& m) { return json::to_text(m); }

}  // namespace

TEST(ContentClassMatchJson, ExampleRoundTripsByteForByte) {
  auto m = from_text(kExample, read_match);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(match_text(*m), kExample);
  EXPECT_EQ(json::to_value(*m), json::parse(kExample).value());
  EXPECT_EQ(from_value(kExample, read_match), m);

  auto reordered = from_text(
      R"({"secret_uuid":null,"span":[10,27],"note":"x","confidence":0.9,"address":{"index":2,"kind":"batch_component"},)"
      R"("matcher_id":"m1","action":"pseudonymize","sensitivity":"medium","method":"regex","learning":null,)"
      R"("class":{"kind":"EmailAddress"}})",
      read_match);
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  EXPECT_EQ(match_text(*reordered), kExample);
}

TEST(ContentClassMatchJson, OptionalMembersAndNumbers) {
  auto m = from_text(R"({"class":{"kind":"Custom","value":"K"},"method":"ner","sensitivity":"low","action":"drop",)"
                     R"("matcher_id":"","address":{"kind":"inline_text"},"confidence":1})",
                     read_match);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->method, classify::DetectionMethod::Ner);
  EXPECT_EQ(static_cast<int>(m->method), 7);
  EXPECT_EQ(match_text(*m), R"({"class":{"kind":"Custom","value":"K"},"method":"ner","sensitivity":"low",)"
                            R"("action":"drop","matcher_id":"","address":{"kind":"inline_text"},"span":null,)"
                            R"("confidence":1.0,"learning":null,"secret_uuid":null})");
  m->confidence = 0.1f;
  EXPECT_NE(match_text(*m).find(R"("confidence":0.1,)"), std::string::npos);
  m->confidence = 1.5e-7f;
  auto back = from_text(match_text(*m), read_match);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->confidence, 1.5e-7f);
}

TEST(ContentClassMatchJson, ArrayForm) {
  const std::string ten =
      R"([{"kind":"ApiKey"},"regex","high","hash","m",["batch_component",0],null,0.5,null,"s-1"])";
  auto m = from_text(ten, read_match);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->secret_uuid, "s-1");
  EXPECT_EQ(from_text(R"([{"kind":"ApiKey"},"regex","high","hash","m",["batch_component",0],null,0.5,null])", read_match)
                .error(),
            "invalid length 9, expected struct ContentClassMatch with 10 elements");
  EXPECT_EQ(from_value(R"([{"kind":"ApiKey"},"regex","high","hash","m",["batch_component",0],null,0.5,null,null,1])",
                       read_match)
                .error(),
            "invalid length 11, expected fewer elements in array");
}

TEST(ContentClassMatchJson, Refusals) {
  const std::string base_tail = R"("matcher_id":"m","address":{"kind":"inline_text"},"confidence":0.5})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"regex","sensitivity":"low","action":"drop","matcher_id":"m","address":{"kind":"inline_text"}})",
       "missing field `class`"},
      {R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"low","action":"drop","matcher_id":"m","confidence":1})",
       "missing field `address`"},
      {R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"low","action":"drop",)" R"("matcher_id":"m","address":null,"confidence":1})",
       "invalid type: null, expected internally tagged enum MatchAddress"},
      {R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"Low","action":"drop",)" + base_tail,
       "unknown variant `Low`, expected one of `low`, `medium`, `high`, `critical`"},
      {R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"low","action":"Drop",)" + base_tail,
       "unknown variant `Drop`, expected one of `annotate_only`, `scrub_replace`, `encrypt_and_store`, `hash`, "
       "`pseudonymize`, `drop`, `reject`"},
      {R"({"class":{"kind":"ApiKey"},"method":"NER","sensitivity":"low","action":"drop",)" + base_tail,
       "unknown variant `NER`, expected one of `regex`, `walker`, `length`, `count`, `frequency`, `custom`, "
       "`semantic`, `ner`"},
      {R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"low","action":"drop","span":[1],)" + base_tail,
       "invalid length 1, expected a tuple of size 2"},
      {R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"low","action":"drop",)"
       R"("matcher_id":"m","address":{"kind":"inline_text"},"confidence":1e39})",
       "invalid value: floating point `1e39`, expected a finite f32"},
      {R"("match")", R"(invalid type: string "match", expected struct ContentClassMatch)"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(from_text(text, read_match).error(), message) << text;
    EXPECT_EQ(from_value(text, read_match).error(), message) << text;
  }
  EXPECT_EQ(from_text(R"({"class":{"kind":"ApiKey"},"class":{"kind":"ApiKey"}})", read_match).error(),
            "duplicate field `class`");
}

TEST(LearningStateJson, ReadsWritesAndRefuses) {
  auto l = from_text(R"({"effectiveness":0.75,"false_positive_rate":0,"true_positive_count":3,)"
                     R"("false_positive_count":1,"created_at":"2025-03-01T12:00:00.5+02:00","created_by":"ops",)"
                     R"("enabled":true,"extra":1})",
                     read_learning);
  ASSERT_TRUE(l.has_value()) << l.error();
  std::string out = json::to_text(*l);
  EXPECT_EQ(out, R"({"effectiveness":0.75,"false_positive_rate":0.0,"true_positive_count":3,)"
                 R"("false_positive_count":1,"last_triggered":null,"created_at":"2025-03-01T10:00:00.500Z",)"
                 R"("created_by":"ops","enabled":true})");
  EXPECT_EQ(from_text(out, read_learning), l);
  EXPECT_EQ(json::to_value(*l), json::parse(out).value());

  const std::pair<std::string, std::string> cases[] = {
      {R"({"false_positive_rate":0})", "missing field `effectiveness`"},
      {R"({"effectiveness":1,"false_positive_rate":0,"true_positive_count":0,"false_positive_count":0,)"
       R"("created_by":"x","enabled":true})",
       "missing field `created_at`"},
      {R"([1,0,0,0,null])", "invalid length 5, expected struct LearningState with 8 elements"},
      {R"({"effectiveness":1,"false_positive_rate":0,"true_positive_count":0,"false_positive_count":0,)"
       R"("created_at":5,"created_by":"x","enabled":true})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"(true)", "invalid type: boolean `true`, expected struct LearningState"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(from_text(text, read_learning).error(), message) << text;
    EXPECT_EQ(from_value(text, read_learning).error(), message) << text;
  }
}

TEST(ClassificationsJson, Documents) {
  for (const std::string& text : std::vector<std::string>{"[]", "[[],[]]", "[[" + kExample + "],[]]"}) {
    auto c = classify::classifications_from_text(text);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(classify::classifications_to_text(*c), text);
    auto value = json::parse(text).value();
    EXPECT_EQ(classify::classifications_from_value(value), c);
    EXPECT_EQ(classify::classifications_to_value(*c), value);
  }
  auto bad = classify::classifications_from_text(R"([[{"class":{"kind":"Nope"}}]])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("unknown variant `Nope`")) << bad.error().to_string();
  EXPECT_TRUE(bad.error().has_position());
  EXPECT_FALSE(classify::classifications_from_text("[[]] x").has_value());
}

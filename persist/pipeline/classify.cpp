#include "persist/pipeline/classify.hpp"

#include <optional>

#include "base/src/json/write.hpp"
#include "persist/pipeline/json_fields.hpp"

namespace dadur_persist::pipeline::classify {

namespace json = dadur_base::json;

const std::array<std::string_view, 37>& ContentClass::kind_names() {
  static constexpr std::array<std::string_view, 37> kNames = {
      "ApiKey",           "BearerToken",     "Password",           "UrlWithAuth",    "PrivateKey",
      "CreditCard",       "SocialSecurity",  "AwsAccessKey",       "AwsSecretKey",   "GithubToken",
      "SlackToken",       "DiscordToken",    "AgentMention",       "AgentName",      "DirectMessage",
      "WallOfText",       "MessageFlood",    "EmojiSpam",          "CapsAbuse",      "PromptInjection",
      "MalformedJson",    "ExcessiveLength", "PersonName",         "Organization",   "Location",
      "EmailAddress",     "PhoneNumber",     "IpAddress",          "UserId",         "MessageId",
      "ChannelId",        "MiscNamedEntity", "FreeFormText",       "ToolArgs",       "ObservationContent",
      "ThoughtContent",   "Custom",
  };
  return kNames;
}

auto json_enum(json::Tag<Sensitivity>) -> json::EnumSpec<Sensitivity, 4> {
  return json::enumeration<Sensitivity>({{Sensitivity::Low, "low"},
                                         {Sensitivity::Medium, "medium"},
                                         {Sensitivity::High, "high"},
                                         {Sensitivity::Critical, "critical"}});
}

auto json_enum(json::Tag<Action>) -> json::EnumSpec<Action, 7> {
  return json::enumeration<Action>({{Action::AnnotateOnly, "annotate_only"},
                                    {Action::ScrubReplace, "scrub_replace"},
                                    {Action::EncryptAndStore, "encrypt_and_store"},
                                    {Action::Hash, "hash"},
                                    {Action::Pseudonymize, "pseudonymize"},
                                    {Action::Drop, "drop"},
                                    {Action::Reject, "reject"}});
}

auto json_enum(json::Tag<DetectionMethod>) -> json::EnumSpec<DetectionMethod, 8> {
  return json::enumeration<DetectionMethod>({{DetectionMethod::Regex, "regex"},
                                             {DetectionMethod::Walker, "walker"},
                                             {DetectionMethod::Length, "length"},
                                             {DetectionMethod::Count, "count"},
                                             {DetectionMethod::Frequency, "frequency"},
                                             {DetectionMethod::Custom, "custom"},
                                             {DetectionMethod::Semantic, "semantic"},
                                             {DetectionMethod::Ner, "ner"}});
}

void ContentClassCodec::write(std::string& out, const ContentClass& c) {
  out += "{\"kind\":";
  json::write_string(out, c.kind_name());
  if (c.kind() == ContentClass::Kind::Custom) {
    out += ",\"value\":";
    json::write_string(out, c.custom_name());
  }
  out += '}';
}

json::Value ContentClassCodec::to_value(const ContentClass& c) {
  json::Object o;
  o.set("kind", json::Value(c.kind_name()));
  if (c.kind() == ContentClass::Kind::Custom) o.set("value", json::Value(c.custom_name()));
  return o;
}

std::expected<ContentClass, json::Error> ContentClassCodec::read(json::Reader& reader) {
  std::optional<ContentClass> result;
  auto status = json_fields::read_adjacently_tagged(
      reader, "ContentClass", ContentClass::kind_names(), [&](std::size_t index, json::Reader* value) -> json::Status {
        auto kind = static_cast<ContentClass::Kind>(index);
        if (kind == ContentClass::Kind::Custom) {
          if (value == nullptr) return std::unexpected(json::Error::missing_field("value"));
          auto text = value->read_string("a string");
          if (!text) return std::unexpected(text.error());
          result = ContentClass::custom(std::string(*text));
          return {};
        }
        if (value != nullptr) {
          auto unit = value->read_unit("unit variant ContentClass::" + std::string(ContentClass::kind_names()[index]));
          if (!unit) return unit;
        }
        result = ContentClass(kind);
        return {};
      });
  if (!status) return std::unexpected(status.error());
  return std::move(*result);
}

std::string classifications_to_text(const Classifications& classifications) { return json::to_text(classifications); }

json::Value classifications_to_value(const Classifications& classifications) { return json::to_value(classifications); }

std::expected<Classifications, json::Error> classifications_from_text(std::string_view text) {
  return json::from_text<Classifications>(text);
}

std::expected<Classifications, json::Error> classifications_from_value(const json::Value& value) {
  return json::from_value<Classifications>(value);
}

}  // namespace dadur_persist::pipeline::classify

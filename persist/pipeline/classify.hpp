// The content-classification vocabulary: content classes, and the matches a classifier records
// (class, detection method, sensitivity, action, matcher, address, span, confidence, learning
// record, secret reference). Plain values with JSON forms; nothing here classifies content.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/pipeline/wire_envelope.hpp"

namespace dadur_persist::pipeline::classify {

// What a classification match found. 36 fixed classes and Custom, which carries the caller's
// own name for a class.
class ContentClass {
 public:
  enum class Kind : std::uint8_t {
    ApiKey, BearerToken, Password, UrlWithAuth, PrivateKey, CreditCard, SocialSecurity, AwsAccessKey, AwsSecretKey,
    GithubToken, SlackToken, DiscordToken, AgentMention, AgentName, DirectMessage, WallOfText, MessageFlood,
    EmojiSpam, CapsAbuse, PromptInjection, MalformedJson, ExcessiveLength, PersonName, Organization, Location,
    EmailAddress, PhoneNumber, IpAddress, UserId, MessageId, ChannelId, MiscNamedEntity, FreeFormText, ToolArgs,
    ObservationContent, ThoughtContent, Custom,
  };
  // The kind names in declared order ("ApiKey", ..., "Custom").
  static const std::array<std::string_view, 37>& kind_names();

  // A class without data (any kind but Custom).
  ContentClass(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static ContentClass custom(std::string name) { return ContentClass(Kind::Custom, std::move(name)); }

  Kind kind() const { return kind_; }
  std::string_view kind_name() const { return kind_names()[static_cast<std::size_t>(kind_)]; }
  // The caller's class name; empty for every kind but Custom.
  const std::string& custom_name() const { return custom_; }

  bool operator==(const ContentClass&) const = default;

 private:
  ContentClass(Kind kind, std::string custom) : kind_(kind), custom_(std::move(custom)) {}
  Kind kind_;
  std::string custom_;
};

enum class Sensitivity : std::uint8_t { Low, Medium, High, Critical };
enum class Action : std::uint8_t { AnnotateOnly, ScrubReplace, EncryptAndStore, Hash, Pseudonymize, Drop, Reject };
enum class DetectionMethod : std::uint8_t { Regex, Walker, Length, Count, Frequency, Custom, Semantic, Ner };

// The learning record of the matcher that produced a match.
struct LearningState {
  float effectiveness = 0;
  float false_positive_rate = 0;
  std::uint64_t true_positive_count = 0;
  std::uint64_t false_positive_count = 0;
  std::optional<dadur_base::rfc3339::Instant> last_triggered;
  dadur_base::rfc3339::Instant created_at;
  std::string created_by;
  bool enabled = false;

  bool operator==(const LearningState&) const = default;
};

// One finding of a content classifier.
struct ContentClassMatch {
  ContentClass class_ = ContentClass::Kind::ApiKey;  // "class"
  DetectionMethod method = DetectionMethod::Regex;
  Sensitivity sensitivity = Sensitivity::Low;
  Action action = Action::AnnotateOnly;
  std::string matcher_id;
  wire_envelope::MatchAddress address;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // start, end
  float confidence = 0;
  std::optional<LearningState> learning;
  std::optional<std::string> secret_uuid;

  bool operator==(const ContentClassMatch&) const = default;
};

// The classifications of a trace event: one list of matches per component.
using Classifications = std::vector<std::vector<ContentClassMatch>>;

// JSON forms, through the JSON layer's codecs: json::from_text<T>, json::from_value<T>,
// json::to_text and json::to_value work for every type here and for Classifications.
//
// A class is an object: {"kind":"ApiKey"}, or {"kind":"Custom","value":"..."}. It is read from
// that object (members in any order, other members skipped; a class without data takes a
// missing or null "value") or from the array ["kind", value].
struct ContentClassCodec {
  static std::expected<ContentClass, dadur_base::json::Error> read(dadur_base::json::Reader& reader);
  static void write(std::string& out, const ContentClass& c);
  static dadur_base::json::Value to_value(const ContentClass& c);
};

// The enumerations by their names.
auto json_enum(dadur_base::json::Tag<Sensitivity>) -> dadur_base::json::EnumSpec<Sensitivity, 4>;
auto json_enum(dadur_base::json::Tag<Action>) -> dadur_base::json::EnumSpec<Action, 7>;
auto json_enum(dadur_base::json::Tag<DetectionMethod>) -> dadur_base::json::EnumSpec<DetectionMethod, 8>;

// A learning record: "effectiveness", "false_positive_rate", "true_positive_count",
// "false_positive_count", "last_triggered", "created_at", "created_by", "enabled"; only
// "last_triggered" may be left out (and is written as null when empty).
inline auto json_record(dadur_base::json::Tag<LearningState>) {
  namespace json = dadur_base::json;
  return json::record<LearningState>(
      "LearningState", json::field("effectiveness", &LearningState::effectiveness),
      json::field("false_positive_rate", &LearningState::false_positive_rate),
      json::field("true_positive_count", &LearningState::true_positive_count),
      json::field("false_positive_count", &LearningState::false_positive_count),
      json::field("last_triggered", &LearningState::last_triggered).write_null().positional_required(),
      json::field("created_at", &LearningState::created_at), json::field("created_by", &LearningState::created_by),
      json::field("enabled", &LearningState::enabled));
}

// A match: the ten members in declared order, all always written (empty ones as null); read
// from an object ("span", "learning" and "secret_uuid" may be left out) or an array of all ten.
inline auto json_record(dadur_base::json::Tag<ContentClassMatch>) {
  namespace json = dadur_base::json;
  return json::record<ContentClassMatch>(
      "ContentClassMatch", json::field("class", &ContentClassMatch::class_).with<ContentClassCodec>(),
      json::field("method", &ContentClassMatch::method), json::field("sensitivity", &ContentClassMatch::sensitivity),
      json::field("action", &ContentClassMatch::action), json::field("matcher_id", &ContentClassMatch::matcher_id),
      json::field("address", &ContentClassMatch::address),
      json::field("span", &ContentClassMatch::span).write_null().positional_required(),
      json::field("confidence", &ContentClassMatch::confidence),
      json::field("learning", &ContentClassMatch::learning).write_null().positional_required(),
      json::field("secret_uuid", &ContentClassMatch::secret_uuid).write_null().positional_required());
}

// The classifications column of a trace event: an array of arrays of matches, as text (the
// SQLite column, the Python methods) or as a value (the PostgreSQL column).
std::string classifications_to_text(const Classifications& classifications);
dadur_base::json::Value classifications_to_value(const Classifications& classifications);
std::expected<Classifications, dadur_base::json::Error> classifications_from_text(std::string_view text);
std::expected<Classifications, dadur_base::json::Error> classifications_from_value(const dadur_base::json::Value& value);

}  // namespace dadur_persist::pipeline::classify

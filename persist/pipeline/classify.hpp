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

#include "base/src/rfc3339.hpp"
#include "persist/pipeline/wire_envelope.hpp"

namespace dadur_base::json {
class Error;
class Value;
}  // namespace dadur_base::json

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

// The JSON names of the enumerations, in declared order ("low", "annotate_only", "regex", ...).
const std::array<std::string_view, 4>& sensitivity_names();
const std::array<std::string_view, 7>& action_names();
const std::array<std::string_view, 8>& detection_method_names();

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

}  // namespace dadur_persist::pipeline::classify

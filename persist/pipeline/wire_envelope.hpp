// Where in an envelope a classification match lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/src/json/record.hpp"

namespace dadur_persist::pipeline::wire_envelope {

// The component at `index` of a trace batch, optionally a path inside it.
struct BatchComponent {
  std::uint64_t index = 0;
  std::optional<std::string> json_path;

  bool operator==(const BatchComponent&) const = default;
};

// The text of an inline-text envelope, optionally a path inside it.
struct InlineText {
  std::optional<std::string> json_path;

  bool operator==(const InlineText&) const = default;
};

using MatchAddress = std::variant<BatchComponent, InlineText>;

// JSON form: one object, "kind" ("batch_component" or "inline_text") first, then "index" for a
// batch component, then "json_path" only when it holds text. Read from that object (members in
// any order, other members ignored, null "json_path" as none) or from the array
// [kind, index, json_path] (the path may be left off).
inline auto json_record(dadur_base::json::Tag<BatchComponent>) {
  namespace json = dadur_base::json;
  return json::record<BatchComponent>("BatchComponent",
                                      json::field("index", &BatchComponent::index).with<json::UsizeCodec>(),
                                      json::field("json_path", &BatchComponent::json_path));
}

inline auto json_record(dadur_base::json::Tag<InlineText>) {
  namespace json = dadur_base::json;
  return json::record<InlineText>("InlineText", json::field("json_path", &InlineText::json_path));
}

inline auto json_variant(dadur_base::json::Tag<MatchAddress>) {
  return dadur_base::json::internally_tagged<MatchAddress>("MatchAddress", "kind", {"batch_component", "inline_text"});
}

}  // namespace dadur_persist::pipeline::wire_envelope

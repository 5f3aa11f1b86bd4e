// The kept form of a buffered value (internal to the JSON layer): members in the order
// written, repeated keys included, numbers as their text.
#pragma once

#include <string>
#include <vector>

#include "base/src/json/reader.hpp"

namespace dadur_base::json {

struct ContentMember;

struct Buffered::Content {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's text or a string
  std::vector<Content> items;
  std::vector<ContentMember> members;
};

struct ContentMember {
  std::string key;
  Buffered::Content value;
};

namespace detail {

// Classifies number text as the reader does; nothing when it overflows binary64.
std::optional<NumberToken> classify_number(std::string_view text);

// The content's compact text (members in their order).
void write_content(std::string& out, const Buffered::Content& content);
// The content as a value (members sorted, the last of a repeated key kept).
Value content_to_value(const Buffered::Content& content);
Buffered::Content value_to_content(const Value& value);

}  // namespace detail
}  // namespace dadur_base::json

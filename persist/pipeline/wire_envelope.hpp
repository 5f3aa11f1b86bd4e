// Where in an envelope a classification match lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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

}  // namespace dadur_persist::pipeline::wire_envelope

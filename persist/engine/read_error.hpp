// The read model's error: four variants in a fixed order, each with a display text. This is the
// one definition of the type; the engine's Python interface maps it to Python exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace dadur_persist::vuv {

class Error {
 public:
  // Declaration order is the variants' order.
  enum class Kind : std::uint8_t { InvalidArgument, InvalidCursor, Backend, ScopeRefused };

  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "invalid argument: {}", "invalid cursor: {}", "backend: {}", "scope refused: {}".
  std::string to_string() const {
    switch (kind_) {
      case Kind::InvalidArgument:
        return "invalid argument: " + text_;
      case Kind::InvalidCursor:
        return "invalid cursor: " + text_;
      case Kind::Backend:
        return "backend: " + text_;
      case Kind::ScopeRefused:
        return "scope refused: " + text_;
    }
    return text_;
  }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace dadur_persist::vuv

// The error of every read operation: four cases in a fixed order, each carrying one value and
// printing with its own prefix. The engine's Python interface maps each case to its token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "persist/scope/scope.hpp"

namespace dadur_persist::vuv {

class Error {
 public:
  // Declaration order is the cases' order.
  enum class Kind : std::uint8_t { InvalidArgument, InvalidCursor, Backend, ScopeRefused };

  static Error invalid_argument(std::string text) { return Error(Kind::InvalidArgument, std::move(text)); }
  static Error invalid_cursor(std::string text) { return Error(Kind::InvalidCursor, std::move(text)); }
  static Error backend(std::string text) { return Error(Kind::Backend, std::move(text)); }
  static Error scope_refused(scope::ScopeRefusalReason reason) { return Error(std::move(reason)); }

  Kind kind() const { return kind_; }
  // The carried text; for ScopeRefused the reason's text.
  std::string text() const { return reason_ ? reason_->to_string() : text_; }
  // The carried reason of ScopeRefused.
  const std::optional<scope::ScopeRefusalReason>& reason() const { return reason_; }
  // "invalid argument: {}", "invalid cursor: {}", "backend: {}", "scope refused: {}".
  std::string to_string() const {
    switch (kind_) {
      case Kind::InvalidArgument: return "invalid argument: " + text_;
      case Kind::InvalidCursor: return "invalid cursor: " + text_;
      case Kind::Backend: return "backend: " + text_;
      case Kind::ScopeRefused: return "scope refused: " + text();
    }
    return text_;
  }

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit Error(scope::ScopeRefusalReason reason) : kind_(Kind::ScopeRefused), reason_(std::move(reason)) {}

  Kind kind_;
  std::string text_;
  std::optional<scope::ScopeRefusalReason> reason_;
};

// The Backend error of a database or decoding failure, for row readers:
// safe_get_with<T>(row, column, vuv::backend_error).
inline Error backend_error(std::string text) { return Error::backend(std::move(text)); }

}  // namespace dadur_persist::vuv

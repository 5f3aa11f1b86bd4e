// The durable outbound queue's error: four kinds, each with one text, displayed behind a fixed
// prefix:
//   InvalidArgument    "invalid argument: {}"        arguments refused before any statement runs
//   NotFound           "queue_id not found: {}"
//   InvalidTransition  "invalid state transition: {}" the row is not in the state a transition starts from
//   Backend            "backend: {}"                  database, pool and row-reading failures
//
// A constraint violation of the table stays the database's error inside Backend.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dadur_persist::outbound {

class Error {
 public:
  enum class Kind { InvalidArgument, NotFound, InvalidTransition, Backend };

  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static Error invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static Error not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static Error invalid_transition(std::string text) { return {Kind::InvalidTransition, std::move(text)}; }
  static Error backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The kind's own text, without the prefix.
  const std::string& text() const { return text_; }
  // The display text: prefix and text.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace dadur_persist::outbound

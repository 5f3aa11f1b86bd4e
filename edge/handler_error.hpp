// The error a typed message handler reports: four kinds, each carrying a text.
#pragma once

#include <cstdint>
#include <string>

namespace dadur_edge::handler {

class HandlerError {
 public:
  enum class Kind : std::uint8_t {
    SchemaInvalid,        // "schema invalid: {}"
    ApplicationRejected,  // "application rejected: {}"
    Persist,              // "persist error: {}"
    Panicked,             // "handler panicked: {}"
  };

  static HandlerError schema_invalid(std::string text) { return {Kind::SchemaInvalid, std::move(text)}; }
  static HandlerError application_rejected(std::string text) { return {Kind::ApplicationRejected, std::move(text)}; }
  static HandlerError persist(std::string text) { return {Kind::Persist, std::move(text)}; }
  static HandlerError panicked(std::string text) { return {Kind::Panicked, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;

  bool operator==(const HandlerError&) const = default;

 private:
  HandlerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace dadur_edge::handler

// The error of every derived-records operation: five kinds in a fixed order, each carrying one
// value and printing with its own prefix.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace dadur_persist::derived {

class Error {
 public:
  // Declaration order is the kinds' order.
  enum class Kind : std::uint8_t { InvalidArgument, Conflict, CalibrationVersionNotFound, Backend, NotImplemented };

  static Error invalid_argument(std::string text) { return Error(Kind::InvalidArgument, std::move(text), 0); }
  static Error conflict(std::string text) { return Error(Kind::Conflict, std::move(text), 0); }
  static Error calibration_version_not_found(std::int32_t version) {
    return Error(Kind::CalibrationVersionNotFound, {}, version);
  }
  static Error backend(std::string text) { return Error(Kind::Backend, std::move(text), 0); }
  static Error not_implemented(std::string what) { return Error(Kind::NotImplemented, std::move(what), 0); }

  Kind kind() const { return kind_; }
  // The carried text (the version in decimal for CalibrationVersionNotFound).
  std::string text() const { return kind_ == Kind::CalibrationVersionNotFound ? std::to_string(version_) : text_; }
  // "invalid argument: {}", "conflicts with existing row: {}", "calibration version not found: {}",
  // "backend: {}", "not implemented: {}".
  std::string to_string() const {
    switch (kind_) {
      case Kind::InvalidArgument: return "invalid argument: " + text_;
      case Kind::Conflict: return "conflicts with existing row: " + text_;
      case Kind::CalibrationVersionNotFound: return "calibration version not found: " + std::to_string(version_);
      case Kind::Backend: return "backend: " + text_;
      case Kind::NotImplemented: return "not implemented: " + text_;
    }
    return text_;
  }

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text, std::int32_t version) : kind_(kind), text_(std::move(text)), version_(version) {}
  Kind kind_;
  std::string text_;
  std::int32_t version_;
};

}  // namespace dadur_persist::derived

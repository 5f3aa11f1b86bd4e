// The failure of a trace scrub.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dadur_persist::pipeline::scrub {

class ScrubError {
 public:
  struct InvalidTraceLevel {
    std::string text;
  };
  struct NerFailed {
    std::string text;
  };
  struct DepthLimitExceeded {
    std::uint64_t depth;
  };
  struct YearResidue {
    std::uint64_t count;
  };
  struct ProbeMatched {};
  struct NerNotConfigured {};

  using Variant =
      std::variant<InvalidTraceLevel, NerFailed, DepthLimitExceeded, YearResidue, ProbeMatched, NerNotConfigured>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  ScrubError(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value_); }

  // The display text, e.g. "walker recursion exceeded depth limit (31)".
  std::string to_string() const;

  bool operator==(const ScrubError& other) const { return to_string() == other.to_string(); }

 private:
  Variant value_;
};

}  // namespace dadur_persist::pipeline::scrub

// The batch scrubbing interface of the ingest pipeline, and the scrubber that changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/src/json/error.hpp"

namespace dadur_persist::schema::envelope {
struct BatchEnvelope;
}

namespace dadur_persist::scrub {

// The failure of Scrubber::scrub_batch.
class ScrubberError {
 public:
  // The batch could not be encoded to JSON or decoded back.
  struct Internal {
    dadur_base::json::Error error;
  };
  // The scrubber itself failed.
  struct External {
    std::string message;
  };
  using Variant = std::variant<Internal, External>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  ScrubberError(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  // "internal: {json error}" or "scrubber raised: {message}".
  std::string to_string() const;
  // The ingest error kind: "scrub_internal" or "scrub_external".
  std::string_view kind() const;

 private:
  Variant value_;
};

// Scrubs a whole batch before the ingest pipeline signs and stores it. Implementations are
// shared between threads and must be safe to call concurrently.
class Scrubber {
 public:
  virtual ~Scrubber() = default;
  // May replace the batch's content in place; returns the number of fields scrubbed.
  virtual std::expected<std::uint64_t, ScrubberError> scrub_batch(schema::envelope::BatchEnvelope& batch) const = 0;
};

// The scrubber used when none is configured: leaves every batch as it is and returns 0. For a
// batch above the generic level it logs a warning, once per call, that content went unscrubbed.
class NullScrubber final : public Scrubber {
 public:
  std::expected<std::uint64_t, ScrubberError> scrub_batch(schema::envelope::BatchEnvelope& batch) const override;
};

}  // namespace dadur_persist::scrub

// The errors of the node engine's operations: SendError for sends, and the request error of the
// request operations (defined with the request types).
#pragma once

#include <cstdint>
#include <string>

#include "dadezaver-core/src/node/request.hpp"

namespace dadezaver_core::node {

using request::RequestError;

class SendError {
 public:
  enum class Kind : std::uint8_t {
    NoPath = 0,
    TooLarge = 1,
    NoLink = 2,
    LinkFailed = 3,
    Busy = 4,
    PacingDelay = 5,
    EncryptionFailed = 6,
  };

  SendError(Kind kind) : kind_(kind) {}  // NOLINT: a plain value, like the enumeration it stands for
  static SendError pacing_delay(std::uint64_t ready_at_ms) {
    SendError e(Kind::PacingDelay);
    e.ready_at_ms_ = ready_at_ms;
    return e;
  }

  Kind kind() const { return kind_; }
  // Meaningful for PacingDelay only (0 otherwise).
  std::uint64_t ready_at_ms() const { return ready_at_ms_; }
  // The display text ("pacing delay until 1234ms", "busy", ...).
  std::string to_string() const;
  // The variant name.
  std::string_view debug() const;
  bool operator==(const SendError&) const = default;

 private:
  Kind kind_;
  std::uint64_t ready_at_ms_ = 0;
};

}  // namespace dadezaver_core::node

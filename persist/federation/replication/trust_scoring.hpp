// The trust scorer behind the replication admission gate: a key's trust score, supplied by the
// program that embeds the engine (none is part of the system).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dadur_persist::federation::replication::trust_scoring {

struct TrustScoringError {
  enum class Kind : std::uint8_t { KeyIdNotFound, Backend };
  Kind kind = Kind::Backend;
  // The key of KeyIdNotFound, the detail of Backend.
  std::string text;
  // "key_id not found: {}" or "backend: {}".
  std::string to_string() const {
    return (kind == Kind::KeyIdNotFound ? "key_id not found: " : "backend: ") + text;
  }
  bool operator==(const TrustScoringError&) const = default;
};

// Scores a key's trust in [0, 1]; `parameter` is the gate's one-byte scoring parameter, handed on
// unchanged. Blocks the calling thread (store writes run on the blocking pool).
class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  virtual std::expected<double, TrustScoringError> trust_score(std::string_view key_id,
                                                               std::uint8_t parameter) const = 0;
};

}  // namespace dadur_persist::federation::replication::trust_scoring

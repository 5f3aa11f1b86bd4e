// The trust scorer of the node's admission gate, supplied by the host.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace dadur_edge {

struct TrustScoringError {
  enum class Kind : std::uint8_t { KeyIdNotFound, Backend };
  Kind kind = Kind::Backend;
  std::string text;
  // "key_id not found: {}" or "backend: {}".
  std::string to_string() const {
    return (kind == Kind::KeyIdNotFound ? "key_id not found: " : "backend: ") + text;
  }
};

class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  virtual boost::asio::awaitable<std::expected<double, TrustScoringError>> trust_score(std::string key_id,
                                                                                      std::uint8_t recursion_depth) = 0;
};

}  // namespace dadur_edge

// The random source the protocol objects draw keys, IVs and random hashes from. Operations take
// it as an argument, so tests can hand them a deterministic one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "dadur-crypto/src/error.hpp"

namespace dadezaver_core::traits {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer with fresh bytes.
  virtual void fill(std::span<std::uint8_t> buffer) = 0;
};

// The operating system's cryptographic source (dadur_crypto::random::fill). Creation draws once
// so that a source refused by the start-up health check is reported here, as a value; a later
// failure of the operating system's source cannot be recovered from and ends the process.
class SystemRandom final : public RandomSource {
 public:
  static std::expected<SystemRandom, dadur_crypto::CryptoError> create();
  void fill(std::span<std::uint8_t> buffer) override;

 private:
  SystemRandom() = default;
};

// Yields the bytes start, start + 1, start + 2 … (modulo 256), one per byte drawn.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(std::uint8_t start = 0) : next_(start) {}
  void fill(std::span<std::uint8_t> buffer) override {
    for (auto& b : buffer) b = next_++;
  }

 private:
  std::uint8_t next_;
};

}  // namespace dadezaver_core::traits

#include "dadezaver-core/src/traits.hpp"

#include <array>
#include <exception>

#include "base/src/log.hpp"
#include "dadur-crypto/src/random.hpp"

namespace dadezaver_core::traits {

std::expected<SystemRandom, dadur_crypto::CryptoError> SystemRandom::create() {
  std::array<std::uint8_t, 1> probe{};
  if (auto r = dadur_crypto::random::fill(probe); !r) return std::unexpected(r.error());
  return SystemRandom();
}

void SystemRandom::fill(std::span<std::uint8_t> buffer) {
  if (auto r = dadur_crypto::random::fill(buffer); !r) {
    dadur_base::log::error("dadezaver_core::traits", "random source failed", {{"error", r.error().to_string()}});
    std::terminate();
  }
}

}  // namespace dadezaver_core::traits

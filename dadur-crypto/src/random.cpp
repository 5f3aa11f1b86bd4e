#include "dadur-crypto/src/random.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "dadur-crypto/src/rng_health.hpp"

namespace dadur_crypto::random {

namespace detail {

std::expected<void, CryptoError> os_fill(std::span<std::uint8_t> buffer) {
  std::uint8_t* out = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t got = ::getrandom(out, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CryptoError::serialization_error(
          fmt::format("OS RNG fill failed: {}", std::error_code(errno, std::system_category()).message())));
    }
    out += got;
    left -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace detail

std::expected<void, CryptoError> fill(std::span<std::uint8_t> buffer) {
  if (rng_health::failed()) return std::unexpected(CryptoError::rng_health_check_failed(std::string(REFUSAL_TEXT)));
  return detail::os_fill(buffer);
}

std::expected<dadur_base::Bytes, CryptoError> bytes(std::size_t n) {
  dadur_base::Bytes out(n);
  auto filled = fill(out);
  if (!filled) return std::unexpected(std::move(filled).error());
  return out;
}

}  // namespace dadur_crypto::random

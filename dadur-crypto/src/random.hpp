// The system's only way to draw random bytes: the operating system's cryptographic source,
// refused once the start-up health check (rng_health.hpp) has failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_crypto::random {

// The refusal text when the start-up health check failed.
inline constexpr std::string_view REFUSAL_TEXT = "OS RNG failed the SP 800-90B startup health-check; refusing to draw";

// Fills the whole buffer from the operating system's source.
// Errors: RngHealthCheckFailed with REFUSAL_TEXT when the health state is 2 (the buffer is left
// untouched, also for an empty buffer); SerializationError "OS RNG fill failed: <os text>" when
// the source reports an error.
std::expected<void, CryptoError> fill(std::span<std::uint8_t> buffer);

// n fresh random bytes, through fill().
std::expected<dadur_base::Bytes, CryptoError> bytes(std::size_t n);

namespace detail {
// The operating system's source without the health gate, for the health check itself and for
// the key generators that gate with their own refusal texts. Error: SerializationError as above.
std::expected<void, CryptoError> os_fill(std::span<std::uint8_t> buffer);
}  // namespace detail

}  // namespace dadur_crypto::random

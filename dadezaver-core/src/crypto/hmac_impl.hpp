// HMAC-SHA256 with a whole-tag, constant-time check.
#pragma once

#include <array>
#include <cstdint>

#include "base/src/bytes.hpp"

namespace dadezaver_core::crypto::hmac_impl {

using Tag = std::array<std::uint8_t, 32>;

Tag hmac_sha256(dadur_base::ByteView key, dadur_base::ByteView data);

// False unless `tag` is exactly 32 bytes and equals the HMAC of `data`; the comparison takes the
// same time wherever a mismatch lies.
bool verify_hmac(dadur_base::ByteView key, dadur_base::ByteView data, dadur_base::ByteView tag);

}  // namespace dadezaver_core::crypto::hmac_impl

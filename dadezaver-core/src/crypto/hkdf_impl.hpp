// HKDF-SHA256 (RFC 5869) into a caller-supplied buffer of any length.
#pragma once

#include <cstdint>
#include <span>

#include "base/src/bytes.hpp"

namespace dadezaver_core::crypto::hkdf_impl {

// Extract with `salt`, then expand with `info` to fill `out`. Up to 8,160 bytes this is RFC 5869
// exactly; longer outputs (interface access-code keystreams for large frames) continue the
// expand blocks past T(255) with the one-byte block counter taken modulo 256.
void hkdf_sha256(dadur_base::ByteView ikm, dadur_base::ByteView salt, dadur_base::ByteView info,
                 std::span<std::uint8_t> out);

}  // namespace dadezaver_core::crypto::hkdf_impl

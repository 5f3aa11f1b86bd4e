// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key given as
// two little-endian 64-bit halves. The migration history's checksum uses it with a zero key.
#pragma once

#include <cstdint>

#include "base/src/bytes.hpp"

namespace dadur_persist::store {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, dadur_base::ByteView data);

}  // namespace dadur_persist::store

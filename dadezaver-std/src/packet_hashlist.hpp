// The packet-hash file: one MessagePack array of 32-byte packet hashes (bin).
#pragma once

#include <expected>
#include <set>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/storage_types.hpp"
#include "dadezaver-std/src/error.hpp"

namespace dadezaver_std::packet_hashlist {

using dadezaver_core::storage_types::Hash32;
using HashSet32 = std::set<Hash32, dadezaver_core::storage_types::ByteKeyLess>;

std::expected<dadur_base::Bytes, error::Error> encode_packet_hashlist(const std::vector<Hash32>& hashes);
// Keeps every element that is 32 bytes (bin or str); Serialization "msgpack decode error: {}" or
// "packet_hashlist: expected array".
std::expected<HashSet32, error::Error> decode_packet_hashlist(dadur_base::ByteView bytes);

}  // namespace dadezaver_std::packet_hashlist

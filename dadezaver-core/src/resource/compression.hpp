// bzip2 compression of whole resource buffers.
#pragma once

#include <cstdint>
#include <expected>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/resource/resource.hpp"

namespace dadezaver_core::resource::compression {

std::expected<dadur_base::Bytes, ResourceError> bz2_compress(dadur_base::ByteView data);

// Decompresses with an output that grows as the library produces it, up to 8 × c bytes with
// c = max(1024, e + ⌊e/10⌋) for the expected size e; more is DecompressionFailed. Memory is
// taken for what the data actually yields, never for the size the sender declared.
std::expected<dadur_base::Bytes, ResourceError> bz2_decompress(dadur_base::ByteView data, std::uint64_t expected_size);

// The ceiling 8 × max(1024, e + ⌊e/10⌋), saturating.
std::uint64_t decompression_ceiling(std::uint64_t expected_size);

}  // namespace dadezaver_core::resource::compression

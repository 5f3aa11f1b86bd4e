#include "dadezaver-core/src/resource/compression.hpp"

#include <bzlib.h>

#include <algorithm>
#include <limits>

namespace dadezaver_core::resource::compression {
namespace {
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t FIRST_CHUNK = 64 * 1024;
}  // namespace

std::expected<dadur_base::Bytes, ResourceError> bz2_compress(dadur_base::ByteView data) {
  const std::size_t n = data.size();
  if (n > std::numeric_limits<unsigned int>::max() - n / 100 - 601)
    return std::unexpected(ResourceError::CompressionFailed);
  auto cap = static_cast<unsigned int>(n + n / 100 + 601);
  dadur_base::Bytes out(cap);
  unsigned int len = cap;
  static char empty = 0;
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                          n == 0 ? &empty : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                          static_cast<unsigned int>(n), 9, 0, 0);
  if (rc != BZ_OK) return std::unexpected(ResourceError::CompressionFailed);
  out.resize(std::min<std::size_t>(cap, len));
  return out;
}

std::uint64_t decompression_ceiling(std::uint64_t e) {
  std::uint64_t c = e > U64_MAX - e / 10 ? U64_MAX : e + e / 10;
  c = std::max<std::uint64_t>(1024, c);
  return c > U64_MAX / 8 ? U64_MAX : c * 8;
}

std::expected<dadur_base::Bytes, ResourceError> bz2_decompress(dadur_base::ByteView data, std::uint64_t expected_size) {
  const std::uint64_t ceiling = std::min<std::uint64_t>(decompression_ceiling(expected_size),
                                                        std::numeric_limits<std::size_t>::max() / 2);
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::unexpected(ResourceError::DecompressionFailed);
  dadur_base::Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(FIRST_CHUNK, ceiling)));
  std::size_t produced = 0;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  s.avail_in = static_cast<unsigned int>(std::min<std::size_t>(data.size(), std::numeric_limits<unsigned int>::max()));
  std::size_t fed = s.avail_in;
  bool ok = false;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= ceiling) break;  // full at the ceiling
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ceiling, std::uint64_t{out.size()} * 2)));
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, std::numeric_limits<unsigned int>::max());
    s.next_out = reinterpret_cast<char*>(out.data() + produced);
    s.avail_out = static_cast<unsigned int>(room);
    if (s.avail_in == 0 && fed < data.size()) {
      const std::size_t more = std::min<std::size_t>(data.size() - fed, std::numeric_limits<unsigned int>::max());
      s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data() + fed));
      s.avail_in = static_cast<unsigned int>(more);
      fed += more;
    }
    const int rc = BZ2_bzDecompress(&s);
    produced += room - s.avail_out;
    if (rc == BZ_STREAM_END) {
      ok = true;
      break;
    }
    if (rc != BZ_OK) break;
    // Room left but no input left and no end of stream: the stream is truncated.
    if (s.avail_in == 0 && fed >= data.size() && s.avail_out > 0) break;
  }
  BZ2_bzDecompressEnd(&s);
  if (!ok) return std::unexpected(ResourceError::DecompressionFailed);
  out.resize(produced);
  return out;
}

}  // namespace dadezaver_core::resource::compression

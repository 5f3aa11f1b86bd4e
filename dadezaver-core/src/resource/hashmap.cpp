#include "dadezaver-core/src/resource/hashmap.hpp"

#include <algorithm>

#include "dadezaver-core/src/crypto/hashes.hpp"

namespace dadezaver_core::resource::hashmap {

MapHash map_hash(dadur_base::ByteView part, const std::array<std::uint8_t, 4>& random_hash) {
  auto h = crypto::hashes::sha256_concat(part, random_hash);
  MapHash out{};
  std::copy_n(h.begin(), 4, out.begin());
  return out;
}

}  // namespace dadezaver_core::resource::hashmap

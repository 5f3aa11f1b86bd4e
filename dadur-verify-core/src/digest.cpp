#include "dadur-verify-core/src/digest.hpp"

#include "base/src/hex.hpp"

namespace dadur_verify_core {

Hash32 sha256_concat(std::span<const ByteView> parts) {
  dadur_crypto::Sha256 hasher;
  for (ByteView part : parts) hasher.update(part);
  return hasher.finish();
}

std::string hex32(const Hash32& digest) { return dadur_base::hex::encode(ByteView(digest)); }

}  // namespace dadur_verify_core

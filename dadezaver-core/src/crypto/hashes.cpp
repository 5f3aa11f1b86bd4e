#include "dadezaver-core/src/crypto/hashes.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "dadur-crypto/src/sha256.hpp"

namespace dadezaver_core::crypto::hashes {

FullHash sha256(dadur_base::ByteView data) {
  FullHash out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

TruncatedHash truncated_hash(dadur_base::ByteView data) {
  auto full = sha256(data);
  TruncatedHash out{};
  std::copy_n(full.begin(), TRUNCATED_HASH_LEN, out.begin());
  return out;
}

FullHash sha256_concat(dadur_base::ByteView a, dadur_base::ByteView b) {
  dadur_crypto::Sha256 h;
  h.update(a).update(b);
  return h.finish();
}

}  // namespace dadezaver_core::crypto::hashes

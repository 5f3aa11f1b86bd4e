#include "dadezaver-core/src/crypto/hmac_impl.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace dadezaver_core::crypto::hmac_impl {

Tag hmac_sha256(dadur_base::ByteView key, dadur_base::ByteView data) {
  Tag out{};
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &empty : data.data(), data.size(), out.data(), &len);
  return out;
}

bool verify_hmac(dadur_base::ByteView key, dadur_base::ByteView data, dadur_base::ByteView tag) {
  if (tag.size() != 32) return false;
  auto expected = hmac_sha256(key, data);
  return CRYPTO_memcmp(expected.data(), tag.data(), 32) == 0;
}

}  // namespace dadezaver_core::crypto::hmac_impl

#include "base/src/secret.hpp"

#include <openssl/crypto.h>

namespace dadur_base {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace dadur_base

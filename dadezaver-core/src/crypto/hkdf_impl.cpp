#include "dadezaver-core/src/crypto/hkdf_impl.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/src/secret.hpp"

namespace dadezaver_core::crypto::hkdf_impl {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// One keyed HMAC-SHA256 context; re-initialised without a key between messages, which reuses
// the key schedule instead of deriving it again for every 32-byte block.
class Hmac {
 public:
  explicit Hmac(dadur_base::ByteView key) : key_(key), ctx_(hmac_algorithm() ? EVP_MAC_CTX_new(hmac_algorithm()) : nullptr) {
    static const std::uint8_t empty = 0;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    ok_ = ctx_ && EVP_MAC_init(ctx_.get(), key.empty() ? &empty : key.data(), key.size(), params) == 1;
    fresh_ = true;
  }
  void mac(std::initializer_list<dadur_base::ByteView> parts, std::uint8_t* out) {
    if (!ok_) {
      // No provider context: the one-shot function gives the same result, only slower.
      std::vector<std::uint8_t> all;
      for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
      static const std::uint8_t empty = 0;
      unsigned int len = 0;
      HMAC(EVP_sha256(), key_.empty() ? &empty : key_.data(), static_cast<int>(key_.size()),
           all.empty() ? &empty : all.data(), all.size(), out, &len);
      dadur_base::wipe(all);
      return;
    }
    if (!fresh_) EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr);
    fresh_ = false;
    for (auto p : parts)
      if (!p.empty()) EVP_MAC_update(ctx_.get(), p.data(), p.size());
    std::size_t len = 0;
    EVP_MAC_final(ctx_.get(), out, &len, 32);
  }

 private:
  dadur_base::SecretBytes key_;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
  bool ok_ = false;
  bool fresh_ = false;
};

}  // namespace

void hkdf_sha256(dadur_base::ByteView ikm, dadur_base::ByteView salt, dadur_base::ByteView info,
                 std::span<std::uint8_t> out) {
  static const std::array<std::uint8_t, 32> zero_salt{};
  std::array<std::uint8_t, 32> prk{};
  {
    Hmac extract(salt.empty() ? dadur_base::ByteView(zero_salt) : salt);
    extract.mac({ikm}, prk.data());
  }
  Hmac expand(prk);
  std::array<std::uint8_t, 32> t{};
  std::size_t t_len = 0;
  std::size_t written = 0;
  std::uint64_t counter = 1;
  while (written < out.size()) {
    const std::uint8_t c = static_cast<std::uint8_t>(counter & 0xFF);
    expand.mac({dadur_base::ByteView(t.data(), t_len), info, dadur_base::ByteView(&c, 1)}, t.data());
    t_len = 32;
    const std::size_t take = std::min<std::size_t>(32, out.size() - written);
    std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += take;
    ++counter;
  }
  dadur_base::wipe(prk);
  dadur_base::wipe(t);
}

}  // namespace dadezaver_core::crypto::hkdf_impl

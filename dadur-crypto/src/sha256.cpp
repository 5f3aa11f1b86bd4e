#include "dadur-crypto/src/sha256.hpp"

#include <cstdlib>

#include "dadur-crypto/src/openssl_util.hpp"

namespace dadur_crypto {
namespace {

// Hashing fails only when OpenSSL cannot allocate; there is no sensible digest to return then.
void require(int ok) {
  if (ok != 1) std::abort();
}

// The SHA-256 implementation, fetched once for the process. Given EVP_sha256(), OpenSSL looks
// the implementation up again on every call, which costs about as much as hashing a short
// message.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  require(md != nullptr);
  return md;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  require(ctx_ != nullptr);
  require(EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Sha256& Sha256::update(dadur_base::ByteView data) {
  if (!data.empty()) require(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len));
  require(EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr));
  return digest;
}

Sha256Digest sha256(dadur_base::ByteView data) {
  Sha256Digest digest{};
  unsigned int len = 0;
  require(EVP_Digest(data.data(), data.size(), digest.data(), &len, sha256_md(), nullptr));
  return digest;
}

}  // namespace dadur_crypto

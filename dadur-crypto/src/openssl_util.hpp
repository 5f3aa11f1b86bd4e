// Owning handles for OpenSSL objects (internal to dadur_crypto; include from .cpp files only).
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace dadur_crypto::detail {

struct OsslFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree>;
using KdfPtr = std::unique_ptr<EVP_KDF, OsslFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, OsslFree>;

// Drops whatever OpenSSL queued on this thread's error stack, so a handled failure does not
// surface in an unrelated later call.
inline void clear_openssl_errors() noexcept { ERR_clear_error(); }

}  // namespace dadur_crypto::detail

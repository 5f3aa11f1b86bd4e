#include "dadur-crypto/src/kdf.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/src/secret.hpp"
#include "dadur-crypto/src/openssl_util.hpp"

namespace dadur_crypto::kdf {
namespace {

CryptoError length_error(std::size_t length) {
  return CryptoError::kdf_parameter(
      fmt::format("hkdf_sha256: invalid output length {} (at most {} bytes)", length, HKDF_SHA256_MAX_OUTPUT));
}

}  // namespace

std::expected<void, CryptoError> hkdf_sha256_into(ByteView ikm, ByteView salt, ByteView info,
                                                  std::span<std::uint8_t> out) {
  if (out.size() > HKDF_SHA256_MAX_OUTPUT) return std::unexpected(length_error(out.size()));
  if (out.empty()) return {};

  dadur_crypto::detail::KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  dadur_crypto::detail::KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // OpenSSL's parameters take non-const pointers; it only reads them.
  auto octets = [](const char* name, ByteView bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  static const std::uint8_t empty = 0;
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm.empty() ? ByteView(&empty, 0) : ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    dadur_crypto::detail::clear_openssl_errors();
    dadur_base::wipe(out);
    return std::unexpected(CryptoError::kdf_parameter("hkdf_sha256: derivation failed"));
  }
  return {};
}

std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length > HKDF_SHA256_MAX_OUTPUT) return std::unexpected(length_error(length));
  Bytes out(length);
  auto derived = hkdf_sha256_into(ikm, salt, info, out);
  if (!derived) return std::unexpected(std::move(derived).error());
  return out;
}

std::expected<dadur_base::SecretArray<32>, CryptoError> hkdf_sha256_key32(std::initializer_list<ByteView> ikm_parts,
                                                                          std::initializer_list<ByteView> salt_parts,
                                                                          ByteView info) {
  auto join = [](std::initializer_list<ByteView> parts, dadur_base::SecretBytes& out) {
    std::size_t total = 0;
    for (ByteView part : parts) total += part.size();
    out = dadur_base::SecretBytes(total);
    std::size_t at = 0;
    for (ByteView part : parts) {
      std::copy(part.begin(), part.end(), out.data() + at);
      at += part.size();
    }
  };
  dadur_base::SecretBytes ikm, salt;
  join(ikm_parts, ikm);
  join(salt_parts, salt);
  dadur_base::SecretArray<32> key;
  auto derived = hkdf_sha256_into(ikm, salt, info, key.span());
  if (!derived) return std::unexpected(std::move(derived).error());
  return key;
}

std::expected<void, CryptoError> pbkdf2_hmac_sha256_into(ByteView password, ByteView salt, std::uint32_t iterations,
                                                         std::span<std::uint8_t> out) {
  static const std::uint8_t empty = 0;
  const bool ok = iterations > 0 && !out.empty() && out.size() <= static_cast<std::size_t>(INT32_MAX) &&
                  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &empty : password.data()),
                                    static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                    static_cast<int>(out.size()), out.data()) == 1;
  if (!ok) {
    dadur_crypto::detail::clear_openssl_errors();
    dadur_base::wipe(out);
    return std::unexpected(CryptoError::kdf_parameter("pbkdf2_hmac_sha256: derivation failed"));
  }
  return {};
}

}  // namespace dadur_crypto::kdf

#include "dadur-keyring/src/platform/security.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>

#include <mutex>

#include "base/src/hex.hpp"
#include "base/src/secret_file.hpp"
#include "dadur-keyring/src/p256.hpp"

namespace dadur_keyring::platform::security {
namespace {

using dadur_base::SecretBytes;
namespace secret_file = dadur_base::secret_file;

constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kGcmNonceSize = 16;
constexpr std::size_t kGcmTagSize = 16;
constexpr std::uint8_t kKeychainItem = 1;
constexpr std::uint8_t kSecureEnclaveItem = 2;

std::string status_name(int status) {
  switch (status) {
    case errSecSuccess: return "errSecSuccess";
    case errSecIO: return "errSecIO";
    case errSecParam: return "errSecParam";
    case errSecDuplicateItem: return "errSecDuplicateItem";
    case errSecItemNotFound: return "errSecItemNotFound";
    case errSecDecode: return "errSecDecode";
    case errSecMissingEntitlement: return "errSecMissingEntitlement";
    default: return "OSStatus";
  }
}

SecError sec_error(int status, std::string description) { return SecError{status, std::move(description)}; }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// X9.63 KDF (SHA-256) of the shared secret with the ephemeral public key as shared info.
std::expected<SecretBytes, SecError> derive_key(ByteView shared_secret, ByteView ephemeral_point) {
  SecretBytes key(kAesKeySize);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(sec_error(errSecParam, "X9.63 key derivation is unavailable"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared_secret.data()),
                                        shared_secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(ephemeral_point.data()),
                                        ephemeral_point.size()),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(sec_error(errSecParam, "X9.63 key derivation failed"));
  return key;
}

// AES-128-GCM with the all-zero 16-byte nonce; `encrypt` false opens `input` (ciphertext || tag).
// The output buffer wipes itself, so an opened plaintext never outlives its use, whichever step
// fails.
std::expected<SecretBytes, SecError> aes_gcm(bool encrypt, ByteView key, ByteView input) {
  const std::uint8_t nonce[kGcmNonceSize] = {};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  ByteView body = input;
  if (!encrypt) {
    if (input.size() < kGcmTagSize) return std::unexpected(sec_error(errSecDecode, "ciphertext too short"));
    body = input.first(input.size() - kGcmTagSize);
  }
  auto fail = [&] {
    return std::unexpected(
        sec_error(errSecDecode, encrypt ? "AES-GCM encryption failed" : "AES-GCM authentication failed"));
  };
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1)
    return fail();
  SecretBytes out(body.size() + (encrypt ? kGcmTagSize : 0));
  int len = 0;
  if (!body.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &len, body.data(), static_cast<int>(body.size())) != 1)
    return fail();
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                                      const_cast<std::uint8_t*>(input.data() + body.size())) != 1)
    return fail();
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + body.size(), &final_len) != 1) return fail();
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + body.size()) != 1)
    return fail();
  return out;
}

std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Platform>& installed_slot() {
  static std::shared_ptr<Platform> p;
  return p;
}

}  // namespace

std::string SecError::to_string() const { return fmt::format("{} ({}): {}", status_name(status), status, description); }

std::expected<std::shared_ptr<Platform>, SecError> Platform::open(PlatformOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.root, ec);
  if (ec || ::chmod(options.root.c_str(), 0700) != 0) {
    if (!ec) ec = std::error_code(errno, std::generic_category());
    return std::unexpected(
        sec_error(errSecIO, fmt::format("cannot prepare {}: {}", options.root.string(), secret_file::os_error_text(ec))));
  }
  return std::shared_ptr<Platform>(new Platform(std::move(options)));
}

std::filesystem::path Platform::item_path(ByteView tag) const {
  // The tag in hexadecimal: any bytes make a plain file name.
  return options_.root / fmt::format("{}.key", dadur_base::hex::encode(tag));
}

std::expected<AccessControl, SecError> Platform::create_access_control(Accessibility protection,
                                                                       std::uint64_t flags) const {
  if (flags != kSecAccessControlPrivateKeyUsage)
    return std::unexpected(sec_error(errSecParam, fmt::format("unsupported access control flags {:#x}", flags)));
  return AccessControl{protection, flags};
}

std::expected<void, SecError> Platform::create_random_key(ByteView tag, Token token,
                                                          const std::optional<AccessControl>& access) const {
  if (token == Token::SecureEnclave) {
    if (!options_.secure_enclave_entitled)
      return std::unexpected(sec_error(errSecMissingEntitlement,
                                       "A required entitlement isn't present (MissingEntitlement): the process may "
                                       "not use the Secure Enclave"));
    if (!access) return std::unexpected(sec_error(errSecParam, "a Secure Enclave key needs an access control"));
  }
  auto scalar = p256::generate_scalar();
  if (!scalar) return std::unexpected(sec_error(errSecIO, scalar.error()));
  SecretBytes item(1 + p256::SCALAR_SIZE);
  item[0] = token == Token::SecureEnclave ? kSecureEnclaveItem : kKeychainItem;
  std::copy(scalar->span().begin(), scalar->span().end(), item.data() + 1);
  auto created = secret_file::create_new(item_path(tag), item);
  if (!created) return std::unexpected(sec_error(errSecIO, created.error().to_string()));
  if (!*created) return std::unexpected(sec_error(errSecDuplicateItem, "The specified item already exists in the keychain."));
  return {};
}

std::expected<PrivateKey, int> Platform::copy_matching_private_key(ByteView tag) const {
  auto path = item_path(tag);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(errSecItemNotFound);
  auto item = secret_file::read(path);
  if (!item) return std::unexpected(errSecIO);
  if (item->size() != 1 + p256::SCALAR_SIZE || ((*item)[0] != kKeychainItem && (*item)[0] != kSecureEnclaveItem) ||
      !p256::is_valid_scalar(item->span().subspan(1)))
    return std::unexpected(errSecDecode);
  Token token = (*item)[0] == kSecureEnclaveItem ? Token::SecureEnclave : Token::Keychain;
  return PrivateKey(token, SecretBytes(item->span().subspan(1)));
}

int Platform::delete_keys(ByteView tag) const {
  std::error_code ec;
  bool removed = std::filesystem::remove(item_path(tag), ec);
  if (ec) return errSecIO;
  return removed ? errSecSuccess : errSecItemNotFound;
}

std::optional<PublicKey> Platform::copy_public_key(const PrivateKey& key) const {
  auto point = p256::public_key(key.scalar_);
  if (!point) return std::nullopt;
  return PublicKey(std::move(*point));
}

std::optional<Bytes> Platform::copy_external_representation(const PublicKey& key) const { return key.point_; }

std::expected<Bytes, SecError> Platform::create_signature(const PrivateKey& key, ByteView data) const {
  auto sig = p256::sign(key.scalar_, data);
  if (!sig) return std::unexpected(sec_error(errSecParam, sig.error()));
  return p256::to_der(*sig);
}

std::expected<Bytes, SecError> ecies_encrypt(ByteView point, ByteView plaintext) {
  if (!p256::is_valid_point(point)) return std::unexpected(sec_error(errSecParam, "not a P-256 public key"));
  auto ephemeral = p256::generate_scalar();
  if (!ephemeral) return std::unexpected(sec_error(errSecIO, ephemeral.error()));
  auto ephemeral_point = p256::public_key(*ephemeral);
  auto shared = p256::diffie_hellman(*ephemeral, point);
  if (!ephemeral_point || !shared) return std::unexpected(sec_error(errSecParam, "key agreement failed"));
  auto key = derive_key(*shared, *ephemeral_point);
  if (!key) return std::unexpected(key.error());
  auto sealed = aes_gcm(true, *key, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  Bytes out = std::move(*ephemeral_point);
  out.insert(out.end(), sealed->span().begin(), sealed->span().end());
  return out;
}

std::expected<Bytes, SecError> Platform::create_encrypted_data(const PublicKey& key, ByteView plaintext) const {
  return ecies_encrypt(key.point_, plaintext);
}

std::expected<SecretBytes, SecError> Platform::create_decrypted_data(const PrivateKey& key, ByteView ciphertext) const {
  if (ciphertext.size() < p256::POINT_SIZE + kGcmTagSize)
    return std::unexpected(sec_error(errSecDecode, "ECIES ciphertext too short"));
  auto ephemeral_point = ciphertext.first(p256::POINT_SIZE);
  auto shared = p256::diffie_hellman(key.scalar_, ephemeral_point);
  if (!shared) return std::unexpected(sec_error(errSecDecode, "invalid ephemeral public key"));
  auto aes_key = derive_key(*shared, ephemeral_point);
  if (!aes_key) return std::unexpected(aes_key.error());
  return aes_gcm(false, *aes_key, ciphertext.subspan(p256::POINT_SIZE));
}

void install(std::shared_ptr<Platform> platform) {
  std::lock_guard lock(installed_mutex());
  installed_slot() = std::move(platform);
}

std::shared_ptr<Platform> installed() {
  std::lock_guard lock(installed_mutex());
  return installed_slot();
}

}  // namespace dadur_keyring::platform::security

#include "dadur-crypto/src/x25519.hpp"

#include <algorithm>
#include <string>

#include "base/src/result.hpp"
#include "dadur-crypto/src/openssl_util.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/rng_health.hpp"

namespace dadur_crypto::x25519 {
namespace {

using detail::PkeyCtxPtr;
using detail::PkeyPtr;

// u-coordinates whose X25519 product with any clamped scalar is zero (little-endian, top bit
// clear): 0, 1, the two points of order 8, p - 1, and the non-canonical p and p + 1.
constexpr std::array<PublicKey, 7> SMALL_ORDER_POINTS = {{
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

CryptoError agreement_failed() {
  detail::clear_openssl_errors();
  return CryptoError::key_generation_failed("X25519 agreement failed");
}

PkeyPtr private_key_object(std::span<const std::uint8_t, KEY_LEN> secret) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

std::expected<SecretKey, CryptoError> fresh_secret() {
  if (rng_health::failed()) return std::unexpected(CryptoError::rng_health_check_failed(std::string(REFUSAL_TEXT)));
  SecretKey secret;
  auto filled = random::detail::os_fill(secret.span());
  if (!filled) return std::unexpected(std::move(filled).error());
  return secret;
}

}  // namespace

bool has_small_order(std::span<const std::uint8_t, KEY_LEN> public_key) {
  PublicKey u;
  std::copy(public_key.begin(), public_key.end(), u.begin());
  u[31] &= 0x7f;
  return std::find(SMALL_ORDER_POINTS.begin(), SMALL_ORDER_POINTS.end(), u) != SMALL_ORDER_POINTS.end();
}

std::expected<PublicKey, CryptoError> public_key_from_secret(std::span<const std::uint8_t, KEY_LEN> secret_key) {
  PkeyPtr key = private_key_object(secret_key);
  PublicKey pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return std::unexpected(agreement_failed());
  return pub;
}

std::expected<SharedSecret, CryptoError> diffie_hellman(std::span<const std::uint8_t, KEY_LEN> secret_key,
                                                        std::span<const std::uint8_t, KEY_LEN> peer_public_key) {
  SharedSecret shared;
  // OpenSSL refuses an all-zero result; X25519 with a small-order point is exactly that.
  if (has_small_order(peer_public_key)) return shared;
  PkeyPtr key = private_key_object(secret_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  std::size_t len = shared.size();
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size())
    return std::unexpected(agreement_failed());
  return shared;
}

std::expected<EphemeralKeyPair, CryptoError> generate_ephemeral_keypair() {
  SecretKey secret = DADUR_TRY(fresh_secret());
  PublicKey pub = DADUR_TRY(public_key_from_secret(secret));
  return EphemeralKeyPair{secret, pub};
}

std::expected<EphemeralAgreement, CryptoError> ephemeral_dh(std::span<const std::uint8_t, KEY_LEN> peer_public_key) {
  const EphemeralKeyPair pair = DADUR_TRY(generate_ephemeral_keypair());
  SharedSecret shared = DADUR_TRY(diffie_hellman(pair.secret_key, peer_public_key));
  return EphemeralAgreement{pair.public_key, shared};
}

}  // namespace dadur_crypto::x25519

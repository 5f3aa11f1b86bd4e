#include "dadur-crypto/src/ed25519.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>

#include <algorithm>
#include <string>

#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/openssl_util.hpp"
#include "dadur-crypto/src/random.hpp"

namespace dadur_crypto {
namespace {

using detail::MdCtxPtr;
using detail::PkeyPtr;

struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnFree>;

// p = 2^255 - 19 and d = -121665 / 121666 mod p, little-endian.
constexpr std::array<std::uint8_t, 32> FIELD_P = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> CURVE_D = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                                  0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                                  0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

BnPtr bn_from_le(std::span<const std::uint8_t> bytes) {
  return BnPtr(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

PkeyPtr public_key_object(ByteView key) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
}

// The encodings of the eight points of small order, by their y coordinate (the sign bit of x
// is ignored): 0, 1, the two y values of the points of order 8, p - 1, and the non-canonical
// p and p + 1.
constexpr std::array<std::array<std::uint8_t, 32>, 7> SMALL_ORDER_ENCODINGS{{
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

}  // namespace

namespace ed25519 {

bool has_small_order(std::span<const std::uint8_t, PUBLIC_KEY_LEN> encoding) {
  return std::any_of(SMALL_ORDER_ENCODINGS.begin(), SMALL_ORDER_ENCODINGS.end(), [&](const auto& weak) {
    return std::equal(weak.begin(), weak.end() - 1, encoding.begin()) && (encoding[31] & 0x7f) == weak[31];
  });
}

bool point_decodes(std::span<const std::uint8_t, PUBLIC_KEY_LEN> encoding) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoding.begin(), encoding.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p = bn_from_le(FIELD_P), d = bn_from_le(CURVE_D), y = bn_from_le(y_bytes);
  BnPtr y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !uv) return false;

  // A y coordinate of p or more is not a canonical encoding.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // u = y^2 - 1, v = d y^2 + 1; a solution x exists when u / v is a square (zero included).
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) ||
      !BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()))
    return false;
  if (BN_is_zero(u.get())) return !x_sign;  // x = 0 has no negative form
  // v is never zero (-1/d is not a square), so u / v is a square exactly when u v is one.
  if (!BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  return BN_kronecker(uv.get(), p.get(), ctx.get()) == 1;
}

}  // namespace ed25519

std::expected<Ed25519Signer, CryptoError> Ed25519Signer::random() {
  dadur_base::SecretArray<ed25519::SEED_LEN> seed;
  auto filled = dadur_crypto::random::fill(seed.span());
  if (!filled) return std::unexpected(std::move(filled).error());
  return from_seed(seed);
}

std::expected<Ed25519Signer, CryptoError> Ed25519Signer::from_seed(ByteView seed) {
  if (seed.size() != ed25519::SEED_LEN)
    return std::unexpected(
        CryptoError::invalid_private_key(fmt::format("Ed25519 seed must be 32 bytes, got {}", seed.size())));
  std::shared_ptr<evp_pkey_st> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
                                   EVP_PKEY_free);
  std::array<std::uint8_t, ed25519::PUBLIC_KEY_LEN> pub{};
  std::size_t pub_len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
    detail::clear_openssl_errors();
    return std::unexpected(CryptoError::key_generation_failed("Ed25519 key derivation failed"));
  }
  return Ed25519Signer(std::move(key), pub);
}

std::expected<Bytes, CryptoError> Ed25519Signer::public_key() const {
  return Bytes(public_key_.begin(), public_key_.end());
}

std::expected<Bytes, CryptoError> Ed25519Signer::sign(ByteView message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes signature(ed25519::SIGNATURE_LEN);
  std::size_t len = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != ed25519::SIGNATURE_LEN) {
    detail::clear_openssl_errors();
    return std::unexpected(CryptoError::signing_failed("Ed25519 signing failed"));
  }
  return signature;
}

std::expected<bool, CryptoError> Ed25519Verifier::verify(ByteView public_key, ByteView message,
                                                         ByteView signature) const {
  if (public_key.size() != ed25519::PUBLIC_KEY_LEN)
    return std::unexpected(
        CryptoError::invalid_public_key(fmt::format("Ed25519 public key must be 32 bytes, got {}", public_key.size())));
  if (!ed25519::point_decodes(public_key.first<ed25519::PUBLIC_KEY_LEN>()))
    return std::unexpected(CryptoError::invalid_public_key("Ed25519 public key is not a valid curve point encoding"));
  if (signature.size() != ed25519::SIGNATURE_LEN)
    return std::unexpected(
        CryptoError::invalid_signature(fmt::format("Ed25519 signature must be 64 bytes, got {}", signature.size())));

  PkeyPtr key = public_key_object(public_key);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    detail::clear_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key("Ed25519 public key could not be loaded"));
  }
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  if (rc != 1) detail::clear_openssl_errors();
  return rc == 1;
}

}  // namespace dadur_crypto

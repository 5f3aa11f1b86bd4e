#include "dadur-crypto/src/ed25519.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/openssl_util.hpp"
#include "dadur-crypto/src/random.hpp"

namespace dadur_crypto {
namespace {

using detail::MdCtxPtr;
using detail::PkeyPtr;

// p = 2^255 - 19 and d = -121665 / 121666 mod p, little-endian.
constexpr std::array<std::uint8_t, 32> FIELD_P = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> CURVE_D = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                                  0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                                  0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

PkeyPtr public_key_object(ByteView key) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
}

// A digest context of this thread, reset for its next use (building one per call costs more than
// the reset).
EVP_MD_CTX* thread_md_ctx() {
  thread_local MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx) EVP_MD_CTX_reset(ctx.get());
  return ctx.get();
}

// The key objects of the public keys this thread verified under most recently: a node checks
// many signatures of few signers.
class RecentKeys {
 public:
  EVP_PKEY* get(ByteView key) {
    for (auto& entry : entries_) {
      if (entry.pkey && std::equal(key.begin(), key.end(), entry.key.begin())) return entry.pkey.get();
    }
    PkeyPtr made = public_key_object(key);
    if (!made) return nullptr;
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    std::copy(key.begin(), key.end(), slot.key.begin());
    slot.pkey = std::move(made);
    return slot.pkey.get();
  }

 private:
  struct Entry {
    std::array<std::uint8_t, ed25519::PUBLIC_KEY_LEN> key{};
    PkeyPtr pkey;
  };
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

// Arithmetic modulo p = 2^255 - 19 in five limbs of 51 bits, for the point check: one Euler
// criterion per key, with no allocation (the check runs before every verification).
struct Fe {
  std::array<std::uint64_t, 5> v{};
};

constexpr std::uint64_t MASK51 = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* b) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | b[i];
  return x;
}

// The low 255 bits of a little-endian encoding.
Fe fe_from_bytes(const std::array<std::uint8_t, 32>& b) {
  Fe f;
  f.v[0] = load64(b.data()) & MASK51;
  f.v[1] = (load64(b.data() + 6) >> 3) & MASK51;
  f.v[2] = (load64(b.data() + 12) >> 6) & MASK51;
  f.v[3] = (load64(b.data() + 19) >> 1) & MASK51;
  f.v[4] = (load64(b.data() + 24) >> 12) & MASK51;
  return f;
}

// Limbs back under 2^51 (plus a small carry in limb 0), the value unchanged modulo p.
void fe_carry(Fe& f) {
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= MASK51;
  }
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= MASK51;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

// a - b, computed as a + 2p - b (limbs of b below 2^52 - 38).
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t TWO_P0 = (std::uint64_t{1} << 52) - 38, TWO_PI = (std::uint64_t{1} << 52) - 2;
  Fe r;
  r.v[0] = a.v[0] + TWO_P0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + TWO_PI - b.v[i];
  fe_carry(r);
  return r;
}

using u128 = unsigned __int128;

// Five 128-bit column sums back to limbs.
Fe fe_reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r;
  r.v[0] = static_cast<std::uint64_t>(r0) & MASK51;
  r.v[1] = static_cast<std::uint64_t>(r1) & MASK51;
  r.v[2] = static_cast<std::uint64_t>(r2) & MASK51;
  r.v[3] = static_cast<std::uint64_t>(r3) & MASK51;
  r.v[4] = static_cast<std::uint64_t>(r4) & MASK51;
  r.v[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  fe_carry(r);
  return r;
}

// Limbs of both factors below 2^52.
Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v.data();
  const std::uint64_t* y = b.v.data();
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  return fe_reduce((u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1,
                   (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2,
                   (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3,
                   (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4,
                   (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0]);
}

// a * a with the cross products taken once.
Fe fe_sqr(const Fe& a) {
  const std::uint64_t* x = a.v.data();
  const std::uint64_t x0_2 = 2 * x[0], x1_2 = 2 * x[1], x1_38 = 38 * x[1], x2_38 = 38 * x[2], x3_38 = 38 * x[3],
                      x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  return fe_reduce((u128)x[0] * x[0] + (u128)x1_38 * x[4] + (u128)x2_38 * x[3],
                   (u128)x0_2 * x[1] + (u128)x2_38 * x[4] + (u128)x3_19 * x[3],
                   (u128)x0_2 * x[2] + (u128)x[1] * x[1] + (u128)x3_38 * x[4],
                   (u128)x0_2 * x[3] + (u128)x1_2 * x[2] + (u128)x4_19 * x[4],
                   (u128)x0_2 * x[4] + (u128)x1_2 * x[3] + (u128)x[2] * x[2]);
}

Fe fe_sqr_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sqr(a);
  return a;
}

// The unique representative in [0, p), limb by limb.
std::array<std::uint64_t, 5> fe_canonical(Fe f) {
  fe_carry(f);
  fe_carry(f);
  // q = 1 exactly when f >= p.
  std::uint64_t q = (f.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= MASK51;
  }
  f.v[4] &= MASK51;
  return f.v;
}

// a^((p - 1) / 2) = a^(2^254 - 10): 1 for a non-zero square, p - 1 for a non-square, 0 for 0.
Fe fe_euler(const Fe& a) {
  const Fe a2 = fe_sqr(a);
  const Fe a9 = fe_mul(a, fe_sqr_n(a2, 2));
  const Fe a11 = fe_mul(a2, a9);
  const Fe e5 = fe_mul(a9, fe_sqr(a11));              // 2^5 - 1
  const Fe e10 = fe_mul(fe_sqr_n(e5, 5), e5);              // 2^10 - 1
  const Fe e20 = fe_mul(fe_sqr_n(e10, 10), e10);           // 2^20 - 1
  const Fe e40 = fe_mul(fe_sqr_n(e20, 20), e20);           // 2^40 - 1
  const Fe e50 = fe_mul(fe_sqr_n(e40, 10), e10);           // 2^50 - 1
  const Fe e100 = fe_mul(fe_sqr_n(e50, 50), e50);          // 2^100 - 1
  const Fe e200 = fe_mul(fe_sqr_n(e100, 100), e100);       // 2^200 - 1
  const Fe e250 = fe_mul(fe_sqr_n(e200, 50), e50);         // 2^250 - 1
  const Fe a6 = fe_mul(a2, fe_sqr(a2));
  return fe_mul(fe_sqr_n(e250, 4), a6);                    // (2^250 - 1) 2^4 + 6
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

  // A y coordinate of p or more is not a canonical encoding: p to 2^255 - 1 end in 30 bytes of
  // 0xff and 0x7f with a first byte from 0xed on.
  if (y_bytes[0] >= FIELD_P[0] && y_bytes[31] == 0x7f &&
      std::all_of(y_bytes.begin() + 1, y_bytes.begin() + 31, [](std::uint8_t b) { return b == 0xff; }))
    return false;

  static const Fe d = fe_from_bytes(CURVE_D);
  Fe one;
  one.v[0] = 1;
  const Fe y = fe_from_bytes(y_bytes);
  const Fe y2 = fe_sqr(y);
  // u = y^2 - 1, v = d y^2 + 1; a solution x exists when u / v is a square (zero included).
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(d, y2), one);
  if (fe_canonical(u) == std::array<std::uint64_t, 5>{}) return !x_sign;  // x = 0 has no negative form
  // v is never zero (-1/d is not a square), so u / v is a square exactly when u v is one.
  return fe_canonical(fe_euler(fe_mul(u, v))) == std::array<std::uint64_t, 5>{1, 0, 0, 0, 0};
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
  EVP_MD_CTX* ctx = thread_md_ctx();
  Bytes signature(ed25519::SIGNATURE_LEN);
  std::size_t len = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx, signature.data(), &len, message.data(), message.size()) != 1 ||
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

  thread_local RecentKeys recent;
  EVP_PKEY* key = recent.get(public_key);
  EVP_MD_CTX* ctx = thread_md_ctx();
  if (!key || !ctx || EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) != 1) {
    detail::clear_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key("Ed25519 public key could not be loaded"));
  }
  const int rc = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size());
  if (rc != 1) detail::clear_openssl_errors();
  return rc == 1;
}

}  // namespace dadur_crypto

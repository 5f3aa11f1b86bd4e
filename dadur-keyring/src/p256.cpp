#include "dadur-keyring/src/p256.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <array>
#include <memory>

#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_keyring::p256 {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// The curve and its order, built once and only read afterwards.
struct Curve {
  EC_GROUP* group;
  const BIGNUM* order;
};

const Curve& curve() {
  static const Curve c = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return Curve{g, g != nullptr ? EC_GROUP_get0_order(g) : nullptr};
  }();
  return c;
}

Bn bn() { return Bn(BN_new()); }
Bn bn_from(ByteView bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// A big number for secret values: arithmetic on it takes constant-time paths.
Bn secret_bn_from(ByteView bytes) {
  Bn b(BN_secure_new());
  if (b && BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get()) == nullptr) b.reset();
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

bool in_range(const BIGNUM* v) { return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, curve().order) < 0; }

// A private key as a big number; null when it is not 32 bytes holding a value in [1, n-1].
Bn scalar_from(ByteView scalar) {
  if (scalar.size() != SCALAR_SIZE) return nullptr;
  Bn d = secret_bn_from(scalar);
  if (!d || !in_range(d.get())) return nullptr;
  return d;
}

// The state and output blocks of the nonce generator: secret, so they wipe themselves.
using Block = dadur_base::SecretArray<32>;

Block hmac(const Block& key, std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  SecretBytes buffer(total);
  std::size_t at = 0;
  for (auto p : parts) {
    std::copy(p.begin(), p.end(), buffer.data() + at);
    at += p.size();
  }
  Block out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), buffer.data(), buffer.size(), out.data(), &len);
  return out;
}

// The RFC 6979 generator (section 3.2) for P-256 with SHA-256, where qlen = hlen = 256, so
// bits2int is the plain big-endian reading of a block.
class NonceGenerator {
 public:
  NonceGenerator(ByteView x, ByteView h1_mod_q) {
    std::fill(v_.data(), v_.data() + v_.size(), 0x01);
    const std::uint8_t zero = 0x00, one = 0x01;
    k_ = hmac(k_, {v_, {&zero, 1}, x, h1_mod_q});
    v_ = hmac(k_, {v_});
    k_ = hmac(k_, {v_, {&one, 1}, x, h1_mod_q});
    v_ = hmac(k_, {v_});
  }

  // The next candidate T; the caller turns it into k and asks again when it is unusable.
  Block next() {
    if (started_) {
      const std::uint8_t zero = 0x00;
      k_ = hmac(k_, {v_, {&zero, 1}});
      v_ = hmac(k_, {v_});
    }
    started_ = true;
    v_ = hmac(k_, {v_});
    return v_;
  }

 private:
  Block k_, v_;  // K starts as zeros
  bool started_ = false;
};

Point point_from(ByteView encoded, BN_CTX* ctx) {
  if (encoded.size() != POINT_SIZE || encoded[0] != 0x04) return nullptr;
  Point p(EC_POINT_new(curve().group));
  if (!p || EC_POINT_oct2point(curve().group, p.get(), encoded.data(), encoded.size(), ctx) != 1) return nullptr;
  return p;
}

bool x_coordinate(const EC_POINT* p, BIGNUM* x, BN_CTX* ctx) {
  return EC_POINT_get_affine_coordinates(curve().group, p, x, nullptr, ctx) == 1;
}

void append_der_integer(Bytes& out, ByteView value) {
  std::size_t start = 0;
  while (start + 1 < value.size() && value[start] == 0) ++start;
  bool pad = (value[start] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(value.size() - start + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(start), value.end());
}

// k^-1 mod n for the secret nonce k, by Fermat's little theorem (n is prime): k^(n-2) mod n,
// computed by the constant-time Montgomery exponentiation, so neither the nonce nor its inverse
// shows in the time taken (as a Euclidean inversion's data-dependent steps would).
bool invert_nonce(BIGNUM* inverse, const BIGNUM* k, const BIGNUM* n, BN_CTX* ctx) {
  Bn exponent = bn();
  if (!exponent || BN_copy(exponent.get(), n) == nullptr || BN_sub_word(exponent.get(), 2) != 1) return false;
  BN_set_flags(inverse, BN_FLG_CONSTTIME);
  return BN_mod_exp_mont_consttime(inverse, k, exponent.get(), n, ctx, nullptr) == 1;
}

}  // namespace

std::expected<SecretBytes, std::string> generate_scalar() {
  // Rejection sampling: a draw at or above n (probability about 2^-32) is drawn again.
  for (;;) {
    SecretBytes scalar(SCALAR_SIZE);
    if (auto r = dadur_crypto::random::fill(scalar.span()); !r) return std::unexpected(r.error().to_string());
    if (is_valid_scalar(scalar)) return scalar;
  }
}

bool is_valid_scalar(ByteView scalar) { return scalar_from(scalar) != nullptr; }

bool is_valid_point(ByteView point) {
  Ctx ctx(BN_CTX_new());
  return ctx && point_from(point, ctx.get()) != nullptr;
}

std::expected<Bytes, std::string> public_key(ByteView scalar) {
  Bn d = scalar_from(scalar);
  if (!d) return std::unexpected("scalar is zero or not below the group order");
  Ctx ctx(BN_CTX_secure_new());
  Point q(EC_POINT_new(curve().group));
  if (!ctx || !q || EC_POINT_mul(curve().group, q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
    return std::unexpected("point multiplication failed");
  Bytes out(POINT_SIZE);
  if (EC_POINT_point2oct(curve().group, q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) !=
      POINT_SIZE)
    return std::unexpected("point encoding failed");
  return out;
}

std::expected<Bytes, std::string> sign(ByteView scalar, ByteView message) {
  Bn d = scalar_from(scalar);
  if (!d) return std::unexpected("scalar is zero or not below the group order");
  const BIGNUM* n = curve().order;
  Ctx ctx(BN_CTX_secure_new());
  Bn e = bn(), r = bn(), s = bn(), x = bn(), k_inv(BN_secure_new()), t(BN_secure_new());
  Point big_r(EC_POINT_new(curve().group));
  if (!ctx || !e || !r || !s || !x || !k_inv || !t || !big_r) return std::unexpected("out of memory");

  // e = bits2int(H(m)); h1 mod q as 32 bytes feeds the nonce generator (bits2octets).
  const auto h1 = dadur_crypto::sha256(message);
  if (BN_bin2bn(h1.data(), static_cast<int>(h1.size()), e.get()) == nullptr ||
      BN_nnmod(e.get(), e.get(), n, ctx.get()) != 1)
    return std::unexpected("digest reduction failed");
  std::array<std::uint8_t, 32> h1_mod_q{};
  BN_bn2binpad(e.get(), h1_mod_q.data(), static_cast<int>(h1_mod_q.size()));

  NonceGenerator nonces(scalar, h1_mod_q);
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bn k = secret_bn_from(nonces.next());
    if (!k) return std::unexpected("out of memory");
    if (!in_range(k.get())) continue;
    // r = x(k*G) mod n
    if (EC_POINT_mul(curve().group, big_r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        !x_coordinate(big_r.get(), x.get(), ctx.get()) || BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1)
      return std::unexpected("point multiplication failed");
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r*d) mod n
    if (!invert_nonce(k_inv.get(), k.get(), n, ctx.get()) ||
        BN_mod_mul(t.get(), r.get(), d.get(), n, ctx.get()) != 1 ||
        BN_mod_add(t.get(), t.get(), e.get(), n, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), k_inv.get(), t.get(), n, ctx.get()) != 1)
      return std::unexpected("signature arithmetic failed");
    if (BN_is_zero(s.get())) continue;
    Bytes out(SIGNATURE_SIZE);
    BN_bn2binpad(r.get(), out.data(), 32);
    BN_bn2binpad(s.get(), out.data() + 32, 32);
    return out;
  }
  return std::unexpected("no usable nonce");
}

std::expected<bool, std::string> verify(ByteView point, ByteView message, ByteView signature) {
  Ctx ctx(BN_CTX_new());
  if (!ctx) return std::unexpected("out of memory");
  Point q = point_from(point, ctx.get());
  if (!q) return std::unexpected("public key is not an uncompressed P-256 point");
  if (signature.size() != SIGNATURE_SIZE) return false;
  const BIGNUM* n = curve().order;
  Bn r = bn_from(signature.first(32)), s = bn_from(signature.subspan(32));
  if (!r || !s) return std::unexpected("out of memory");
  if (!in_range(r.get()) || !in_range(s.get())) return false;
  const auto h = dadur_crypto::sha256(message);
  Bn e = bn_from(h), w = bn(), u1 = bn(), u2 = bn(), x = bn(), v = bn();
  Point big_x(EC_POINT_new(curve().group));
  if (!e || !w || !u1 || !u2 || !x || !v || !big_x) return std::unexpected("out of memory");
  if (BN_nnmod(e.get(), e.get(), n, ctx.get()) != 1 || BN_mod_inverse(w.get(), s.get(), n, ctx.get()) == nullptr ||
      BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()) != 1 ||
      EC_POINT_mul(curve().group, big_x.get(), u1.get(), q.get(), u2.get(), ctx.get()) != 1)
    return std::unexpected("verification arithmetic failed");
  if (EC_POINT_is_at_infinity(curve().group, big_x.get())) return false;
  if (!x_coordinate(big_x.get(), x.get(), ctx.get()) || BN_nnmod(v.get(), x.get(), n, ctx.get()) != 1)
    return std::unexpected("verification arithmetic failed");
  return BN_cmp(v.get(), r.get()) == 0;
}

Bytes to_der(ByteView signature) {
  Bytes body;
  append_der_integer(body, signature.first(32));
  append_der_integer(body, signature.subspan(32, 32));
  Bytes out(2 + body.size());
  out[0] = 0x30;
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

std::expected<SecretBytes, std::string> diffie_hellman(ByteView scalar, ByteView point) {
  Bn d = scalar_from(scalar);
  if (!d) return std::unexpected("scalar is zero or not below the group order");
  Ctx ctx(BN_CTX_secure_new());
  if (!ctx) return std::unexpected("out of memory");
  Point peer = point_from(point, ctx.get());
  if (!peer) return std::unexpected("public key is not an uncompressed P-256 point");
  Bn x(BN_secure_new());
  Point shared(EC_POINT_new(curve().group));
  if (!x || !shared || EC_POINT_mul(curve().group, shared.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1 ||
      !x_coordinate(shared.get(), x.get(), ctx.get()))
    return std::unexpected("point multiplication failed");
  SecretBytes out(32);
  BN_bn2binpad(x.get(), out.data(), 32);
  return out;
}

}  // namespace dadur_keyring::p256

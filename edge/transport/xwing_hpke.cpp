#include "edge/transport/xwing_hpke.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/x25519.hpp"

namespace dadur_edge::transport::hpke {

namespace {

constexpr std::array<std::uint8_t, 6> XWING_LABEL = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { append(out, dadur_base::as_bytes(s)); }
void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes suite_id() {
  Bytes s;
  append(s, std::string_view("HPKE"));
  append_u16(s, KEM_ID);
  append_u16(s, KDF_ID);
  append_u16(s, AEAD_ID);
  return s;
}

dadur_base::SecretArray<32> labeled_extract(ByteView salt, std::string_view label, ByteView ikm) {
  Bytes prefix;
  append(prefix, std::string_view("HPKE-v1"));
  append(prefix, suite_id());
  append(prefix, label);
  Bytes all(prefix);
  append(all, ikm);
  auto out = hkdf_extract(salt, all);
  OPENSSL_cleanse(all.data(), all.size());
  return out;
}

std::expected<dadur_base::SecretBytes, CryptoError> labeled_expand(ByteView prk, std::string_view label, ByteView info,
                                                                   std::size_t length) {
  Bytes l;
  append_u16(l, static_cast<std::uint16_t>(length));
  append(l, std::string_view("HPKE-v1"));
  append(l, suite_id());
  append(l, label);
  append(l, info);
  return hkdf_expand(prk, l, length);
}

std::expected<void, CryptoError> digest(const EVP_MD* md, ByteView data, std::span<std::uint8_t> out, bool xof) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
    return std::unexpected(CryptoError::hpke("digest", "hash initialisation failed"));
  const int ok = xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out.size())
                     : EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
  if (ok != 1) return std::unexpected(CryptoError::hpke("digest", "hash finalisation failed"));
  return {};
}

// SHA3-256(ss_M || ss_X || ct_X || pk_X || label).
std::expected<dadur_base::SecretArray<32>, CryptoError> combine(ByteView ss_m, ByteView ss_x, ByteView ct_x,
                                                                ByteView pk_x) {
  Bytes in;
  append(in, ss_m);
  append(in, ss_x);
  append(in, ct_x);
  append(in, pk_x);
  append(in, XWING_LABEL);
  dadur_base::SecretArray<32> out;
  auto r = digest(EVP_sha3_256(), in, out.span(), false);
  OPENSSL_cleanse(in.data(), in.size());
  if (!r) return std::unexpected(r.error());
  return out;
}

struct Context {
  dadur_base::SecretBytes key;
  dadur_base::SecretBytes nonce;
};

std::expected<Context, CryptoError> key_schedule(ByteView shared_secret, ByteView info) {
  const auto psk_id_hash = labeled_extract({}, "psk_id_hash", {});
  const auto info_hash = labeled_extract({}, "info_hash", info);
  Bytes ctx;
  ctx.push_back(0x00);  // mode_base
  append(ctx, ByteView(psk_id_hash));
  append(ctx, ByteView(info_hash));
  const auto secret = labeled_extract(shared_secret, "secret", {});
  auto key = labeled_expand(secret, "key", ctx, AEAD_KEY_LEN);
  if (!key) return std::unexpected(key.error());
  auto nonce = labeled_expand(secret, "base_nonce", ctx, AEAD_NONCE_LEN);
  if (!nonce) return std::unexpected(nonce.error());
  return Context{std::move(*key), std::move(*nonce)};
}

ByteView view(const dadur_base::SecretBytes& b) { return {b.data(), b.size()}; }

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  (void)digest(EVP_sha256(), data, out, false);
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  static const std::uint8_t empty = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &empty : key.data(), key.size(), data.data(),
            data.size(), out.data(), out.size(), &len);
  return out;
}

dadur_base::SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm) {
  std::array<std::uint8_t, 32> zero{};
  const ByteView s = salt.empty() ? ByteView(zero) : salt;
  auto prk = hmac_sha256(s, ikm);
  dadur_base::SecretArray<32> out{std::span<const std::uint8_t, 32>(prk)};
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

std::expected<dadur_base::SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  if (length > 255 * 32) return std::unexpected(CryptoError::kdf_parameter("HKDF-Expand length too large"));
  dadur_base::SecretBytes out(length);
  Bytes block;
  std::array<std::uint8_t, 32> t{};
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    block.clear();
    if (i > 1) append(block, t);
    append(block, info);
    block.push_back(i);
    t = hmac_sha256(prk, block);
    const std::size_t n = std::min<std::size_t>(32, length - done);
    std::copy_n(t.begin(), n, out.data() + done);
    done += n;
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

std::expected<Bytes, CryptoError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != AEAD_KEY_LEN || nonce.size() != AEAD_NONCE_LEN)
    return std::unexpected(CryptoError::aes_gcm("encrypt", "AES-256-GCM key initialization failed"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + 16);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(CryptoError::aes_gcm("encrypt", "AES-256-GCM key initialization failed"));
  if ((!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
    return std::unexpected(CryptoError::aes_gcm("encrypt", "AES-256-GCM seal failed"));
  return out;
}

std::expected<dadur_base::SecretBytes, CryptoError> aead_open(ByteView key, ByteView nonce, ByteView aad,
                                                              ByteView ciphertext) {
  const auto fail = [] {
    return std::unexpected(CryptoError::aes_gcm("decrypt", "AES-256-GCM open failed (tag mismatch or malformed ciphertext)"));
  };
  if (key.size() != AEAD_KEY_LEN || nonce.size() != AEAD_NONCE_LEN)
    return std::unexpected(CryptoError::aes_gcm("decrypt", "AES-256-GCM key initialization failed"));
  if (ciphertext.size() < 16) return fail();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const std::size_t n = ciphertext.size() - 16;
  dadur_base::SecretBytes out(n);
  int len = 0;
  std::array<std::uint8_t, 16> tag{};
  std::copy_n(ciphertext.data() + n, 16, tag.begin());
  std::uint8_t dummy = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(CryptoError::aes_gcm("decrypt", "AES-256-GCM key initialization failed"));
  if ((!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), n ? out.data() : &dummy, &len, ciphertext.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), (n ? out.data() : &dummy) + len, &len) != 1)
    return fail();
  return out;
}

bool equal_ct(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

std::expected<PrivateKey, CryptoError> key_pair_from_parts(ByteView mlkem_seed, ByteView x25519_secret) {
  if (mlkem_seed.size() != 64 || x25519_secret.size() != 32)
    return std::unexpected(CryptoError::invalid_private_key("X-Wing key needs a 64-byte ML-KEM seed and a 32-byte X25519 secret"));
  PrivateKey k;
  std::copy(mlkem_seed.begin(), mlkem_seed.end(), k.mlkem_seed.data());
  std::copy(x25519_secret.begin(), x25519_secret.end(), k.x25519_secret.data());
  auto ek = dadur_crypto::ml_kem::encapsulation_key_from_seed(k.mlkem_seed);
  if (!ek) return std::unexpected(ek.error());
  auto xpub = dadur_crypto::x25519::public_key_from_secret(k.x25519_secret.span());
  if (!xpub) return std::unexpected(xpub.error());
  k.public_key = std::move(*ek);
  append(k.public_key, *xpub);
  return k;
}

std::expected<PrivateKey, CryptoError> derive_key_pair(std::span<const std::uint8_t, SEED_LEN> seed) {
  dadur_base::SecretArray<96> expanded;
  if (auto r = digest(EVP_shake256(), seed, expanded.span(), true); !r) return std::unexpected(r.error());
  return key_pair_from_parts(ByteView(expanded.data(), 64), ByteView(expanded.data() + 64, 32));
}

std::expected<GeneratedKey, CryptoError> generate_key_pair() {
  dadur_base::SecretArray<SEED_LEN> seed;
  if (auto r = dadur_crypto::random::fill(seed.span()); !r) return std::unexpected(r.error());
  auto key = derive_key_pair(seed.span());
  if (!key) return std::unexpected(key.error());
  return GeneratedKey{seed, std::move(*key)};
}

std::expected<Sealed, CryptoError> seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext) {
  if (public_key.size() != PUBLIC_KEY_LEN)
    return std::unexpected(CryptoError::hpke("seal", "X-Wing public key must be 1216 bytes"));
  const ByteView pk_m = public_key.first(1184);
  const std::span<const std::uint8_t, 32> pk_x(public_key.data() + 1184, 32);
  auto agreement = dadur_crypto::x25519::ephemeral_dh(pk_x);
  if (!agreement) return std::unexpected(agreement.error());
  auto enc_m = dadur_crypto::ml_kem::encapsulate(pk_m);
  if (!enc_m) return std::unexpected(enc_m.error());
  auto ss = combine(enc_m->shared_secret, agreement->shared_secret, agreement->public_key, pk_x);
  if (!ss) return std::unexpected(ss.error());
  auto ctx = key_schedule(*ss, info);
  if (!ctx) return std::unexpected(ctx.error());
  auto ct = aead_seal(view(ctx->key), view(ctx->nonce), aad, plaintext);
  if (!ct) return std::unexpected(CryptoError::hpke("seal", ct.error().to_string()));
  Sealed out;
  out.enc = std::move(enc_m->ciphertext);
  append(out.enc, agreement->public_key);
  out.ciphertext = std::move(*ct);
  return out;
}

std::expected<dadur_base::SecretBytes, CryptoError> open(const PrivateKey& key, ByteView enc, ByteView info,
                                                         ByteView aad, ByteView ciphertext) {
  if (enc.size() != ENC_LEN) return std::unexpected(CryptoError::hpke("open", "X-Wing encapsulation must be 1120 bytes"));
  if (key.public_key.size() != PUBLIC_KEY_LEN) return std::unexpected(CryptoError::hpke("open", "malformed private key"));
  const std::span<const std::uint8_t, 32> ct_x(enc.data() + 1088, 32);
  auto ss_m = dadur_crypto::ml_kem::decapsulate(key.mlkem_seed, enc.first(1088));
  if (!ss_m) return std::unexpected(ss_m.error());
  auto ss_x = dadur_crypto::x25519::diffie_hellman(key.x25519_secret.span(), ct_x);
  if (!ss_x) return std::unexpected(ss_x.error());
  auto ss = combine(*ss_m, *ss_x, ct_x, ByteView(key.public_key).subspan(1184));
  if (!ss) return std::unexpected(ss.error());
  auto ctx = key_schedule(*ss, info);
  if (!ctx) return std::unexpected(ctx.error());
  auto pt = aead_open(view(ctx->key), view(ctx->nonce), aad, ciphertext);
  if (!pt) return std::unexpected(CryptoError::hpke("open", "AEAD open failed"));
  return pt;
}

}  // namespace dadur_edge::transport::hpke

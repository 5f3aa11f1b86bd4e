#include <gtest/gtest.h>

#include <string>

#include "dadezaver-core/src/crypto/aes_cbc.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/crypto/hkdf_impl.hpp"
#include "dadezaver-core/src/crypto/hmac_impl.hpp"
#include "dadezaver-core/src/crypto/token.hpp"
#include "dadezaver-core/src/hex_fmt.hpp"
#include "dadezaver-core/tests/test_util.hpp"

namespace {

using namespace dadezaver_core::crypto;
using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::unhex;
using dadur_base::Bytes;

TEST(Hashes, TruncatedHashOfEmptyString) {
  EXPECT_EQ(hex(hashes::truncated_hash({})), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(hex(hashes::full_hash({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AesCbc, Sp80038aVectorAndPadding) {
  // SP 800-38A F.2.5 (CBC-AES256.Encrypt); our output adds one padding block after it.
  auto key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  auto pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  auto ct = unhex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  Bytes out(80, 0xEE);
  auto n = aes_cbc::aes256_cbc_encrypt(key, iv, pt, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 80u);
  EXPECT_EQ(hex(dadur_base::ByteView(out).first(64)), hex(ct));
  Bytes back(80);
  auto m = aes_cbc::aes256_cbc_decrypt(key, iv, out, back);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 64), pt);
  // Decrypting the raw vector ciphertext: its last block does not end in valid padding.
  Bytes raw(64);
  EXPECT_EQ(aes_cbc::aes256_cbc_decrypt(key, iv, ct, raw).error(), aes_cbc::CipherError::InvalidInput);
}

TEST(AesCbc, LengthsAndChecks) {
  Bytes key(32, 1), iv(16, 2);
  struct Case { std::size_t n; std::size_t out; };
  for (auto c : {Case{0, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}}) {
    Bytes pt(c.n, 0x41), out(c.out + 1, 0xEE);
    auto r = aes_cbc::aes256_cbc_encrypt(key, iv, pt, out);
    ASSERT_TRUE(r) << c.n;
    EXPECT_EQ(*r, c.out);
    EXPECT_EQ(out[c.out], 0xEE) << "byte past the padded length untouched";
    Bytes exact(c.out - 1);
    EXPECT_EQ(aes_cbc::aes256_cbc_encrypt(key, iv, pt, exact).error(), aes_cbc::CipherError::BufferTooSmall);
  }
  Bytes out(64);
  EXPECT_EQ(aes_cbc::aes256_cbc_encrypt(Bytes(31), iv, {}, out).error(), aes_cbc::CipherError::InvalidKeyLength);
  EXPECT_EQ(aes_cbc::aes256_cbc_encrypt(key, Bytes(15), {}, out).error(), aes_cbc::CipherError::InvalidIvLength);
  EXPECT_EQ(aes_cbc::aes256_cbc_decrypt(key, iv, Bytes(0), out).error(), aes_cbc::CipherError::InvalidInput);
  EXPECT_EQ(aes_cbc::aes256_cbc_decrypt(key, iv, Bytes(17), out).error(), aes_cbc::CipherError::InvalidInput);
  Bytes out31(31);
  EXPECT_EQ(aes_cbc::aes256_cbc_decrypt(key, iv, Bytes(32), out31).error(), aes_cbc::CipherError::BufferTooSmall);
}

// Encrypts one raw block whose decryption is `last_block`, so padding checks can be driven.
Bytes ciphertext_for_block(const Bytes& key, const Bytes& iv, const Bytes& last_block) {
  // CBC decryption of one block C gives D(C) xor IV; choose IV' = IV xor D(C) xor wanted.
  Bytes c(16, 0x33), dec(32);
  Bytes zero_iv(16, 0);
  // D(C) with a zero IV; the padding check fails but the raw block stays in the buffer.
  (void)aes_cbc::aes256_cbc_decrypt(key, zero_iv, c, dec);
  Bytes iv2(16);
  for (int i = 0; i < 16; ++i) iv2[i] = dec[i] ^ last_block[i];
  (void)iv;
  Bytes out = iv2;
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(AesCbc, PaddingByteChecks) {
  Bytes key(32, 7), iv(16, 0);
  struct Case { const char* name; Bytes block; bool ok; std::size_t len; };
  Bytes good(16, 0x41);
  good[15] = 0x01;
  Bytes zero_pad(16, 0x41);
  zero_pad[15] = 0x00;
  Bytes seventeen(16, 0x11);
  Bytes disagree(16, 0x03);
  disagree[13] = 0x04;
  Bytes full(16, 0x10);
  for (const auto& c : {Case{"pad 1", good, true, 15}, Case{"pad 0", zero_pad, false, 0},
                        Case{"pad 17", seventeen, false, 0}, Case{"disagree", disagree, false, 0},
                        Case{"whole block", full, true, 0}}) {
    auto ivct = ciphertext_for_block(key, iv, c.block);
    Bytes out(16);
    auto r = aes_cbc::aes256_cbc_decrypt(key, dadur_base::ByteView(ivct).first(16),
                                         dadur_base::ByteView(ivct).subspan(16), out);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.len) << c.name;
    } else {
      EXPECT_EQ(r.error(), aes_cbc::CipherError::InvalidInput) << c.name;
    }
  }
}

TEST(Hmac, Rfc4231Vectors) {
  struct Case { Bytes key; std::string data; const char* tag; };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {dadur_base::to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    auto data = dadur_base::as_bytes(c.data);
    EXPECT_EQ(hex(hmac_impl::hmac_sha256(c.key, data)), c.tag);
    auto tag = unhex(c.tag);
    EXPECT_TRUE(hmac_impl::verify_hmac(c.key, data, tag));
    Bytes short_tag(tag.begin(), tag.end() - 1);
    Bytes long_tag = tag;
    long_tag.push_back(0);
    EXPECT_FALSE(hmac_impl::verify_hmac(c.key, data, short_tag));
    EXPECT_FALSE(hmac_impl::verify_hmac(c.key, data, long_tag));
    tag[31] ^= 1;
    EXPECT_FALSE(hmac_impl::verify_hmac(c.key, data, tag));
  }
}

TEST(Hkdf, Rfc5869Case1) {
  auto ikm = Bytes(22, 0x0b);
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  Bytes out(42);
  hkdf_impl::hkdf_sha256(ikm, salt, info, out);
  EXPECT_EQ(hex(out), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Token, LengthsAndChecks) {
  Bytes key(64);
  for (int i = 0; i < 64; ++i) key[i] = static_cast<std::uint8_t>(i);
  Bytes iv(16, 9);
  for (auto [n, t] : {std::pair{0, 64}, {15, 64}, {16, 80}, {431, 480}}) {
    Bytes pt(n, 0x5a), out(t);
    auto r = token::encrypt_token(key, iv, pt, out);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, static_cast<std::size_t>(t));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), iv);
    Bytes back(t);
    auto d = token::decrypt_token(key, out, back);
    ASSERT_TRUE(d);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + *d), pt);
    Bytes small(t - 1);
    EXPECT_EQ(token::encrypt_token(key, iv, pt, small).error(), token::TokenError::BufferTooSmall);
  }
  Bytes out(64);
  EXPECT_EQ(token::encrypt_token(Bytes(32), iv, {}, out).error(), token::TokenError::InvalidKeyLength);
  EXPECT_EQ(token::encrypt_token(key, Bytes(12), {}, out).error(), token::TokenError::InvalidIvLength);

  Bytes tok(80), buf(80);
  ASSERT_TRUE(token::encrypt_token(key, iv, Bytes(20, 1), tok));
  EXPECT_EQ(token::decrypt_token(key, dadur_base::ByteView(tok).first(63), buf).error(), token::TokenFailure::TooShort);
  auto flipped = tok;
  flipped.back() ^= 1;
  EXPECT_EQ(token::decrypt_token(key, flipped, buf).error(), token::TokenFailure::Unauthenticated);
  // A correct tag over a 24-byte ciphertext fails at decryption.
  Bytes odd(16 + 24);
  std::fill(odd.begin(), odd.end(), 3);
  auto tag = hmac_impl::hmac_sha256(dadur_base::ByteView(key).first(32), odd);
  odd.insert(odd.end(), tag.begin(), tag.end());
  EXPECT_EQ(token::decrypt_token(key, odd, buf).error(), token::TokenFailure::DecryptionFailed);
}

TEST(HexFmt, PrintsLowerHex) {
  Bytes b = {0x00, 0x0a, 0xff};
  EXPECT_EQ(fmt::format("{}", dadezaver_core::hex_fmt::HexFmt{b}), "000aff");
  EXPECT_EQ(fmt::format("{}", dadezaver_core::hex_fmt::HexShort{{}}), "");
}

}  // namespace

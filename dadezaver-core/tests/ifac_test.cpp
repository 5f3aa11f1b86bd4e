#include <gtest/gtest.h>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/crypto/hkdf_impl.hpp"
#include "dadezaver-core/src/ifac.hpp"
#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"

namespace {

using namespace dadezaver_core;
using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::run_ref;
using dadezaver_core::testutil::trim;
using dadezaver_core::testutil::unhex;
using dadur_base::Bytes;
using ifac::IfacConfig;
using ifac::IfacError;

Bytes plain_packet(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 13 + 1);
  p[0] &= 0x7F;
  return p;
}

TEST(Ifac, DefaultSaltAndConstruction) {
  auto salt = crypto::hashes::sha256(dadur_base::as_bytes("dadezaver-ifac-salt"));
  EXPECT_EQ(Bytes(salt.begin(), salt.end()), Bytes(ifac::DEFAULT_IFAC_SALT.begin(), ifac::DEFAULT_IFAC_SALT.end()));
  auto name = dadur_base::as_bytes("mesh");
  auto pass = dadur_base::as_bytes("secret");
  EXPECT_EQ(IfacConfig::create(name, pass, 0).error(), IfacError::SizeTooSmall);
  EXPECT_EQ(IfacConfig::create(std::nullopt, std::nullopt, 0).error(), IfacError::SizeTooSmall);
  EXPECT_EQ(IfacConfig::create(name, pass, 65).error(), IfacError::SizeTooLarge);
  ASSERT_TRUE(IfacConfig::create(name, pass, 64));
  auto none = IfacConfig::create(std::nullopt, std::nullopt, 8);
  ASSERT_TRUE(none);
  auto a = *IfacConfig::create(name, pass, 16);
  auto b = *IfacConfig::create(name, pass, 16);
  auto swapped = *IfacConfig::create(pass, name, 16);
  EXPECT_EQ(a.key(), b.key());
  EXPECT_FALSE(a.key() == swapped.key());
  auto other_salt = *IfacConfig::create(name, pass, 16, Bytes(32, 1));
  EXPECT_FALSE(a.key() == other_salt.key());
  // The same key from the Python model (pyca HKDF).
  auto py = trim(run_ref("print(r.ifac_key(b'mesh', b'secret', h('" + hex(ifac::DEFAULT_IFAC_SALT) +
                         "')).hex(), r.ifac_key(None, None, h('" + hex(ifac::DEFAULT_IFAC_SALT) + "')).hex())"));
  EXPECT_EQ(py, hex(a.key()) + " " + hex(none->key()));
}

TEST(Ifac, KeystreamMatchesHkdfAndContinuesPastItsLimit) {
  Bytes ikm(16, 3), salt(64, 4);
  Bytes stream(20000);
  crypto::hkdf_impl::hkdf_sha256(ikm, salt, {}, stream);
  // pyca's HKDF up to its 8,160-byte limit; the hmac-built model beyond it.
  auto py = trim(run_ref(
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "a = HKDF(algorithm=hashes.SHA256(), length=8160, salt=bytes([4]) * 64, info=b'').derive(bytes([3]) * 16)\n"
      "b = r.hkdf_long(bytes([3]) * 16, bytes([4]) * 64, 20000)\n"
      "assert b[:8160] == a\n"
      "print(b.hex())\n"));
  EXPECT_EQ(py, hex(stream));
}

TEST(Ifac, ApplyVerifyAndPythonBothWays) {
  auto cfg = *IfacConfig::create(dadur_base::as_bytes("mesh"), dadur_base::as_bytes("secret"), 16);
  EXPECT_EQ(cfg.apply_ifac(Bytes{0x00}).error(), IfacError::PacketTooShort);
  auto p19 = plain_packet(19);
  auto f19 = cfg.apply_ifac(p19);
  ASSERT_TRUE(f19);
  EXPECT_EQ(f19->size(), 35u);
  auto sig = *cfg.identity().sign(p19);
  EXPECT_EQ(Bytes(f19->begin() + 2, f19->begin() + 18), Bytes(sig.end() - 16, sig.end()));
  EXPECT_EQ((*f19)[0] & 0x80, 0x80);

  for (std::size_t n : {2u, 19u, 35u, 480u, 9000u}) {
    auto p = plain_packet(n);
    auto f = cfg.apply_ifac(p);
    ASSERT_TRUE(f);
    auto back = cfg.verify_ifac(*f);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, p);
    // The Python model produces the same frame and opens ours (long frames use the extended
    // keystream on both ends).
    auto py = trim(run_ref("k = h('" + hex(cfg.key()) + "')\np = h('" + hex(p) +
                           "')\nf = r.ifac_apply(k, 16, p)\nprint(f.hex(), r.ifac_verify(k, 16, h('" + hex(*f) +
                           "')) == p)"));
    EXPECT_EQ(py, hex(*f) + " True") << n;
  }

  auto f = *cfg.apply_ifac(plain_packet(40));
  EXPECT_EQ(cfg.verify_ifac(dadur_base::ByteView(f).first(17)).error(), IfacError::PacketTooShort);
  auto no_flag = f;
  no_flag[0] &= 0x7F;
  EXPECT_EQ(cfg.verify_ifac(no_flag).error(), IfacError::MissingIfacFlag);
  for (std::size_t at : {1u, 18u, 39u, 55u}) {
    auto g = f;
    g[at] ^= 0x04;
    EXPECT_EQ(cfg.verify_ifac(g).error(), IfacError::VerificationFailed) << at;
  }
  auto other = *IfacConfig::create(dadur_base::as_bytes("mesh"), dadur_base::as_bytes("other"), 16);
  EXPECT_EQ(other.verify_ifac(f).error(), IfacError::VerificationFailed);
}

}  // namespace

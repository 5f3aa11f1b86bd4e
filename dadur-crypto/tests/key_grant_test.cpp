#include "dadur-crypto/src/key_grant.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/x25519.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto::key_grant {
namespace {

using dadur_crypto::testing::hex;

constexpr const char* kTagMismatch =
    "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
    "ephemeral_public_key)";

using Recipient = dadur_crypto::testing::PeerKeys;
using dadur_crypto::testing::make_peer_keys;

Dek random_dek() {
  Dek dek;
  EXPECT_TRUE(random::fill(dek.span()));
  return dek;
}

TEST(KeyGrant, RoundTripsAndFreshness) {
  const Recipient r = make_peer_keys();
  const Dek dek = random_dek();

  auto v1 = wrap_dek_for_recipient(r.x.public_key, dek), v1b = wrap_dek_for_recipient(r.x.public_key, dek);
  ASSERT_TRUE(v1 && v1b);
  EXPECT_EQ(v1->ciphertext.size(), 48u);
  EXPECT_NE(v1->ephemeral_public_key, v1b->ephemeral_public_key);
  EXPECT_NE(v1->nonce, v1b->nonce);
  EXPECT_NE(v1->ciphertext, v1b->ciphertext);
  auto back = unwrap_dek(r.x.secret_key, *v1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dek);

  auto v2 = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.encapsulation_key, dek);
  auto v2b = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.encapsulation_key, dek);
  ASSERT_TRUE(v2 && v2b);
  EXPECT_EQ(v2->ciphertext.size(), 48u);
  EXPECT_EQ(v2->ml_kem_ciphertext.size(), 1088u);
  EXPECT_NE(v2->ephemeral_x25519_public_key, v2b->ephemeral_x25519_public_key);
  EXPECT_NE(v2->nonce, v2b->nonce);
  EXPECT_NE(v2->ciphertext, v2b->ciphertext);
  auto back2 = unwrap_dek_v2(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, *v2);
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, dek);
}

TEST(KeyGrant, WrongKeysAndTamperingGiveTagMismatch) {
  const Recipient r = make_peer_keys(), other = make_peer_keys();
  const Dek dek = random_dek();
  auto v1 = wrap_dek_for_recipient(r.x.public_key, dek);
  ASSERT_TRUE(v1);
  const std::vector<std::pair<const char*, std::function<void(KeyGrantWrap&)>>> v1_changes = {
      {"nonce", [](KeyGrantWrap& g) { g.nonce[0] ^= 1; }},
      {"sealed bytes", [](KeyGrantWrap& g) { g.ciphertext[10] ^= 1; }},
      {"ephemeral key", [](KeyGrantWrap& g) { g.ephemeral_public_key[3] ^= 1; }},
      {"sealed bytes cut below a tag", [](KeyGrantWrap& g) { g.ciphertext.resize(15); }},
  };
  for (const auto& [what, change] : v1_changes) {
    KeyGrantWrap grant = *v1;
    change(grant);
    auto result = unwrap_dek(r.x.secret_key, grant);
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().to_string(), kTagMismatch) << what;
  }
  auto wrong_recipient = unwrap_dek(other.x.secret_key, *v1);
  ASSERT_FALSE(wrong_recipient);
  EXPECT_EQ(wrong_recipient.error().kind(), KeyGrantError::Kind::TagMismatch);

  auto v2 = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.encapsulation_key, dek);
  ASSERT_TRUE(v2);
  struct V2Case {
    const char* what;
    Recipient keys;
  };
  Recipient wrong_x = r, wrong_kem_private = r, wrong_kem_public = r;
  wrong_x.x = other.x;
  wrong_kem_private.kem.private_key = other.kem.private_key;
  wrong_kem_public.kem.encapsulation_key = other.kem.encapsulation_key;
  for (const auto& c : {V2Case{"X25519 private key", wrong_x}, V2Case{"ML-KEM private key", wrong_kem_private},
                        V2Case{"ML-KEM public key", wrong_kem_public}}) {
    auto result = unwrap_dek_v2(c.keys.x.secret_key, c.keys.kem.private_key, c.keys.kem.encapsulation_key, *v2);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), KeyGrantError::Kind::TagMismatch) << c.what;
  }
  KeyGrantWrapV2 tampered = *v2;
  tampered.ml_kem_ciphertext[7] ^= 1;
  EXPECT_EQ(unwrap_dek_v2(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, tampered).error().kind(),
            KeyGrantError::Kind::TagMismatch);
}

TEST(KeyGrant, MalformedInputsAreCryptoErrors) {
  const Recipient r = make_peer_keys();
  const Dek dek = random_dek();
  auto v2 = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.encapsulation_key, dek);
  ASSERT_TRUE(v2);
  KeyGrantWrapV2 short_ct = *v2;
  short_ct.ml_kem_ciphertext.pop_back();
  auto result = unwrap_dek_v2(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, short_ct);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), KeyGrantError::Kind::Crypto);
  EXPECT_EQ(result.error().to_string(),
            "key_grant crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)");
  auto bad_ek = wrap_dek_for_recipient_v2(r.x.public_key, Bytes(1183, 0), dek);
  ASSERT_FALSE(bad_ek);
  EXPECT_EQ(bad_ek.error().to_string(),
            "key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)");
}

// A grant that authenticates but holds 16 bytes instead of a DEK.
TEST(KeyGrant, WrongDekLengthIsReported) {
  const Recipient r = make_peer_keys();
  auto dh = x25519::ephemeral_dh(r.x.public_key);
  ASSERT_TRUE(dh);
  auto wrap_key = derive_wrap_key(dh->shared_secret, dh->public_key, r.x.public_key);
  ASSERT_TRUE(wrap_key);
  KeyGrantWrap grant;
  grant.ephemeral_public_key = dh->public_key;
  grant.nonce = {5};
  grant.ciphertext = *aes_gcm::encrypt(*wrap_key, grant.nonce, Bytes(16, 0x42));
  auto result = unwrap_dek(r.x.secret_key, grant);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), KeyGrantError::Kind::DekLength);
  EXPECT_EQ(result.error().to_string(), "key_grant unwrap: expected 32-byte DEK, got 16 bytes");
}

// pyca recomputes the version 2 wrap key from the documented schedule and opens the grant.
TEST(KeyGrant, PycaOpensAVersion2Grant) {
  DADUR_REQUIRE_PYCA();
  const Recipient r = make_peer_keys();
  const Dek dek = random_dek();
  auto grant = wrap_dek_for_recipient_v2(r.x.public_key, r.kem.encapsulation_key, dek);
  ASSERT_TRUE(grant);
  const auto out = dadur_crypto::testing::pyca(
      R"(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM768PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
xsk, kseed, eph, kct, nonce, sealed = (bytes.fromhex(w) for w in sys.stdin.read().split())
x = X25519PrivateKey.from_private_bytes(xsk)
k = MLKEM768PrivateKey.from_seed_bytes(kseed)
xs = x.exchange(X25519PublicKey.from_public_bytes(eph))
ks = k.decapsulate(kct)
salt = eph + x.public_key().public_bytes_raw() + kct + k.public_key().public_bytes_raw()
wrap = HKDF(hashes.SHA256(), 32, salt, b"duvi-key-grant/v2").derive(xs + ks)
print(AESGCM(wrap).decrypt(nonce, sealed, None).hex())
)",
      hex(r.x.secret_key.span()) + " " + hex(r.kem.private_key.span()) + " " + hex(grant->ephemeral_x25519_public_key) +
          " " + hex(grant->ml_kem_ciphertext) + " " + hex(grant->nonce) + " " + hex(grant->ciphertext));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], hex(dek.span()));
}

}  // namespace
}  // namespace dadur_crypto::key_grant

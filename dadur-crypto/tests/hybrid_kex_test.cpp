#include "dadur-crypto/src/hybrid_kex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadur-crypto/src/kdf.hpp"
#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/x25519.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto::hybrid_kex {
namespace {

using dadur_crypto::testing::hex;

using Responder = dadur_crypto::testing::PeerKeys;
using dadur_crypto::testing::make_peer_keys;

TEST(HybridKex, BothSidesDeriveTheSameKey) {
  const Responder r = make_peer_keys();
  auto first = initiate_hybrid(r.x.public_key, r.kem.encapsulation_key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message.algorithm, HYBRID_ALGORITHM);
  EXPECT_EQ(first->message.mlkem768_ciphertext.size(), 1088u);
  auto key = respond_hybrid_with_public(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, first->message);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, first->session_key);

  auto second = initiate_hybrid(r.x.public_key, r.kem.encapsulation_key);
  ASSERT_TRUE(second);
  EXPECT_NE(second->message.x25519_ephemeral_pub, first->message.x25519_ephemeral_pub);
  EXPECT_NE(second->message.mlkem768_ciphertext, first->message.mlkem768_ciphertext);
  EXPECT_NE(second->session_key, first->session_key);

  auto classical = initiate_classical(r.x.public_key);
  ASSERT_TRUE(classical);
  EXPECT_EQ(classical->message.algorithm, CLASSICAL_ALGORITHM);
  auto classical_key = respond_classical(r.x.secret_key, classical->message);
  ASSERT_TRUE(classical_key);
  EXPECT_EQ(*classical_key, classical->session_key);
}

// The key schedule is HKDF-SHA256 over the documented transcript; pyca's HKDF recomputes it.
TEST(HybridKex, KeySchedulesMatchAnIndependentHkdf) {
  DADUR_REQUIRE_PYCA();
  const Responder r = make_peer_keys();
  auto init = initiate_hybrid(r.x.public_key, r.kem.encapsulation_key);
  ASSERT_TRUE(init);
  auto x_shared = x25519::diffie_hellman(r.x.secret_key, init->message.x25519_ephemeral_pub);
  auto kem_shared = ml_kem::decapsulate(r.kem.private_key, init->message.mlkem768_ciphertext);
  ASSERT_TRUE(x_shared && kem_shared);
  const auto out = dadur_crypto::testing::pyca(
      R"(
import sys
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
xs, ks, eph, rx, ct, rk = (bytes.fromhex(w) for w in sys.stdin.read().split())
salt = eph + rx + ct + rk
assert len(salt) == 2336
print(HKDF(hashes.SHA256(), 32, salt, b"DADUR-FED-KEX-V1").derive(xs + ks).hex())
print(HKDF(hashes.SHA256(), 32, eph + rx, b"DADUR-FED-KEX-V1-CLASSICAL").derive(xs).hex())
)",
      hex(x_shared->span()) + " " + hex(kem_shared->span()) + " " + hex(init->message.x25519_ephemeral_pub) + " " +
          hex(r.x.public_key) + " " + hex(init->message.mlkem768_ciphertext) + " " + hex(r.kem.encapsulation_key));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(hex(init->session_key.span()), out[0]);
  auto classical = derive_session_key_classical(*x_shared, init->message.x25519_ephemeral_pub, r.x.public_key);
  ASSERT_TRUE(classical);
  EXPECT_EQ(hex(classical->span()), out[1]);
}

TEST(HybridKex, AlgorithmMustMatchExactly) {
  const Responder r = make_peer_keys();
  auto init = initiate_hybrid(r.x.public_key, r.kem.encapsulation_key);
  ASSERT_TRUE(init);
  const std::vector<std::string> wrong = {std::string(CLASSICAL_ALGORITHM), "HYBRID-X25519-MLKEM768-HKDF-SHA256-V1",
                                          std::string(HYBRID_ALGORITHM) + " ", ""};
  for (const auto& algorithm : wrong) {
    HybridHandshakeMsg msg = init->message;
    msg.algorithm = algorithm;
    auto key = respond_hybrid_with_public(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, msg);
    ASSERT_FALSE(key) << algorithm;
    EXPECT_EQ(key.error().kind(), KexError::Kind::AlgorithmMismatch);
    EXPECT_EQ(key.error().observed(), algorithm);
  }
  HybridHandshakeMsg classical_id = init->message;
  classical_id.algorithm = CLASSICAL_ALGORITHM;
  auto key = respond_hybrid_with_public(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, classical_id);
  EXPECT_EQ(key.error().to_string(),
            "hybrid_kex algorithm mismatch: observed \"classical-x25519-hkdf-sha256-v1\", expected "
            "\"hybrid-x25519-mlkem768-hkdf-sha256-v1\"");

  auto classical = initiate_classical(r.x.public_key);
  ClassicalHandshakeMsg msg = classical->message;
  msg.algorithm = "classical-x25519-hkdf-sha256-V1";
  auto refused = respond_classical(r.x.secret_key, msg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().expected(), CLASSICAL_ALGORITHM);
  // The observed text is shown in its quoted, escaped form.
  msg.algorithm = "a\"b\n";
  EXPECT_EQ(respond_classical(r.x.secret_key, msg).error().to_string(),
            "hybrid_kex algorithm mismatch: observed \"a\\\"b\\n\", expected \"classical-x25519-hkdf-sha256-v1\"");
}

TEST(HybridKex, MismatchedKeysAndMalformedInputs) {
  const Responder r = make_peer_keys();
  auto init = initiate_hybrid(r.x.public_key, r.kem.encapsulation_key);
  ASSERT_TRUE(init);
  // Another (valid) ML-KEM public key on the responder side: no error, another key.
  const Responder other = make_peer_keys();
  auto key = respond_hybrid_with_public(r.x.secret_key, r.kem.private_key, other.kem.encapsulation_key, init->message);
  ASSERT_TRUE(key);
  EXPECT_NE(*key, init->session_key);

  HybridHandshakeMsg short_ct = init->message;
  short_ct.mlkem768_ciphertext.pop_back();
  auto failed = respond_hybrid_with_public(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, short_ct);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), KexError::Kind::Crypto);
  EXPECT_EQ(failed.error().to_string(),
            "hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)");

  auto bad_ek = initiate_hybrid(r.x.public_key, Bytes(1184, 0xff));
  ASSERT_FALSE(bad_ek);
  EXPECT_EQ(bad_ek.error().to_string(), "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey invalid");
  auto short_ek = initiate_hybrid(r.x.public_key, Bytes(100, 0));
  ASSERT_FALSE(short_ek);
  EXPECT_EQ(short_ek.error().crypto_error()->kind(), CryptoError::Kind::InvalidPublicKey);
}

TEST(HybridKexJson, MessagesRoundTrip) {
  const Responder r = make_peer_keys();
  auto init = initiate_hybrid(r.x.public_key, r.kem.encapsulation_key);
  ASSERT_TRUE(init);
  const std::string text = to_json(init->message);
  EXPECT_EQ(text.rfind(R"({"algorithm":"hybrid-x25519-mlkem768-hkdf-sha256-v1","x25519_ephemeral_pub":[)", 0), 0u);
  // Python's json module sees 32 and 1088 numbers and the members in order.
  const auto shape = dadur_crypto::testing::system_py(R"(
import sys, json
m = json.loads(sys.stdin.read())
print(list(m), len(m["x25519_ephemeral_pub"]), len(m["mlkem768_ciphertext"]))
)",
                                                      text);
  EXPECT_EQ(shape, (std::vector<std::string>{"['algorithm',", "'x25519_ephemeral_pub',", "'mlkem768_ciphertext']", "32",
                                             "1088"}));
  auto back = hybrid_handshake_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, init->message);
  auto key = respond_hybrid_with_public(r.x.secret_key, r.kem.private_key, r.kem.encapsulation_key, *back);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, init->session_key);

  auto classical = initiate_classical(r.x.public_key);
  ASSERT_TRUE(classical);
  const std::string ctext = to_json(classical->message);
  EXPECT_EQ(ctext.find("mlkem768_ciphertext"), std::string::npos);
  auto cback = classical_handshake_from_json(ctext);
  ASSERT_TRUE(cback);
  EXPECT_EQ(*cback, classical->message);
}

TEST(HybridKexJson, ReaderRules) {
  auto numbers = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",7" : "7");
    return s + "]";
  };
  struct Case {
    std::string what, text, error;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"algorithm":"a","x25519_ephemeral_pub":)" + numbers(32) + R"(,"mlkem768_ciphertext":[1]})", ""},
      {"short ciphertext is read",
       R"({"algorithm":"a","x25519_ephemeral_pub":)" + numbers(32) + R"(,"mlkem768_ciphertext":[]})", ""},
      {"31-element key", R"({"algorithm":"a","x25519_ephemeral_pub":)" + numbers(31) + R"(,"mlkem768_ciphertext":[1]})",
       "invalid length 31, expected an array of length 32"},
      {"33-element key", R"({"algorithm":"a","x25519_ephemeral_pub":)" + numbers(33) + R"(,"mlkem768_ciphertext":[1]})",
       "invalid length 33, expected an array of length 32"},
      {"no ciphertext", R"({"algorithm":"a","x25519_ephemeral_pub":)" + numbers(32) + "}",
       "missing field `mlkem768_ciphertext`"},
      {"repeated algorithm", R"({"algorithm":"a","algorithm":"b"})", "duplicate field `algorithm`"},
      {"unknown member skipped",
       R"({"v":[{}],"algorithm":"a","x25519_ephemeral_pub":)" + numbers(32) + R"(,"mlkem768_ciphertext":[1]})", ""},
      {"positional form", R"(["a",)" + numbers(32) + R"(,[1,2]])", ""},
      {"number", "5", "invalid type: integer `5`, expected struct HybridHandshakeMsg"},
  };
  for (const auto& c : cases) {
    auto read = hybrid_handshake_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << read.error().to_string();
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().message(), c.error) << c.what;
    }
  }
  auto classical = classical_handshake_from_json(R"({"x25519_ephemeral_pub":)" + numbers(32) + "}");
  ASSERT_FALSE(classical);
  EXPECT_EQ(classical.error().message(), "missing field `algorithm`");
  auto wrong_type = classical_handshake_from_json("true");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(), "invalid type: boolean `true`, expected struct ClassicalHandshakeMsg");
}

}  // namespace
}  // namespace dadur_crypto::hybrid_kex

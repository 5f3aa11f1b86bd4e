#include "dadur-crypto/src/x25519.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/tests/crypto_testing.hpp"

namespace dadur_crypto {
namespace {

using testing::hex;
using testing::unhex;

x25519::PublicKey key32(const Bytes& b) {
  x25519::PublicKey a{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), a.begin());
  return a;
}

// RFC 7748 section 5.2.
TEST(X25519, Rfc7748FunctionVectors) {
  struct Case {
    const char *scalar, *u, *result;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto shared = x25519::diffie_hellman(key32(unhex(c.scalar)), key32(unhex(c.u)));
    ASSERT_TRUE(shared);
    EXPECT_EQ(hex(shared->span()), c.result);
  }

  // The iterated test: k, u = X25519(k, u), k, starting from k = u = 9.
  x25519::PublicKey k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519::diffie_hellman(k, u);
    ASSERT_TRUE(next);
    u = k;
    std::copy(next->span().begin(), next->span().end(), k.begin());
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = key32(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = key32(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  auto alice_pub = x25519::public_key_from_secret(alice), bob_pub = x25519::public_key_from_secret(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519::diffie_hellman(alice, *bob_pub), ba = x25519::diffie_hellman(bob, *alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, EphemeralAgreementMatchesTheResponderSide) {
  auto responder = x25519::generate_ephemeral_keypair();
  ASSERT_TRUE(responder);
  auto first = x25519::ephemeral_dh(responder->public_key), second = x25519::ephemeral_dh(responder->public_key);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->public_key, second->public_key);
  auto back = x25519::diffie_hellman(responder->secret_key, first->public_key);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, first->shared_secret);
  EXPECT_NE(first->shared_secret, second->shared_secret);
}

// Small-order peers give an all-zero secret, which is returned rather than refused. An
// evaluation of the RFC 7748 ladder in Python over the same inputs is the reference.
TEST(X25519, SmallOrderPeersGiveZeroAndAgreeWithTheLadder) {
  std::vector<Bytes> peers = {
      unhex("0000000000000000000000000000000000000000000000000000000000000000"),
      unhex("0100000000000000000000000000000000000000000000000000000000000000"),
      unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      unhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
      unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      unhex("0000000000000000000000000000000000000000000000000000000000000080"),  // top bit ignored
  };
  for (int i = 0; i < 4; ++i) peers.push_back(*random::bytes(32));
  const Bytes secret = *random::bytes(32);
  std::string input = hex(secret);
  for (const auto& p : peers) input += " " + hex(p);
  const auto expected = dadur_crypto::testing::system_py(R"(
import sys
p = 2**255 - 19
def x25519(k, u):
    k = int.from_bytes(k, 'little'); k &= ~7; k &= (1 << 255) - 1; k |= 1 << 254
    x1 = int.from_bytes(u, 'little') & ((1 << 255) - 1)
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    for t in reversed(range(255)):
        kt = (k >> t) & 1
        swap ^= kt
        if swap: x2, x3, z2, z3 = x3, x2, z3, z2
        swap = kt
        A, B, C, D = x2 + z2, x2 - z2, x3 + z3, x3 - z3
        AA, BB, DA, CB = A * A, B * B, D * A, C * B
        E = AA - BB
        x3, z3 = (DA + CB) ** 2 % p, x1 * (DA - CB) ** 2 % p
        x2, z2 = AA * BB % p, E * (AA + 121665 * E) % p
    if swap: x2, z2 = x3, z3
    return (x2 * pow(z2, p - 2, p) % p).to_bytes(32, 'little')
words = sys.stdin.read().split()
k = bytes.fromhex(words[0])
for u in words[1:]:
    print(x25519(k, bytes.fromhex(u)).hex())
)",
                                                         input);
  ASSERT_EQ(expected.size(), peers.size());
  const auto secret32 = key32(secret);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto shared = x25519::diffie_hellman(secret32, key32(peers[i]));
    ASSERT_TRUE(shared) << hex(peers[i]);
    EXPECT_EQ(hex(shared->span()), expected[i]) << hex(peers[i]);
    EXPECT_EQ(x25519::has_small_order(key32(peers[i])), i < 8) << hex(peers[i]);
  }
  EXPECT_EQ(expected[0], std::string(64, '0'));
}

TEST(X25519, AgreesWithPyca) {
  DADUR_REQUIRE_PYCA();
  auto ours = x25519::generate_ephemeral_keypair();
  ASSERT_TRUE(ours);
  const auto out = dadur_crypto::testing::pyca(R"(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
secret, public = (bytes.fromhex(w) for w in sys.stdin.read().split())
mine = X25519PrivateKey.from_private_bytes(secret)
assert mine.public_key().public_bytes_raw() == public
theirs = X25519PrivateKey.generate()
print(theirs.public_key().public_bytes_raw().hex(), mine.exchange(theirs.public_key()).hex())
)",
                                               hex(ours->secret_key.span()) + " " + hex(ours->public_key));
  ASSERT_EQ(out.size(), 2u);
  auto shared = x25519::diffie_hellman(ours->secret_key, key32(unhex(out[0])));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(shared->span()), out[1]);
}

}  // namespace
}  // namespace dadur_crypto

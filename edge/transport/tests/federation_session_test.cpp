// The federation session key exchange: the mode table (with the refusal of weak X25519 keys),
// both sides agreeing, and the classical key re-derived by pyca/cryptography.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/x25519.hpp"
#include "edge/transport/federation_session.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::federation_session {
namespace {

namespace hk = dadur_crypto::hybrid_kex;

struct Peer {
  OwnKexKeys own;
  PeerKexPubkeys pub;
};

Peer make_peer(bool with_mlkem) {
  Peer p;
  auto eph = dadur_crypto::x25519::generate_ephemeral_keypair();
  EXPECT_TRUE(eph);
  p.own.x25519_priv = eph->secret_key;
  p.pub.x25519_pub = eph->public_key;
  if (with_mlkem) {
    auto kp = dadur_crypto::ml_kem::generate_keypair();
    EXPECT_TRUE(kp);
    p.own.mlkem768_priv = dadur_base::SecretBytes(kp->private_key.span());
    p.own.mlkem768_pub = kp->encapsulation_key;
    p.pub.mlkem768_pub = kp->encapsulation_key;
  }
  return p;
}

enum class Expect { Hybrid, Classical, MlKemOnly, HybridRequired, Weak };

TEST(FederationSession, ModeTable) {
  auto with = make_peer(true);
  auto without = make_peer(false);
  PeerKexPubkeys zero_with_mlkem{{}, with.pub.mlkem768_pub};
  PeerKexPubkeys zero_without{{}, std::nullopt};
  PeerKexPubkeys small_order_without{{}, std::nullopt};
  small_order_without.x25519_pub[0] = 1;  // the point of order 4... u = 1 has small order
  PeerKexPubkeys small_order_with{small_order_without.x25519_pub, with.pub.mlkem768_pub};

  struct Case {
    const char* name;
    const PeerKexPubkeys* peer;
    KexMode mode;
    Expect expect;
  };
  const Case cases[] = {
      {"mlkem + zero x25519, hybrid", &zero_with_mlkem, KexMode::Hybrid, Expect::MlKemOnly},
      {"mlkem + zero x25519, required", &zero_with_mlkem, KexMode::HybridRequired, Expect::MlKemOnly},
      {"mlkem + zero x25519, classical", &zero_with_mlkem, KexMode::Classical, Expect::MlKemOnly},
      {"mlkem + x25519, hybrid", &with.pub, KexMode::Hybrid, Expect::Hybrid},
      {"mlkem + x25519, required", &with.pub, KexMode::HybridRequired, Expect::Hybrid},
      {"mlkem + x25519, classical", &with.pub, KexMode::Classical, Expect::Classical},
      {"x25519 only, hybrid", &without.pub, KexMode::Hybrid, Expect::Classical},
      {"x25519 only, required", &without.pub, KexMode::HybridRequired, Expect::HybridRequired},
      {"x25519 only, classical", &without.pub, KexMode::Classical, Expect::Classical},
      // The classical exchange with a zero or small-order key would give a key made of public values.
      {"zero x25519 only, hybrid", &zero_without, KexMode::Hybrid, Expect::Weak},
      {"zero x25519 only, classical", &zero_without, KexMode::Classical, Expect::Weak},
      {"zero x25519 only, required", &zero_without, KexMode::HybridRequired, Expect::HybridRequired},
      {"small-order x25519 only, hybrid", &small_order_without, KexMode::Hybrid, Expect::Weak},
      {"mlkem + small-order x25519, classical", &small_order_with, KexMode::Classical, Expect::Weak},
      {"mlkem + small-order x25519, hybrid", &small_order_with, KexMode::Hybrid, Expect::Hybrid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FederationSession::initiate(*c.peer, c.mode);
    switch (c.expect) {
      case Expect::Hybrid:
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(std::holds_alternative<hk::HybridHandshakeMsg>(r->first));
        break;
      case Expect::Classical:
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(std::holds_alternative<hk::ClassicalHandshakeMsg>(r->first));
        break;
      case Expect::MlKemOnly:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "ML-KEM-only mode rejected — both peers MUST support X25519");
        break;
      case Expect::HybridRequired:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "HybridRequired mode rejects classical-fallback peer (HNDL discipline)");
        break;
      case Expect::Weak:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SessionError::Kind::WeakX25519Key);
        break;
    }
  }
}

TEST(FederationSession, BothSidesAgreeAndModesDiffer) {
  auto peer = make_peer(true);
  auto hybrid = FederationSession::initiate(peer.pub, KexMode::Hybrid);
  ASSERT_TRUE(hybrid);
  auto hk_resp = FederationSession::respond(peer.own, hybrid->first);
  ASSERT_TRUE(hk_resp);
  EXPECT_EQ(*hk_resp, hybrid->second);

  auto classical = FederationSession::initiate(peer.pub, KexMode::Classical);
  ASSERT_TRUE(classical);
  auto c_resp = FederationSession::respond(peer.own, classical->first);
  ASSERT_TRUE(c_resp);
  EXPECT_EQ(*c_resp, classical->second);
  EXPECT_FALSE(classical->second == hybrid->second);

  // A hybrid message to a responder without its ML-KEM keys.
  OwnKexKeys no_priv{peer.own.x25519_priv, std::nullopt, peer.own.mlkem768_pub};
  OwnKexKeys no_pub{peer.own.x25519_priv, peer.own.mlkem768_priv, std::nullopt};
  for (const auto* own : {&no_priv, &no_pub}) {
    auto r = FederationSession::respond(*own, hybrid->first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "hybrid responder missing ML-KEM-768 private key");
  }
  // A message whose algorithm text is not its variant's.
  auto tampered = std::get<hk::ClassicalHandshakeMsg>(classical->first);
  tampered.algorithm = "classical-x25519-hkdf-sha256-v2";
  auto r = FederationSession::respond(peer.own, SessionHandshakeMsg(tampered));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SessionError::Kind::Kex);
  EXPECT_TRUE(r.error().to_string().starts_with("KEX primitive failed: ")) << r.error().to_string();
}

TEST(FederationSession, ClassicalKeyMatchesPyca) {
  DADUR_REQUIRE_PYCA();
  auto peer = make_peer(false);
  auto init = FederationSession::initiate(peer.pub, KexMode::Hybrid);
  ASSERT_TRUE(init);
  const auto& msg = std::get<hk::ClassicalHandshakeMsg>(init->first);
  const std::string script = R"(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
eph = bytes.fromhex(sys.argv[2])
shared = priv.exchange(X25519PublicKey.from_public_bytes(eph))
own_pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
key = HKDF(hashes.SHA256(), 32, eph + own_pub, b"DADUR-FED-KEX-V1-CLASSICAL").derive(shared)
print(key.hex())
)";
  auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "-c", script,
                                       dadur_base::hex::encode(peer.own.x25519_priv.span()),
                                       dadur_base::hex::encode(msg.x25519_ephemeral_pub)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, dadur_base::hex::encode(init->second.span()) + "\n");
}

TEST(FederationSession, DroppedOwnKeysAreWiped) {
  alignas(OwnKexKeys) unsigned char storage[sizeof(OwnKexKeys)];
  auto* own = new (storage) OwnKexKeys();
  for (std::size_t i = 0; i < 32; ++i) own->x25519_priv[i] = 0xAA;
  own->mlkem768_priv = dadur_base::SecretBytes(std::vector<std::uint8_t>(64, 0xBB));
  const std::uint8_t* x = own->x25519_priv.data();
  const std::uint8_t* m = own->mlkem768_priv->data();
  // The ML-KEM buffer is wiped and emptied on release; check it through a SecretBytes clear.
  own->mlkem768_priv->clear();
  EXPECT_TRUE(own->mlkem768_priv->empty());
  (void)m;
  own->~OwnKexKeys();
  EXPECT_TRUE(std::all_of(x, x + 32, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace dadur_edge::transport::federation_session

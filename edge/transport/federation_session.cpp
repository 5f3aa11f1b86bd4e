#include "edge/transport/federation_session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dadur-crypto/src/x25519.hpp"

namespace dadur_edge::transport::federation_session {

namespace hk = dadur_crypto::hybrid_kex;

std::string SessionError::to_string() const {
  switch (kind_) {
    case Kind::Kex: return fmt::format("KEX primitive failed: {}", kex_ ? kex_->to_string() : std::string());
    case Kind::MlKemOnlyRejected: return "ML-KEM-only mode rejected — both peers MUST support X25519";
    case Kind::HybridResponderMissingMlKem: return "hybrid responder missing ML-KEM-768 private key";
    case Kind::HybridRequiredRejectsClassical:
      return "HybridRequired mode rejects classical-fallback peer (HNDL discipline)";
    case Kind::WeakX25519Key:
      return "classical exchange refused: peer X25519 key is all zero or of small order (the shared secret would be "
             "all zero)";
  }
  return {};
}

std::expected<std::pair<SessionHandshakeMsg, SessionKey>, SessionError> FederationSession::initiate(
    const PeerKexPubkeys& peer, KexMode mode) {
  const bool x_zero = std::all_of(peer.x25519_pub.begin(), peer.x25519_pub.end(), [](std::uint8_t b) { return b == 0; });
  if (peer.mlkem768_pub && x_zero) return std::unexpected(SessionError::of(SessionError::Kind::MlKemOnlyRejected));
  bool hybrid = false;
  if (mode == KexMode::HybridRequired) {
    if (!peer.mlkem768_pub) return std::unexpected(SessionError::of(SessionError::Kind::HybridRequiredRejectsClassical));
    hybrid = true;
  } else {
    hybrid = peer.mlkem768_pub.has_value() && mode != KexMode::Classical;
  }
  const std::span<const std::uint8_t, 32> x(peer.x25519_pub);
  if (hybrid) {
    auto r = hk::initiate_hybrid(x, *peer.mlkem768_pub);
    if (!r) return std::unexpected(SessionError::kex(r.error()));
    return std::make_pair(SessionHandshakeMsg(std::move(r->message)), std::move(r->session_key));
  }
  if (x_zero || dadur_crypto::x25519::has_small_order(x)) {
    return std::unexpected(SessionError::of(SessionError::Kind::WeakX25519Key));
  }
  auto r = hk::initiate_classical(x);
  if (!r) return std::unexpected(SessionError::kex(r.error()));
  return std::make_pair(SessionHandshakeMsg(std::move(r->message)), std::move(r->session_key));
}

std::expected<SessionKey, SessionError> FederationSession::respond(const OwnKexKeys& own, const SessionHandshakeMsg& msg) {
  if (const auto* classical = std::get_if<hk::ClassicalHandshakeMsg>(&msg)) {
    auto r = hk::respond_classical(own.x25519_priv.span(), *classical);
    if (!r) return std::unexpected(SessionError::kex(r.error()));
    return std::move(*r);
  }
  const auto& hybrid = std::get<hk::HybridHandshakeMsg>(msg);
  if (!own.mlkem768_priv || !own.mlkem768_pub) {
    return std::unexpected(SessionError::of(SessionError::Kind::HybridResponderMissingMlKem));
  }
  auto r = hk::respond_hybrid_with_public(own.x25519_priv.span(), own.mlkem768_priv->span(), *own.mlkem768_pub, hybrid);
  if (!r) return std::unexpected(SessionError::kex(r.error()));
  return std::move(*r);
}

}  // namespace dadur_edge::transport::federation_session

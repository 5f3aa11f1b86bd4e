// Federation session key exchange: one message from initiator to responder gives both the same
// 32-byte key, by X25519 with ML-KEM-768 when the peer can, by X25519 alone otherwise (unless
// the caller forbids it). Both operations are pure functions of their inputs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/secret.hpp"
#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/hybrid_kex.hpp"

namespace dadur_edge::transport::federation_session {

using SessionKey = dadur_crypto::hybrid_kex::SessionKey;

struct PeerKexPubkeys {
  std::array<std::uint8_t, 32> x25519_pub{};  // all zero: the peer has no X25519 key
  std::optional<std::vector<std::uint8_t>> mlkem768_pub;
};

// The responder's own keys; the secrets are wiped when dropped.
struct OwnKexKeys {
  dadur_base::SecretArray<32> x25519_priv;
  std::optional<dadur_base::SecretBytes> mlkem768_priv;  // the 64-byte ML-KEM-768 seed
  std::optional<std::vector<std::uint8_t>> mlkem768_pub;
};

enum class KexMode : std::uint8_t { Hybrid = 0, HybridRequired = 1, Classical = 2 };

using SessionHandshakeMsg =
    std::variant<dadur_crypto::hybrid_kex::HybridHandshakeMsg, dadur_crypto::hybrid_kex::ClassicalHandshakeMsg>;

class SessionError {
 public:
  enum class Kind { Kex, MlKemOnlyRejected, HybridResponderMissingMlKem, HybridRequiredRejectsClassical, WeakX25519Key };

  static SessionError kex(dadur_crypto::hybrid_kex::KexError e) { return SessionError(Kind::Kex, std::move(e)); }
  static SessionError of(Kind k) { return SessionError(k, std::nullopt); }

  Kind kind() const { return kind_; }
  const std::optional<dadur_crypto::hybrid_kex::KexError>& kex_error() const { return kex_; }
  std::string to_string() const;

 private:
  SessionError(Kind k, std::optional<dadur_crypto::hybrid_kex::KexError> e) : kind_(k), kex_(std::move(e)) {}
  Kind kind_;
  std::optional<dadur_crypto::hybrid_kex::KexError> kex_;
};

class FederationSession {
 public:
  // A peer whose X25519 key is all zero or of small order is refused whenever the classical
  // exchange would run (its agreement would be all zero, leaving a key made of public values).
  static std::expected<std::pair<SessionHandshakeMsg, SessionKey>, SessionError> initiate(const PeerKexPubkeys& peer,
                                                                                          KexMode mode);
  static std::expected<SessionKey, SessionError> respond(const OwnKexKeys& own, const SessionHandshakeMsg& msg);
};

}  // namespace dadur_edge::transport::federation_session

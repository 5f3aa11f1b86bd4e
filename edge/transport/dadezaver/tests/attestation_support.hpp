// Helpers shared by the attestation and rooting tests: software signers from fixed seeds and
// announces built the way a peer's node builds them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/src/base64.hpp"
#include "dadezaver-core/src/announce.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-keyring/src/software.hpp"
#include "edge/identity.hpp"
#include "edge/transport/dadezaver/addressing.hpp"
#include "edge/transport/dadezaver/attestation.hpp"

namespace dadur_edge::transport::dadezaver::testing {

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

inline dadur_crypto::Ed25519Signer ed25519_from(std::uint8_t fill) {
  auto seed = seed_of(fill);
  return dadur_crypto::Ed25519Signer::from_seed(seed).value();
}

inline std::shared_ptr<identity::LocalSigner> local_signer(std::string key_id, std::uint8_t fill) {
  auto seed = seed_of(fill);
  auto sw = dadur_keyring::Ed25519SoftwareSigner::from_bytes(seed, key_id).value();
  return std::make_shared<identity::LocalSigner>(
      key_id, std::make_shared<dadur_keyring::Ed25519SoftwareSigner>(std::move(sw)), nullptr);
}

inline std::string b64(dadur_base::ByteView bytes) { return dadur_base::base64::encode(bytes); }

// A transport identity as a peer holds it: an X25519 half (any 32 bytes will do here) and the
// Ed25519 key of `fill`.
struct PeerIdentity {
  dadur_crypto::Ed25519Signer ed25519;
  std::array<std::uint8_t, 64> public_key{};

  explicit PeerIdentity(std::uint8_t fill) : ed25519(ed25519_from(fill)) {
    for (std::size_t i = 0; i < 32; ++i) public_key[i] = static_cast<std::uint8_t>(fill ^ 0x5a ^ i);
    const auto& ed = ed25519.public_key_bytes();
    std::copy(ed.begin(), ed.end(), public_key.begin() + 32);
  }
  std::array<std::uint8_t, 32> ed25519_key() const { return ed25519.public_key_bytes(); }
  std::array<std::uint8_t, 16> destination() const {
    return addressing::edge_destination_for_public_key(public_key).value_or(std::array<std::uint8_t, 16>{});
  }
};

// The app-data a node with federation key `federation` (seed fill) publishes for `peer`.
inline dadur_base::Bytes app_data_for(const PeerIdentity& peer, const std::string& key_id, std::uint8_t federation,
                                      std::uint64_t epoch) {
  auto signer = local_signer(key_id, federation);
  auto key = peer.ed25519_key();
  return attestation::build_local_attestation(*signer, key, key_id, epoch).value();
}

inline dadezaver_core::announce::ReceivedAnnounce announce_of(const PeerIdentity& peer, dadur_base::Bytes app_data) {
  dadezaver_core::announce::ReceivedAnnounce a;
  a.public_key = peer.public_key;
  a.destination_hash = peer.destination();
  a.app_data = std::move(app_data);
  return a;
}

}  // namespace dadur_edge::transport::dadezaver::testing

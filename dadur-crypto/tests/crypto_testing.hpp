// Helpers shared by the crypto tests: hex fixtures, a peer's fresh key pairs and the
// pyca/cryptography oracle.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/x25519.hpp"
#include "testing/src/testing.hpp"

namespace dadur_crypto::testing {

inline dadur_base::Bytes unhex(std::string_view text) {
  auto bytes = dadur_base::hex::decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(dadur_base::Bytes{});
}

inline std::string hex(dadur_base::ByteView bytes) { return dadur_base::hex::encode(bytes); }

// A peer's X25519 and ML-KEM-768 key pairs, freshly drawn: the responder of a session key
// exchange or the recipient of a data-key grant.
struct PeerKeys {
  x25519::EphemeralKeyPair x;
  ml_kem::KeyPair kem;
};

inline PeerKeys make_peer_keys() {
  auto x = x25519::generate_ephemeral_keypair();
  auto kem = ml_kem::generate_keypair();
  EXPECT_TRUE(x && kem);
  return PeerKeys{*x, *kem};
}

// Runs `script` under `python`, feeding `input` on stdin, and returns its standard output split
// into whitespace-separated words.
inline std::vector<std::string> python_words(const std::string& python, const std::string& script,
                                             const std::string& input) {
  const std::string out = dadur_testing::run_python(python, script, input);
  std::istringstream words(out);
  std::vector<std::string> result;
  for (std::string w; words >> w;) result.push_back(w);
  return result;
}

// The same under the Python that has pyca/cryptography (use DADUR_REQUIRE_PYCA first).
inline std::vector<std::string> pyca(const std::string& script, const std::string& input = {}) {
  return python_words(dadur_testing::pyca_python(), script, input);
}

// The same under the distribution's Python (standard library only).
inline std::vector<std::string> system_py(const std::string& script, const std::string& input = {}) {
  return python_words(dadur_testing::system_python(), script, input);
}

}  // namespace dadur_crypto::testing

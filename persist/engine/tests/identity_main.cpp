// A small program the tests start as separate processes: builds a node engine on the given
// database with the keyring storage in the given folder and prints the content public keys of
// its identity aggregate.
#include <cstdio>
#include <string>

#include "persist/engine/tests/support.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace dadur_persist::engine::testing;
  try {
    auto engine = node_engine(argv[1], argv[2]);
    auto agg = run(engine.local_identity_aggregate(std::nullopt, std::nullopt));
    if (!agg) {
      std::fprintf(stderr, "%s\n", agg.error().to_string().c_str());
      return 1;
    }
    std::printf("{\"content_x25519_pubkey_b64\":\"%s\",\"content_ml_kem_768_pubkey_b64\":\"%s\"}\n",
                agg->content_x25519_pubkey_b64->c_str(), agg->content_ml_kem_768_pubkey_b64->c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

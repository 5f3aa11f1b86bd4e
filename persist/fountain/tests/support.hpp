// Signed fountain manifests and symbols for the tests, and an in-memory key directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "persist/fountain/admit.hpp"
#include "persist/fountain/types.hpp"
#include "persist/verify/tests/memory_key_directory.hpp"

namespace fountain_testing {

using dadur_base::Bytes;
using dadur_persist::fountain::types::FountainManifestV1;
using dadur_persist::fountain::types::FountainSymbolV1;

inline std::string b64(const Bytes& b) { return dadur_base::base64::encode(b); }

// A producer's key pair, drawn from fixed seeds.
struct Producer {
  dadur_crypto::Ed25519Signer ed;
  dadur_crypto::MlDsa65Signer ml;

  explicit Producer(std::uint8_t seed)
      : ed(*dadur_crypto::Ed25519Signer::from_seed(Bytes(32, seed))),
        ml(*dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, static_cast<std::uint8_t>(seed + 100)))) {}

  std::string ed_key() const { return b64(*ed.public_key()); }
  std::string ml_key() const { return b64(*ml.public_key()); }

  // The two signatures (bound form) over `message`.
  std::pair<std::string, std::string> sign(const Bytes& message) const {
    Bytes ed_sig = *ed.sign(message);
    Bytes bound = message;
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    return {b64(ed_sig), b64(*ml.sign(bound))};
  }

  // Signs the manifest in place.
  void sign(FountainManifestV1& m) const {
    auto [ed_sig, ml_sig] = sign(*m.canonical_bytes());
    m.signature = ed_sig;
    m.signature_ml_dsa_65 = ml_sig;
  }
};

inline const Producer& producer() {
  static const Producer p(1);
  return p;
}

// Symbols 0..n+k-1 of a content unit, with distinct bytes.
inline std::vector<FountainSymbolV1> symbols_of(const std::string& content_id, std::uint32_t total) {
  std::vector<FountainSymbolV1> out;
  for (std::uint32_t i = 0; i < total; ++i)
    out.push_back({content_id, i, static_cast<std::uint8_t>(i % 3), Bytes(8, static_cast<std::uint8_t>(0x30 + i))});
  return out;
}

// A manifest over `symbols`, with the producer's keys in its envelope, signed.
inline FountainManifestV1 signed_manifest(const std::string& content_id, const std::string& corpus_kind,
                                          std::uint32_t n_source, std::uint32_t k_repair,
                                          const Producer& by = producer()) {
  FountainManifestV1 m;
  m.content_id = content_id;
  m.corpus_kind = corpus_kind;
  m.n_source = n_source;
  m.k_repair = k_repair;
  m.symbol_size = 8;
  m.original_content_length = 8ull * n_source;
  m.min_viable_symbols = n_source;
  for (const auto& s : symbols_of(content_id, n_source + k_repair))
    m.symbol_hashes.push_back(dadur_persist::fountain::admit::symbol_sha256_hex(s.symbol_bytes));
  m.envelope = dadur_base::json::Object{
      {"pubkey_ed25519", by.ed_key()}, {"pubkey_ml_dsa_65", by.ml_key()}, {"note", "caf\u00e9"}};
  m.pqc_key_id = "producer-pqc";
  by.sign(m);
  return m;
}

using MemoryDirectory = verify_testing::MemoryKeyDirectory;

}  // namespace fountain_testing

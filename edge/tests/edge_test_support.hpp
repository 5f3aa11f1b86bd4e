// Shared helpers of the edge tests: seeded signers, seed directories and the Python reference.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/src/bytes.hpp"
#include "base/src/hex.hpp"
#include "edge/identity.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::test {

inline dadur_base::Bytes seed_of(std::uint8_t fill) { return dadur_base::Bytes(32, fill); }

// Writes "ed25519.seed" (and "ml_dsa_65.seed" when asked) into `dir`.
inline void write_seed_dir(const std::filesystem::path& dir, std::uint8_t ed_fill, std::optional<std::uint8_t> pq_fill) {
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const dadur_base::Bytes& b) {
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  write("ed25519.seed", seed_of(ed_fill));
  if (pq_fill) write("ml_dsa_65.seed", seed_of(*pq_fill));
}

inline std::shared_ptr<LocalSigner> seeded_signer(const dadur_testing::TempDir& tmp, const std::string& key_id,
                                                  std::uint8_t ed_fill, std::optional<std::uint8_t> pq_fill) {
  auto dir = tmp / ("seeds-" + key_id);
  write_seed_dir(dir, ed_fill, pq_fill);
  auto signer = LocalSigner::from_keyring_seed_dir(dir, key_id);
  EXPECT_TRUE(signer.has_value()) << (signer ? "" : signer.error().to_string());
  return signer ? *signer : nullptr;
}

// A Python script prefix that imports the edge reference and json/sys.
inline std::string python_prelude() {
  auto dir = (dadur_testing::source_dir() / "testing" / "python").string();
  return "import sys, json, hashlib, base64\nsys.path.insert(0, " + std::string("'") + dir + "')\nimport edge_ref as R\n";
}

inline std::string hex(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return dadur_base::hex::encode(dadur_base::ByteView(a.data(), a.size()));
}
inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace dadur_edge::test

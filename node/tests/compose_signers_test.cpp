// The node's federation signers on a real identity directory: first start, restarts, adoption of
// legacy seed files (checked against pyca/cryptography's public keys) and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "node/compose.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_server;
namespace fs = std::filesystem;

config::ServerConfig fresh_config(const dadur_testing::TempDir& tmp, const std::string& label = "node-a") {
  auto c = config::ServerConfig::from_home(tmp / "home", label);
  EXPECT_TRUE(c.ensure_dirs());
  return c;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string hex_public(const dadur_keyring::HardwareSigner& s) { return dadur_base::hex::encode(*s.public_key()); }
std::string hex_public(const dadur_keyring::PqcSigner& s) { return dadur_base::hex::encode(*s.public_key()); }

// pyca's public keys for an Ed25519 and an ML-DSA-65 seed.
std::pair<std::string, std::string> pyca_public_keys(const std::string& ed_seed_hex, const std::string& ml_seed_hex) {
  const std::string out = dadur_testing::run_python(dadur_testing::pyca_python(), R"(
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
from cryptography.hazmat.primitives import serialization as s
raw = s.Encoding.Raw, s.PublicFormat.Raw
ed = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(")" + ed_seed_hex + R"(")).public_key().public_bytes(*raw)
ml = MLDSA65PrivateKey.from_seed_bytes(bytes.fromhex(")" + ml_seed_hex + R"(")).public_key().public_bytes(*raw)
print(ed.hex(), ml.hex())
)");
  const auto space = out.find(' ');
  return {out.substr(0, space), out.substr(space + 1, out.find('\n') - space - 1)};
}

TEST(FederationSigners, FirstStartSealsBothHalvesAndRestartsKeepThem) {
  dadur_testing::TempDir tmp;
  const auto config = fresh_config(tmp);
  auto ed = compose::federation_signer(config);
  auto ml = compose::federation_pqc_signer(config);
  ASSERT_TRUE(ed) << ed.error().to_string();
  ASSERT_TRUE(ml) << ml.error().to_string();
  EXPECT_EQ((*ml)->current_alias(), "node-a-pqc");
  EXPECT_FALSE(fs::exists(config.identity_dir / "ml_dsa_65.seed"));
  EXPECT_FALSE(fs::exists(config.identity_dir / "ed25519.seed"));

  auto ed_again = compose::federation_signer(config);
  auto ml_again = compose::federation_pqc_signer(config);
  ASSERT_TRUE(ed_again && ml_again);
  EXPECT_EQ(hex_public(**ed_again), hex_public(**ed));
  EXPECT_EQ(hex_public(**ml_again), hex_public(**ml));
}

TEST(FederationSigners, LegacySeedFilesAreAdoptedSealedAndWiped) {
  dadur_testing::TempDir tmp;
  const auto config = fresh_config(tmp);
  std::vector<std::uint8_t> ed_seed(32), ml_seed(32);
  for (int i = 0; i < 32; ++i) ed_seed[i] = static_cast<std::uint8_t>(i + 1), ml_seed[i] = static_cast<std::uint8_t>(200 - i);
  write_bytes(config.identity_dir / "ed25519.seed", ed_seed);
  write_bytes(config.identity_dir / "ml_dsa_65.seed", ml_seed);
  DADUR_REQUIRE_PYCA();
  const auto [ed_expected, ml_expected] = pyca_public_keys(dadur_base::hex::encode(ed_seed), dadur_base::hex::encode(ml_seed));

  std::vector<dadur_base::log::Record> seen;
  const int token = dadur_base::log::add_observer([&](const auto& r) {
    if (r.target == compose::LOG_TARGET) seen.push_back(r);
  });
  auto ed = compose::federation_signer(config);
  auto ml = compose::federation_pqc_signer(config);
  dadur_base::log::remove_observer(token);
  ASSERT_TRUE(ed) << ed.error().to_string();
  ASSERT_TRUE(ml) << ml.error().to_string();
  EXPECT_EQ(hex_public(**ed), ed_expected);
  EXPECT_EQ(hex_public(**ml), ml_expected);
  EXPECT_FALSE(fs::exists(config.identity_dir / "ed25519.seed"));
  EXPECT_FALSE(fs::exists(config.identity_dir / "ed25519.seed.migrated"));
  EXPECT_FALSE(fs::exists(config.identity_dir / "ml_dsa_65.seed"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "adopted existing federation seed into the sealed keystore (key_id preserved)");
  EXPECT_NE(seen[0].fields.find("ed25519.seed.migrated"), std::string::npos);
  EXPECT_EQ(seen[1].message, "adopted existing ML-DSA-65 federation seed (hybrid PQC)");

  // The legacy bytes are kept sealed beside the seed.
  auto storage = dadur_keyring::storage::create_platform_storage("node-a", config.identity_dir);
  ASSERT_TRUE(storage);
  auto archived = (*storage)->load("ed25519.seed.migrated");
  ASSERT_TRUE(archived);
  EXPECT_EQ(dadur_base::hex::encode(*archived), dadur_base::hex::encode(ed_seed));

  // A later start keeps the same keys.
  EXPECT_EQ(hex_public(**compose::federation_signer(config)), ed_expected);
  EXPECT_EQ(hex_public(**compose::federation_pqc_signer(config)), ml_expected);
}

TEST(FederationSigners, AStoredSeedWinsOverALegacyEd25519File) {
  dadur_testing::TempDir tmp;
  const auto config = fresh_config(tmp);
  const std::string stored = hex_public(**compose::federation_signer(config));
  write_bytes(config.identity_dir / "ed25519.seed", std::vector<std::uint8_t>(32, 7));
  auto ed = compose::federation_signer(config);
  ASSERT_TRUE(ed);
  EXPECT_EQ(hex_public(**ed), stored);
  EXPECT_FALSE(fs::exists(config.identity_dir / "ed25519.seed"));
}

TEST(FederationSigners, WrongSizedOrConflictingSeedsAreRefusedAndLeftAlone) {
  dadur_testing::TempDir tmp;
  const auto config = fresh_config(tmp);
  const auto legacy = config.identity_dir / "ed25519.seed";
  write_bytes(legacy, std::vector<std::uint8_t>(31, 1));
  auto ed = compose::federation_signer(config);
  ASSERT_FALSE(ed);
  EXPECT_EQ(ed.error().to_string(), legacy.string() + " must be a 32-byte ed25519 seed (got 31 bytes)");
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(config.identity_dir / "node-a.ed25519.seed.blob"));

  const auto ml_file = config.identity_dir / "ml_dsa_65.seed";
  write_bytes(ml_file, std::vector<std::uint8_t>(33, 1));
  auto ml = compose::federation_pqc_signer(config);
  ASSERT_FALSE(ml);
  EXPECT_EQ(ml.error().to_string(),
            "adopt ML-DSA-65 seed " + ml_file.string() + ": Invalid key: ML-DSA-65 seed must be 32 bytes, got 33");

  // A sealed seed that differs from the file's: both stay.
  fs::remove(ml_file);
  ASSERT_TRUE(compose::federation_pqc_signer(config));
  write_bytes(ml_file, std::vector<std::uint8_t>(32, 9));
  auto conflict = compose::federation_pqc_signer(config);
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().to_string().find("a different seed is already sealed as mldsa65.seed of node-a-pqc"),
            std::string::npos)
      << conflict.error().to_string();
  EXPECT_TRUE(fs::exists(ml_file));
}

}  // namespace

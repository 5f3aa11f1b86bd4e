// The responsible user's signer as the node's routes open it: the back end chosen by the marker
// or the seed file, the first-run gate over a real user table, the sealed ML-DSA-65 half under the
// keys directory, a real PKCS#11 token (SoftHSM2), and pyca/cryptography checking the signatures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/software.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-verify-core/src/vuv_outbox.hpp"
#include "node/auth/store.hpp"
#include "node/auth/user_identity.hpp"
#include "node/compose.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/signing/signing.hpp"
#include "testing/src/testing.hpp"

namespace dadur_server {
namespace {

namespace fs = std::filesystem;
using dadur_persist::engine::Engine;
using dadur_persist::engine::testing::node_engine;
using dadur_persist::engine::testing::run;
using dadur_persist::engine::testing::ScriptedSigner;
using dadur_persist::signing::LocalSigner;
using identity::UserIdentityBackend;

constexpr std::string_view LABEL = "node-a-user";
constexpr std::string_view ALREADY_OWNED =
    "fed-ID use refused — this node is already owned, so the responsible-user identity may be wielded only under a "
    "live owner session (login)";

struct Logged {
  Logged() {
    token = dadur_base::log::add_observer([this](const auto& r) {
      if (r.target != compose::LOG_TARGET) return;
      std::lock_guard lock(mutex);
      records.push_back(r);
    });
  }
  ~Logged() { dadur_base::log::remove_observer(token); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
  int token;
  std::mutex mutex;
  std::vector<dadur_base::log::Record> records;
};

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string seed_bytes(std::size_t n, char fill = 0x11) { return std::string(n, fill); }

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A node home whose keys directory (DADUR_HOME) is a fresh folder; restores the variable after.
class UserSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("DADUR_HOME")) saved_ = old;
    ::setenv("DADUR_HOME", (tmp_ / "dadur").c_str(), 1);
    engine_ = std::make_shared<const Engine>(node_engine("sqlite:///" + (tmp_ / "e.db").string(), tmp_.path()));
  }
  void TearDown() override {
    if (saved_) ::setenv("DADUR_HOME", saved_->c_str(), 1);
    else ::unsetenv("DADUR_HOME");
  }

  compose::UserSignerResult resolve(bool gate = false) {
    return run(compose::resolve_user_signer(user_dir(), std::string(LABEL), engine_, gate));
  }
  fs::path user_dir() const { return tmp_ / "identity" / "user"; }
  fs::path seed_path() const { return user_dir() / (std::string(LABEL) + ".ed25519.seed"); }

  void seed_root_owner() {
    auth::store::WaCert root;
    root.wa_id = "root-1";
    root.name = "Owner";
    root.role = auth::store::WaRole::Root;
    root.pubkey = "pk";
    root.jwt_kid = "kid";
    root.scopes = *dadur_base::json::parse("[]");
    root.active = true;
    ASSERT_TRUE(auth::store::UserStore(engine_->backend().sqlite()).upsert(root));
  }

  dadur_testing::TempDir tmp_;
  std::optional<std::string> saved_;
  std::shared_ptr<const Engine> engine_;
};

void expect_user_signer_shape(const LocalSigner& signer) {
  EXPECT_EQ(signer.key_id(), LABEL);
  EXPECT_TRUE(std::regex_match(signer.derived_key_id(), std::regex("node-a-user-[a-z2-7]{10}"))) << signer.derived_key_id();
  EXPECT_EQ(signer.pqc_key_id(), std::string(LABEL) + "-pqc");
  EXPECT_TRUE(signer.has_pqc());
}

TEST_F(UserSignerTest, BackendIsChosenByMarkerThenSeedFile) {
  const auto soft_key = [](std::string_view seed) {
    auto s = dadur_keyring::Ed25519SoftwareSigner::from_bytes(dadur_base::as_bytes(seed), "x").value();
    return dadur_base::hex::encode(*s.public_key());
  };
  const bool ykcs11_present = fs::exists("/usr/lib/x86_64-linux-gnu/libykcs11.so");
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    std::optional<std::string> seed;
    // "none", "software" (key of the seed file), "sealed" (no seed file written) or an error prefix
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"nothing there", std::nullopt, std::nullopt, "none"},
      {"marker of blanks and a line end", std::string("  \n"), std::nullopt, "none"},
      {"seed file only", std::nullopt, seed_bytes(32), "software"},
      {"software marker with a line end", std::string("software\n"), seed_bytes(32, 0x22), "software"},
      {"platform-sealed marker", std::string("platform-sealed"), std::nullopt, "sealed"},
      {"unknown marker text", std::string("Pkcs11"), std::nullopt, "sealed"},
      {"sealed marker beats a seed file", std::string("platform-sealed"), seed_bytes(32), "sealed"},
      {"pkcs11 marker, no token module", std::string("pkcs11"), std::nullopt,
       "open the user-identity signing key (pkcs11-yubikey): "},
      {"short seed file", std::nullopt, seed_bytes(31), "must be a 32-byte ed25519 seed"},
      {"long seed file under a software marker", std::string("software"), seed_bytes(33),
       "must be a 32-byte ed25519 seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.marker == std::optional<std::string>("pkcs11") && ykcs11_present) continue;
    fs::remove_all(user_dir());
    fs::remove_all(tmp_ / "dadur");
    if (c.marker) write_file(user_dir() / (std::string(LABEL) + ".backend"), *c.marker);
    if (c.seed) write_file(seed_path(), *c.seed);
    Logged logged;
    auto got = resolve();
    if (c.expect == "none") {
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->has_value());
      ASSERT_EQ(logged.records.size(), 1u);
      EXPECT_EQ(logged.records[0].message,
                "no responsible-user identity at the conventional path yet — create your federation ID (POST "
                "/v1/self/identity) to enable POST /v1/setup/claim-remote");
      EXPECT_EQ(logged.records[0].fields, "seed_dir=" + user_dir().string());
      EXPECT_FALSE(fs::exists(seed_path()));
      EXPECT_FALSE(fs::exists(tmp_ / "dadur")) << "no ML-DSA-65 seed is minted for a missing identity";
    } else if (c.expect == "software" || c.expect == "sealed") {
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->has_value());
      const auto& signer = ***got;
      expect_user_signer_shape(signer);
      if (c.expect == "software") {
        EXPECT_EQ(dadur_base::hex::encode(signer.public_key()), soft_key(*c.seed));
      } else {
        EXPECT_EQ(fs::exists(seed_path()), c.seed.has_value()) << "the sealed back end writes no seed file";
        if (c.seed) {
          EXPECT_NE(dadur_base::hex::encode(signer.public_key()), soft_key(*c.seed));
        }
      }
      ASSERT_EQ(logged.records.size(), 1u);
      EXPECT_EQ(logged.records[0].message,
                "responsible-user signer resolved for claim-remote (minted user identity at the conventional path — "
                "Server 0.5, no env)");
      EXPECT_EQ(logged.records[0].fields, "user_key_id=" + std::string(LABEL));
      // Opened again: the same keys, no new seed.
      auto again = resolve();
      ASSERT_TRUE(again && again->has_value());
      EXPECT_EQ((**again)->public_key(), signer.public_key());
      EXPECT_EQ(*(**again)->pqc_public_key_b64(), *signer.pqc_public_key_b64());
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.expect), std::string::npos) << got.error();
      if (c.seed) {
        EXPECT_EQ(got.error(), seed_path().string() + " must be a 32-byte ed25519 seed");
        EXPECT_EQ(fs::file_size(seed_path()), c.seed->size()) << "a corrupt seed is left as it is";
      }
    }
  }
}

TEST_F(UserSignerTest, PycaVerifiesTheResolvedSignerAndItsSealedHalf) {
  DADUR_REQUIRE_PYCA();
  const std::string seed = seed_bytes(32, 0x5a);
  write_file(seed_path(), seed);
  auto got = resolve();
  ASSERT_TRUE(got && got->has_value()) << (got ? "none" : got.error());
  const auto& signer = ***got;
  const std::string message = "claim node-b for the responsible user";
  auto signature = signer.sign_hybrid(dadur_base::as_bytes(message));
  ASSERT_TRUE(signature) << signature.error().to_string();

  // The ML-DSA-65 half is the item "mldsa65.seed" sealed for the label under the keys directory.
  const fs::path keys = dadur_verify_core::vuv_outbox::keys_dir();
  EXPECT_EQ(keys, tmp_ / "dadur" / "keys");
  auto storage = dadur_keyring::storage::create_platform_storage(LABEL, keys);
  ASSERT_TRUE(storage);
  auto ml_seed = (*storage)->load("mldsa65.seed");
  ASSERT_TRUE(ml_seed);
  ASSERT_EQ(ml_seed->size(), 32u);

  const std::string out = dadur_testing::run_python(dadur_testing::pyca_python(), R"(
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
from cryptography.hazmat.primitives import serialization as s
ed_seed, ml_seed, msg, ed_sig, ml_sig, ed_pub, ml_pub = (bytes.fromhex(x) for x in sys.stdin.read().split())
raw = s.Encoding.Raw, s.PublicFormat.Raw
ed = Ed25519PrivateKey.from_private_bytes(ed_seed).public_key()
ml = MLDSA65PrivateKey.from_seed_bytes(ml_seed).public_key()
assert ed.public_bytes(*raw) == ed_pub, "ed25519 public key"
assert ml.public_bytes(*raw) == ml_pub, "ml-dsa-65 public key"
ed.verify(ed_sig, msg)
ml.verify(ml_sig, msg + ed_sig)
print("verified")
)",
                                                   fmt::format("{} {} {} {} {} {} {}", dadur_base::hex::encode(dadur_base::as_bytes(seed)),
                                                               dadur_base::hex::encode(*ml_seed),
                                                               dadur_base::hex::encode(dadur_base::as_bytes(message)),
                                                               dadur_base::hex::encode(signature->classical.signature),
                                                               dadur_base::hex::encode(signature->pqc.signature),
                                                               dadur_base::hex::encode(signature->classical.public_key),
                                                               dadur_base::hex::encode(signature->pqc.public_key)));
  EXPECT_EQ(out, "verified\n");
}

TEST_F(UserSignerTest, FirstRunGateRefusesOnAnOwnedNodeWithoutTouchingFiles) {
  write_file(user_dir() / (std::string(LABEL) + ".backend"), "platform-sealed");
  // Unowned: the gate lets the call through.
  auto unowned = resolve(true);
  ASSERT_TRUE(unowned && unowned->has_value()) << (unowned ? "none" : unowned.error());
  const auto key = (**unowned)->public_key();

  seed_root_owner();
  fs::remove_all(tmp_ / "dadur");
  const auto before = listing(user_dir());
  auto refused = resolve(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ALREADY_OWNED);
  EXPECT_EQ(listing(user_dir()), before);
  EXPECT_FALSE(fs::exists(tmp_ / "dadur")) << "the refusal opens no key";

  // Gate clear (a live owner session): the same identity resolves.
  auto owned = resolve(false);
  ASSERT_TRUE(owned && owned->has_value()) << (owned ? "none" : owned.error());
  EXPECT_EQ((**owned)->public_key(), key);
}

TEST_F(UserSignerTest, ConcurrentFirstCallsShareOneSealedMlDsaSeed) {
  write_file(seed_path(), seed_bytes(32, 0x33));
  constexpr int N = 8;
  std::vector<std::string> pqc(N), ids(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      auto got = resolve();
      if (got && got->has_value()) {
        pqc[i] = (**got)->pqc_public_key_b64()->value_or("");
        ids[i] = (**got)->derived_key_id();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    EXPECT_FALSE(pqc[i].empty());
    EXPECT_EQ(pqc[i], pqc[0]);
    EXPECT_EQ(ids[i], ids[0]);
  }
}

TEST_F(UserSignerTest, ComposeFailuresCarryTheirTexts) {
  const std::vector<std::uint8_t> short_key(31, 1);
  struct Case {
    std::string name;
    std::optional<std::vector<std::uint8_t>> public_key;
    bool keys_dir_blocked;
    std::string expect_prefix;
  };
  const std::vector<Case> cases = {
      {"public key unreadable", std::nullopt, false, "read user Ed25519 pubkey for key_id derivation: "},
      {"keys directory blocked by a file", std::vector<std::uint8_t>(32, 1), true,
       "re-open sealed ML-DSA-65 half for the user signer: "},
      {"public key of 31 bytes", short_key, false,
       "compose hardware-backed user LocalSigner: classical (Ed25519) sign: hardware signer public key is 31 bytes, "
       "expected 32 (Ed25519)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "dadur");
    if (c.keys_dir_blocked) write_file(tmp_ / "dadur", "not a directory");
    auto got = identity::hardware_user_local_signer(std::make_unique<ScriptedSigner>("u", c.public_key), LABEL);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind(c.expect_prefix, 0), 0u) << got.error();
  }
}

TEST(UserIdentityConfig, BackendLabelsAndTokenSettings) {
  struct LabelCase {
    std::string label;
    UserIdentityBackend::Kind kind;
  };
  for (const auto& c : std::vector<LabelCase>{{"pkcs11", UserIdentityBackend::Kind::Pkcs11Yubikey},
                                              {"yubikey", UserIdentityBackend::Kind::Pkcs11Yubikey},
                                              {"pkcs11-yubikey", UserIdentityBackend::Kind::Pkcs11Yubikey},
                                              {"software", UserIdentityBackend::Kind::Software},
                                              {"platform-sealed", UserIdentityBackend::Kind::PlatformSealed},
                                              {"platform_sealed", UserIdentityBackend::Kind::PlatformSealed},
                                              {"Pkcs11", UserIdentityBackend::Kind::PlatformSealed},
                                              {"", UserIdentityBackend::Kind::PlatformSealed}}) {
    SCOPED_TRACE(c.label);
    const auto backend = identity::user_backend_from_label(c.label);
    EXPECT_EQ(backend.kind, c.kind);
    EXPECT_EQ(backend.pkcs11, identity::Pkcs11Options{});
  }

  struct SlotCase {
    std::string slot;
    std::optional<std::string> key_label;
    std::string expect;
  };
  for (const auto& c : std::vector<SlotCase>{{"9c", std::nullopt, "Private key for Digital Signature"},
                                             {"9a", std::nullopt, "Private key for PIV Authentication"},
                                             {"82", std::nullopt, "Private key for slot 82"},
                                             {"9a", std::string("my key"), "my key"}}) {
    identity::Pkcs11Options options;
    options.piv_slot = c.slot;
    options.key_label = c.key_label;
    options.user_pin = "123456";
    options.token_index = 2;
    const auto config =
        identity::user_identity_config(UserIdentityBackend::pkcs11_token(options), "alice", "/seeds");
    const auto* token = std::get_if<dadur_keyring::Pkcs11Token>(&config.backend);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->config.key_label, c.expect);
    EXPECT_EQ(token->config.module_path, "/usr/lib/x86_64-linux-gnu/libykcs11.so");
    EXPECT_EQ(token->config.pin, "123456");
    EXPECT_EQ(token->config.slot_index, 2u);
    EXPECT_FALSE(token->config.key_id);
    EXPECT_EQ(config.alias, "alice");
    EXPECT_EQ(config.storage_dir, "/seeds");
  }
  EXPECT_TRUE(std::holds_alternative<dadur_keyring::SoftwareKey>(
      identity::user_identity_config(UserIdentityBackend::Software, "alice", "/seeds").backend));
  EXPECT_TRUE(std::holds_alternative<dadur_keyring::PlatformSealed>(
      identity::user_identity_config(UserIdentityBackend::PlatformSealed, "alice", "/seeds").backend));
}

// SoftHSM2 as the token: an Ed25519 key made by openssl and imported under the slot's label.
fs::path softhsm_module() {
  for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (fs::exists(p)) return p;
  return {};
}

TEST_F(UserSignerTest, TokenHeldKeySignsThroughPkcs11) {
  if (softhsm_module().empty()) {
    if (dadur_testing::under_ci()) FAIL() << "SoftHSM2 is not installed under CI";
    GTEST_SKIP() << "SoftHSM2 is not installed";
  }
  DADUR_REQUIRE_PYCA();
  const fs::path hsm = tmp_ / "hsm";
  fs::create_directories(hsm / "tokens");
  write_file(hsm / "softhsm2.conf", "directories.tokendir = " + (hsm / "tokens").string() +
                                        "\nobjectstore.backend = file\nlog.level = ERROR\n");
  ::setenv("SOFTHSM2_CONF", (hsm / "softhsm2.conf").c_str(), 1);
  const auto sh = [](const std::vector<std::string>& argv) {
    auto r = dadur_testing::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err << r.out;
  };
  const std::string pin = "4321";
  sh({"softhsm2-util", "--init-token", "--free", "--label", "user-token", "--so-pin", "123456", "--pin", pin});
  const fs::path pem = hsm / "user.pem";
  sh({"openssl", "genpkey", "-algorithm", "ED25519", "-out", pem.string()});
  sh({"softhsm2-util", "--import", pem.string(), "--token", "user-token", "--label", "Private key for slot 82", "--id",
      "82", "--pin", pin});

  identity::Pkcs11Options options;
  options.module_path = softhsm_module().string();
  options.piv_slot = "82";
  options.user_pin = pin;
  const auto backend = UserIdentityBackend::pkcs11_token(options);
  auto ed25519 = identity::open_user_signer(backend, identity::user_identity_config(backend, LABEL, user_dir()));
  ASSERT_TRUE(ed25519) << ed25519.error();
  auto local = identity::hardware_user_local_signer(std::move(*ed25519), LABEL);
  ASSERT_TRUE(local) << local.error();
  expect_user_signer_shape(**local);
  const std::string message = "delegate device:config to agent-7";
  auto signature = (*local)->sign_hybrid(dadur_base::as_bytes(message));
  ASSERT_TRUE(signature) << signature.error().to_string();
  EXPECT_FALSE(fs::exists(user_dir())) << "a token identity writes no seed file";

  std::ifstream pem_in(pem);
  const std::string pem_text((std::istreambuf_iterator<char>(pem_in)), std::istreambuf_iterator<char>());
  const std::string out = dadur_testing::run_python(dadur_testing::pyca_python(), R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PublicKey
pem_hex, msg, ed_sig, ed_pub, ml_sig, ml_pub = sys.stdin.read().split()
key = s.load_pem_private_key(bytes.fromhex(pem_hex), None).public_key()
assert key.public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex() == ed_pub, "token public key"
key.verify(bytes.fromhex(ed_sig), bytes.fromhex(msg))
MLDSA65PublicKey.from_public_bytes(bytes.fromhex(ml_pub)).verify(bytes.fromhex(ml_sig), bytes.fromhex(msg + ed_sig))
print("verified")
)",
                                                   fmt::format("{} {} {} {} {} {}", dadur_base::hex::encode(dadur_base::as_bytes(pem_text)),
                                                               dadur_base::hex::encode(dadur_base::as_bytes(message)),
                                                               dadur_base::hex::encode(signature->classical.signature),
                                                               dadur_base::hex::encode(signature->classical.public_key),
                                                               dadur_base::hex::encode(signature->pqc.signature),
                                                               dadur_base::hex::encode(signature->pqc.public_key)));
  EXPECT_EQ(out, "verified\n");

  // A wrong PIN: the keyring's failure under the back end's label.
  options.user_pin = "0000";
  const auto wrong = UserIdentityBackend::pkcs11_token(options);
  auto refused = identity::open_user_signer(wrong, identity::user_identity_config(wrong, LABEL, user_dir()));
  if (refused) {
    // Some modules defer the login to the first signature.
    auto s = (*refused)->sign(dadur_base::as_bytes(message));
    EXPECT_FALSE(s);
  } else {
    EXPECT_EQ(refused.error().rfind("open the user-identity signing key (pkcs11-yubikey): ", 0), 0u) << refused.error();
  }
}

}  // namespace
}  // namespace dadur_server

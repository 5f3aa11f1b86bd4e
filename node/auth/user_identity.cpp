#include "node/auth/user_identity.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/child_process.hpp"
#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "base/src/secret_file.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-keyring/src/sealed_mldsa65.hpp"
#include "dadur-keyring/src/software.hpp"
#include "dadur-keyring/src/user_identity.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-keyring/src/types.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "dadur-verify-core/src/federation_identity.hpp"
#include "dadur-verify-core/src/vuv_outbox.hpp"
#include "persist/signing/signing.hpp"

namespace dadur_server::identity {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "dadur_server::identity";

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, std::string> open_software(std::string_view name,
                                                                                        const fs::path& seed_dir) {
  std::error_code ec;
  fs::create_directories(seed_dir, ec);
  if (ec) return std::unexpected(fmt::format("create user seed dir {}: {}", seed_dir.string(), ec.message()));
  const fs::path seed_path = seed_dir / (std::string(name) + ".ed25519.seed");
  if (!fs::exists(seed_path, ec)) {
    dadur_base::SecretBytes fresh(32);
    if (auto filled = dadur_crypto::random::fill(fresh.span()); !filled) {
      return std::unexpected("mint user ed25519 seed: " + filled.error().to_string());
    }
    // A seed another caller wrote meanwhile wins: it is read below.
    if (auto made = dadur_base::secret_file::create_new(seed_path, fresh); !made) {
      return std::unexpected(fmt::format("write {}: {}", seed_path.string(), made.error().to_string()));
    }
  }
  auto seed = dadur_base::secret_file::read(seed_path);
  if (!seed) return std::unexpected(fmt::format("read user ed25519 seed {}: {}", seed_path.string(), seed.error().to_string()));
  if (seed->size() != 32) return std::unexpected(seed_path.string() + " must be a 32-byte ed25519 seed");
  auto signer = dadur_keyring::Ed25519SoftwareSigner::from_bytes(*seed, std::string(name));
  if (!signer) return std::unexpected("load user ed25519 software signer: " + signer.error().to_string());
  return std::make_unique<dadur_keyring::Ed25519SoftwareSigner>(std::move(*signer));
}

}  // namespace

const UserIdentityBackend UserIdentityBackend::Pkcs11Yubikey{UserIdentityBackend::Kind::Pkcs11Yubikey, {}};
const UserIdentityBackend UserIdentityBackend::PlatformSealed{UserIdentityBackend::Kind::PlatformSealed, {}};
const UserIdentityBackend UserIdentityBackend::Software{UserIdentityBackend::Kind::Software, {}};

UserIdentityBackend UserIdentityBackend::pkcs11_token(Pkcs11Options options) {
  return UserIdentityBackend{Kind::Pkcs11Yubikey, std::move(options)};
}

UserIdentityBackend user_backend_from_label(std::string_view label) {
  if (label == "pkcs11" || label == "yubikey" || label == "pkcs11-yubikey") return UserIdentityBackend::Pkcs11Yubikey;
  if (label == "software") return UserIdentityBackend::Software;
  return UserIdentityBackend::PlatformSealed;
}

std::string_view backend_label(const UserIdentityBackend& backend) {
  switch (backend.kind) {
    case UserIdentityBackend::Kind::Pkcs11Yubikey: return "pkcs11-yubikey";
    case UserIdentityBackend::Kind::PlatformSealed: return "platform-sealed";
    case UserIdentityBackend::Kind::Software: return "software";
  }
  return "platform-sealed";
}

bool is_key_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> read_user_backend_marker(const fs::path& seed_dir, std::string_view name) {
  if (!is_key_name(name)) return std::nullopt;
  std::ifstream in(seed_dir / (std::string(name) + ".backend"), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string all = text.str();
  const std::string_view trimmed = trim(all);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string pkcs11_private_key_label(const Pkcs11Options& options) {
  if (options.key_label) return *options.key_label;
  if (options.piv_slot == "9c") return "Private key for Digital Signature";
  if (options.piv_slot == "9a") return "Private key for PIV Authentication";
  return "Private key for slot " + options.piv_slot;
}

dadur_keyring::UserIdentityConfig user_identity_config(const UserIdentityBackend& backend, std::string_view name,
                                                       const fs::path& seed_dir) {
  dadur_keyring::UserIdentityConfig config{std::string(name), seed_dir, dadur_keyring::PlatformSealed{}};
  switch (backend.kind) {
    case UserIdentityBackend::Kind::PlatformSealed: break;
    case UserIdentityBackend::Kind::Software: config.backend = dadur_keyring::SoftwareKey{}; break;
    case UserIdentityBackend::Kind::Pkcs11Yubikey: {
      dadur_keyring::Pkcs11Config token;
      token.module_path = backend.pkcs11.module_path;
      token.pin = backend.pkcs11.user_pin;
      token.key_label = pkcs11_private_key_label(backend.pkcs11);
      token.slot_index = static_cast<std::size_t>(backend.pkcs11.token_index);
      config.backend = dadur_keyring::Pkcs11Token{std::move(token)};
      break;
    }
  }
  return config;
}

std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, std::string> open_user_signer(
    const UserIdentityBackend& backend, const dadur_keyring::UserIdentityConfig& config) {
  if (!is_key_name(config.alias)) {
    return std::unexpected(fmt::format("user key name `{}` is not a single file name", config.alias));
  }
  // The software back end's seed is the identity's own file, never the keyring's default store.
  if (backend.kind == UserIdentityBackend::Kind::Software) return open_software(config.alias, config.storage_dir);
  auto signer = dadur_keyring::get_user_identity_signer(config);
  if (signer) return std::move(*signer);
  if (backend.kind != UserIdentityBackend::Kind::Pkcs11Yubikey || !backend.pkcs11.provision) {
    return std::unexpected(
        fmt::format("open the user-identity signing key ({}): {}", backend_label(backend), signer.error().to_string()));
  }
  dadur_base::log::info(LOG_TARGET,
                        fmt::format("no usable key in the PIV slot ({}); provisioning an Ed25519 key via ykman…",
                                    signer.error().to_string()),
                        {{"slot", backend.pkcs11.piv_slot}});
  if (auto provisioned = provision_piv_via_ykman(backend.pkcs11); !provisioned) {
    // The error shows its own text only; the tool's failure goes to the log.
    dadur_base::log::warn(LOG_TARGET, "ykman provisioning failed", {{"error", provisioned.error()}});
    return std::unexpected(std::string("provision an Ed25519 key into the YubiKey PIV slot via ykman"));
  }
  auto reopened = dadur_keyring::get_user_identity_signer(config);
  if (!reopened) return std::unexpected("open the YubiKey signer after provisioning: " + reopened.error().to_string());
  return std::move(*reopened);
}

std::expected<void, std::string> run_ykman(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ykman"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = dadur_base::child_process::run(argv);
  if (!done) return std::unexpected("could not run `ykman` (is yubikey-manager installed?): " + done.error().message());
  if (done->success()) return {};
  // The management key that follows "-m" never reaches the text.
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool secret = i > 0 && args[i - 1] == "-m";
    if (i > 0) joined += ' ';
    if (!secret) joined += args[i];
  }
  return std::unexpected(fmt::format("`ykman {}` failed (exit {})", joined, dadur_base::child_process::status_text(*done)));
}

std::expected<void, std::string> provision_piv_via_ykman(const Pkcs11Options& options) {
  const std::string pub_file = (fs::temp_directory_path() / ("dadur_user_piv_" + options.piv_slot + "_pub.pem")).string();
  dadur_base::log::info(LOG_TARGET, "provisioning Ed25519 in the YubiKey PIV slot via ykman…",
                        {{"slot", options.piv_slot}, {"touch_policy", options.touch_policy}, {"pin_policy", options.pin_policy}});
  if (auto generated = run_ykman({"piv", "keys", "generate", "--algorithm", "ED25519", "--pin-policy", options.pin_policy,
                                  "--touch-policy", options.touch_policy, "-m", options.management_key,
                                  options.piv_slot, pub_file});
      !generated) {
    return generated;
  }
  dadur_base::log::info(LOG_TARGET, "generating the PIV slot certificate — enter your PIN and TAP the YubiKey…");
  if (auto certified = run_ykman({"piv", "certificates", "generate", "--subject", "CN=dadur-federation-user", "-m",
                                  options.management_key, options.piv_slot, pub_file});
      !certified) {
    return certified;
  }
  std::error_code ignored;
  fs::remove(pub_file, ignored);
  return {};
}

std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, std::string> open_yubikey_ed25519_signer(
    Pkcs11Options options) {
  options.provision = false;
  const auto backend = UserIdentityBackend::pkcs11_token(std::move(options));
  return open_user_signer(backend, user_identity_config(backend, "roriri-holder", fs::temp_directory_path()));
}

std::expected<std::shared_ptr<const dadur_persist::signing::LocalSigner>, std::string> hardware_user_local_signer(
    std::unique_ptr<dadur_keyring::HardwareSigner> signer, std::string_view name) {
  std::shared_ptr<const dadur_keyring::HardwareSigner> hardware = std::move(signer);
  if (auto pubkey = hardware->public_key(); !pubkey) {
    return std::unexpected("read user Ed25519 pubkey for key_id derivation: " + pubkey.error().to_string());
  }
  auto pqc = dadur_keyring::get_platform_sealed_mldsa65_signer(name, dadur_verify_core::vuv_outbox::keys_dir());
  if (!pqc) return std::unexpected("re-open sealed ML-DSA-65 half for the user signer: " + pqc.error().to_string());
  std::shared_ptr<const dadur_keyring::PqcSigner> pqc_half = std::move(*pqc);
  auto local = dadur_persist::signing::LocalSigner::from_hardware_parts(std::string(name), std::string(name) + "-pqc",
                                                                       std::move(hardware), std::move(pqc_half));
  if (!local) return std::unexpected("compose hardware-backed user LocalSigner: " + local.error().to_string());
  return std::make_shared<const dadur_persist::signing::LocalSigner>(std::move(*local));
}

std::optional<UserIdentityBackend> existing_user_backend(const fs::path& seed_dir, std::string_view name) {
  if (auto marker = read_user_backend_marker(seed_dir, name)) return user_backend_from_label(*marker);
  if (!is_key_name(name)) return std::nullopt;
  std::error_code ec;
  const auto status = fs::status(seed_dir / (std::string(name) + ".ed25519.seed"), ec);
  if (ec || !fs::exists(status)) return std::nullopt;  // no metadata: no software identity
  return UserIdentityBackend::Software;
}

std::expected<std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>, std::string>
open_existing_user_signer(const fs::path& seed_dir, std::string_view name) {
  const auto backend = existing_user_backend(seed_dir, name);
  if (!backend) return std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>{};
  auto signer = open_user_signer(*backend, user_identity_config(*backend, name, seed_dir));
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto local = hardware_user_local_signer(std::move(*signer), name);
  if (!local) return std::unexpected(std::move(local.error()));
  return std::optional(std::move(*local));
}

std::expected<MintedUserIdentity, std::string> mint_user_identity(const fs::path& seed_dir,
                                                                  const UserIdentityBackend& backend,
                                                                  std::string_view name,
                                                                  std::optional<std::string> label) {
  auto opened = open_user_signer(backend, user_identity_config(backend, name, seed_dir));
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<dadur_keyring::HardwareSigner> signer = std::move(*opened);
  MintedUserIdentity minted;
  minted.hardware_type = std::string(dadur_keyring::to_string(signer->hardware_type()));
  auto pubkey = signer->public_key();
  if (!pubkey) return std::unexpected("read user Ed25519 pubkey for key_id derivation: " + pubkey.error().to_string());
  const std::string key_id = dadur_verify_core::fedcode::derive_key_id(name, *pubkey);
  const std::string valid_from = dadur_base::rfc3339::format(
      dadur_base::rfc3339::Instant::now(), dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::PlusZero);
  auto created = dadur_verify_core::federation_identity::create_federation_identity(signer, "user", key_id, label,
                                                                                    valid_from, std::string(name));
  if (!created) return std::unexpected("create_federation_identity (user): " + created.error().to_string());
  if (auto written = created->outbox_object.write_to_outbox(created->key_id); !written) {
    return std::unexpected("write genesis VUV object to outbox: " + written.error().to_string());
  }
  auto ed25519 = signer->public_key();
  if (!ed25519) return std::unexpected("read user Ed25519 public key: " + ed25519.error().to_string());
  auto pqc = dadur_keyring::get_platform_sealed_mldsa65_signer(name, dadur_verify_core::vuv_outbox::keys_dir());
  if (!pqc) return std::unexpected("re-open sealed ML-DSA-65 half: " + pqc.error().to_string());
  auto mldsa = (*pqc)->public_key();
  if (!mldsa) return std::unexpected("read user ML-DSA-65 public key: " + mldsa.error().to_string());
  minted.key_id = created->key_id;
  minted.fedcode = created->fedcode;
  minted.pubkey_ed25519_base64 = dadur_base::base64::encode(*ed25519);
  minted.pubkey_ml_dsa_65_base64 = dadur_base::base64::encode(*mldsa);
  return minted;
}

}  // namespace dadur_server::identity

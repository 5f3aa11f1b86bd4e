// User identities kept on the node: a person's (or a minted agent's) Ed25519 key on its
// back end, paired with an ML-DSA-65 half sealed in the platform storage of the process's keys
// directory, to a hybrid signer whose key id derives from the identity's name and Ed25519 key.
//
// Files of one identity, in the seed directory the caller chooses: "<name>.ed25519.seed" (the
// software back end's 32-byte seed, 0600) and "<name>.backend" (the back end's label). The name
// is always a single file-name component.
//
// Every operation blocks (files, key storage, tokens): asynchronous callers use the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dadur_keyring {
class HardwareSigner;
}
namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_server::identity {

enum class UserIdentityBackend { Pkcs11Yubikey, PlatformSealed, Software };

// "pkcs11", "yubikey", "pkcs11-yubikey" -> Pkcs11Yubikey; "software" -> Software; any other
// text -> PlatformSealed. Exact, case-sensitive.
UserIdentityBackend user_backend_from_label(std::string_view label);
// The label written to a marker file.
std::string_view backend_label(UserIdentityBackend backend);

// Not empty, no path separator, not "." or "..".
bool is_key_name(std::string_view name);

// "<name>.backend" in the directory, trimmed; none when missing, unreadable or blank (or when
// the name is no single file name).
std::optional<std::string> read_user_backend_marker(const std::filesystem::path& seed_dir, std::string_view name);

// Opens (software: creates on first use) the identity's Ed25519 signer.
std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, std::string> open_user_signer(
    UserIdentityBackend backend, std::string_view name, const std::filesystem::path& seed_dir);

// The hybrid signer of an opened Ed25519 signer: its key id (derived_key_id()) derives from the
// name and the Ed25519 public key; its ML-DSA-65 half, "<name>-pqc", is sealed under the name in
// the keys directory (created on first use).
std::expected<std::shared_ptr<const dadur_persist::signing::LocalSigner>, std::string> hardware_user_local_signer(
    std::unique_ptr<dadur_keyring::HardwareSigner> signer, std::string_view name);

// Opens an existing identity: the marker's back end, else the software back end when the seed
// file exists; none when neither is there (nothing is created then).
std::expected<std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>, std::string>
open_existing_user_signer(const std::filesystem::path& seed_dir, std::string_view name);

struct MintedUserIdentity {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string pubkey_ml_dsa_65_base64;
};

// Mints an identity, or opens it again when its keys already exist.
std::expected<MintedUserIdentity, std::string> mint_user_identity(const std::filesystem::path& seed_dir,
                                                                  UserIdentityBackend backend, std::string_view name);

}  // namespace dadur_server::identity

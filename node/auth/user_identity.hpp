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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadur-keyring/src/user_identity.hpp"

namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_server::identity {

// Where a YubiKey-held Ed25519 key sits and how the keyring reaches it through PKCS#11.
struct Pkcs11Options {
  std::string module_path = "/usr/lib/x86_64-linux-gnu/libykcs11.so";
  // PIV slot, two hexadecimal digits; names the private-key object when `key_label` is absent.
  std::string piv_slot = "9c";
  // PIN for the token login; none: the keyring does not log in.
  std::optional<std::string> user_pin;
  // Label of the private-key object on the token; none: it follows from the slot.
  std::optional<std::string> key_label;
  // Index into the module's slots that hold a token.
  std::uint64_t token_index = 0;
  // Given to `ykman` when a key is generated in the slot.
  std::string touch_policy = "cached";
  std::string pin_policy = "once";
  // The PIV management key `ykman` is given with "-m": the token vendor's published factory
  // default unless the owner changed it. Never written to a log or an error text.
  std::string management_key = "010203040506070801020304050607080102030405060708";
  // When the key cannot be opened, generate one in the slot with `ykman`.
  bool provision = false;

  bool operator==(const Pkcs11Options&) const = default;
};

// The back end of a user identity's Ed25519 key. The PKCS#11 back end carries its options.
struct UserIdentityBackend {
  enum class Kind { Pkcs11Yubikey, PlatformSealed, Software };
  Kind kind = Kind::PlatformSealed;
  Pkcs11Options pkcs11;  // read by the PKCS#11 back end only

  static const UserIdentityBackend Pkcs11Yubikey;  // default options
  static const UserIdentityBackend PlatformSealed;
  static const UserIdentityBackend Software;
  static UserIdentityBackend pkcs11_token(Pkcs11Options options);

  bool operator==(const UserIdentityBackend&) const = default;
};

// "pkcs11", "yubikey", "pkcs11-yubikey" -> Pkcs11Yubikey (default options); "software" ->
// Software; any other text -> PlatformSealed. Exact, case-sensitive.
UserIdentityBackend user_backend_from_label(std::string_view label);
// The label written to a marker file.
std::string_view backend_label(const UserIdentityBackend& backend);

// Not empty, no path separator, not "." or "..".
bool is_key_name(std::string_view name);

// "<name>.backend" in the directory, trimmed; none when missing, unreadable or blank (or when
// the name is no single file name).
std::optional<std::string> read_user_backend_marker(const std::filesystem::path& seed_dir, std::string_view name);

// The private-key label of the PKCS#11 back end: `key_label`, else by slot ("9c": "Private key
// for Digital Signature", "9a": "Private key for PIV Authentication", s: "Private key for slot s").
std::string pkcs11_private_key_label(const Pkcs11Options& options);

// The keyring's configuration of the identity `name` in `seed_dir` on the back end.
dadur_keyring::UserIdentityConfig user_identity_config(const UserIdentityBackend& backend, std::string_view name,
                                                       const std::filesystem::path& seed_dir);

// Opens the identity's Ed25519 signer (the name and seed directory come from the configuration).
// The software back end creates "<name>.ed25519.seed" when it is missing; the sealed back end
// creates its sealed seed on first use; a PKCS#11 token must already hold the key.
std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, std::string> open_user_signer(
    const UserIdentityBackend& backend, const dadur_keyring::UserIdentityConfig& config);

// Generates an Ed25519 key and its certificate in the PIV slot with `ykman` (two runs; the
// public-key file in the temporary directory is removed after the second).
std::expected<void, std::string> provision_piv_via_ykman(const Pkcs11Options& options);

// Runs `ykman` once with the arguments, its streams inherited from the node (the operator answers
// its prompts at the console). A failure names the arguments, the management key left out.
std::expected<void, std::string> run_ykman(const std::vector<std::string>& args);

// The YubiKey-held Ed25519 signer of a roriri holder: never provisions, never runs `ykman`.
std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, std::string> open_yubikey_ed25519_signer(
    Pkcs11Options options);

// The hybrid signer of an opened Ed25519 signer: `key_id()` is the name, `derived_key_id()`
// derives from the name and the Ed25519 public key (the identity's federation key id); its
// ML-DSA-65 half, "<name>-pqc", is sealed under the name in the keys directory (created on first
// use; concurrent first uses end with one stored seed).
std::expected<std::shared_ptr<const dadur_persist::signing::LocalSigner>, std::string> hardware_user_local_signer(
    std::unique_ptr<dadur_keyring::HardwareSigner> signer, std::string_view name);

// The back end of an existing identity: the marker's, else the software back end when the seed
// file exists; none when neither is there.
std::optional<UserIdentityBackend> existing_user_backend(const std::filesystem::path& seed_dir, std::string_view name);

// Opens an existing identity (see existing_user_backend); none when there is none (nothing is
// created then).
std::expected<std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>, std::string>
open_existing_user_signer(const std::filesystem::path& seed_dir, std::string_view name);

// The public facts of a minted identity.
struct MintedUserIdentity {
  std::string key_id;
  std::string fedcode;
  std::string identity_type = "user";
  std::string pubkey_ed25519_base64;
  std::string pubkey_ml_dsa_65_base64;
  std::string hardware_type;  // the Ed25519 signer's HardwareType name, "SoftwareOnly" for software
};

// Mints an identity, or opens it again when its keys already exist: opens (creating) the Ed25519
// key, produces its self-signed key record of identity type "user", writes it to the signed-object
// outbox (file named by the key id) and encodes its fedcode with `label` as a hint. The same name
// and back end give the same key id and fedcode; a label changes only the fedcode.
std::expected<MintedUserIdentity, std::string> mint_user_identity(const std::filesystem::path& seed_dir,
                                                                  const UserIdentityBackend& backend,
                                                                  std::string_view name,
                                                                  std::optional<std::string> label = std::nullopt);

}  // namespace dadur_server::identity

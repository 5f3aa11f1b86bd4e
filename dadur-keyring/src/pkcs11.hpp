// Pkcs11Signer: the HardwareSigner whose private key lives on a PKCS#11 token (a USB security
// key in deployment). The key is provisioned by outside tooling; the signer finds it, reads its
// public half once at opening, and asks the token for every signature. Ed25519 (CKK_EC_EDWARDS)
// and P-256 (CKK_EC) keys are supported.
//
// The module is a shared library loaded by path. Each signature opens its own session, so one
// signer may sign on several threads at once; a token that is already logged in (by another
// session of this process) and a module that is already initialised (by another signer) are
// both fine.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dadur-keyring/src/signer.hpp"

namespace dadur_keyring {

struct Pkcs11Config {
  std::filesystem::path module_path;
  // When present, the signer logs in as the normal user with it before every search and
  // signature; it stays in the signer's copy of the configuration for the signer's life.
  std::optional<std::string> pin;
  std::optional<std::string> key_label;  // matched against CKA_LABEL
  std::optional<Bytes> key_id;           // matched against CKA_ID
  // Index into the slots that have a token present, in the module's order.
  std::size_t slot_index = 0;
};

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> open_pkcs11_signer(std::string_view alias,
                                                                                const Pkcs11Config& config);

namespace pkcs11_detail {
// The public key inside a CKA_EC_POINT value: a DER OCTET STRING with a short or one-byte long
// length, whose content must be 65 bytes (P-256) or 32 bytes (Ed25519); for Ed25519 also the
// bare 32-byte point that some modules return.
std::expected<Bytes, KeyringError> unwrap_ec_point(ByteView value, ClassicalAlgorithm algorithm);
}  // namespace pkcs11_detail

}  // namespace dadur_keyring

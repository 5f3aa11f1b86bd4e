// Signer factories: the best signer of the platform for an alias, and the file-backed software
// signer in the per-user key directory.
//
// With a platform installed (platform/security.hpp) the hardware signer is the Secure Enclave
// signer; without one (the default on Linux) it is the software signer.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "dadur-keyring/src/signer.hpp"

namespace dadur_keyring::platform::factory {

// The reverse-DNS identifier naming the key directory under the home directory.
inline constexpr std::string_view APPLICATION_IDENTIFIER = "org.dadur.node";

// The software signer's key directory: $DADUR_DATA_DIR when set, else
// $HOME/Library/Application Support/org.dadur.node, else ".".
std::filesystem::path software_key_directory();

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> create_hardware_signer(std::string_view alias,
                                                                                    bool require_hardware);

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> create_software_signer(std::string_view alias);

}  // namespace dadur_keyring::platform::factory

namespace dadur_keyring {

// The best signer of the platform for `alias`.
std::expected<std::unique_ptr<HardwareSigner>, KeyringError> get_platform_signer(std::string_view alias);

}  // namespace dadur_keyring

#include "dadur-keyring/src/platform/factory.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "dadur-keyring/src/platform/ios.hpp"
#include "dadur-keyring/src/platform/security.hpp"
#include "dadur-keyring/src/software.hpp"

namespace dadur_keyring::platform::factory {
namespace {

namespace logging = dadur_base::log;
constexpr std::string_view kTarget = "dadur_keyring::platform::factory";

// What the platform offers: the Secure Enclave where a platform is installed, software otherwise.
struct Capabilities {
  HardwareType hardware_type;
  bool has_hardware;
};

Capabilities detect() {
  if (security::installed()) return {HardwareType::MacOsSecureEnclave, true};
  return {HardwareType::SoftwareOnly, false};
}

void log_declared(const HardwareSigner& signer) {
  auto descriptor = signer.storage_descriptor();
  std::string disk_path = "none";
  bool is_hardware = false;
  if (const auto* f = std::get_if<StorageSoftwareFile>(&descriptor)) disk_path = f->path.string();
  if (const auto* h = std::get_if<StorageHardware>(&descriptor)) {
    is_hardware = true;
    if (h->blob_path) disk_path = h->blob_path->string();
  }
  logging::info(kTarget, "create_hardware_signer: storage descriptor declared",
            {{"alias", signer.current_alias()},
             {"hardware_type", to_string(signer.hardware_type())},
             {"descriptor", to_string(descriptor)},
             {"is_hardware_backed", is_hardware},
             {"disk_path", disk_path}});
}

}  // namespace

std::filesystem::path software_key_directory() {
  if (const char* dir = std::getenv("DADUR_DATA_DIR"); dir != nullptr && dadur_base::utf8::is_valid(dir))
    return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / "Library/Application Support" / APPLICATION_IDENTIFIER;
  return ".";
}

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> create_hardware_signer(std::string_view alias,
                                                                                    bool require_hardware) {
  auto caps = detect();
  logging::info(kTarget, "create_hardware_signer: starting",
            {{"hardware_type", to_string(caps.hardware_type)},
             {"has_hardware", caps.has_hardware},
             {"require_hardware", require_hardware}});
  std::unique_ptr<HardwareSigner> signer;
  if (auto platform = security::installed()) {
    signer = std::make_unique<ios::SecureEnclaveSigner>(std::string(alias), std::move(platform));
    logging::info(kTarget, "Using Secure Enclave signer on macOS");
  } else {
    if (require_hardware) return std::unexpected(KeyringError::no_platform_support());
    auto software = create_software_signer(alias);
    if (!software) return std::unexpected(software.error());
    signer = std::move(*software);
    logging::info(kTarget, "Using software signer: no Secure Enclave on this platform");
  }
  log_declared(*signer);
  return signer;
}

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> create_software_signer(std::string_view alias) {
  auto signer = SoftwareSigner::create(std::string(alias), software_key_directory());
  if (!signer) return std::unexpected(signer.error());
  return std::make_unique<SoftwareSigner>(std::move(*signer));
}

}  // namespace dadur_keyring::platform::factory

namespace dadur_keyring {

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> get_platform_signer(std::string_view alias) {
  auto caps = platform::factory::detect();
  dadur_base::log::info("dadur_keyring", "Platform signer: detected capabilities",
                        {{"hardware_type", to_string(caps.hardware_type)}, {"has_hardware", caps.has_hardware}});
  dadur_base::log::info("dadur_keyring", fmt::format("Platform signer: attempting hardware signer (alias={})", alias));
  return platform::factory::create_hardware_signer(alias, false);
}

}  // namespace dadur_keyring

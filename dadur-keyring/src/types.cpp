#include "dadur-keyring/src/types.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_keyring {
namespace {

std::string quoted_path(const std::filesystem::path& p) { return dadur_base::debug_quote(p.string()); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view to_string(HardwareType type) {
  static constexpr std::string_view kNames[] = {
      "AndroidKeystore", "AndroidStrongbox", "IosSecureEnclave", "TpmDiscrete", "TpmFirmware",
      "IntelSgx",        "SoftwareOnly",     "AwsCloudHsm",      "AzureHsm",    "GcpCloudHsm",
      "YubiHsm",         "MacOsSecureEnclave", "ExternalSecureElement"};
  return kNames[static_cast<std::size_t>(type) - 1];
}

std::string_view to_string(ClassicalAlgorithm algorithm) {
  switch (algorithm) {
    case ClassicalAlgorithm::EcdsaP256: return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519: return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384: return "EcdsaP384";
  }
  return "EcdsaP256";
}

std::string_view to_string(KeyringScope scope) {
  switch (scope) {
    case KeyringScope::User: return "User";
    case KeyringScope::System: return "System";
    case KeyringScope::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string to_string(const StorageDescriptor& descriptor) {
  return std::visit(
      Overloaded{
          [](const StorageHardware& h) {
            return fmt::format("Hardware {{ hardware_type: {}, blob_path: {} }}", to_string(h.hardware_type),
                               h.blob_path ? fmt::format("Some({})", quoted_path(*h.blob_path)) : "None");
          },
          [](const StorageSoftwareFile& f) { return fmt::format("SoftwareFile {{ path: {} }}", quoted_path(f.path)); },
          [](const StorageSoftwareOsKeyring& k) {
            return fmt::format("SoftwareOsKeyring {{ backend: {}, scope: {} }}", dadur_base::debug_quote(k.backend),
                               to_string(k.scope));
          },
          [](const StorageInMemory&) { return std::string("InMemory"); },
      },
      descriptor);
}

std::string_view variant_name(const PlatformAttestation& attestation) {
  static constexpr std::string_view kNames[] = {"Android", "Ios", "Tpm", "Software", "ExternalSecureElement"};
  return kNames[attestation.index()];
}

}  // namespace dadur_keyring

#include "dadur-keyring/src/error.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_keyring {
namespace {

struct VariantText {
  std::string_view name;
  std::string_view field;    // empty: no field; "0": one unnamed field
  std::string_view display;  // "{}" stands for the field
};

constexpr VariantText kVariants[] = {
    {"NoPlatformSupport", "", "No hardware security module available on this platform"},
    {"HardwareNotAvailable", "reason", "Hardware not available: {}"},
    {"KeyNotFound", "alias", "Key not found: {}"},
    {"KeyAlreadyExists", "alias", "Key already exists: {}"},
    {"KeyGenerationFailed", "reason", "Key generation failed: {}"},
    {"SigningFailed", "reason", "Signing failed: {}"},
    {"AttestationFailed", "reason", "Attestation failed: {}"},
    {"AuthenticationRequired", "", "User authentication required"},
    {"AuthenticationFailed", "", "User authentication failed"},
    {"HardwareError", "reason", "Hardware security error: {}"},
    {"PlatformError", "message", "Platform error: {}"},
    {"SerializationError", "0", "Serialization error: {}"},
    {"InvalidConfiguration", "reason", "Invalid configuration: {}"},
    {"NotSupported", "operation", "Operation not supported: {}"},
    {"InitializationFailed", "reason", "Initialization failed: {}"},
    {"InvalidKey", "reason", "Invalid key: {}"},
    {"StorageFailed", "reason", "Storage failed: {}"},
    {"OperationFailed", "reason", "Operation failed: {}"},
};

const VariantText& variant(KeyringError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view to_string(KeyringError::Kind kind) { return variant(kind).name; }

std::string KeyringError::to_string() const {
  const auto& v = variant(kind_);
  if (v.field.empty()) return std::string(v.display);
  return fmt::format(fmt::runtime(v.display), text_);
}

std::string KeyringError::debug_string() const {
  const auto& v = variant(kind_);
  if (v.field.empty()) return std::string(v.name);
  if (v.field == "0") return fmt::format("{}({})", v.name, dadur_base::debug_quote(text_));
  return fmt::format("{} {{ {}: {} }}", v.name, v.field, dadur_base::debug_quote(text_));
}

}  // namespace dadur_keyring

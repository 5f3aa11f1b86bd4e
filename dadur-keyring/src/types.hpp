// What every signer reports about its key besides signing: the kind of hardware that holds
// it, where and how it is stored, and the platform's evidence for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/fwd.hpp"

namespace dadur_keyring {

using dadur_base::Bytes;
using dadur_base::ByteView;

// Kind of key protection; codes 1 to 13 in declaration order.
enum class HardwareType : std::uint8_t {
  AndroidKeystore = 1,
  AndroidStrongbox = 2,
  IosSecureEnclave = 3,
  TpmDiscrete = 4,
  TpmFirmware = 5,
  IntelSgx = 6,
  SoftwareOnly = 7,
  AwsCloudHsm = 8,
  AzureHsm = 9,
  GcpCloudHsm = 10,
  YubiHsm = 11,
  MacOsSecureEnclave = 12,
  ExternalSecureElement = 13,
};

// Algorithm of a HardwareSigner's key (a type of its own, apart from the hybrid record's).
enum class ClassicalAlgorithm : std::uint8_t { EcdsaP256 = 1, Ed25519 = 2, EcdsaP384 = 3 };

// Whose operating-system keyring holds a key.
enum class KeyringScope : std::uint8_t { User, System, Unknown };

std::string_view to_string(HardwareType type);
std::string_view to_string(ClassicalAlgorithm algorithm);
std::string_view to_string(KeyringScope scope);

// Where a signer keeps its key.
struct StorageHardware {
  HardwareType hardware_type;
  std::optional<std::filesystem::path> blob_path;
  bool operator==(const StorageHardware&) const = default;
};
struct StorageSoftwareFile {
  std::filesystem::path path;
  bool operator==(const StorageSoftwareFile&) const = default;
};
struct StorageSoftwareOsKeyring {
  std::string backend;
  KeyringScope scope;
  bool operator==(const StorageSoftwareOsKeyring&) const = default;
};
struct StorageInMemory {
  bool operator==(const StorageInMemory&) const = default;
};
using StorageDescriptor = std::variant<StorageHardware, StorageSoftwareFile, StorageSoftwareOsKeyring, StorageInMemory>;

// The text form written to logs, e.g. Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }.
std::string to_string(const StorageDescriptor& descriptor);

// The platform's evidence for a key.
struct AndroidAttestation {
  std::vector<Bytes> key_attestation_chain;
  std::optional<std::string> play_integrity_token;
  bool strongbox_backed = false;
  bool operator==(const AndroidAttestation&) const = default;
};

struct IosAttestation {
  bool secure_enclave = false;
  std::optional<Bytes> app_attest;
  std::optional<Bytes> device_check_token;
  bool operator==(const IosAttestation&) const = default;
};

struct PcrValue {
  std::uint8_t index = 0;
  Bytes digest;
  bool operator==(const PcrValue&) const = default;
};

struct TpmQuoteData {
  Bytes quoted;
  Bytes signature;
  Bytes pcr_selection;
  Bytes qualifying_data;
  std::optional<std::vector<PcrValue>> pcr_values;
  std::uint64_t timestamp = 0;
  bool operator==(const TpmQuoteData&) const = default;
};

struct TpmAttestation {
  std::string tpm_version;
  std::string manufacturer;
  bool discrete = false;
  std::optional<TpmQuoteData> quote;
  std::optional<Bytes> ek_cert;
  std::optional<Bytes> ak_public_key;
  bool operator==(const TpmAttestation&) const = default;
};

struct SoftwareAttestation {
  std::string key_derivation;
  std::string storage;
  std::string security_warning;
  bool operator==(const SoftwareAttestation&) const = default;
};

struct ExternalSecureElementAttestation {
  std::string hardware_class;
  Bytes attestation_cert_der;
  std::vector<Bytes> attestation_chain_der;
  std::optional<std::string> firmware;
  std::optional<std::uint32_t> serial;
  bool fips_certified = false;
  bool touch_always = false;
  bool operator==(const ExternalSecureElementAttestation&) const = default;
};

// Exactly one of five variants, in this order: Android, Ios, Tpm, Software, ExternalSecureElement.
using PlatformAttestation = std::variant<AndroidAttestation, IosAttestation, TpmAttestation, SoftwareAttestation,
                                         ExternalSecureElementAttestation>;

// The variant's name as the JSON form spells it ("Android", "Ios", ...).
std::string_view variant_name(const PlatformAttestation& attestation);

// The JSON form: an object with one member named after the variant, holding the record with
// every field (absent optionals as null) and byte strings as arrays of numbers 0 to 255. Object
// members are sorted by name when the value is written as text.
dadur_base::json::Value to_json(const PlatformAttestation& attestation);

// Reads the JSON form from a parsed document, with the JSON reader's messages ("missing field
// `{}`", "duplicate field `{}`", "invalid type: {}, expected struct TpmAttestation", ...).
std::expected<PlatformAttestation, dadur_base::json::Error> platform_attestation_from_json(
    const dadur_base::json::Value& value);

// The same from JSON text, where a member given twice is also seen ("duplicate field `{}`"): a
// parsed document keeps only the last of repeated members.
std::expected<PlatformAttestation, dadur_base::json::Error> platform_attestation_from_text(std::string_view text);

}  // namespace dadur_keyring

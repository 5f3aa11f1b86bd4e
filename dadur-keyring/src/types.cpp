#include "dadur-keyring/src/types.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/record.hpp"
#include "base/src/overloaded.hpp"

namespace dadur_keyring {
namespace {

std::string quoted_path(const std::filesystem::path& p) { return dadur_base::debug_quote(p.string()); }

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
      dadur_base::Overloaded{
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

// The JSON records of the attestation variants, found by the JSON layer through these
// declarations.
namespace {
using dadur_base::json::field;
using dadur_base::json::record;
}  // namespace

inline auto json_record(dadur_base::json::Tag<AndroidAttestation>) {
  return record<AndroidAttestation>("AndroidAttestation",
                                    field("key_attestation_chain", &AndroidAttestation::key_attestation_chain),
                                    field("play_integrity_token", &AndroidAttestation::play_integrity_token).write_null(),
                                    field("strongbox_backed", &AndroidAttestation::strongbox_backed));
}

inline auto json_record(dadur_base::json::Tag<IosAttestation>) {
  return record<IosAttestation>("IosAttestation", field("secure_enclave", &IosAttestation::secure_enclave),
                                field("app_attest", &IosAttestation::app_attest).write_null(),
                                field("device_check_token", &IosAttestation::device_check_token).write_null());
}

inline auto json_record(dadur_base::json::Tag<PcrValue>) {
  return record<PcrValue>("PcrValue", field("index", &PcrValue::index), field("digest", &PcrValue::digest));
}

inline auto json_record(dadur_base::json::Tag<TpmQuoteData>) {
  return record<TpmQuoteData>("TpmQuoteData", field("quoted", &TpmQuoteData::quoted),
                              field("signature", &TpmQuoteData::signature),
                              field("pcr_selection", &TpmQuoteData::pcr_selection),
                              field("qualifying_data", &TpmQuoteData::qualifying_data),
                              field("pcr_values", &TpmQuoteData::pcr_values).write_null(),
                              field("timestamp", &TpmQuoteData::timestamp));
}

inline auto json_record(dadur_base::json::Tag<TpmAttestation>) {
  return record<TpmAttestation>("TpmAttestation", field("tpm_version", &TpmAttestation::tpm_version),
                                field("manufacturer", &TpmAttestation::manufacturer),
                                field("discrete", &TpmAttestation::discrete),
                                field("quote", &TpmAttestation::quote).write_null(),
                                field("ek_cert", &TpmAttestation::ek_cert).write_null(),
                                field("ak_public_key", &TpmAttestation::ak_public_key).write_null());
}

inline auto json_record(dadur_base::json::Tag<SoftwareAttestation>) {
  return record<SoftwareAttestation>("SoftwareAttestation",
                                     field("key_derivation", &SoftwareAttestation::key_derivation),
                                     field("storage", &SoftwareAttestation::storage),
                                     field("security_warning", &SoftwareAttestation::security_warning));
}

inline auto json_record(dadur_base::json::Tag<ExternalSecureElementAttestation>) {
  using E = ExternalSecureElementAttestation;
  return record<E>("ExternalSecureElementAttestation", field("hardware_class", &E::hardware_class),
                   field("attestation_cert_der", &E::attestation_cert_der),
                   field("attestation_chain_der", &E::attestation_chain_der),
                   field("firmware", &E::firmware).write_null(), field("serial", &E::serial).write_null(),
                   field("fips_certified", &E::fips_certified), field("touch_always", &E::touch_always));
}

// The variants carry their records as newtype alternatives, so a record of the wrong type is
// reported as "struct SoftwareAttestation" and so on.
template <class T>
struct Newtype {
  T value;
};
using WireAttestation =
    std::variant<Newtype<AndroidAttestation>, Newtype<IosAttestation>, Newtype<TpmAttestation>,
                 Newtype<SoftwareAttestation>, Newtype<ExternalSecureElementAttestation>>;

inline auto json_variant(dadur_base::json::Tag<WireAttestation>) {
  return dadur_base::json::externally_tagged<WireAttestation>(
      "PlatformAttestation", {"Android", "Ios", "Tpm", "Software", "ExternalSecureElement"});
}

}  // namespace dadur_keyring

template <class T>
struct dadur_base::json::Codec<dadur_keyring::Newtype<T>> {
  static std::expected<dadur_keyring::Newtype<T>, Error> read(Reader& r) {
    auto v = Codec<T>::read(r);
    if (!v) return std::unexpected(v.error());
    return dadur_keyring::Newtype<T>{std::move(*v)};
  }
  static void write(std::string& out, const dadur_keyring::Newtype<T>& v) { Codec<T>::write(out, v.value); }
  static Value to_value(const dadur_keyring::Newtype<T>& v) { return Codec<T>::to_value(v.value); }
};

namespace dadur_keyring {
namespace {

WireAttestation to_wire(const PlatformAttestation& a) {
  return std::visit([](const auto& record) -> WireAttestation { return Newtype<std::decay_t<decltype(record)>>{record}; },
                    a);
}

std::expected<PlatformAttestation, dadur_base::json::Error> from_wire(
    std::expected<WireAttestation, dadur_base::json::Error> wire) {
  if (!wire) return std::unexpected(wire.error());
  return std::visit([](auto& n) -> PlatformAttestation { return std::move(n.value); }, *wire);
}

}  // namespace

dadur_base::json::Value to_json(const PlatformAttestation& attestation) {
  return dadur_base::json::to_value(to_wire(attestation));
}

std::expected<PlatformAttestation, dadur_base::json::Error> platform_attestation_from_json(
    const dadur_base::json::Value& value) {
  return from_wire(dadur_base::json::from_value<WireAttestation>(value));
}

std::expected<PlatformAttestation, dadur_base::json::Error> platform_attestation_from_text(std::string_view text) {
  return from_wire(dadur_base::json::from_text<WireAttestation>(text));
}

}  // namespace dadur_keyring

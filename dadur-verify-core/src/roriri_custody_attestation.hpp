// Roriri custody attestation: a holder's proof that the Ed25519 key it signs with lives on a
// FIPS-certified YubiKey, in PIV slot 9c, with a touch required for every signature.
//
// The attestation is a signed VUV object of kind "roriri_holder_custody_attestation" whose body
// carries a signed envelope of commitments (SHA-256 of the holder's ML-DSA-65 key, of the slot
// 9c attestation certificate and of each chain certificate, and the custody tier), the holder's
// bound hybrid signature over the envelope's RFC 8785 bytes, and the certificates themselves as
// hex DER evidence. Verification checks every commitment against its evidence before the
// evidence is used, takes the holder's identity and keys from the pinned entry (never from the
// attestation), and verifies the certificate chain up to a pinned vendor root. Certificate
// validity periods, subjects and key-usage extensions are not examined.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "dadur-keyring/src/types.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "dadur-verify-core/src/threshold.hpp"
#include "dadur-verify-core/src/vuv_outbox.hpp"

namespace dadur_verify_core::roriri_custody_attestation {

using dadur_base::Bytes;
using dadur_base::ByteView;

inline constexpr std::string_view CUSTODY_KIND = "roriri_holder_custody_attestation";
inline constexpr std::string_view PORTABLE_2FA = "portable_2fa";
inline constexpr std::string_view HARDWARE_CLASS = "YubiKey_5_FIPS";

class CustodyError {
 public:
  enum class Kind : std::uint8_t {
    NotCustodyAttestation,
    MalformedField,
    BadSignature,
    CertificateParse,
    ChainInvalid,
    KeyMismatch,
    FloorNotMet,
  };

  static CustodyError make(Kind kind, std::string text = {}) { return CustodyError(kind, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "not a custody attestation: kind {:?}", "malformed custody attestation: field {:?}",
  // "bundle hybrid signature did not verify", "could not parse {} certificate",
  // "attestation chain invalid: {}", "the attested key is not the holder's federation Ed25519
  // key", "custody floor not met: {}".
  std::string to_string() const;

  bool operator==(const CustodyError&) const = default;

 private:
  CustodyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct CustodyVerdict {
  std::string hardware_class;
  std::string custody_tier;
  std::string firmware;  // empty when unknown
  std::optional<std::uint32_t> serial;
  bool fips_certified = false;
  bool touch_always = false;

  bool operator==(const CustodyVerdict&) const = default;
};

// Lowercase hex of the SHA-256 of `data`.
using dadur_verify_core::sha256_hex;

// The custody envelope {"custody_tier","ed25519_public_key_base64","holder_key_id",
// "mldsa65_public_key_sha256","signed_at","yubikey_attestation_chain_sha256",
// "yubikey_piv_attestation_9c_sha256"}. Never fails.
dadur_base::json::Value custody_envelope(std::string_view holder_key_id, std::string_view ed25519_public_key_base64,
                                         std::string_view mldsa65_public_key_sha256,
                                         std::string_view yubikey_piv_attestation_9c_sha256,
                                         std::span<const std::string> yubikey_attestation_chain_sha256,
                                         std::string_view custody_tier, std::string_view signed_at);

// The member's string; MalformedField naming the member when it is absent or not a string.
std::expected<std::string, CustodyError> str_field(const dadur_base::json::Value& value, std::string_view name);

// Checks the slot 9c certificate against the chain (f9 device certificate first) and the vendor
// root, then the attested key, the FIPS mark on the f9 certificate and the touch policy.
std::expected<CustodyVerdict, CustodyError> verify_yubikey_piv_attestation(ByteView attestation_9c_der,
                                                                           std::span<const Bytes> chain_der,
                                                                           ByteView vendor_root_der,
                                                                           ByteView expected_ed25519_public_key);

std::expected<CustodyVerdict, CustodyError> verify_roriri_custody_attestation(const vuv_outbox::SignedVuvObject& attestation,
                                                                              const threshold::ThresholdMember& holder,
                                                                              ByteView vendor_root_der);

// Re-reads the evidence of an attestation that verify_roriri_custody_attestation accepted
// (nothing is verified again).
std::expected<dadur_keyring::PlatformAttestation, CustodyError> custody_attestation_to_platform_attestation(
    const vuv_outbox::SignedVuvObject& attestation, const CustodyVerdict& verdict);

// The pinned vendor root certificate, read from a PEM or DER file, as DER. Failures:
// IntegrityError "reading pinned vendor root {}: {}" or "pinned vendor root {} is not an X.509
// certificate".
std::expected<Bytes, VerifyError> load_vendor_root(const std::filesystem::path& path);

}  // namespace dadur_verify_core::roriri_custody_attestation

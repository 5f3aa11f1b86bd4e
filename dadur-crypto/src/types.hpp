// The hybrid signature record: one classical and one post-quantum signature, each carried with
// the public key that verifies it, plus the scheme tag and the signing mode.
//
// The record is embedded in signed objects across the system and exchanged with peers in its
// compact JSON form, which every writer produces byte for byte the same way (see the JSON
// functions below). The record itself validates nothing: the verifiers in ed25519.hpp and
// ml_dsa.hpp check lengths and signatures.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"

namespace dadur_crypto {

using dadur_base::Bytes;
using dadur_base::ByteView;

// Tag of the hybrid-signature scheme and its version.
using CryptoKind = std::array<std::uint8_t, 4>;

// "KAV1": the tag every record this system creates carries.
inline constexpr CryptoKind CRYPTO_KIND_KAV1{75, 65, 86, 49};

// Classical algorithm of a hybrid signature record. The values are the declared one-byte codes;
// JSON carries the name (to_string), never the code.
enum class ClassicalAlgorithm : std::uint8_t {
  EcdsaP256 = 1,
  Ed25519 = 2,
  EcdsaP384 = 3,
};

// Post-quantum algorithm of a hybrid signature record. The SLH-DSA codes are 10 and 11.
enum class PqcAlgorithm : std::uint8_t {
  MlDsa44 = 1,
  MlDsa65 = 2,
  MlDsa87 = 3,
  SlhDsaSha2_128s = 10,
  SlhDsaSha2_256s = 11,
};

enum class SignatureMode : std::uint8_t {
  ClassicalOnly = 1,
  HybridRequired = 2,
  PqcOnly = 3,
};

// The JSON names, exactly as written ("Ed25519", "MlDsa65", "HybridRequired", ...).
std::string_view to_string(ClassicalAlgorithm algorithm);
std::string_view to_string(PqcAlgorithm algorithm);
std::string_view to_string(SignatureMode mode);

// All values of each enumeration in declaration order.
inline constexpr std::array<ClassicalAlgorithm, 3> ALL_CLASSICAL_ALGORITHMS{
    ClassicalAlgorithm::EcdsaP256, ClassicalAlgorithm::Ed25519, ClassicalAlgorithm::EcdsaP384};
inline constexpr std::array<PqcAlgorithm, 5> ALL_PQC_ALGORITHMS{PqcAlgorithm::MlDsa44, PqcAlgorithm::MlDsa65,
                                                                PqcAlgorithm::MlDsa87, PqcAlgorithm::SlhDsaSha2_128s,
                                                                PqcAlgorithm::SlhDsaSha2_256s};
inline constexpr std::array<SignatureMode, 3> ALL_SIGNATURE_MODES{
    SignatureMode::ClassicalOnly, SignatureMode::HybridRequired, SignatureMode::PqcOnly};

// Exact, case-sensitive lookups by JSON name.
std::optional<ClassicalAlgorithm> classical_algorithm_from_name(std::string_view name);
std::optional<PqcAlgorithm> pqc_algorithm_from_name(std::string_view name);
std::optional<SignatureMode> signature_mode_from_name(std::string_view name);

// The classical component: algorithm, raw signature (Ed25519: 64 bytes) and raw public key
// (Ed25519: 32 bytes).
struct TaggedClassicalSignature {
  ClassicalAlgorithm algorithm = ClassicalAlgorithm::Ed25519;
  Bytes signature;
  Bytes public_key;

  bool operator==(const TaggedClassicalSignature&) const = default;
};

// The post-quantum component: algorithm, raw signature (ML-DSA-65: 3309 bytes) and raw public
// key (ML-DSA-65: 1952 bytes).
struct TaggedPqcSignature {
  PqcAlgorithm algorithm = PqcAlgorithm::MlDsa65;
  Bytes signature;
  Bytes public_key;

  bool operator==(const TaggedPqcSignature&) const = default;
};

// The self-describing hybrid signature record. Every record this system creates carries
// CRYPTO_KIND_KAV1, MlDsa65 in `pqc` and SignatureMode::HybridRequired.
struct HybridSignature {
  CryptoKind crypto_kind = CRYPTO_KIND_KAV1;
  TaggedClassicalSignature classical;
  TaggedPqcSignature pqc;
  SignatureMode mode = SignatureMode::HybridRequired;

  bool operator==(const HybridSignature&) const = default;
};

// The compact JSON form: members in declaration order, no whitespace, `crypto_kind` and the byte
// vectors as arrays of decimal numbers, enumerations as their names:
//   {"crypto_kind":[75,65,86,49],"classical":{"algorithm":"Ed25519","signature":[...],
//    "public_key":[...]},"pqc":{"algorithm":"MlDsa65",...},"mode":"HybridRequired"}
std::string to_json(const HybridSignature& signature);

// Reads the JSON form. Every member is required ("missing field `{}`"); a repeated member fails
// ("duplicate field `{}`"); unknown members are skipped; `crypto_kind` must be four integers
// 0..255 and the byte vectors arrays of integers 0..255; enumeration names match exactly
// ("unknown variant `{}`, expected ..."). The positional form (an array of the members in
// order) is accepted too. Lengths, algorithms and the kind are not checked against each other.
std::expected<HybridSignature, dadur_base::json::Error> hybrid_signature_from_json(std::string_view text);

}  // namespace dadur_crypto

// The JSON codec of HybridSignature, for records that embed one (signed tree heads, receipts, ...).
DADUR_JSON_DECLARE_CODEC(dadur_crypto::HybridSignature)

// Fountain-coded content as the node keeps it: a producer cuts a content unit into n_source
// source and k_repair repair symbols of symbol_size bytes and hands over one signed manifest and
// any subset of the symbols. The node never codes or decodes; it keeps the reconstruction
// thresholds, the signed hash of every symbol and the producer's hybrid signature.
//
// JSON forms: every member required (a missing one is named), other members ignored, a repeated
// one refused; an array of the values in field order is read too. symbol_bytes is an array of
// integers 0..255. Manifests and symbols are written back with each object's members sorted by
// name; FountainHeldMeta in its field order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"
#include "persist/verify/verify.hpp"

namespace dadur_persist::fountain::types {

using dadur_base::Bytes;

// The only manifest_version this build knows.
inline constexpr std::uint16_t MANIFEST_VERSION_V1 = 1;

// The signed header of one content unit; kept for good once admitted. The first ten fields are
// covered by the signature; the V1 field set is frozen.
struct FountainManifestV1 {
  std::string content_id;
  std::string corpus_kind;
  std::uint16_t manifest_version = MANIFEST_VERSION_V1;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t symbol_size = 0;
  std::uint64_t original_content_length = 0;
  std::uint32_t min_viable_symbols = 0;
  // Lowercase hex SHA-256 of each symbol's bytes, indexed by symbol_id.
  std::vector<std::string> symbol_hashes;
  // The corpus's own header; admission reads its pubkey_ed25519 and pubkey_ml_dsa_65.
  dadur_base::json::Value envelope;
  // Base64 Ed25519 signature over canonical_bytes().
  std::string signature;
  // Base64 ML-DSA-65 signature over canonical_bytes() followed by the Ed25519 signature.
  std::string signature_ml_dsa_65;
  // Key identifier of the producer's ML-DSA-65 key.
  std::string pqc_key_id;

  // A text member of the envelope; null when the envelope is not an object or the member is
  // missing or not a string.
  const std::string* envelope_text(std::string_view member) const;

  // The ten signed members as a JSON object.
  dadur_base::json::Value canonical_value() const;
  // The canonical value in the Python-dump form: what the producer signs.
  std::expected<Bytes, verify::Error> canonical_bytes() const;

  static std::expected<FountainManifestV1, dadur_base::json::Error> from_json(std::string_view text);
  // Members sorted by name.
  std::string to_json() const;

  bool operator==(const FountainManifestV1&) const = default;
};

// One symbol; evicted highest retention_priority first.
struct FountainSymbolV1 {
  std::string content_id;
  std::uint32_t symbol_id = 0;
  std::uint8_t retention_priority = 0;
  Bytes symbol_bytes;

  bool operator==(const FountainSymbolV1&) const = default;
};

// A JSON array of symbols.
std::expected<std::vector<FountainSymbolV1>, dadur_base::json::Error> symbols_from_json(std::string_view text);
std::string symbols_to_json(const std::vector<FountainSymbolV1>& symbols);

// What a read of one stored content unit gives, by how many of its symbols are still held (every
// one re-verified against the manifest's signed hash): at least n_source is Full, at least
// min_viable_symbols is Partial, fewer is the manifest alone. Symbols ascend by symbol_id.
struct FountainContent {
  enum class Kind : std::uint8_t { Full, Partial, EnvelopeOnly };

  Kind kind = Kind::EnvelopeOnly;
  FountainManifestV1 manifest;
  std::vector<FountainSymbolV1> symbols;  // empty for EnvelopeOnly
  std::uint32_t present = 0;              // Partial: the number of symbols held

  bool operator==(const FountainContent&) const = default;
};

// The summary of one held content unit.
struct FountainHeldMeta {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::uint64_t original_content_length = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t min_viable_symbols = 0;
  std::uint32_t symbol_size = 0;
  std::uint32_t held_symbols = 0;
  bool recoverable = false;
  std::string admitted_at;

  // The summary of a stored manifest with the store's count and admission time; recoverable
  // when at least min_viable_symbols symbols are held.
  static FountainHeldMeta of(const FountainManifestV1& manifest, std::uint32_t held_symbols, std::string admitted_at);

  bool operator==(const FountainHeldMeta&) const = default;
};

// A JSON array of held content, in the given order, each in its field order.
std::string held_meta_to_json(const std::vector<FountainHeldMeta>& held);

// Retention tiers, from most to fewest symbols kept; written "full", "t2", ..., "t5".
enum class FountainTier : std::uint8_t { Full, T2, T3, T4, T5 };

std::string_view to_string(FountainTier tier);

}  // namespace dadur_persist::fountain::types

DADUR_JSON_DECLARE_CODEC(dadur_persist::fountain::types::FountainManifestV1)
DADUR_JSON_DECLARE_CODEC(dadur_persist::fountain::types::FountainSymbolV1)
DADUR_JSON_DECLARE_CODEC(dadur_persist::fountain::types::FountainHeldMeta)

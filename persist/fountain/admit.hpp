// The gate every fountain manifest and its symbols pass before anything is stored.
//
// The manifest needs both halves of its hybrid signature (Strict: no classical-only or pending
// signature), checked against the keys its own envelope carries; when the federation directory
// holds a key record under the manifest's pqc_key_id, those envelope keys must be that record's
// keys, so no one publishes under another publisher's key identifier. Every symbol offered with
// it must belong to it, lie inside the coded range, appear once and hash to its signed entry.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "persist/fountain/types.hpp"
#include "persist/verify/key_directory.hpp"

namespace dadur_persist::fountain::admit {

using types::FountainManifestV1;
using types::FountainSymbolV1;

class FountainAdmitError {
 public:
  // Declaration order fixes the kind tokens.
  enum class Kind : std::uint8_t {
    HybridRequired,
    HybridVerify,
    Canonicalization,
    UnsupportedManifestVersion,
    SymbolHashesLenMismatch,
    SymbolIdOutOfRange,
    DuplicateSymbolId,
    SymbolContentIdMismatch,
    SymbolHashMismatch,
    // The store already holds a different manifest for the unit's (content_id, corpus_kind).
    ManifestConflict,
  };

  static FountainAdmitError hybrid_required() { return FountainAdmitError(Kind::HybridRequired); }
  static FountainAdmitError hybrid_verify(std::string text) { return FountainAdmitError(Kind::HybridVerify, std::move(text)); }
  static FountainAdmitError canonicalization(std::string text) {
    return FountainAdmitError(Kind::Canonicalization, std::move(text));
  }
  static FountainAdmitError unsupported_manifest_version(std::uint16_t got, std::uint16_t supported);
  static FountainAdmitError symbol_hashes_len_mismatch(std::uint64_t got, std::uint64_t expected);
  static FountainAdmitError symbol_id_out_of_range(std::uint32_t symbol_id, std::uint64_t total);
  static FountainAdmitError duplicate_symbol_id(std::uint32_t symbol_id);
  static FountainAdmitError symbol_content_id_mismatch(std::string symbol, std::string manifest);
  static FountainAdmitError symbol_hash_mismatch(std::uint32_t symbol_id, std::string got, std::string expected);
  static FountainAdmitError manifest_conflict(std::string content_id, std::string corpus_kind);

  Kind kind() const { return kind_; }
  // The carried text of HybridVerify and Canonicalization.
  const std::string& text() const { return text_; }
  // got / expected: the version numbers, the counts or the hashes (or, for ManifestConflict, the
  // content_id and the corpus_kind), as each variant has them.
  std::uint64_t got() const { return got_; }
  std::uint64_t expected() const { return expected_; }
  std::uint32_t symbol_id() const { return symbol_id_; }
  const std::string& got_text() const { return got_text_; }
  const std::string& expected_text() const { return expected_text_; }

  std::string to_string() const;
  // "fountain_admit_hybrid_required", ...
  std::string_view kind_token() const;

  bool operator==(const FountainAdmitError&) const = default;

 private:
  explicit FountainAdmitError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t got_ = 0;
  std::uint64_t expected_ = 0;
  std::uint32_t symbol_id_ = 0;
  std::string got_text_;
  std::string expected_text_;
};

// What a key directory answers (as its failure text) for a key it holds that is no longer in
// force (expired or revoked): the gate refuses the manifest with HybridVerify and this text alone.
// A key the directory does not hold at all is no refusal: the envelope's keys stand.
inline constexpr std::string_view KEY_NOT_IN_FORCE = "verify_unknown_key";

// Accepts the manifest and the offered symbols (possibly none), or names the first failure.
// Looks up the manifest's pqc_key_id in `directory`; changes nothing.
std::expected<void, FountainAdmitError> check_admission_via_envelope(const FountainManifestV1& manifest,
                                                                     std::span<const FountainSymbolV1> symbols,
                                                                     const verify::key_directory::KeyDirectory& directory);

// SHA-256 of the bytes as 64 lowercase hex characters.
std::string symbol_sha256_hex(dadur_base::ByteView bytes);

}  // namespace dadur_persist::fountain::admit

#include "persist/fountain/admit.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::fountain::admit {
namespace {

using verify::hybrid::HybridPolicy;
using verify::hybrid::VerifyError;
using verify::key_directory::KeyDirectory;
using verify::key_directory::KeyRecord;

// True when `text` is standard base64 of exactly the bytes `key` holds.
bool same_key(const std::optional<std::string>& text, const dadur_base::Bytes& key) {
  if (!text) return false;
  auto decoded = dadur_base::base64::decode(*text, dadur_base::base64::Variant::Standard);
  return decoded && *decoded == key;
}

// The envelope keys against the directory's record for the manifest's pqc_key_id. The
// envelope keys have already verified the signature, so they decode.
std::expected<void, FountainAdmitError> check_publisher(const FountainManifestV1& manifest, std::string_view ed_b64,
                                                        std::string_view ml_b64, const KeyDirectory& directory) {
  auto record = directory.lookup_public_key(manifest.pqc_key_id);
  if (!record) {
    if (record.error().to_string() == KEY_NOT_IN_FORCE) return std::unexpected(FountainAdmitError::hybrid_verify(std::string(KEY_NOT_IN_FORCE)));
    return std::unexpected(FountainAdmitError::hybrid_verify("federation directory lookup: " + record.error().to_string()));
  }
  if (!*record) return {};  // an unknown publisher: relayed content still flows
  const KeyRecord& keys = **record;
  auto ed = dadur_base::base64::decode(ed_b64);
  auto ml = dadur_base::base64::decode(ml_b64);
  if (!ed || !ml || !same_key(keys.pubkey_ed25519_base64, *ed) || !same_key(keys.pubkey_ml_dsa_65_base64, *ml)) {
    return std::unexpected(
        FountainAdmitError::hybrid_verify("manifest envelope keys differ from the directory's keys for pqc_key_id"));
  }
  return {};
}

}  // namespace

FountainAdmitError FountainAdmitError::unsupported_manifest_version(std::uint16_t got, std::uint16_t supported) {
  FountainAdmitError e(Kind::UnsupportedManifestVersion);
  e.got_ = got;
  e.expected_ = supported;
  return e;
}

FountainAdmitError FountainAdmitError::symbol_hashes_len_mismatch(std::uint64_t got, std::uint64_t expected) {
  FountainAdmitError e(Kind::SymbolHashesLenMismatch);
  e.got_ = got;
  e.expected_ = expected;
  return e;
}

FountainAdmitError FountainAdmitError::symbol_id_out_of_range(std::uint32_t symbol_id, std::uint64_t total) {
  FountainAdmitError e(Kind::SymbolIdOutOfRange);
  e.symbol_id_ = symbol_id;
  e.expected_ = total;
  return e;
}

FountainAdmitError FountainAdmitError::duplicate_symbol_id(std::uint32_t symbol_id) {
  FountainAdmitError e(Kind::DuplicateSymbolId);
  e.symbol_id_ = symbol_id;
  return e;
}

FountainAdmitError FountainAdmitError::symbol_content_id_mismatch(std::string symbol, std::string manifest) {
  FountainAdmitError e(Kind::SymbolContentIdMismatch);
  e.got_text_ = std::move(symbol);
  e.expected_text_ = std::move(manifest);
  return e;
}

FountainAdmitError FountainAdmitError::symbol_hash_mismatch(std::uint32_t symbol_id, std::string got,
                                                            std::string expected) {
  FountainAdmitError e(Kind::SymbolHashMismatch);
  e.symbol_id_ = symbol_id;
  e.got_text_ = std::move(got);
  e.expected_text_ = std::move(expected);
  return e;
}

FountainAdmitError FountainAdmitError::manifest_conflict(std::string content_id, std::string corpus_kind) {
  FountainAdmitError e(Kind::ManifestConflict);
  e.got_text_ = std::move(content_id);
  e.expected_text_ = std::move(corpus_kind);
  return e;
}

std::string FountainAdmitError::to_string() const {
  switch (kind_) {
    case Kind::HybridRequired:
      return "fountain manifest classical-only / hybrid-pending rejected (Strict) \u2014 #225 hard cut";
    case Kind::HybridVerify: return "fountain manifest hybrid verify failed: " + text_;
    case Kind::Canonicalization: return "fountain manifest canonicalization failed: " + text_;
    case Kind::UnsupportedManifestVersion:
      return fmt::format("unsupported fountain manifest_version {} (this build supports {})", got_, expected_);
    case Kind::SymbolHashesLenMismatch: return fmt::format("symbol_hashes len {} != n_source + k_repair ({})", got_, expected_);
    case Kind::SymbolIdOutOfRange: return fmt::format("symbol_id {} out of range (total {})", symbol_id_, expected_);
    case Kind::DuplicateSymbolId: return fmt::format("duplicate symbol_id {} in the provided set", symbol_id_);
    case Kind::SymbolContentIdMismatch:
      return fmt::format("symbol content_id {} != manifest content_id {}", dadur_base::debug_quote(got_text_),
                         dadur_base::debug_quote(expected_text_));
    case Kind::SymbolHashMismatch:
      return fmt::format("symbol {} sha256 {} != signed hash {}", symbol_id_, got_text_, expected_text_);
    case Kind::ManifestConflict:
      return fmt::format("fountain manifest differs from the stored manifest for ({}, {})", got_text_, expected_text_);
  }
  return {};
}

std::string_view FountainAdmitError::kind_token() const {
  switch (kind_) {
    case Kind::HybridRequired: return "fountain_admit_hybrid_required";
    case Kind::HybridVerify: return "fountain_admit_hybrid_verify";
    case Kind::Canonicalization: return "fountain_admit_canonicalization";
    case Kind::UnsupportedManifestVersion: return "fountain_admit_unsupported_version";
    case Kind::SymbolHashesLenMismatch: return "fountain_admit_symbol_hashes_len";
    case Kind::SymbolIdOutOfRange: return "fountain_admit_symbol_id_range";
    case Kind::DuplicateSymbolId: return "fountain_admit_duplicate_symbol_id";
    case Kind::SymbolContentIdMismatch: return "fountain_admit_symbol_content_id";
    case Kind::SymbolHashMismatch: return "fountain_admit_symbol_hash";
    case Kind::ManifestConflict: return "fountain_admit_manifest_conflict";
  }
  return {};
}

std::expected<void, FountainAdmitError> check_admission_via_envelope(const FountainManifestV1& manifest,
                                                                     std::span<const FountainSymbolV1> symbols,
                                                                     const KeyDirectory& directory) {
  const std::string* ed_key = manifest.envelope_text("pubkey_ed25519");
  if (ed_key == nullptr) return std::unexpected(FountainAdmitError::hybrid_verify("manifest envelope missing pubkey_ed25519"));
  const std::string* ml_key = manifest.envelope_text("pubkey_ml_dsa_65");
  if (manifest.manifest_version != types::MANIFEST_VERSION_V1) {
    return std::unexpected(
        FountainAdmitError::unsupported_manifest_version(manifest.manifest_version, types::MANIFEST_VERSION_V1));
  }
  if (manifest.signature_ml_dsa_65.empty()) return std::unexpected(FountainAdmitError::hybrid_required());
  auto message = manifest.canonical_bytes();
  if (!message) return std::unexpected(FountainAdmitError::canonicalization(message.error().to_string()));

  std::optional<std::string_view> ml_key_text;
  if (ml_key != nullptr) ml_key_text = *ml_key;
  auto verified = verify::hybrid::verify_hybrid(*message, manifest.signature, manifest.signature_ml_dsa_65, *ed_key,
                                                ml_key_text, HybridPolicy::strict(), std::nullopt);
  if (!verified) {
    if (verified.error().kind() == VerifyError::Kind::PendingRejected)
      return std::unexpected(FountainAdmitError::hybrid_required());
    return std::unexpected(FountainAdmitError::hybrid_verify(std::string(verified.error().kind_code())));
  }
  // verify_hybrid succeeded with an ML-DSA-65 signature, so the envelope carries that key.
  if (auto bound = check_publisher(manifest, *ed_key, *ml_key, directory); !bound) return bound;

  const std::uint64_t total = std::uint64_t{manifest.n_source} + manifest.k_repair;
  if (manifest.symbol_hashes.size() != total)
    return std::unexpected(FountainAdmitError::symbol_hashes_len_mismatch(manifest.symbol_hashes.size(), total));
  if (symbols.empty()) return {};

  std::unordered_set<std::uint32_t> seen;
  seen.reserve(symbols.size());
  for (const auto& symbol : symbols) {
    if (symbol.content_id != manifest.content_id)
      return std::unexpected(FountainAdmitError::symbol_content_id_mismatch(symbol.content_id, manifest.content_id));
    if (symbol.symbol_id >= total) return std::unexpected(FountainAdmitError::symbol_id_out_of_range(symbol.symbol_id, total));
    if (!seen.insert(symbol.symbol_id).second)
      return std::unexpected(FountainAdmitError::duplicate_symbol_id(symbol.symbol_id));
    std::string hash = symbol_sha256_hex(symbol.symbol_bytes);
    const std::string& signed_hash = manifest.symbol_hashes[symbol.symbol_id];
    if (hash != signed_hash)
      return std::unexpected(FountainAdmitError::symbol_hash_mismatch(symbol.symbol_id, std::move(hash), signed_hash));
  }
  return {};
}

std::string symbol_sha256_hex(dadur_base::ByteView bytes) { return dadur_verify_core::sha256_hex(bytes); }

}  // namespace dadur_persist::fountain::admit

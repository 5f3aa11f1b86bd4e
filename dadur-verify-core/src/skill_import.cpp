#include "dadur-verify-core/src/skill_import.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/debug_quote.hpp"
#include "base/src/json/write.hpp"
#include "base/src/json/record.hpp"
#include "base/src/result.hpp"

namespace dadur_verify_core::skill_import {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<SkillImportManifest>) {
  using json::field;
  return json::record<SkillImportManifest>(
      "SkillImportManifest", field("source", &SkillImportManifest::source),
      field("skill_manifest_sha256", &SkillImportManifest::skill_manifest_sha256),
      field("signer_identity", &SkillImportManifest::signer_identity),
      field("import_timestamp", &SkillImportManifest::import_timestamp),
      field("capability_declaration", &SkillImportManifest::capability_declaration),
      field("valid_until", &SkillImportManifest::valid_until), field("signature", &SkillImportManifest::signature));
}

}  // namespace dadur_verify_core::skill_import

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::skill_import::SkillImportManifest)

namespace dadur_verify_core::skill_import {

namespace {

// An excerpt of received text in quoted form: its first `n` bytes, or all of it when shorter or
// when the cut would split a character.
std::string excerpt(std::string_view text, std::size_t n) {
  return dadur_base::debug_quote(dadur_base::prefix_on_char_boundary_or_whole(text, n));
}

std::string byte_char(char c) { return dadur_base::debug_quote_char(static_cast<char32_t>(static_cast<unsigned char>(c))); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

VerifyError violation(std::string message) { return VerifyError::integrity(std::move(message)); }

std::expected<void, VerifyError> check_canonical_hex64(std::string_view value, std::string_view field) {
  if (value.size() != 64)
    return std::unexpected(violation(
        fmt::format("{}: §0.6 violation — expected 64 hex chars, got {} ({})", field, value.size(), excerpt(value, 16))));
  if (value.starts_with("0x") || value.starts_with("0X"))
    return std::unexpected(violation(fmt::format("{}: §0.6 violation — `0x` prefix not allowed in canonical hex", field)));
  if (!std::all_of(value.begin(), value.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
    return std::unexpected(
        violation(fmt::format("{}: §0.6 violation — non-lowercase-hex char in {}", field, excerpt(value, 16))));
  return {};
}

}  // namespace

std::string_view to_string(SourceType type) {
  switch (type) {
    case SourceType::Registry: return "Registry";
    case SourceType::Direct: return "Direct";
    case SourceType::Local: return "Local";
  }
  return {};
}

std::expected<SourceType, VerifyError> SkillImportManifest::source_type() const {
  if (source.starts_with("registry:")) return SourceType::Registry;
  if (source.starts_with("direct:")) return SourceType::Direct;
  if (source.starts_with("local:")) return SourceType::Local;
  return std::unexpected(VerifyError::integrity(fmt::format(
      "SkillImportManifest source prefix not in {{registry:,direct:,local:}}: {}", excerpt(source, 32))));
}

std::string SkillImportManifest::canonical_capabilities_json() const {
  std::vector<std::string> sorted = capability_declaration;
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, sorted[i]);
  }
  return out + "]";
}

std::string SkillImportManifest::canonical_bytes() const {
  return fmt::format(
      "dadur.skill_import.v1\nsource={}\nskill_manifest_sha256={}\nsigner_identity={}\nimport_timestamp={}\n"
      "capability_declaration={}\nvalid_until={}",
      source, skill_manifest_sha256, signer_identity, import_timestamp, canonical_capabilities_json(),
      valid_until ? *valid_until : std::string());
}

std::expected<SkillImportManifest, json::Error> skill_import_manifest_from_text(std::string_view text) {
  return json::from_text<SkillImportManifest>(text);
}

std::expected<void, VerifyError> check_canonical_rfc3339(std::string_view value, std::string_view field) {
  if (value.size() != 24)
    return std::unexpected(violation(fmt::format("{}: §0.5 violation — expected 24-char canonical form, got {} ({})", field,
                                                 value.size(), excerpt(value, 24))));
  struct Separator {
    std::size_t position;
    char expected;
    std::string_view description;
  };
  static constexpr Separator separators[] = {{4, '-', "`-`"},  {7, '-', "`-`"},  {10, 'T', "`T`"},
                                             {13, ':', "`:`"}, {16, ':', "`:`"}, {19, '.', "`.` (millisecond separator)"},
                                             {23, 'Z', "`Z` (UTC suffix)"}};
  for (const auto& s : separators) {
    if (value[s.position] != s.expected)
      return std::unexpected(violation(fmt::format("{}: §0.5 violation — expected {} at position {}, got {}", field,
                                                   s.description, s.position, byte_char(value[s.position]))));
  }
  static constexpr std::pair<std::size_t, std::size_t> digit_groups[] = {{0, 3},   {5, 6},   {8, 9},  {11, 12},
                                                                         {14, 15}, {17, 18}, {20, 22}};
  for (const auto& [first, last] : digit_groups) {
    for (std::size_t i = first; i <= last; ++i) {
      if (!is_digit(value[i]))
        return std::unexpected(
            violation(fmt::format("{}: §0.5 violation — non-digit at position {} ({})", field, i, byte_char(value[i]))));
    }
  }
  return {};
}

std::expected<SkillImportManifest, VerifyError> verify_skill_import_manifest(
    dadur_base::ByteView manifest_json, const security::function_integrity::SignerKeys& steward_keys) {
  auto manifest = skill_import_manifest_from_text(dadur_base::as_chars(manifest_json));
  if (!manifest)
    return std::unexpected(VerifyError::integrity("SkillImportManifest parse failed: " + manifest.error().to_string()));
  DADUR_TRY_VOID(manifest->source_type());
  DADUR_TRY_VOID(check_canonical_hex64(manifest->skill_manifest_sha256, "skill_manifest_sha256"));
  DADUR_TRY_VOID(check_canonical_rfc3339(manifest->import_timestamp, "import_timestamp"));
  if (manifest->valid_until) DADUR_TRY_VOID(check_canonical_rfc3339(*manifest->valid_until, "valid_until"));
  const std::string message = manifest->canonical_bytes();
  const bool valid = DADUR_TRY(security::function_integrity::verify_hybrid_signature(dadur_base::as_bytes(message),
                                                                                    manifest->signature, steward_keys));
  if (!valid) return std::unexpected(VerifyError::integrity("SkillImportManifest hybrid signature verification failed"));
  return std::move(*manifest);
}

}  // namespace dadur_verify_core::skill_import

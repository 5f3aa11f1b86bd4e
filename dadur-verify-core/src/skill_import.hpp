// Skill-import manifests: a steward's signed statement that pins an imported skill's content by
// its SHA-256 and names its source, signer, import time, declared capabilities and optional
// expiry. Verification checks the canonical text forms, rebuilds the signed bytes and checks the
// hybrid signature against the steward's keys.
//
// JSON: an object with "source", "skill_manifest_sha256", "signer_identity", "import_timestamp"
// (strings), "capability_declaration" (an array of strings), "valid_until" (a string, null or
// absent) and "signature" (a manifest signature), in any order, unknown members skipped; or the
// positional array of the seven in field order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/security/function_integrity.hpp"

namespace dadur_verify_core::skill_import {

using security::function_integrity::ManifestSignature;

// The kind of source, chosen by the prefix "registry:", "direct:" or "local:" (exact case).
enum class SourceType : std::uint8_t { Registry, Direct, Local };
using SkillSourceType = SourceType;

// "Registry", "Direct", "Local".
std::string_view to_string(SourceType type);

struct SkillImportManifest {
  std::string source;
  std::string skill_manifest_sha256;
  std::string signer_identity;
  std::string import_timestamp;
  std::vector<std::string> capability_declaration;
  std::optional<std::string> valid_until;
  ManifestSignature signature;

  // "SkillImportManifest source prefix not in {registry:,direct:,local:}: {:?}" for any other
  // source (the first 32 bytes shown).
  std::expected<SourceType, VerifyError> source_type() const;

  // The capabilities sorted by bytes (duplicates kept) as a compact JSON array of strings.
  std::string canonical_capabilities_json() const;

  // "dadur.skill_import.v1" and the lines "source=", "skill_manifest_sha256=",
  // "signer_identity=", "import_timestamp=", "capability_declaration=" (the sorted JSON array)
  // and "valid_until=" (empty when absent), joined by line feeds, none at the end.
  std::string canonical_bytes() const;

  bool operator==(const SkillImportManifest&) const = default;
};

std::expected<SkillImportManifest, dadur_base::json::Error> skill_import_manifest_from_text(std::string_view text);

// The canonical UTC form YYYY-MM-DDTHH:MM:SS.mmmZ (24 characters; only the form is tested).
std::expected<void, VerifyError> check_canonical_rfc3339(std::string_view value, std::string_view field);

// Reads the manifest ("SkillImportManifest parse failed: {}"), checks the source prefix, the
// digest form (64 lowercase hex digits, no "0x"), the time forms, and the hybrid signature over
// the canonical bytes ("SkillImportManifest hybrid signature verification failed"); the first
// failure is returned.
std::expected<SkillImportManifest, VerifyError> verify_skill_import_manifest(
    dadur_base::ByteView manifest_json, const security::function_integrity::SignerKeys& steward_keys);

}  // namespace dadur_verify_core::skill_import

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::skill_import::SkillImportManifest)

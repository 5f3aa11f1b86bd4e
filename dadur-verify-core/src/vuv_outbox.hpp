// Signed VUV objects: the self-describing JSON document in which the node publishes the records
// it issues (key records, roriri family geneses, invocations, custody attestations), and the
// outbox directory where they wait to be handed on.
//
// Members, in the order every writer uses: "schema", "kind", "key_id", "created_at", "body",
// then "signatures" only when present ({"ed25519":…,"ml_dsa_65":…}). Readers require the first
// five (texts, and any JSON value for body), read an absent or null "signatures" as absent, skip
// unknown members and refuse a member given twice ("duplicate field `{}`"). The schema text is
// carried, not compared.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "base/src/json/fwd.hpp"

namespace dadur_verify_core::vuv_outbox {

inline constexpr std::string_view SIGNED_OBJECT_SCHEMA = "dadur.vuv.signed-object.v1";

// Detached signatures, carried unchanged (nothing here decodes or checks them).
struct VuvSignatures {
  std::string ed25519;
  std::string ml_dsa_65;

  bool operator==(const VuvSignatures&) const = default;
};

struct SignedVuvObject {
  std::string schema;
  std::string kind;
  std::string key_id;
  std::string created_at;
  dadur_base::json::Value body;
  std::optional<VuvSignatures> signatures;

  // The object with the fixed schema, the given texts and body, and no signatures. Signs nothing
  // and does not look at the body.
  static SignedVuvObject create(std::string_view kind, std::string_view key_id, std::string_view created_at,
                                dadur_base::json::Value body);

  // The three written forms: a value (its text lists members by name), compact text, and text
  // indented by two spaces per level without a final line feed.
  dadur_base::json::Value to_value() const;
  std::string to_compact_text() const;
  std::string to_indented_text() const;

  // Readers of a request body (bytes) or a text document; both accept the same input.
  static std::expected<SignedVuvObject, dadur_base::json::Error> from_slice(dadur_base::ByteView bytes);
  static std::expected<SignedVuvObject, dadur_base::json::Error> from_text(std::string_view text);
  static std::expected<SignedVuvObject, dadur_base::json::Error> from_value(const dadur_base::json::Value& value);

  // Writes the indented form to object_path(kind, name), creating missing parent directories,
  // replacing any earlier file of that name, and returns the path. Failure: IntegrityError
  // "VUV outbox io: {}" with the operating system's error text.
  std::expected<std::filesystem::path, VerifyError> write_to_outbox(std::string_view name) const;

  bool operator==(const SignedVuvObject&) const = default;
};

// The root directory: DADUR_HOME when set and not empty, else "dadur" under HOME (under
// USERPROFILE when HOME is unset, under "." when both are unset).
std::filesystem::path dadur_root();
// root/vuv/outbox and root/keys (computed only; nothing is created).
std::filesystem::path vuv_outbox();
std::filesystem::path keys_dir();
// vuv_outbox()/<kind>/<name>.json with both made file-safe: ASCII letters, digits, "-", "." and
// "_" stay, every other character (each non-ASCII character as a whole) becomes "_"; a
// component that would read "." or ".." becomes "_" or "__", so nothing lands outside its folder.
std::filesystem::path object_path(std::string_view kind, std::string_view name);
std::string sanitize_component(std::string_view text);

}  // namespace dadur_verify_core::vuv_outbox

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::vuv_outbox::VuvSignatures)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::vuv_outbox::SignedVuvObject)

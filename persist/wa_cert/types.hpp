// The user-certificate record: `WaCert` with its enumerations `WaRole` and `TokenType`, and its
// JSON form (the form in which a certificate crosses the Python boundary).
//
// JSON: a compact object in field order; the ten fields wa_id, name, role, pubkey, jwt_kid,
// auto_minted, scopes, token_type, created, active are always written, the optional ones only
// when present. Read from an object (unknown keys skipped, a repeated key refused, null meaning
// absent for optional fields; auto_minted, token_type and active default to false, "standard"
// and true) or from an array of the 23 values in field order (at least 21 of them). Times are
// read as relaxed RFC 3339 and written in UTC with "Z".
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::wa_cert::types {

enum class WaRole { Root, Authority, Observer };
inline constexpr std::array<std::string_view, 3> WA_ROLE_WORDS{"root", "authority", "observer"};
inline auto json_enum(dadur_base::json::Tag<WaRole>) { return dadur_base::json::enumeration<WaRole>(WA_ROLE_WORDS); }

enum class TokenType { Standard, Session, ApiKey, OAuth, Service };
inline constexpr std::array<std::string_view, 5> TOKEN_TYPE_WORDS{"standard", "session", "api_key", "oauth", "service"};
inline auto json_enum(dadur_base::json::Tag<TokenType>) {
  return dadur_base::json::enumeration<TokenType>(TOKEN_TYPE_WORDS);
}

// The words: "root", "authority", "observer"; "standard", "session", "api_key", "oauth", "service".
std::string_view to_string(WaRole role);
std::string_view to_string(TokenType type);
// The value whose word equals `text` byte for byte, else none.
std::optional<WaRole> wa_role_from(std::string_view text);
std::optional<TokenType> token_type_from(std::string_view text);

struct WaCert {
  std::string wa_id;
  std::string name;
  WaRole role = WaRole::Observer;
  std::string pubkey;
  std::string jwt_kid;
  std::optional<std::string> password_hash;
  std::optional<std::string> api_key_hash;
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_external_id;
  std::optional<dadur_base::json::Value> oauth_links;
  std::optional<std::string> overlay_id;
  bool auto_minted = false;
  std::optional<std::string> parent_wa_id;
  std::optional<std::string> parent_signature;
  dadur_base::json::Value scopes;
  std::optional<dadur_base::json::Value> custom_permissions;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_name;
  std::optional<dadur_base::json::Value> adapter_metadata;
  TokenType token_type = TokenType::Standard;
  dadur_base::rfc3339::Instant created;
  std::optional<dadur_base::rfc3339::Instant> last_login;
  bool active = true;

  bool operator==(const WaCert&) const = default;
};

inline auto json_record(dadur_base::json::Tag<WaCert>) {
  using dadur_base::json::field;
  using R = WaCert;
  return dadur_base::json::record<R>(
      "WaCert", field("wa_id", &R::wa_id), field("name", &R::name), field("role", &R::role),
      field("pubkey", &R::pubkey), field("jwt_kid", &R::jwt_kid), field("password_hash", &R::password_hash),
      field("api_key_hash", &R::api_key_hash), field("oauth_provider", &R::oauth_provider),
      field("oauth_external_id", &R::oauth_external_id), field("oauth_links", &R::oauth_links),
      field("overlay_id", &R::overlay_id), field("auto_minted", &R::auto_minted).or_default(false),
      field("parent_wa_id", &R::parent_wa_id), field("parent_signature", &R::parent_signature),
      field("scopes", &R::scopes), field("custom_permissions", &R::custom_permissions),
      field("adapter_id", &R::adapter_id), field("adapter_name", &R::adapter_name),
      field("adapter_metadata", &R::adapter_metadata), field("token_type", &R::token_type).or_default(TokenType::Standard),
      field("created", &R::created), field("last_login", &R::last_login), field("active", &R::active).or_default(true));
}

// The JSON text of a certificate, and a certificate read from JSON text (the reader's message,
// ending in " at line {} column {}", on failure).
std::string to_json(const WaCert& cert);
std::expected<WaCert, std::string> from_json(std::string_view text);

}  // namespace dadur_persist::wa_cert::types

namespace dadur_persist::wa_cert {
using types::TokenType;
using types::WaCert;
using types::WaRole;
using types::to_string;
using types::token_type_from;
using types::wa_role_from;
}  // namespace dadur_persist::wa_cert

// Reader of the claims of a federation bearer token (the decoded JSON payload), with the shared
// reader rules: members in any order, unknown members (such as "nbf") skipped, a member given
// twice refused, the first missing required member named; or the positional array of the four
// required members, optionally followed by "aud". The record is only read, never written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_verify_core::federation_jwt_claims {

struct FederationJwtClaims {
  std::string iss;
  std::string sub;
  std::int64_t iat = 0;  // JSON integers in the signed 64-bit range
  std::int64_t exp = 0;
  std::optional<std::string> aud;  // one string; absent or null reads as absent

  bool operator==(const FederationJwtClaims&) const = default;
};

std::expected<FederationJwtClaims, dadur_base::json::Error> federation_jwt_claims_from_text(std::string_view text);

}  // namespace dadur_verify_core::federation_jwt_claims

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::federation_jwt_claims::FederationJwtClaims)

#include "dadur-verify-core/src/federation_jwt_claims.hpp"

#include "base/src/json/record.hpp"

namespace dadur_verify_core::federation_jwt_claims {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<FederationJwtClaims>) {
  using json::field;
  return json::record<FederationJwtClaims>("FederationJwtClaims", field("iss", &FederationJwtClaims::iss),
                                           field("sub", &FederationJwtClaims::sub), field("iat", &FederationJwtClaims::iat),
                                           field("exp", &FederationJwtClaims::exp), field("aud", &FederationJwtClaims::aud));
}

}  // namespace dadur_verify_core::federation_jwt_claims

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::federation_jwt_claims::FederationJwtClaims)

namespace dadur_verify_core::federation_jwt_claims {

std::expected<FederationJwtClaims, json::Error> federation_jwt_claims_from_text(std::string_view text) {
  return json::from_text<FederationJwtClaims>(text);
}

}  // namespace dadur_verify_core::federation_jwt_claims

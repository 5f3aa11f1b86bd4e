// The revocation record and its JSON form: a compact object "token_hash", "revoked_at",
// "revoked_by", "reason"; read from an object (unknown keys skipped, a repeated key refused, all
// four required, null refused) or an array of the four values. `revoked_at` must carry an
// explicit offset and is kept in UTC.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::service_token_revocation::types {

struct RevokedServiceToken {
  std::string token_hash;
  dadur_base::rfc3339::Instant revoked_at;
  std::string revoked_by;
  std::string reason;
  bool operator==(const RevokedServiceToken&) const = default;
};

inline auto json_record(dadur_base::json::Tag<RevokedServiceToken>) {
  using dadur_base::json::field;
  using R = RevokedServiceToken;
  return dadur_base::json::record<R>("RevokedServiceToken", field("token_hash", &R::token_hash),
                                     field("revoked_at", &R::revoked_at).with<dadur_base::json::StrictInstantCodec>(),
                                     field("revoked_by", &R::revoked_by), field("reason", &R::reason));
}

std::string to_json(const RevokedServiceToken& revocation);
// The reader's message (with its " at line {} column {}") on failure.
std::expected<RevokedServiceToken, std::string> from_json(std::string_view text);

}  // namespace dadur_persist::service_token_revocation::types

namespace dadur_persist::service_token_revocation {
using types::RevokedServiceToken;
}

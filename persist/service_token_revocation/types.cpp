#include "persist/service_token_revocation/types.hpp"

#include <array>

#include "persist/service_token_revocation/service_token_revocation.hpp"
#include "persist/wa_cert/wa_cert.hpp"

namespace dadur_persist::service_token_revocation {

std::string Error::to_string() const {
  // The same five kinds and prefixes as the certificate store's error.
  return wa_cert::Error{static_cast<wa_cert::Error::Kind>(kind), detail}.to_string();
}

std::string_view Error::kind_string() const {
  constexpr std::array<std::string_view, 5> kinds{
      "service_token_revocation_invalid_argument", "service_token_revocation_not_found",
      "service_token_revocation_conflict", "service_token_revocation_backend", "service_token_revocation_internal"};
  return kinds[static_cast<std::size_t>(kind)];
}

namespace types {

std::string to_json(const RevokedServiceToken& revocation) { return dadur_base::json::to_text(revocation); }

std::expected<RevokedServiceToken, std::string> from_json(std::string_view text) {
  auto parsed = dadur_base::json::from_text<RevokedServiceToken>(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace types
}  // namespace dadur_persist::service_token_revocation

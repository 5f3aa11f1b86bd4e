// Age assurance recorded in the federation directory: a "scores" attestation about a key's age
// band, signed by the key's own hybrid signer.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "node/auth/ownership.hpp"

namespace dadur_server::safety::age {

enum class AssuranceLevel { Self, Provider, Government };
enum class AgeBand { Minor, Adult };

std::string_view to_string(AssuranceLevel level);  // "self", "provider", "government"
std::string_view to_string(AgeBand band);          // "minor", "adult"

// "age_self_declared:<band>:v1" for the level self, else "age_assurance:<level>:<band>:v1".
std::string age_dimension(AssuranceLevel level, AgeBand band);

// Stores {dimension, band, level} as a "scores" attestation whose attester, attested key and only
// subject are the signer's key, signed by it. Yields the attestation id.
boost::asio::awaitable<std::expected<std::string, auth::ownership::OwnershipError>> emit_age_assurance_signed(
    auth::ownership::EngineHandle engine, auth::ownership::SignerHandle signer, AssuranceLevel level, AgeBand band);

}  // namespace dadur_server::safety::age

#include "node/safety/age.hpp"

#include "base/src/json/value.hpp"
#include "persist/signing/signing.hpp"

namespace dadur_server::safety::age {

namespace json = dadur_base::json;

std::string_view to_string(AssuranceLevel level) {
  switch (level) {
    case AssuranceLevel::Self: return "self";
    case AssuranceLevel::Provider: return "provider";
    case AssuranceLevel::Government: return "government";
  }
  return "self";
}

std::string_view to_string(AgeBand band) { return band == AgeBand::Minor ? "minor" : "adult"; }

std::string age_dimension(AssuranceLevel level, AgeBand band) {
  if (level == AssuranceLevel::Self) return "age_self_declared:" + std::string(to_string(band)) + ":v1";
  return "age_assurance:" + std::string(to_string(level)) + ":" + std::string(to_string(band)) + ":v1";
}

boost::asio::awaitable<std::expected<std::string, auth::ownership::OwnershipError>> emit_age_assurance_signed(
    auth::ownership::EngineHandle engine, auth::ownership::SignerHandle signer, AssuranceLevel level, AgeBand band) {
  const std::string subject = signer->derived_key_id();
  json::Value envelope(json::Object{{"dimension", json::Value(age_dimension(level, band))},
                                    {"band", json::Value(to_string(band))},
                                    {"level", json::Value(to_string(level))}});
  std::vector<std::string> subjects{subject};
  std::string type = "scores";
  co_return co_await auth::ownership::emit_signed_attestation(std::move(subjects), std::move(envelope),
                                                              std::move(engine), std::move(signer), std::move(type),
                                                              subject);
}

}  // namespace dadur_server::safety::age

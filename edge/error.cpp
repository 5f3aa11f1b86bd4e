#include "edge/error.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace dadur_edge {

std::string_view to_string(FederationPriority) { return "StewardClass"; }

std::string display_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

const std::string& EdgeError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&data_);
  return s ? *s : empty;
}

const CohortScope* EdgeError::cohort_scope() const {
  if (const auto* s = std::get_if<CohortScope>(&data_)) return s;
  if (const auto* r = std::get_if<RecipientRefusedData>(&data_)) return &r->scope;
  if (const auto* v = std::get_if<ViolationData>(&data_)) return &v->claimed;
  return nullptr;
}

std::string EdgeError::to_string() const {
  using cohort_scope::debug_string;
  switch (kind_) {
    case Kind::Verify: return "verify error: " + std::get<verify::VerifyError>(data_).to_string();
    case Kind::Transport: return "transport error: " + std::get<TransportError>(data_).to_string();
    case Kind::DestinationUnreachable: return "destination unreachable: " + text();
    case Kind::Persist: return "persist error: " + text();
    case Kind::Config: return "config error: " + text();
    case Kind::Handler: return "handler error: " + std::get<handler::HandlerError>(data_).to_string();
    case Kind::NoHandler:
      return fmt::format("no handler registered for message type: {}",
                         messages::message_type_str(std::get<messages::MessageType>(data_)));
    case Kind::DeliveryClassMismatch: {
      const auto& d = std::get<DeliveryClassMismatchData>(data_);
      return fmt::format("delivery class mismatch: {} declared {} but called as {}",
                         messages::message_type_str(d.message_type), d.declared, d.called_as);
    }
    case Kind::NoStewards:
      return fmt::format(
          "no stewards registered for FederationPriority::{} (federation_keys directory has zero "
          "identity_type=\"steward\" rows)",
          dadur_edge::to_string(std::get<FederationPriority>(data_)));
    case Kind::CohortScopeFederationFanOut:
      return fmt::format(
          "cohort_scope {} refused on federation-class fan-out (locality variants MUST NOT cross federation hops; "
          "DADUREdge#48-A)",
          debug_string(std::get<CohortScope>(data_)));
    case Kind::CohortScopeMandatoryBroadcast:
      return fmt::format(
          "cohort_scope {} refused on mandatory broadcast (locality variants MUST NOT broadcast federation-wide; "
          "DADUREdge#48-A)",
          debug_string(std::get<CohortScope>(data_)));
    case Kind::CohortScopeRecipientRefused: {
      const auto& d = std::get<RecipientRefusedData>(data_);
      return fmt::format("cohort_scope {} refused: recipient {} is not authorized for this scope (DADUREdge#48-A)",
                         debug_string(d.scope), d.recipient_key_id);
    }
    case Kind::CohortScopeViolation: {
      const auto& d = std::get<ViolationData>(data_);
      return fmt::format("cohort_scope violation: sender {} claimed {} but directory records {} (DADUREdge#48-A)",
                         d.sender_key_id, debug_string(d.claimed), debug_string(d.recorded));
    }
    case Kind::TrustShortCircuit: {
      const auto& d = std::get<TrustShortCircuitData>(data_);
      return fmt::format("trust short-circuit: sender {} scored {} below threshold {} (DADUREdge#48-B)",
                         d.sender_key_id, display_f64(d.score), display_f64(d.threshold));
    }
  }
  return {};
}

}  // namespace dadur_edge

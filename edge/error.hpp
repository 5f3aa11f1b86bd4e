// EdgeError: the one error of the edge's operations (building an edge, the signing helpers, the
// send paths, receipt emission, inbound dispatch). Each kind has a fixed display text; callers
// log it or embed it after their own prefixes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "edge/cohort_scope.hpp"
#include "edge/handler_error.hpp"
#include "edge/message_types.hpp"
#include "edge/transport.hpp"
#include "edge/verify_error.hpp"

namespace dadur_edge {

// The priority of a federation-class send. Its one value prints "StewardClass".
enum class FederationPriority : std::uint8_t { StewardClass };
std::string_view to_string(FederationPriority priority);

class EdgeError {
 public:
  enum class Kind : std::uint8_t {
    Verify,                         // "verify error: {}"
    Transport,                      // "transport error: {}"
    DestinationUnreachable,         // "destination unreachable: {}"
    Persist,                        // "persist error: {}"
    Config,                         // "config error: {}"
    Handler,                        // "handler error: {}"
    NoHandler,                      // "no handler registered for message type: {}"
    DeliveryClassMismatch,          // "delivery class mismatch: {} declared {} but called as {}"
    NoStewards,                     // "no stewards registered for FederationPriority::{} (…)"
    CohortScopeFederationFanOut,    // "cohort_scope {} refused on federation-class fan-out (…)"
    CohortScopeMandatoryBroadcast,  // "cohort_scope {} refused on mandatory broadcast (…)"
    CohortScopeRecipientRefused,    // "cohort_scope {} refused: recipient {} is not authorized …"
    CohortScopeViolation,           // "cohort_scope violation: sender {} claimed {} but directory records {} …"
    TrustShortCircuit,              // "trust short-circuit: sender {} scored {} below threshold {} …"
  };

  struct DeliveryClassMismatchData {
    messages::MessageType message_type;
    std::string declared;   // "ephemeral", "durable", "mandatory" or "federation"
    std::string called_as;
    bool operator==(const DeliveryClassMismatchData&) const = default;
  };
  struct RecipientRefusedData {
    CohortScope scope;
    std::string recipient_key_id;
    bool operator==(const RecipientRefusedData&) const = default;
  };
  struct ViolationData {
    std::string sender_key_id;
    CohortScope claimed;
    std::optional<CohortScope> recorded;
    bool operator==(const ViolationData&) const = default;
  };
  struct TrustShortCircuitData {
    std::string sender_key_id;
    double score = 0;
    double threshold = 0;
    bool operator==(const TrustShortCircuitData&) const = default;
  };

  static EdgeError verify(verify::VerifyError e) { return EdgeError(Kind::Verify, std::move(e)); }
  static EdgeError transport(TransportError e) { return EdgeError(Kind::Transport, std::move(e)); }
  static EdgeError destination_unreachable(std::string text) {
    return EdgeError(Kind::DestinationUnreachable, std::move(text));
  }
  static EdgeError persist(std::string text) { return EdgeError(Kind::Persist, std::move(text)); }
  static EdgeError config(std::string text) { return EdgeError(Kind::Config, std::move(text)); }
  static EdgeError handler(handler::HandlerError e) { return EdgeError(Kind::Handler, std::move(e)); }
  static EdgeError no_handler(messages::MessageType type) { return EdgeError(Kind::NoHandler, type); }
  static EdgeError delivery_class_mismatch(messages::MessageType type, std::string declared, std::string called_as) {
    return EdgeError(Kind::DeliveryClassMismatch,
                     DeliveryClassMismatchData{type, std::move(declared), std::move(called_as)});
  }
  static EdgeError no_stewards(FederationPriority priority) { return EdgeError(Kind::NoStewards, priority); }
  static EdgeError cohort_scope_federation_fan_out(CohortScope scope) {
    return EdgeError(Kind::CohortScopeFederationFanOut, std::move(scope));
  }
  static EdgeError cohort_scope_mandatory_broadcast(CohortScope scope) {
    return EdgeError(Kind::CohortScopeMandatoryBroadcast, std::move(scope));
  }
  static EdgeError cohort_scope_recipient_refused(CohortScope scope, std::string recipient_key_id) {
    return EdgeError(Kind::CohortScopeRecipientRefused, RecipientRefusedData{std::move(scope), std::move(recipient_key_id)});
  }
  static EdgeError cohort_scope_violation(std::string sender_key_id, CohortScope claimed,
                                          std::optional<CohortScope> recorded) {
    return EdgeError(Kind::CohortScopeViolation, ViolationData{std::move(sender_key_id), std::move(claimed), std::move(recorded)});
  }
  static EdgeError trust_short_circuit(std::string sender_key_id, double score, double threshold) {
    return EdgeError(Kind::TrustShortCircuit, TrustShortCircuitData{std::move(sender_key_id), score, threshold});
  }

  Kind kind() const { return kind_; }
  // The text of DestinationUnreachable, Persist and Config; empty for the others.
  const std::string& text() const;
  const verify::VerifyError* verify_error() const { return std::get_if<verify::VerifyError>(&data_); }
  const TransportError* transport_error() const { return std::get_if<TransportError>(&data_); }
  const handler::HandlerError* handler_error() const { return std::get_if<handler::HandlerError>(&data_); }
  // The scope of the four cohort-scope kinds (the claimed scope of a violation).
  const CohortScope* cohort_scope() const;

  // The display text.
  std::string to_string() const;

  bool operator==(const EdgeError&) const = default;

 private:
  using Data = std::variant<std::string, verify::VerifyError, TransportError, handler::HandlerError,
                            messages::MessageType, DeliveryClassMismatchData, FederationPriority, CohortScope,
                            RecipientRefusedData, ViolationData, TrustShortCircuitData>;
  EdgeError(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}

  Kind kind_;
  Data data_;
};

// A 64-bit float in its plain display form: the shortest digits that read back to it, never an
// exponent ("0.5", "1", "100000000000000000000", "NaN", "inf").
std::string display_f64(double value);

}  // namespace dadur_edge

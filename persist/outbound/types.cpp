#include "persist/outbound/types.hpp"

namespace dadur_persist::outbound::types {

std::string_view to_string(OutboundStatus status) {
  switch (status) {
    case OutboundStatus::Pending:
      return "pending";
    case OutboundStatus::Sending:
      return "sending";
    case OutboundStatus::AwaitingAck:
      return "awaiting_ack";
    case OutboundStatus::Delivered:
      return "delivered";
    case OutboundStatus::Abandoned:
      return "abandoned";
  }
  return "pending";
}

std::string_view to_string(AbandonedReason reason) {
  switch (reason) {
    case AbandonedReason::MaxAttempts:
      return "max_attempts";
    case AbandonedReason::TtlExpired:
      return "ttl_expired";
    case AbandonedReason::OperatorCancel:
      return "operator_cancel";
  }
  return "max_attempts";
}

std::optional<OutboundStatus> parse_outbound_status(std::string_view text) {
  for (auto s : {OutboundStatus::Pending, OutboundStatus::Sending, OutboundStatus::AwaitingAck,
                 OutboundStatus::Delivered, OutboundStatus::Abandoned}) {
    if (to_string(s) == text) return s;
  }
  return std::nullopt;
}

std::optional<AbandonedReason> parse_abandoned_reason(std::string_view text) {
  for (auto r : {AbandonedReason::MaxAttempts, AbandonedReason::TtlExpired, AbandonedReason::OperatorCancel}) {
    if (to_string(r) == text) return r;
  }
  return std::nullopt;
}

}  // namespace dadur_persist::outbound::types

// The durable outbound queue's record types: one queue row, its status and abandon reason, the
// listing filter and the outcome of a failure report.
//
// Statuses and reasons are stored as their texts; to_string/parse convert exactly (parse is
// case-sensitive and refuses every other text).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::outbound::types {

using Instant = dadur_base::rfc3339::Instant;
using Sha256 = std::array<std::uint8_t, 32>;

// The largest envelope body a row may describe: 8 MiB.
inline constexpr std::int32_t MAX_BODY_SIZE_BYTES = 8'388'608;

enum class OutboundStatus {
  Pending,      // "pending"
  Sending,      // "sending"
  AwaitingAck,  // "awaiting_ack"
  Delivered,    // "delivered"
  Abandoned,    // "abandoned"
};

enum class AbandonedReason {
  MaxAttempts,     // "max_attempts"
  TtlExpired,      // "ttl_expired"
  OperatorCancel,  // "operator_cancel"
};

std::string_view to_string(OutboundStatus status);
std::string_view to_string(AbandonedReason reason);
std::optional<OutboundStatus> parse_outbound_status(std::string_view text);
std::optional<AbandonedReason> parse_abandoned_reason(std::string_view text);

// One row of the queue table, its fields in column order.
struct OutboundRow {
  std::string queue_id;
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  dadur_base::Bytes envelope_bytes;
  Sha256 body_sha256{};
  std::int32_t body_size_bytes = 0;
  OutboundStatus status = OutboundStatus::Pending;
  Instant enqueued_at;
  Instant next_attempt_after;
  std::optional<Instant> last_attempt_at;
  std::optional<Instant> transport_delivered_at;
  std::optional<Instant> delivered_at;
  std::optional<Instant> abandoned_at;
  std::optional<AbandonedReason> abandoned_reason;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<dadur_base::Bytes> ack_envelope_bytes;
  std::optional<Instant> ack_received_at;
  std::optional<Instant> claimed_until;
  std::optional<std::string> claimed_by;

  bool operator==(const OutboundRow&) const = default;
};

// Conditions of a listing; absent fields set none, present ones are combined with AND.
struct OutboundFilter {
  std::optional<OutboundStatus> status;
  std::optional<std::string> destination_key_id;
  std::optional<std::string> sender_key_id;
  std::optional<std::string> message_type;
  std::optional<Instant> enqueued_after;  // enqueued_at at or after it
};

// The result of a failure report: the row went back to 'pending' (with its attempt count as
// read, the failed attempt included), or it was abandoned (its reason is on the row).
struct TransportFailureOutcome {
  struct Retrying {
    std::int32_t attempt = 0;
    bool operator==(const Retrying&) const = default;
  };
  struct Abandoned {
    bool operator==(const Abandoned&) const = default;
  };
  std::variant<Retrying, Abandoned> value;

  static TransportFailureOutcome retrying(std::int32_t attempt) { return {Retrying{attempt}}; }
  static TransportFailureOutcome abandoned() { return {Abandoned{}}; }
  bool is_abandoned() const { return std::holds_alternative<Abandoned>(value); }
  // The attempt count of a retried row; none for an abandoned one.
  std::optional<std::int32_t> attempt() const {
    if (const auto* r = std::get_if<Retrying>(&value)) return r->attempt;
    return std::nullopt;
  }
  bool operator==(const TransportFailureOutcome&) const = default;
};

}  // namespace dadur_persist::outbound::types

namespace dadur_persist::outbound {
using types::AbandonedReason;
using types::OutboundFilter;
using types::OutboundRow;
using types::OutboundStatus;
using types::TransportFailureOutcome;
}  // namespace dadur_persist::outbound

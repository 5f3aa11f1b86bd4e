// The trace batch envelope: the unit in which agents submit signed traces, and
// BatchEnvelope::from_json, the one entry point that turns a received body into a checked
// envelope.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/schema/schema.hpp"
#include "persist/schema/trace.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/schema/version.hpp"

namespace dadur_persist::schema::envelope {

// How deep values may nest inside a component's data object (its member values are depth 1).
inline constexpr std::uint32_t COMPONENT_DATA_MAX_DEPTH = 32;

// Deployment and user context of a batch; every member is a JSON string (latitude and
// longitude included) or absent.
struct CorrelationMetadata {
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_type;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> user_location;
  std::optional<std::string> user_timezone;
  std::optional<std::string> user_latitude;
  std::optional<std::string> user_longitude;

  friend bool operator==(const CorrelationMetadata&, const CorrelationMetadata&) = default;
};

// The "complete_trace" event: one signed trace, with a trace level of the event's own (read
// and written independently of the batch's and the trace's).
struct CompleteTraceEvent {
  CompleteTrace trace;
  TraceLevel trace_level = TraceLevel::Generic;

  friend bool operator==(const CompleteTraceEvent&, const CompleteTraceEvent&) = default;
};

// A batch event, tagged by its member "event_type"; "complete_trace" is the one kind.
using BatchEvent = std::variant<CompleteTraceEvent>;

struct BatchEnvelope {
  std::vector<BatchEvent> events;
  // Read leniently, held in UTC without their received text, written with "Z".
  dadur_base::rfc3339::Instant batch_timestamp;
  dadur_base::rfc3339::Instant consent_timestamp;
  TraceLevel trace_level = TraceLevel::Generic;
  SchemaVersion trace_schema_version;  // "2.7.legacy" when left out
  std::optional<CorrelationMetadata> correlation_metadata;

  // Reads a received body and checks it: the supported version list, at least one event, the
  // depth of every component's data, and a deployment profile on every "2.7.9" trace. The
  // first failure wins and no envelope is returned.
  static std::expected<BatchEnvelope, Error> from_json(dadur_base::ByteView body);
  static std::expected<BatchEnvelope, Error> from_json(std::string_view body);

  // The structural reading alone (no batch checks), from text or from parsed JSON.
  static std::expected<BatchEnvelope, dadur_base::json::Error> read_json(std::string_view text);
  static std::expected<BatchEnvelope, dadur_base::json::Error> from_value(const dadur_base::json::Value& value);

  // Compact JSON text in declaration order (trace_schema_version always present,
  // correlation_metadata only when set).
  std::string to_json() const;
  // The same members as a JSON object.
  dadur_base::json::Value to_value() const;

  friend bool operator==(const BatchEnvelope&, const BatchEnvelope&) = default;
};

// The depth check of one component's data object: DataTooDeep when any value lies deeper than
// COMPONENT_DATA_MAX_DEPTH.
std::expected<void, Error> check_data_depth(const dadur_base::json::Object& data);

}  // namespace dadur_persist::schema::envelope

namespace dadur_persist::schema {
using envelope::BatchEnvelope;
using envelope::BatchEvent;
using envelope::CompleteTraceEvent;
using envelope::CorrelationMetadata;
}  // namespace dadur_persist::schema

#include "persist/schema/envelope.hpp"

#include "persist/schema/codecs.hpp"

namespace dadur_persist::schema::envelope {

namespace json = dadur_base::json;

namespace {

// `value` lies at `depth` below the data object. The depth test comes before the kind test,
// so a scalar or an empty container at depth 33 fails too; recursion stops at that depth.
bool within_depth(const json::Value& value, std::uint32_t depth) {
  if (depth > COMPONENT_DATA_MAX_DEPTH) return false;
  if (const json::Array* a = value.as_array()) {
    for (const json::Value& item : *a)
      if (!within_depth(item, depth + 1)) return false;
  } else if (const json::Object* o = value.as_object()) {
    for (const json::Member& m : *o)
      if (!within_depth(m.value, depth + 1)) return false;
  }
  return true;
}

std::expected<void, Error> check_batch(const BatchEnvelope& batch) {
  if (!batch.trace_schema_version.is_supported())
    return std::unexpected(Error(UnsupportedSchemaVersion{std::string(batch.trace_schema_version.text()),
                                                          SUPPORTED_SCHEMA_VERSIONS}));
  if (batch.events.empty()) return std::unexpected(Error(MissingField{"events"}));
  for (const BatchEvent& event : batch.events) {
    const CompleteTrace& trace = std::get<CompleteTraceEvent>(event).trace;
    for (const TraceComponent& component : trace.components) {
      if (auto depth = check_data_depth(component.data); !depth) return depth;
    }
    if (trace.trace_schema_version == version::SCHEMA_VERSION_2_7_9 && !trace.deployment_profile)
      return std::unexpected(Error(MissingField{"deployment_profile"}));
  }
  return {};
}

}  // namespace

std::expected<void, Error> check_data_depth(const json::Object& data) {
  for (const json::Member& m : data)
    if (!within_depth(m.value, 1)) return std::unexpected(Error(DataTooDeep{COMPONENT_DATA_MAX_DEPTH}));
  return {};
}

std::expected<BatchEnvelope, Error> BatchEnvelope::from_json(dadur_base::ByteView body) {
  return from_json(dadur_base::as_chars(body));
}

std::expected<BatchEnvelope, Error> BatchEnvelope::from_json(std::string_view body) {
  auto batch = read_json(body);
  if (!batch) return std::unexpected(Error(JsonError{batch.error().to_string()}));
  if (auto checked = check_batch(*batch); !checked) return std::unexpected(std::move(checked).error());
  return std::move(*batch);
}

std::expected<BatchEnvelope, json::Error> BatchEnvelope::read_json(std::string_view text) {
  // Batch bodies are outside input: the nesting bound covers the whole document, members that
  // are skipped included.
  return json::from_text<BatchEnvelope>(text, json::ReadOptions::whole_document());
}

std::expected<BatchEnvelope, json::Error> BatchEnvelope::from_value(const json::Value& value) {
  return json::from_value<BatchEnvelope>(value);
}

std::string BatchEnvelope::to_json() const { return json::to_text(*this); }

json::Value BatchEnvelope::to_value() const { return json::to_value(*this); }

}  // namespace dadur_persist::schema::envelope

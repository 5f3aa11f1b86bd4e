#include "persist/store/sqlite/row_decoders.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "base/src/json/parse.hpp"
#include "base/src/result.hpp"
#include "base/src/utf8.hpp"
#include "persist/schema/events.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/store/sqlite/columns.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;

template <typename T>
using Read = std::expected<T, SqliteError>;

constexpr std::int64_t UINT32_LIMIT = std::numeric_limits<std::uint32_t>::max();

// Reads the columns of the current row by name, each by the rule of its field's type.
class Columns : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;

  Read<std::string> text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, false));
    return text_at(i);
  }
  Read<std::optional<std::string>> opt_text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return DADUR_TRY(text_at(i));
  }
  Read<std::optional<std::int32_t>> opt_i32(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Integer}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    const std::int64_t v = row_.column_int64(i);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(integer_out_of_range(i, v));
    }
    return static_cast<std::int32_t>(v);
  }
  // REAL, or an INTEGER taken as a float.
  Read<double> real(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Real, Storage::Integer}, false));
    return row_.column_double(i);
  }
  Read<std::optional<double>> opt_real(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Real, Storage::Integer}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return row_.column_double(i);
  }
  // INTEGER 0 is false, any other INTEGER true.
  Read<bool> flag(std::string_view name) const { return DADUR_TRY(integer(name)) != 0; }

  // A stored time, as the instant it denotes; text that reads as no date-time fails.
  Read<rfc3339::Instant> time(std::string_view name) const {
    const int i = DADUR_TRY(index(name));
    return time_at(i, DADUR_TRY(text(name)));
  }
  Read<std::optional<rfc3339::Instant>> opt_time(std::string_view name) const {
    const int i = DADUR_TRY(index(name));
    auto text = DADUR_TRY(opt_text(name));
    if (!text) return std::nullopt;
    return DADUR_TRY(time_at(i, *text));
  }
  Read<rfc3339::Instant> time_at(int i, const std::string& text) const {
    auto instant = parse_rfc3339(text);
    if (!instant) {
      return std::unexpected(conversion_failure(
          i, Storage::Text, fmt::format("not a date-time: {}: {}", text, rfc3339::to_string(instant.error()))));
    }
    return *instant;
  }

 private:
  Read<std::string> text_at(int i) const {
    const std::string_view bytes = row_.column_text_view(i);
    if (auto bad = dadur_base::utf8::first_invalid(bytes)) {
      return std::unexpected(
          conversion_failure(i, Storage::Text, fmt::format("invalid utf-8 sequence at byte offset {}", *bad)));
    }
    return std::string(bytes);
  }
};

Read<schema::TraceLevel> trace_level(const Columns& c) {
  const std::string text = DADUR_TRY(c.text("trace_level"));
  if (const auto level = schema::envelope::trace_level_from_wire_str(text)) return *level;
  return std::unexpected(
      conversion_failure(DADUR_TRY(c.index("trace_level")), Storage::Text, fmt::format("unknown trace_level: {}", text)));
}

Read<json::Object> payload(const Columns& c) {
  const int i = DADUR_TRY(c.index("payload"));
  const std::string text = DADUR_TRY(c.text("payload"));
  auto value = json::parse(text);
  if (!value) return std::unexpected(conversion_failure(i, Storage::Text, value.error().to_string()));
  json::Object* object = value->as_object();
  if (object == nullptr) {
    return std::unexpected(conversion_failure(
        i, Storage::Text, fmt::format("payload is a JSON {}, not an object", json::to_string(value->kind()))));
  }
  return std::move(*object);
}

// An attempt index that must fit the unsigned 32-bit field (event rows).
Read<std::uint32_t> event_attempt_index(const Columns& c) {
  const std::int64_t v = DADUR_TRY(c.integer("attempt_index"));
  if (v < 0 || v > UINT32_LIMIT) {
    return std::unexpected(conversion_failure(DADUR_TRY(c.index("attempt_index")), Storage::Integer,
                                              fmt::format("attempt_index out of range: {}", v)));
  }
  return static_cast<std::uint32_t>(v);
}

// An attempt index of a model-call row: outside the unsigned 32-bit range it reads as 0.
Read<std::uint32_t> call_attempt_index(const Columns& c, std::string_view name) {
  const std::int64_t v = DADUR_TRY(c.integer(name));
  return v < 0 || v > UINT32_LIMIT ? 0u : static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<std::pair<std::int64_t, TraceEventRow>, SqliteError> sqlite_row_to_event_row(const Statement& row) {
  const Columns c(row);
  TraceEventRow r;
  const std::int64_t event_id = DADUR_TRY(c.integer("event_id"));

  const std::string event_type = DADUR_TRY(c.text("event_type"));
  const auto type = schema::events::from_wire_str<schema::ReasoningEventType>(event_type);
  if (!type) {
    return std::unexpected(conversion_failure(DADUR_TRY(c.index("event_type")), Storage::Text,
                                              fmt::format("unknown event_type: {}", event_type)));
  }
  r.event_type = *type;
  r.trace_level = DADUR_TRY(trace_level(c));
  r.attempt_index = DADUR_TRY(event_attempt_index(c));
  r.payload = DADUR_TRY(payload(c));
  r.ts = DADUR_TRY(c.time("ts"));
  r.scrub_timestamp = DADUR_TRY(c.opt_time("scrub_timestamp"));
  r.signature_verified = DADUR_TRY(c.flag("signature_verified"));
  r.pii_scrubbed = DADUR_TRY(c.flag("pii_scrubbed"));

  const std::string source = DADUR_TRY(c.text("verification_source"));
  const auto verified_by = types::verification_source_from_wire_str(source);
  if (!verified_by) {
    return std::unexpected(conversion_failure(DADUR_TRY(c.index("verification_source")), Storage::Text,
                                              fmt::format("unknown verification_source: {}", source)));
  }
  r.verification_source = *verified_by;

  r.trace_id = DADUR_TRY(c.text("trace_id"));
  r.thought_id = DADUR_TRY(c.text("thought_id"));
  r.task_id = DADUR_TRY(c.opt_text("task_id"));
  r.step_point = DADUR_TRY(c.opt_text("step_point"));
  r.agent_name = DADUR_TRY(c.opt_text("agent_name"));
  r.agent_id_hash = DADUR_TRY(c.text("agent_id_hash"));
  r.cognitive_state = DADUR_TRY(c.opt_text("cognitive_state"));
  r.cost_llm_calls = DADUR_TRY(c.opt_i32("cost_llm_calls"));
  r.cost_tokens = DADUR_TRY(c.opt_i32("cost_tokens"));
  r.cost_usd = DADUR_TRY(c.opt_real("cost_usd"));
  r.signature = DADUR_TRY(c.text("signature"));
  r.signing_key_id = DADUR_TRY(c.text("signing_key_id"));
  r.schema_version = DADUR_TRY(c.text("schema_version"));
  r.original_content_hash = DADUR_TRY(c.opt_text("original_content_hash"));
  r.scrub_signature = DADUR_TRY(c.opt_text("scrub_signature"));
  r.scrub_key_id = DADUR_TRY(c.opt_text("scrub_key_id"));
  r.agent_role = DADUR_TRY(c.opt_text("agent_role"));
  r.agent_template = DADUR_TRY(c.opt_text("agent_template"));
  r.deployment_domain = DADUR_TRY(c.opt_text("deployment_domain"));
  r.deployment_type = DADUR_TRY(c.opt_text("deployment_type"));
  r.deployment_region = DADUR_TRY(c.opt_text("deployment_region"));
  r.deployment_trust_mode = DADUR_TRY(c.opt_text("deployment_trust_mode"));
  r.cohort_scope = DADUR_TRY(c.text("cohort_scope"));
  r.cohort_target_id = DADUR_TRY(c.opt_text("cohort_target_id"));
  r.signature_ml_dsa_65 = DADUR_TRY(c.opt_text("signature_ml_dsa_65"));
  r.pubkey_ml_dsa_65 = DADUR_TRY(c.opt_text("pubkey_ml_dsa_65"));
  r.pqc_key_id = DADUR_TRY(c.opt_text("pqc_key_id"));
  return std::pair{event_id, std::move(r)};
}

std::expected<TraceLlmCallRow, SqliteError> sqlite_row_to_llm_call_row(const Statement& row) {
  const Columns c(row);
  TraceLlmCallRow r;
  r.parent_event_type = schema::events::from_wire_str<schema::ReasoningEventType>(DADUR_TRY(c.text("parent_event_type")))
                            .value_or(schema::ReasoningEventType::Unknown);

  const std::string status = DADUR_TRY(c.text("status"));
  const auto known = schema::events::from_wire_str<schema::LlmCallStatus>(status);
  if (!known) {
    return std::unexpected(conversion_failure(DADUR_TRY(c.index("status")), Storage::Text,
                                              fmt::format("unknown llm_call status: {}", status)));
  }
  r.status = *known;
  r.parent_attempt_index = DADUR_TRY(call_attempt_index(c, "parent_attempt_index"));
  r.attempt_index = DADUR_TRY(call_attempt_index(c, "attempt_index"));
  const std::string ts = DADUR_TRY(c.text("ts"));
  r.trace_id = DADUR_TRY(c.text("trace_id"));
  r.thought_id = DADUR_TRY(c.text("thought_id"));
  r.task_id = DADUR_TRY(c.opt_text("task_id"));
  r.parent_event_id = DADUR_TRY(c.opt_integer("parent_event_id"));
  r.ts = DADUR_TRY(c.time_at(DADUR_TRY(c.index("ts")), ts));
  r.duration_ms = DADUR_TRY(c.real("duration_ms"));
  r.handler_name = DADUR_TRY(c.text("handler_name"));
  r.service_name = DADUR_TRY(c.text("service_name"));
  r.model = DADUR_TRY(c.opt_text("model"));
  r.base_url = DADUR_TRY(c.opt_text("base_url"));
  r.response_model = DADUR_TRY(c.opt_text("response_model"));
  r.prompt_tokens = DADUR_TRY(c.opt_i32("prompt_tokens"));
  r.completion_tokens = DADUR_TRY(c.opt_i32("completion_tokens"));
  r.prompt_bytes = DADUR_TRY(c.opt_i32("prompt_bytes"));
  r.completion_bytes = DADUR_TRY(c.opt_i32("completion_bytes"));
  r.cost_usd = DADUR_TRY(c.opt_real("cost_usd"));
  r.error_class = DADUR_TRY(c.opt_text("error_class"));
  r.attempt_count = DADUR_TRY(c.opt_i32("attempt_count"));
  r.retry_count = DADUR_TRY(c.opt_i32("retry_count"));
  r.prompt_hash = DADUR_TRY(c.opt_text("prompt_hash"));
  r.prompt = DADUR_TRY(c.opt_text("prompt"));
  r.response_text = DADUR_TRY(c.opt_text("response_text"));
  return r;
}

}  // namespace dadur_persist::store::sqlite

#include "persist/schema/trace.hpp"

#include <limits>

#include "persist/schema/codecs.hpp"

namespace dadur_persist::schema::trace {

namespace json = dadur_base::json;

std::string default_trace_cohort_scope() { return std::string(DEFAULT_TRACE_COHORT_SCOPE); }

json::Value DeploymentProfile::to_value() const { return json::to_value(*this); }

namespace {

// An integer figure: a JSON integer within the signed 32-bit range. A figure that does not fit
// is left absent rather than cut to its low bits.
std::optional<std::int32_t> int32_figure(const json::Object& data, std::string_view key) {
  const json::Value* v = data.find(key);
  if (v == nullptr || !v->is_number() || !v->as_number()->is_integer()) return std::nullopt;
  auto n = v->as_i64();
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

}  // namespace

CostSummary TraceComponent::cost_summary() const {
  CostSummary s;
  if (event_type != events::ReasoningEventType::ActionResult) return s;
  s.llm_calls = int32_figure(data, "llm_calls");
  s.tokens_total = int32_figure(data, "tokens_total");
  if (const json::Value* usd = data.find("cost_usd"); usd != nullptr && usd->is_number()) {
    s.cost_usd = usd->as_f64();
  } else if (const json::Value* cents = data.find("cost_cents"); cents != nullptr && cents->is_number()) {
    if (auto c = cents->as_f64()) s.cost_usd = *c / 100.0;
  }
  return s;
}

std::expected<CompleteTrace, json::Error> CompleteTrace::from_json(std::string_view text) {
  return json::from_text<CompleteTrace>(text, json::ReadOptions{.limit_skipped = true});
}

std::expected<CompleteTrace, json::Error> CompleteTrace::from_value(const json::Value& value) {
  return json::from_value<CompleteTrace>(value);
}

namespace {

// Calls `emit(name, value)` for every member the writers put out, in declaration order: absent
// optionals and a cohort_scope of "federation" are left out.
template <class F>
void for_each_written_member(const CompleteTrace& t, F&& emit) {
  auto optional = [&emit]<class T>(std::string_view name, const std::optional<T>& v) {
    if (v) emit(name, *v);
  };
  emit("trace_id", t.trace_id);
  emit("thought_id", t.thought_id);
  optional("task_id", t.task_id);
  emit("agent_id_hash", t.agent_id_hash);
  emit("started_at", t.started_at);
  emit("completed_at", t.completed_at);
  emit("trace_level", t.trace_level);
  emit("trace_schema_version", t.trace_schema_version);
  emit("components", t.components);
  optional("deployment_profile", t.deployment_profile);
  if (t.cohort_scope != DEFAULT_TRACE_COHORT_SCOPE) emit("cohort_scope", t.cohort_scope);
  optional("cohort_target_id", t.cohort_target_id);
  emit("signature", t.signature);
  emit("signature_key_id", t.signature_key_id);
  optional("signature_ml_dsa_65", t.signature_ml_dsa_65);
  optional("pubkey_ml_dsa_65", t.pubkey_ml_dsa_65);
  optional("pqc_key_id", t.pqc_key_id);
}

}  // namespace

void CompleteTrace::write_json(std::string& out) const {
  out += '{';
  bool first = true;
  for_each_written_member(*this, [&]<class T>(std::string_view name, const T& v) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
    json::Codec<T>::write(out, v);
  });
  out += '}';
}

std::string CompleteTrace::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

json::Value CompleteTrace::to_value() const {
  json::Object o;
  for_each_written_member(*this, [&o]<class T>(std::string_view name, const T& v) {
    o.set(std::string(name), json::to_value(v));
  });
  return json::Value(std::move(o));
}

}  // namespace dadur_persist::schema::trace

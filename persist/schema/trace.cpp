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
  return json::from_text<CompleteTrace>(text, json::ReadOptions::whole_document());
}

std::expected<CompleteTrace, json::Error> CompleteTrace::from_value(const json::Value& value) {
  return json::from_value<CompleteTrace>(value);
}

std::string CompleteTrace::to_json() const { return json::to_text(*this); }

json::Value CompleteTrace::to_value() const { return json::to_value(*this); }

}  // namespace dadur_persist::schema::trace

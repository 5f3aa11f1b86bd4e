#include "edge/key_boundary.hpp"

#include "base/src/json/record.hpp"

namespace dadur_edge::key_boundary {

using dadur_base::json::field;
using dadur_base::json::Tag;

inline auto json_record(Tag<Tenant>) { return dadur_base::json::record<Tenant>("Tenant", field("tenant_id", &Tenant::tenant_id)); }
inline auto json_record(Tag<Channel>) {
  return dadur_base::json::record<Channel>("Channel", field("channel_id", &Channel::channel_id));
}
inline auto json_record(Tag<Cohort>) { return dadur_base::json::record<Cohort>("Cohort", field("cohort_id", &Cohort::cohort_id)); }
inline auto json_record(Tag<DataClass>) {
  return dadur_base::json::record<DataClass>("DataClass", field("class", &DataClass::class_name));
}

inline auto json_variant(Tag<KeyBoundaryScope>) {
  return dadur_base::json::internally_tagged<KeyBoundaryScope>(
      "KeyBoundaryScope", "kind", {"process", "tenant", "channel", "cohort", "data_class"});
}

std::string to_json_text(const KeyBoundaryScope& scope) { return dadur_base::json::to_text(scope); }

std::expected<KeyBoundaryScope, dadur_base::json::Error> from_json_text(std::string_view text) {
  return dadur_base::json::from_text<KeyBoundaryScope>(text);
}

}  // namespace dadur_edge::key_boundary

DADUR_JSON_DEFINE_VARIANT_CODEC(dadur_edge::key_boundary::KeyBoundaryScope)

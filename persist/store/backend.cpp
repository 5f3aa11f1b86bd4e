#include "persist/store/backend.hpp"

#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/public_key.hpp"

namespace dadur_persist::store::backend {

Result<void> check_batch_links(const decompose::Decomposed& rows) {
  if (rows.llm_call_events.size() != rows.llm_calls.size()) {
    return std::unexpected(backend_error(fmt::format("insert trace batch: {} model-call rows but {} event links",
                                                     rows.llm_calls.size(), rows.llm_call_events.size())));
  }
  for (std::size_t j = 0; j < rows.llm_call_events.size(); ++j) {
    const std::size_t i = rows.llm_call_events[j];
    if (i >= rows.events.size() || rows.events[i].event_type != schema::ReasoningEventType::LlmCall) {
      return std::unexpected(backend_error(
          fmt::format("insert trace batch: model-call row {} is not linked to an LLM_CALL event row of the batch", j)));
    }
  }
  return {};
}

Result<std::optional<federation::types::KeyRecord>> Backend::lookup_current_federation_key(std::string_view) const {
  return std::unexpected(not_implemented("lookup_current_federation_key"));
}

Result<RegisteredPublicKey> registered_public_key(const federation::types::KeyRecord& record) {
  auto ed25519 = decode_ed25519_b64(record.pubkey_ed25519_base64);
  if (!ed25519) return std::unexpected(std::move(ed25519.error()));
  RegisteredPublicKey key{*ed25519, std::nullopt};
  if (record.pubkey_ml_dsa_65_base64) {
    auto ml_dsa = decode_ml_dsa_65_b64(*record.pubkey_ml_dsa_65_base64);
    if (!ml_dsa) return std::unexpected(std::move(ml_dsa.error()));
    key.ml_dsa_65 = std::move(*ml_dsa);
  }
  return key;
}

Result<std::optional<std::string>> Backend::resolve_identity_for_occurrence(std::string_view) const {
  return std::unexpected(not_implemented("resolve_identity_for_occurrence"));
}

Result<std::vector<std::string>> Backend::admission_family_key_ids(std::string_view) const {
  return std::unexpected(not_implemented("admission_family_key_ids"));
}

Result<std::vector<std::string>> Backend::admission_community_key_ids(std::string_view) const {
  return std::unexpected(not_implemented("admission_community_key_ids"));
}

Result<InsertCounts> Backend::insert_trace_events_batch(std::span<const TraceEventRow>) const {
  return std::unexpected(not_implemented("insert_trace_events_batch"));
}

Result<std::uint64_t> Backend::insert_trace_llm_calls_batch(std::span<const TraceLlmCallRow>) const {
  return std::unexpected(not_implemented("insert_trace_llm_calls_batch"));
}

Result<TraceBatchCounts> Backend::insert_trace_batch(const decompose::Decomposed&) const {
  return std::unexpected(not_implemented("insert_trace_batch"));
}

Result<void> Backend::update_features_batch(std::span<const FeaturesUpdate>) const { return {}; }

Result<BatchWrite> Backend::insert_trace_batch_with_features(const decompose::Decomposed& rows,
                                                             std::span<const FeaturesUpdate> features) const {
  BatchWrite out;
  out.counts = DADUR_TRY(insert_trace_batch(rows));
  if (auto stored = update_features_batch(features); !stored) out.features_error = std::move(stored.error());
  return out;
}

Result<DsarDeletionReport> Backend::delete_traces_for_agent(std::string_view, std::string_view, bool) const {
  return std::unexpected(not_implemented("delete_traces_for_agent"));
}

Result<TraceErasureReport> Backend::delete_traces_for_agent_id_hash(std::string_view) const {
  return std::unexpected(not_implemented("delete_traces_for_agent_id_hash"));
}

Result<std::vector<std::pair<std::int64_t, TraceEventRow>>> Backend::fetch_trace_events_page(
    std::int64_t, std::int64_t, std::optional<std::string_view>) const {
  return std::unexpected(not_implemented("fetch_trace_events_page"));
}

Result<void> Backend::put_fountain_content(FountainManifestV1, std::vector<FountainSymbolV1>) const {
  return std::unexpected(not_implemented("put_fountain_content"));
}

Result<void> Backend::put_aggregated_tier(FountainManifestV1, std::vector<FountainSymbolV1>, AggregationMetaV1,
                                          std::int64_t) const {
  return std::unexpected(not_implemented("put_aggregated_tier"));
}

Result<std::optional<FountainContent>> Backend::get_fountain_content(std::string_view, std::string_view) const {
  return std::unexpected(not_implemented("get_fountain_content"));
}

Result<std::vector<FountainHeldMeta>> Backend::list_held_fountain_content(std::string_view) const {
  return std::unexpected(not_implemented("list_held_fountain_content"));
}

Result<std::vector<AggregationRecordV1>> Backend::list_aggregations_at_level(std::int64_t, std::int64_t) const {
  return std::unexpected(not_implemented("list_aggregations_at_level"));
}

Result<std::optional<AggregationRecordV1>> Backend::get_aggregation(std::string_view) const {
  return std::unexpected(not_implemented("get_aggregation"));
}

Result<std::uint64_t> Backend::evict_fountain_content_to_tier(std::string_view, std::string_view, FountainTier) const {
  return std::unexpected(not_implemented("evict_fountain_content_to_tier"));
}

Result<std::uint64_t> Backend::evict_fountain_content_hard_delete(std::string_view, std::string_view) const {
  return std::unexpected(not_implemented("evict_fountain_content_hard_delete"));
}

}  // namespace dadur_persist::store::backend

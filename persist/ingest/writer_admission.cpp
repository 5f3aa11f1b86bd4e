// Writer admission: the node that stores a batch, named by the key that signs its scrub
// envelopes, must be allowed to write each event row under the row's cohort scope.
#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/store/backend.hpp"

namespace dadur_persist::ingest {

namespace {

// Group-scoped rows need the writer's memberships; the other scopes are decided by the text.
const CallerAdmission NO_MEMBERSHIPS{};

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + dadur_base::debug_quote(*text) + ")" : "None";
}

void log_refusal(const store::TraceEventRow& row, const ScopeRefusalReason& reason) {
  dadur_base::log::warn(LOG_TARGET, "dadur-persist: write-path cohort_scope refused (AV-45)",
                        {{"metric", "persist_refused_write_scope_total"},
                         {"write_path", "trace_ingest"},
                         {"scope", row.cohort_scope},
                         {"reason", reason.code()},
                         {"target", debug_optional(row.cohort_target_id)}});
}

}  // namespace

std::expected<std::reference_wrapper<const CallerAdmission>, IngestError> IngestPipeline::writer_admission(
    std::string_view writer_key, WriterAdmissionSlot& slot) const {
  if (slot.held && slot.held->first == writer_key) return std::cref(slot.held->second);

  const auto store_failure = [](store::Error e) { return IngestError::Store{std::move(e)}; };
  auto identity = DADUR_TRY(dadur_base::map_error(backend_.resolve_identity_for_occurrence(writer_key), store_failure));
  std::string identity_key_id = identity ? std::move(*identity) : std::string(writer_key);
  auto families = DADUR_TRY(dadur_base::map_error(backend_.admission_family_key_ids(identity_key_id), store_failure));
  auto communities =
      DADUR_TRY(dadur_base::map_error(backend_.admission_community_key_ids(identity_key_id), store_failure));
  slot.held.emplace(std::string(writer_key),
                    CallerAdmission::from_resolved(std::string(writer_key), std::move(identity_key_id),
                                                   std::move(families), std::move(communities)));
  return std::cref(slot.held->second);
}

std::expected<void, IngestError> IngestPipeline::admit_row(store::TraceEventRow& row, WriterAdmissionSlot& slot) const {
  const std::string_view writer_key = row.scrub_key_id ? std::string_view(*row.scrub_key_id) : local_key_id_;
  if (row.cohort_scope == "self") {
    auto identity = backend_.resolve_identity_for_occurrence(writer_key);
    if (!identity) return std::unexpected(IngestError::Store{std::move(identity.error())});
    row.cohort_target_id = *identity ? std::move(**identity) : std::string(writer_key);
    return {};
  }
  const CallerAdmission* admission = &NO_MEMBERSHIPS;
  if (row.cohort_scope == "family" || row.cohort_scope == "community") {
    admission = &DADUR_TRY(writer_admission(writer_key, slot)).get();
  }
  auto admitted = DimensionAdmissionPolicy::check_write_cohort_scope(
      *admission, row.cohort_scope,
      row.cohort_target_id ? std::optional<std::string_view>(*row.cohort_target_id) : std::nullopt);
  if (admitted) return {};
  log_refusal(row, admitted.error());
  return std::unexpected(IngestError::WriteScopeRefused{std::move(admitted.error())});
}

}  // namespace dadur_persist::ingest

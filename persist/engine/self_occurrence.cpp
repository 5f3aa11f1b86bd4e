// Re-keying after new occurrences of an identity join its "self" cohort.
#include <unordered_set>

#include <fmt/format.h>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/federation/hard_case.hpp"
#include "persist/store/async.hpp"

namespace dadur_persist::engine {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace hard_case = federation::hard_case;
using federation::at_rest_cascade::orchestrate::Newcomer;
using federation::at_rest_cascade::orchestrate::RekeyResult;
using federation::blobs::BlobError;

namespace {

constexpr std::string_view SELF_SCOPE = "self";

hard_case::HardCaseEvent membership_event(const std::string& identity_key_id, const std::string& subject,
                                          const rfc3339::Instant& now, const RekeyResult& result) {
  json::Value granted;  // null when the newcomer was excluded
  for (const auto& [key, count] : result.grant_counts) {
    if (key == subject) {
      granted = json::Value(count);
      break;
    }
  }
  const bool excluded = granted.is_null();
  return hard_case::HardCaseEvent{
      hard_case::membership_change_event_id(identity_key_id, subject, now),
      std::string(hard_case::FAMILY_MEMBERSHIP_CHANGE),
      identity_key_id,
      subject,
      json::Object{{"blobs_scanned", result.blobs_in_scope},
                   {"change_kind", "added"},
                   {"cohort_key_id", identity_key_id},
                   {"cohort_scope", SELF_SCOPE},
                   {"effective_at", rfc3339::format(now, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero)},
                   {"excluded", excluded},
                   {"grants_added", std::move(granted)},
                   {"subject_key_id", subject}},
      now,
  };
}

hard_case::HardCaseEvent exclusion_event(const std::string& identity_key_id, const std::string& subject,
                                         const rfc3339::Instant& now, const RekeyResult& result) {
  return hard_case::HardCaseEvent{
      hard_case::recipient_excluded_event_id(SELF_SCOPE, subject, now),
      std::string(hard_case::RECIPIENT_EXCLUDED),
      identity_key_id,
      subject,
      json::Object{{"blobs_scanned", result.blobs_in_scope},
                   {"cohort_scope", SELF_SCOPE},
                   {"reason", "no_valid_encryption_pubkeys"}},
      now,
  };
}

}  // namespace

Task<std::expected<RekeyResult, BlobError>> Engine::rekey_self_occurrence_add(
    std::string identity_key_id, std::vector<std::string> new_occurrence_key_ids) const {
  const auto now = rfc3339::Instant::now();
  const BackendDispatch backend = backend_;
  const auto directory = pqc::directory_of(backend);

  auto active = co_await store::run_blocking(
      blocking_pool(), [&] { return directory->list_identity_occurrences_active(identity_key_id); });
  if (!active) co_return std::unexpected(federation::at_rest_cascade::orchestrate::map_dir_err(active.error()));

  const std::unordered_set<std::string> joining(new_occurrence_key_ids.begin(), new_occurrence_key_ids.end());
  std::vector<Newcomer> newcomers;
  std::vector<std::string> existing;
  for (auto& occurrence : *active) {
    if (joining.contains(occurrence.occurrence_key_id)) {
      newcomers.push_back(Newcomer{std::move(occurrence.occurrence_key_id), std::move(occurrence.encryption_pubkeys)});
    } else {
      existing.push_back(std::move(occurrence.occurrence_key_id));
    }
  }

  const auto* storage = content_key_storage_.get();
  auto rekeyed = co_await store::run_blocking(blocking_pool(), [&] {
    return federation::at_rest_cascade::orchestrate::rekey_for_newcomers(backend, storage, SELF_SCOPE, existing,
                                                                        newcomers);
  });
  if (!rekeyed) co_return std::unexpected(std::move(rekeyed.error()));
  const RekeyResult& result = *rekeyed;

  std::vector<std::string> subjects;
  for (const auto& [key, count] : result.grant_counts) subjects.push_back(key);
  subjects.insert(subjects.end(), result.excluded_key_ids.begin(), result.excluded_key_ids.end());
  for (const auto& subject : subjects) {
    auto event = membership_event(identity_key_id, subject, now, result);
    auto recorded = co_await store::run_blocking(blocking_pool(),
                                                 [&] { return directory->record_hard_case(std::move(event)); });
    if (!recorded) co_return std::unexpected(BlobError::backend("emit membership_change: " + recorded.error().to_string()));
  }
  for (const auto& subject : result.excluded_key_ids) {
    auto event = exclusion_event(identity_key_id, subject, now, result);
    auto recorded = co_await store::run_blocking(blocking_pool(),
                                                 [&] { return directory->record_hard_case(std::move(event)); });
    if (!recorded) {
      co_return std::unexpected(BlobError::backend("emit recipient_excluded: " + recorded.error().to_string()));
    }
  }
  co_return std::move(*rekeyed);
}

}  // namespace dadur_persist::engine

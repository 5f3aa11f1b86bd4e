// Who the caller is: the presented key, the identity it stands for and the families and
// communities of that identity (`CallerAdmission`), its resolution through the federation
// directory on the read path (`build_caller_admission`) and the failure of that resolution
// (`AdmissionError`). The write paths (trace ingest, the directory's write check) build their
// writer's admission with their own lookups and end with `CallerAdmission::from_resolved` too.
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/federation/error.hpp"
#include "persist/scope/scope.hpp"

namespace dadur_persist::federation {
class FederationDirectory;
}

namespace dadur_persist::scope {

// Built once per request and dropped with it; plain data, shared or cloned freely.
struct CallerAdmission {
  // The key the caller presented: its occurrence key on reads, the writer's key on writes.
  std::string occurrence_key_id;
  // The identity behind the key: its occurrence's identity_key_id, or the key itself when it has
  // none (and, on reads, when that occurrence is revoked).
  std::string identity_key_id;
  // Ascending byte order, one of each.
  std::set<std::string, std::less<>> family_key_ids;
  std::set<std::string, std::less<>> community_key_ids;

  // Takes the two texts over and collects each sequence of key ids (any range of texts) into its
  // ordered set; a key given twice is kept once. Never fails.
  template <class Families = std::vector<std::string>, class Communities = std::vector<std::string>>
  static CallerAdmission from_resolved(std::string occurrence_key_id, std::string identity_key_id, Families&& families,
                                       Communities&& communities) {
    CallerAdmission out{std::move(occurrence_key_id), std::move(identity_key_id), {}, {}};
    for (auto&& id : families) out.family_key_ids.emplace(std::forward<decltype(id)>(id));
    for (auto&& id : communities) out.community_key_ids.emplace(std::forward<decltype(id)>(id));
    return out;
  }

  bool operator==(const CallerAdmission&) const = default;
};

// The failure of build_caller_admission: the directory's error, unchanged.
class AdmissionError {
 public:
  explicit AdmissionError(federation::Error error) : error_(std::move(error)) {}
  const federation::Error& directory_error() const { return error_; }
  // "admission resolution failed: {}" with the directory error's text.
  std::string to_string() const;

 private:
  federation::Error error_;
};

// Resolves a presented key on the read path, at the instant `now`:
//   1. the key's identity occurrence (lookup_identity_for_occurrence); without one the identity
//      is the key itself;
//   2. with one, the identity's occurrence revocations: one naming this key whose effective_at is
//      at or before `now` makes the key its own identity; otherwise the identity is the
//      occurrence's identity_key_id;
//   3. the identity's families and communities less memberships removed in force
//      (list_families_for_member_active, list_communities_for_member_active).
// The directory calls run one after another on the calling thread (they block: run this on the
// blocking pool). Any directory error ends it with AdmissionError; nothing partial is returned.
std::expected<CallerAdmission, AdmissionError> build_caller_admission(const federation::FederationDirectory& directory,
                                                                      std::string_view occurrence_key_id,
                                                                      const dadur_base::rfc3339::Instant& now);
// The same at the current UTC time, read once.
std::expected<CallerAdmission, AdmissionError> build_caller_admission(const federation::FederationDirectory& directory,
                                                                      std::string_view occurrence_key_id);

}  // namespace dadur_persist::scope

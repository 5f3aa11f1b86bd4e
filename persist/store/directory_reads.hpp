// The federation directory's reads that ingest's identity lookup goes through: the registration
// of an occurrence key under an identity (read by each back end's directory from the occurrence
// and occurrence-revocation tables), and the probe of a PostgreSQL roster containment test. The
// group lookups read the group store (persist/store/federation_groups.hpp). Failures carry the
// directory error's display text ("backend: {operation}: {cause}"), which the lookups put after
// their own label.
//
// Revocations are read at the present instant: a revocation row is in force when its
// `effective_at` is not later than now (on SQLite compared as instants; a text that does not read
// as a date-time counts as in force).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/error.hpp"

namespace dadur_persist::store::directory_reads {

// The key ids a group lookup read through the directory, or its failure: the directory's error
// as displayed after the lookup's name ("admission_family_key_ids: backend: {listing}: {cause}").
Result<std::vector<std::string>> lookup_group_ids(std::string_view lookup,
                                                  federation::Result<std::vector<std::string>> ids);

// The JSON array that a roster must contain for PostgreSQL's containment test:
// [{"key_id":"<identity>"}].
std::string membership_probe(std::string_view identity_key_id);

// The failure of resolving an occurrence whose every registration has been revoked.
std::string occurrence_revoked(std::string_view occurrence_key_id, std::string_view identity_key_id);

// One binding of an occurrence key to an identity, and whether a revocation of it is in force.
struct OccurrenceBinding {
  std::string identity_key_id;
  bool revoked = false;
};

// The identity an occurrence speaks for, from its bindings (live ones first, then by
// identity_key_id): the first live binding's identity; none without bindings; when every
// binding is revoked, the occurrence_revoked text naming the first.
std::expected<std::optional<std::string>, std::string> resolve_identity(std::string_view occurrence_key_id,
                                                                        std::span<const OccurrenceBinding> bindings);

}  // namespace dadur_persist::store::directory_reads

// The federation directory's reads that ingest's identity and group lookups go through: the
// registration of an occurrence key under an identity (read by each back end's directory from
// the occurrence and occurrence-revocation tables), and the families and communities whose
// rosters hold an identity (run by each back end with the directory's statements until the
// group store lands). Failures carry the directory error's display text ("backend:
// {operation}: {cause}"), which the lookups put after their own label.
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

namespace dadur_persist::store::directory_reads {

// One kind of group: its table, key column and membership revocations (names without the
// PostgreSQL schema), the directory listing that reads it and the lookup that reports it.
struct GroupKind {
  std::string_view lookup;       // "admission_family_key_ids"
  std::string_view listing;      // "list_families_for_member"
  std::string_view table;        // "federation_families"
  std::string_view key_column;   // "family_key_id"
  std::string_view revocations;  // "federation_family_membership_revocations"
};
inline constexpr GroupKind FAMILIES{"admission_family_key_ids", "list_families_for_member", "federation_families",
                                    "family_key_id", "federation_family_membership_revocations"};
inline constexpr GroupKind COMMUNITIES{"admission_community_key_ids", "list_communities_for_member",
                                       "federation_communities", "community_key_id",
                                       "federation_community_membership_revocations"};

// "backend: {operation}: {cause}", the directory's back-end error as displayed.
std::string directory_failure(std::string_view operation, std::string_view cause);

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

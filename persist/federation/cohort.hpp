// The kinds of group (cohorts), the uniform group reference, the roster entry, one version of a
// family or community in its version chain and what a caller says about a removal, with their
// JSON forms; the rule of force and the active-roster rule every reader of a group applies.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::federation::cohort {

namespace json = dadur_base::json;
using Instant = dadur_base::rfc3339::Instant;

// "self" (an identity with its device occurrences), "family" or "community".
enum class Cohort : std::uint8_t { Self, Family, Community };
inline auto json_enum(json::Tag<Cohort>) {
  return json::enumeration<Cohort>(std::array<std::string_view, 3>{"self", "family", "community"});
}
// The cohort's token.
inline std::string_view cohort_token(Cohort c) {
  switch (c) {
    case Cohort::Self: return "self";
    case Cohort::Family: return "family";
    case Cohort::Community: return "community";
  }
  return "self";
}
// The cohort of exactly one of the three tokens (case matters, nothing trimmed); otherwise the
// given text back, for the caller to word its own report.
inline std::expected<Cohort, std::string> cohort_from_token(std::string_view token) {
  if (token == "self") return Cohort::Self;
  if (token == "family") return Cohort::Family;
  if (token == "community") return Cohort::Community;
  return std::unexpected(std::string(token));
}

// One group of any cohort. name, consensus_protocol and founded_at are present for a family or
// community and absent for a `self` group (whose group key is an identity key).
struct GroupRef {
  Cohort cohort = Cohort::Self;
  std::string group_key_id;
  std::optional<std::string> name;
  std::optional<std::string> consensus_protocol;
  std::optional<Instant> founded_at;
  bool operator==(const GroupRef&) const = default;
};
inline auto json_record(json::Tag<GroupRef>) {
  using json::field;
  using R = GroupRef;
  return json::record<R>("GroupRef", field("cohort", &R::cohort), field("group_key_id", &R::group_key_id),
                         field("name", &R::name), field("consensus_protocol", &R::consensus_protocol),
                         field("founded_at", &R::founded_at));
}

// One roster entry: an identity key of a family or community (role as stored), or an occurrence
// key of a `self` group (joined_at its asserted_at, role its device class).
struct RosterMember {
  std::string key_id;
  Instant joined_at;
  std::optional<std::string> role;
  bool operator==(const RosterMember&) const = default;
};
inline auto json_record(json::Tag<RosterMember>) {
  using json::field;
  return json::record<RosterMember>("RosterMember", field("key_id", &RosterMember::key_id),
                                    field("joined_at", &RosterMember::joined_at), field("role", &RosterMember::role));
}

// One version of a family or community: a superseded one carries when it was replaced and the
// authorization recorded with it; the live one is_current and carries neither.
struct GroupVersion {
  Cohort cohort = Cohort::Family;
  std::string group_key_id;
  std::uint32_t version = 0;
  json::Value snapshot;
  std::optional<json::Value> authorization;
  std::optional<Instant> superseded_at;
  bool is_current = false;
  bool operator==(const GroupVersion&) const = default;
};
inline auto json_record(json::Tag<GroupVersion>) {
  using json::field;
  using R = GroupVersion;
  return json::record<R>("GroupVersion", field("cohort", &R::cohort), field("group_key_id", &R::group_key_id),
                         field("version", &R::version), field("snapshot", &R::snapshot),
                         field("authorization", &R::authorization), field("superseded_at", &R::superseded_at),
                         field("is_current", &R::is_current));
}

// What a caller says about removing a member; the instant the removal is recorded comes from
// the clock. Read from JSON only (an object, or an array of one to three elements).
struct RevokeSpec {
  Instant effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  bool operator==(const RevokeSpec&) const = default;
};
inline auto json_record(json::Tag<RevokeSpec>) {
  using json::field;
  using R = RevokeSpec;
  return json::record<R>("RevokeSpec", field("effective_at", &R::effective_at), field("reason", &R::reason),
                         field("witness_set", &R::witness_set).or_default());
}

// ---- conversions from the stored records ----

inline GroupRef group_ref(types::Family family) {
  return {Cohort::Family, std::move(family.family_key_id), std::move(family.family_name),
          std::move(family.consensus_protocol), family.founded_at};
}
inline GroupRef group_ref(types::Community community) {
  return {Cohort::Community, std::move(community.community_key_id), std::move(community.community_name),
          std::move(community.consensus_protocol), community.founded_at};
}
inline GroupRef self_group_ref(std::string identity_key_id) {
  return {Cohort::Self, std::move(identity_key_id), std::nullopt, std::nullopt, std::nullopt};
}
inline RosterMember roster_member(types::FamilyMember m) { return {std::move(m.key_id), m.joined_at, std::move(m.role)}; }
inline RosterMember roster_member(types::CommunityMember m) {
  return {std::move(m.key_id), m.joined_at, std::move(m.role)};
}
inline RosterMember roster_member(types::IdentityOccurrence o) {
  return {std::move(o.occurrence_key_id), o.asserted_at, std::move(o.device_class)};
}

// ---- membership-change documents (bodies in persist/federation/directory.cpp) ----

// A stored roster's (key id, role) pairs in order as [{"key_id", "role"}], "member" for no role.
dadur_base::json::Value members_json(std::span<const std::pair<std::string, std::optional<std::string>>> roster);
// Whether the change envelope describes the superseding record: its family_key_id, its
// consensus_protocol and the set of its members' key ids (roles, order, duplicates, name and
// entrenchment are not compared). InvalidArgument at the first difference.
std::expected<void, Error> assert_change_envelope_matches(std::string_view group_key_id,
                                                          const std::set<std::string>& member_key_ids,
                                                          std::string_view consensus_protocol,
                                                          const dadur_base::json::Value& change_envelope);

// ---- the rule of force and the active-roster rule ----

// A revocation (of a group membership or a device occurrence) is in force at `at` when its
// effective_at is at or before `at`, sub-seconds included; once in force it never lapses.
inline bool in_force(const Instant& effective_at, const Instant& at) { return effective_at <= at; }

inline const std::string& removed_key_of(const types::FamilyMembershipRevocation& r) { return r.removed_identity_key_id; }
inline const std::string& removed_key_of(const types::CommunityMembershipRevocation& r) {
  return r.removed_identity_key_id;
}
inline const std::string& removed_key_of(const types::IdentityOccurrenceRevocation& r) { return r.occurrence_key_id; }

// The keys named by the revocations in force at `at` (exact byte strings). `revocations` is any
// range of membership or occurrence revocations (a vector, a span).
template <class Revocations>
std::unordered_set<std::string> removed_key_ids_at(const Revocations& revocations, const Instant& at) {
  std::unordered_set<std::string> revoked;
  for (const auto& r : revocations) {
    if (in_force(r.effective_at, at)) revoked.insert(removed_key_of(r));
  }
  return revoked;
}

// The active roster at `at`: the stored roster in its order, duplicates kept, less every entry
// whose key a revocation of the same group in force at `at` names (wherever the entry stands,
// also when the key was added again after the revocation). A revocation of a key that is not on
// the roster, or not yet in force, changes nothing.
template <class Member, class Revocations>
std::vector<RosterMember> active_roster(std::vector<Member> members, const Revocations& revocations, const Instant& at) {
  const auto revoked = removed_key_ids_at(revocations, at);
  std::vector<RosterMember> active;
  active.reserve(members.size());
  for (auto& m : members) {
    if (!revoked.contains(m.key_id)) active.push_back(roster_member(std::move(m)));
  }
  return active;
}

// Whether a revocation in force at `at` names `key_id`: a member whose roster holds the key is
// active exactly when this is false.
template <class Revocations>
bool member_revoked(const Revocations& revocations, std::string_view key_id, const Instant& at) {
  for (const auto& r : revocations) {
    if (removed_key_of(r) == key_id && in_force(r.effective_at, at)) return true;
  }
  return false;
}

}  // namespace dadur_persist::federation::cohort

namespace dadur_persist::federation {
using cohort::removed_key_ids_at;
}  // namespace dadur_persist::federation

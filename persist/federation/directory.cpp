#include "persist/federation/directory.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "dadur-verify-core/src/roriri_genesis.hpp"
#include "persist/federation/consensus_protocol.hpp"

namespace dadur_persist::federation {

namespace {

template <class Write>
std::expected<std::vector<std::string>, BatchError> write_each(std::vector<LocalAttestationInput> inputs, Write write) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = write(std::move(input));
    if (!id) return std::unexpected(BatchError{std::move(id.error()), std::move(ids)});
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

dadur_base::rfc3339::Instant FederationDirectory::clock_now() const {
  return clock_ ? clock_() : dadur_base::rfc3339::Instant::now();
}

// ---- group lookup and active rosters ----

Result<std::optional<GroupRef>> FederationDirectory::lookup_group(Cohort cohort, std::string_view group_key_id) const {
  switch (cohort) {
    case Cohort::Family: {
      auto family = lookup_family(group_key_id);
      if (!family) return std::unexpected(std::move(family.error()));
      if (!*family) return std::optional<GroupRef>();
      return std::optional<GroupRef>(cohort::group_ref(std::move(**family)));
    }
    case Cohort::Community: {
      auto community = lookup_community(group_key_id);
      if (!community) return std::unexpected(std::move(community.error()));
      if (!*community) return std::optional<GroupRef>();
      return std::optional<GroupRef>(cohort::group_ref(std::move(**community)));
    }
    case Cohort::Self: break;
  }
  auto key = lookup_public_key(group_key_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::optional<GroupRef>();
  return std::optional<GroupRef>(cohort::self_group_ref(std::string(group_key_id)));
}

namespace {

// The active roster of a stored group: the group, then its revocations, then the clock.
template <class Group, class Lookup, class ListRevocations>
Result<std::vector<RosterMember>> active_group_members(const FederationDirectory& directory, std::string_view key,
                                                       std::string_view what, Lookup lookup,
                                                       ListRevocations list_revocations) {
  auto group = lookup(key);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) {
    return std::unexpected(invalid_argument(fmt::format("{} {}", what, dadur_base::debug_quote(key))));
  }
  auto revocations = list_revocations(key);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto now = directory.clock_now();
  return cohort::active_roster(std::move((*group)->members), *revocations, now);
}

}  // namespace

Result<std::vector<RosterMember>> FederationDirectory::active_family_members(std::string_view family_key_id) const {
  return active_group_members<Family>(
      *this, family_key_id, "active_family_members names unknown family_key_id",
      [this](std::string_view k) { return lookup_family(k); },
      [this](std::string_view k) { return list_family_membership_revocations_for(k); });
}

Result<std::vector<RosterMember>> FederationDirectory::active_community_members(
    std::string_view community_key_id) const {
  return active_group_members<Community>(
      *this, community_key_id, "active_community_members names unknown community_key_id",
      [this](std::string_view k) { return lookup_community(k); },
      [this](std::string_view k) { return list_community_membership_revocations_for(k); });
}

Result<std::vector<RosterMember>> FederationDirectory::active_members(Cohort cohort,
                                                                      std::string_view group_key_id) const {
  switch (cohort) {
    case Cohort::Family: return active_family_members(group_key_id);
    case Cohort::Community: return active_community_members(group_key_id);
    case Cohort::Self: break;
  }
  auto occurrences = list_identity_occurrences_active(group_key_id);
  if (!occurrences) return std::unexpected(std::move(occurrences.error()));
  std::vector<RosterMember> roster;
  roster.reserve(occurrences->size());
  for (auto& o : *occurrences) roster.push_back(cohort::roster_member(std::move(o)));
  return roster;
}

Result<std::vector<KeyRecord>> FederationDirectory::active_member_keys(Cohort cohort,
                                                                      std::string_view group_key_id) const {
  auto roster = active_members(cohort, group_key_id);
  if (!roster) return std::unexpected(std::move(roster.error()));
  std::vector<KeyRecord> keys;
  keys.reserve(roster->size());
  for (const auto& member : *roster) {
    auto key = lookup_public_key(member.key_id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) {
      return std::unexpected(invalid_argument(fmt::format(
          "active_member_keys: roster member {} of {} {} has no federation_keys row (broken roster — refusing to "
          "undercount a quorum)",
          dadur_base::debug_quote(member.key_id), cohort::cohort_token(cohort), dadur_base::debug_quote(group_key_id))));
    }
    keys.push_back(std::move(**key));
  }
  return keys;
}

// ---- active memberships and occurrence keys ----

namespace {

// The listed groups of the member less those with a revocation of it in force at `now`.
template <class Group, class List, class ListRevocations>
Result<std::vector<Group>> active_groups_of(std::string_view member, const dadur_base::rfc3339::Instant& now, List list,
                                            std::string Group::*key, ListRevocations list_revocations) {
  auto listed = list(member);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<Group> active;
  active.reserve(listed->size());
  for (auto& group : *listed) {
    auto revocations = list_revocations(group.*key);
    if (!revocations) return std::unexpected(std::move(revocations.error()));
    if (!cohort::member_revoked(*revocations, member, now)) {
      active.push_back(std::move(group));
    }
  }
  return active;
}

}  // namespace

Result<std::vector<Family>> FederationDirectory::list_families_for_member_active(std::string_view member) const {
  const auto now = clock_now();
  return active_groups_of<Family>(
      member, now, [this](std::string_view k) { return list_families_for_member(k); }, &Family::family_key_id,
      [this](std::string_view k) { return list_family_membership_revocations_for(k); });
}

Result<std::vector<Community>> FederationDirectory::list_communities_for_member_active(std::string_view member) const {
  const auto now = clock_now();
  return active_groups_of<Community>(
      member, now, [this](std::string_view k) { return list_communities_for_member(k); }, &Community::community_key_id,
      [this](std::string_view k) { return list_community_membership_revocations_for(k); });
}

Result<std::vector<IdentityOccurrence>> FederationDirectory::list_identity_occurrences_active(
    std::string_view identity_key_id) const {
  auto revocations = list_identity_occurrence_revocations_for(identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto now = clock_now();
  const auto revoked = cohort::removed_key_ids_at(*revocations, now);
  auto occurrences = list_identity_occurrences_for(identity_key_id);
  if (!occurrences) return std::unexpected(std::move(occurrences.error()));
  std::vector<IdentityOccurrence> active;
  active.reserve(occurrences->size());
  for (auto& o : *occurrences) {
    if (!revoked.contains(o.occurrence_key_id)) active.push_back(std::move(o));
  }
  return active;
}

Result<std::optional<EncryptionPubkeys>> FederationDirectory::resolve_encryption_keys(
    std::string_view occurrence_key_id) const {
  const auto now = clock_now();
  auto occurrence = lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return std::unexpected(std::move(occurrence.error()));
  if (!*occurrence) return std::optional<EncryptionPubkeys>();
  if ((*occurrence)->valid_until && cohort::in_force(*(*occurrence)->valid_until, now)) {
    return std::optional<EncryptionPubkeys>();
  }
  // A device whose occurrence its identity has revoked gets nothing encrypted to it.
  auto revocations = list_identity_occurrence_revocations_for((*occurrence)->identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  if (cohort::member_revoked(*revocations, occurrence_key_id, now)) {
    return std::optional<EncryptionPubkeys>();
  }
  return std::move((*occurrence)->encryption_pubkeys);
}

// ---- roster changes ----

namespace {

std::string_view change_kind_of(Cohort cohort) {
  return cohort == Cohort::Community ? hard_case::COMMUNITY_MEMBERSHIP_CHANGE : hard_case::FAMILY_MEMBERSHIP_CHANGE;
}

// The event of an admission: its id begins "family_membership_change" for a community too.
hard_case::HardCaseEvent member_added_event(Cohort cohort, std::string_view group_key_id, std::string_view member_key_id,
                                            const dadur_base::rfc3339::Instant& now) {
  namespace json = dadur_base::json;
  hard_case::HardCaseEvent event;
  event.event_id = hard_case::membership_change_event_id(group_key_id, member_key_id, now);
  event.kind = std::string(change_kind_of(cohort));
  event.target_key_id = std::string(group_key_id);
  event.subject_key_id = std::string(member_key_id);
  event.detail = json::Value(json::Object{{"change_kind", json::Value("added")},
                                          {"cohort_key_id", json::Value(group_key_id)},
                                          {"subject_key_id", json::Value(member_key_id)}});
  event.emitted_at = now;
  return event;
}

}  // namespace

Result<bool> FederationDirectory::add_member(Cohort cohort, std::string_view group_key_id, RosterMember member) const {
  if (cohort == Cohort::Self) {
    return std::unexpected(invalid_argument(
        "add_member: the `self` cohort admits members via put_identity_occurrence (an occurrence carries device_class / "
        "hardware_attestation / encryption_pubkeys a RosterMember cannot)"));
  }
  const std::string member_key_id = member.key_id;
  auto added = cohort == Cohort::Family
                   ? add_family_member(group_key_id, FamilyMember{std::move(member.key_id), member.joined_at,
                                                                  std::move(member.role)})
                   : add_community_member(group_key_id, CommunityMember{std::move(member.key_id), member.joined_at,
                                                                        std::move(member.role)});
  if (!added) return std::unexpected(std::move(added.error()));
  if (!*added) return false;
  const auto now = clock_now();
  auto recorded = record_hard_case(member_added_event(cohort, group_key_id, member_key_id, now));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

Result<void> FederationDirectory::revoke_member(Cohort cohort, std::string_view group_key_id,
                                                std::string_view removed_key_id, RevokeSpec spec) const {
  const auto now = clock_now();
  const auto effective_at = spec.effective_at;
  Result<void> stored;
  switch (cohort) {
    case Cohort::Self:
      return put_identity_occurrence_revocation(IdentityOccurrenceRevocation{
          std::string(group_key_id), std::string(removed_key_id), now, spec.effective_at, std::move(spec.reason),
          std::move(spec.witness_set), ""});
    case Cohort::Family:
      stored = put_family_membership_revocation(FamilyMembershipRevocation{
          std::string(group_key_id), std::string(removed_key_id), now, spec.effective_at, std::move(spec.reason),
          std::move(spec.witness_set), ""});
      break;
    case Cohort::Community:
      stored = put_community_membership_revocation(CommunityMembershipRevocation{
          std::string(group_key_id), std::string(removed_key_id), now, spec.effective_at, std::move(spec.reason),
          std::move(spec.witness_set), ""});
      break;
  }
  if (!stored) return stored;
  // The stores record this very event with the revocation; the same id keeps one row.
  return record_hard_case(
      hard_case::membership_removed_event(change_kind_of(cohort), group_key_id, removed_key_id, effective_at));
}

Result<bool> FederationDirectory::swap_member(Cohort cohort, std::string_view group_key_id, std::string_view out_key_id,
                                              RosterMember in_member, RevokeSpec spec) const {
  if (cohort == Cohort::Self) {
    return std::unexpected(invalid_argument(
        "swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation"));
  }
  auto revoked = revoke_member(cohort, group_key_id, out_key_id, std::move(spec));
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  return add_member(cohort, group_key_id, std::move(in_member));
}

// ---- supersession and membership-change envelopes ----

namespace cohort {

dadur_base::json::Value members_json(std::span<const std::pair<std::string, std::optional<std::string>>> roster) {
  namespace json = dadur_base::json;
  json::Array members;
  members.reserve(roster.size());
  for (const auto& [key_id, role] : roster) {
    members.push_back(json::Object{{"key_id", json::Value(key_id)}, {"role", json::Value(role ? *role : "member")}});
  }
  return members;
}

namespace {
std::string text_member(const dadur_base::json::Value& object, std::string_view name) {
  const auto* v = object.find(name);
  return v && v->is_string() ? std::string(*v->as_string()) : std::string();
}
}  // namespace

std::expected<void, Error> assert_change_envelope_matches(std::string_view group_key_id,
                                                          const std::set<std::string>& member_key_ids,
                                                          std::string_view consensus_protocol,
                                                          const dadur_base::json::Value& change_envelope) {
  const std::string envelope_key = text_member(change_envelope, "family_key_id");
  if (envelope_key != group_key_id) {
    return std::unexpected(invalid_argument(fmt::format("supersede: change_envelope family_key_id {} != group {}",
                                                        dadur_base::debug_quote(envelope_key),
                                                        dadur_base::debug_quote(group_key_id))));
  }
  const std::string envelope_protocol = text_member(change_envelope, "consensus_protocol");
  if (envelope_protocol != consensus_protocol) {
    return std::unexpected(invalid_argument(fmt::format(
        "supersede: change_envelope consensus_protocol {} != superseding row {}",
        dadur_base::debug_quote(envelope_protocol), dadur_base::debug_quote(consensus_protocol))));
  }
  std::set<std::string> envelope_ids;
  if (const auto* members = change_envelope.find("members"); members && members->is_array()) {
    for (const auto& m : *members->as_array()) {
      if (const auto* id = m.find("key_id"); id && id->is_string()) envelope_ids.insert(std::string(*id->as_string()));
    }
  }
  if (envelope_ids != member_key_ids) {
    return std::unexpected(invalid_argument("supersede: change_envelope roster does not match the superseding roster"));
  }
  return {};
}

}  // namespace cohort

namespace {

namespace json = dadur_base::json;

// The prior envelope of a stored group and the row hash of the record it was built from.
struct Prior {
  json::Value envelope;
  std::string row_hash;
};

template <class Group>
json::Value envelope_of(const Group& group) {
  std::vector<std::pair<std::string, std::optional<std::string>>> roster;
  roster.reserve(group.members.size());
  for (const auto& m : group.members) roster.emplace_back(m.key_id, m.role);
  if constexpr (std::is_same_v<Group, Family>) {
    return json::Object{{"consensus_protocol", json::Value(group.consensus_protocol)},
                        {"consensus_protocol_entrenched", json::Value(group.consensus_protocol_entrenched)},
                        {"family_key_id", json::Value(group.family_key_id)},
                        {"family_name", json::Value(group.family_name)},
                        {"members", cohort::members_json(roster)}};
  } else {
    return json::Object{{"consensus_protocol", json::Value(group.consensus_protocol)},
                        {"consensus_protocol_entrenched", json::Value(false)},
                        {"family_key_id", json::Value(group.community_key_id)},
                        {"family_name", json::Value(group.community_name)},
                        {"members", cohort::members_json(roster)}};
  }
}

Result<Prior> read_prior(const FederationDirectory& directory, Cohort cohort, std::string_view group_key_id) {
  if (cohort == Cohort::Family) {
    auto family = directory.lookup_family(group_key_id);
    if (!family) return std::unexpected(std::move(family.error()));
    if (!*family) {
      return std::unexpected(invalid_argument(fmt::format("unknown family group {}", dadur_base::debug_quote(group_key_id))));
    }
    return Prior{envelope_of(**family), (*family)->persist_row_hash};
  }
  if (cohort == Cohort::Community) {
    auto community = directory.lookup_community(group_key_id);
    if (!community) return std::unexpected(std::move(community.error()));
    if (!*community) {
      return std::unexpected(
          invalid_argument(fmt::format("unknown community group {}", dadur_base::debug_quote(group_key_id))));
    }
    return Prior{envelope_of(**community), (*community)->persist_row_hash};
  }
  return std::unexpected(invalid_argument("the `self` cohort has no quorum / membership-change envelope"));
}

template <class Group>
Result<std::uint32_t> supersede_record(const FederationDirectory& directory, Cohort cohort, Group group,
                                       std::optional<json::Value> authorization,
                                       std::optional<std::string> expected_prior_hash) {
  auto form = check_consensus_protocol_form(group.consensus_protocol);
  if (!form) return std::unexpected(std::move(form.error()));
  return directory.supersede_group_row(cohort, json::to_value(group), std::move(authorization),
                                       std::move(expected_prior_hash));
}

// The quorum check; gives the row hash of the prior group it judged.
Result<std::string> check_quorum(const FederationDirectory& directory, Cohort cohort, std::string_view group_key_id,
                                 const json::Value& change_envelope, std::span<const ThresholdSignature> signatures) {
  auto prior = read_prior(directory, cohort, group_key_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  auto active = directory.active_members(cohort, group_key_id);
  if (!active) return std::unexpected(std::move(active.error()));

  std::set<std::string> active_ids;
  for (const auto& m : *active) active_ids.insert(m.key_id);
  std::set<std::string> prior_ids;
  if (const auto* members = prior->envelope.find("members"); members && members->is_array()) {
    for (const auto& m : *members->as_array()) prior_ids.insert(std::string(*m.find("key_id")->as_string()));
  }
  std::set<std::string> candidates = active_ids;
  if (const auto* members = change_envelope.find("members"); members && members->is_array()) {
    for (const auto& m : *members->as_array()) {
      if (const auto* id = m.find("key_id"); id && id->is_string()) candidates.insert(std::string(*id->as_string()));
    }
  }

  // A member of the prior roster keeps its stored entry, so that the roster still resolves, but
  // only an active member whose key is current keeps its ML-DSA-65 half, without which no
  // signature of it counts. A proposed newcomer is pinned only through the current-key read.
  std::vector<ThresholdMember> key_directory;
  key_directory.reserve(candidates.size());
  for (const auto& id : candidates) {
    const bool prior_member = prior_ids.contains(id);
    auto stored = prior_member ? directory.lookup_public_key(id) : directory.lookup_current_federation_key(id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) continue;
    ThresholdMember entry{(*stored)->key_id, (*stored)->pubkey_ed25519_base64, (*stored)->pubkey_ml_dsa_65_base64,
                          std::nullopt};
    if (prior_member) {
      bool counts = active_ids.contains(id);
      if (counts) {
        auto current = directory.lookup_current_federation_key(id);
        if (!current) return std::unexpected(std::move(current.error()));
        counts = current->has_value();
      }
      if (!counts) entry.mldsa65_public_key_base64.reset();
    }
    key_directory.push_back(std::move(entry));
  }

  auto verified = dadur_verify_core::roriri_genesis::verify_membership_change(prior->envelope, change_envelope,
                                                                             signatures, key_directory);
  if (!verified) {
    return std::unexpected(invalid_argument(fmt::format(
        "verify_membership_quorum: membership change not authorized: {}", verified.error().to_string())));
  }
  return std::move(prior->row_hash);
}

template <class Group>
Result<std::uint32_t> supersede_with_quorum(const FederationDirectory& directory, Cohort cohort, Group group,
                                            json::Value change_envelope, std::vector<ThresholdSignature> signatures) {
  std::set<std::string> ids;
  for (const auto& m : group.members) ids.insert(m.key_id);
  const std::string& key = [&]() -> const std::string& {
    if constexpr (std::is_same_v<Group, Family>) return group.family_key_id;
    else return group.community_key_id;
  }();
  auto matches = cohort::assert_change_envelope_matches(key, ids, group.consensus_protocol, change_envelope);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto prior_hash = check_quorum(directory, cohort, key, change_envelope, signatures);
  if (!prior_hash) return std::unexpected(std::move(prior_hash.error()));
  json::Array signed_by;
  signed_by.reserve(signatures.size());
  for (const auto& s : signatures) signed_by.push_back(dadur_verify_core::threshold::to_value(s));
  json::Value authorization =
      json::Object{{"change_envelope", std::move(change_envelope)}, {"quorum_signatures", std::move(signed_by)}};
  return supersede_record(directory, cohort, std::move(group), std::move(authorization), std::move(*prior_hash));
}

}  // namespace

Result<std::uint32_t> FederationDirectory::supersede_family(Family family,
                                                            std::optional<dadur_base::json::Value> authorization) const {
  return supersede_record(*this, Cohort::Family, std::move(family), std::move(authorization), std::nullopt);
}

Result<std::uint32_t> FederationDirectory::supersede_community(
    Community community, std::optional<dadur_base::json::Value> authorization) const {
  return supersede_record(*this, Cohort::Community, std::move(community), std::move(authorization), std::nullopt);
}

Result<dadur_base::json::Value> FederationDirectory::group_prior_envelope(Cohort cohort,
                                                                         std::string_view group_key_id) const {
  auto prior = read_prior(*this, cohort, group_key_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  return std::move(prior->envelope);
}

Result<dadur_base::json::Value> FederationDirectory::build_membership_change_envelope(
    Cohort cohort, std::string_view group_key_id, std::span<const std::string> new_member_key_ids, bool entrenched,
    std::optional<std::string_view> consensus_protocol) const {
  auto prior = group_prior_envelope(cohort, group_key_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  using dadur_verify_core::threshold::Role;
  return dadur_verify_core::roriri_genesis::build_membership_change(
      *prior, new_member_key_ids, cohort == Cohort::Family ? Role::Founder : Role::Member, entrenched,
      consensus_protocol);
}

Result<void> FederationDirectory::verify_membership_quorum(Cohort cohort, std::string_view group_key_id,
                                                           const dadur_base::json::Value& change_envelope,
                                                           std::span<const ThresholdSignature> signatures) const {
  auto checked = check_quorum(*this, cohort, group_key_id, change_envelope, signatures);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

Result<std::uint32_t> FederationDirectory::supersede_family_with_quorum(
    Family family, dadur_base::json::Value change_envelope, std::vector<ThresholdSignature> signatures) const {
  return supersede_with_quorum(*this, Cohort::Family, std::move(family), std::move(change_envelope),
                               std::move(signatures));
}

Result<std::uint32_t> FederationDirectory::supersede_community_with_quorum(
    Community community, dadur_base::json::Value change_envelope, std::vector<ThresholdSignature> signatures) const {
  return supersede_with_quorum(*this, Cohort::Community, std::move(community), std::move(change_envelope),
                               std::move(signatures));
}

// ---- member groups and version history ----

Result<std::vector<GroupRef>> FederationDirectory::groups_of(Cohort cohort, std::string_view member_key_id) const {
  std::vector<GroupRef> groups;
  switch (cohort) {
    case Cohort::Self: {
      auto occurrence = lookup_identity_for_occurrence(member_key_id);
      if (!occurrence) return std::unexpected(std::move(occurrence.error()));
      if (*occurrence) groups.push_back(cohort::self_group_ref(std::move((*occurrence)->identity_key_id)));
      return groups;
    }
    case Cohort::Family: {
      auto families = list_families_for_member_active(member_key_id);
      if (!families) return std::unexpected(std::move(families.error()));
      groups.reserve(families->size());
      for (auto& f : *families) groups.push_back(cohort::group_ref(std::move(f)));
      return groups;
    }
    case Cohort::Community: break;
  }
  auto communities = list_communities_for_member_active(member_key_id);
  if (!communities) return std::unexpected(std::move(communities.error()));
  groups.reserve(communities->size());
  for (auto& c : *communities) groups.push_back(cohort::group_ref(std::move(c)));
  return groups;
}

Result<std::vector<GroupVersion>> FederationDirectory::group_history(Cohort cohort,
                                                                     std::string_view group_key_id) const {
  return list_group_versions(cohort, group_key_id);
}

Result<std::optional<GroupVersion>> FederationDirectory::group_at(Cohort cohort, std::string_view group_key_id,
                                                                  std::uint32_t version) const {
  auto chain = list_group_versions(cohort, group_key_id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  for (auto& v : *chain) {
    if (v.version == version) return std::optional<GroupVersion>(std::move(v));
  }
  return std::optional<GroupVersion>();
}


Result<void> FederationDirectory::record_hard_case(hard_case::HardCaseEvent) const {
  return std::unexpected(backend("record_hard_case: not available on this directory"));
}

namespace {
Error unavailable(std::string_view operation) {
  return backend(std::string(operation) + ": not available on this directory");
}
}  // namespace

Result<void> FederationDirectory::put_family(Family) const { return std::unexpected(unavailable("put_family")); }
Result<std::optional<Family>> FederationDirectory::lookup_family(std::string_view) const {
  return std::unexpected(unavailable("lookup_family"));
}
Result<bool> FederationDirectory::add_family_member(std::string_view, FamilyMember) const {
  return std::unexpected(unavailable("add_family_member"));
}
Result<void> FederationDirectory::put_community(Community) const { return std::unexpected(unavailable("put_community")); }
Result<bool> FederationDirectory::add_community_member(std::string_view, CommunityMember) const {
  return std::unexpected(unavailable("add_community_member"));
}
Result<std::vector<Community>> FederationDirectory::communities_containing(std::string_view) const {
  return std::unexpected(unavailable("communities_containing"));
}
Result<std::uint32_t> FederationDirectory::supersede_group_row(Cohort, dadur_base::json::Value,
                                                               std::optional<dadur_base::json::Value>,
                                                               std::optional<std::string>) const {
  return std::unexpected(unavailable("supersede_group_row"));
}
Result<std::vector<GroupVersion>> FederationDirectory::list_group_versions(Cohort, std::string_view) const {
  return std::unexpected(unavailable("list_group_versions"));
}
Result<void> FederationDirectory::put_family_membership_revocation(FamilyMembershipRevocation) const {
  return std::unexpected(unavailable("put_family_membership_revocation"));
}
Result<void> FederationDirectory::put_community_membership_revocation(CommunityMembershipRevocation) const {
  return std::unexpected(unavailable("put_community_membership_revocation"));
}
Result<std::vector<FamilyMembershipRevocation>> FederationDirectory::list_family_membership_revocations_for(
    std::string_view) const {
  return std::unexpected(unavailable("list_family_membership_revocations_for"));
}
Result<std::vector<CommunityMembershipRevocation>> FederationDirectory::list_community_membership_revocations_for(
    std::string_view) const {
  return std::unexpected(unavailable("list_community_membership_revocations_for"));
}
Result<void> FederationDirectory::put_location_proof(LocationProof) const {
  return std::unexpected(unavailable("put_location_proof"));
}
Result<std::vector<LocationProof>> FederationDirectory::list_location_proofs_for(std::string_view) const {
  return std::unexpected(unavailable("list_location_proofs_for"));
}
Result<std::vector<hard_case::HardCaseEvent>> FederationDirectory::list_hard_case_events(HardCaseFilter) const {
  return std::unexpected(unavailable("list_hard_case_events"));
}
Result<std::vector<fountain::types::FountainHeldMeta>> FederationDirectory::list_held_fountain_content(
    std::string_view) const {
  return std::unexpected(unavailable("list_held_fountain_content"));
}
Result<std::uint64_t> FederationDirectory::evict_fountain_content_to_tier(std::string_view, std::string_view,
                                                                          fountain::types::FountainTier) const {
  return std::unexpected(unavailable("evict_fountain_content_to_tier"));
}
Result<std::uint64_t> FederationDirectory::evict_fountain_content_hard_delete(std::string_view,
                                                                              std::string_view) const {
  return std::unexpected(unavailable("evict_fountain_content_hard_delete"));
}
Result<void> FederationDirectory::put_goal(Goal) const { return std::unexpected(unavailable("put_goal")); }
Result<std::optional<Goal>> FederationDirectory::get_goal(const goal::Uuid&) const {
  return std::unexpected(unavailable("get_goal"));
}
Result<std::vector<Goal>> FederationDirectory::list_goals(GoalsFilter) const {
  return std::unexpected(unavailable("list_goals"));
}
Result<void> FederationDirectory::retire_goal(const goal::Uuid&, dadur_base::rfc3339::Instant) const {
  return std::unexpected(unavailable("retire_goal"));
}
Result<void> FederationDirectory::put_wholeness_witness(const WholenessWitness&, std::string_view,
                                                        std::optional<std::string_view>, std::string_view,
                                                        std::string_view, std::optional<std::string_view>,
                                                        std::optional<std::span<const std::string>>) const {
  return std::unexpected(unavailable("put_wholeness_witness"));
}
Result<std::vector<StoredWitness>> FederationDirectory::list_wholeness_witnesses_for_peer(std::string_view) const {
  return std::unexpected(unavailable("list_wholeness_witnesses_for_peer"));
}
Result<std::optional<std::uint64_t>> FederationDirectory::last_witness_epoch_for_peer(std::string_view) const {
  return std::unexpected(unavailable("last_witness_epoch_for_peer"));
}

Result<void> FederationDirectory::put_organization(Organization, std::vector<ThresholdMember>,
                                                   std::vector<std::string>) const {
  return std::unexpected(unavailable("put_organization"));
}
Result<void> FederationDirectory::put_org_membership(OrgMembership, std::vector<ThresholdMember>,
                                                     std::vector<std::string>) const {
  return std::unexpected(unavailable("put_org_membership"));
}
Result<void> FederationDirectory::put_partner_record(SignedPartnerRecord, std::vector<ThresholdMember>) const {
  return std::unexpected(unavailable("put_partner_record"));
}
Result<std::vector<Organization>> FederationDirectory::list_organizations_for(std::string_view) const {
  return std::unexpected(unavailable("list_organizations_for"));
}
Result<std::vector<OrgMembership>> FederationDirectory::list_org_memberships_for(std::string_view) const {
  return std::unexpected(unavailable("list_org_memberships_for"));
}
Result<std::vector<PartnerRecord>> FederationDirectory::list_partner_records_for(std::string_view) const {
  return std::unexpected(unavailable("list_partner_records_for"));
}
Result<std::vector<Organization>> FederationDirectory::list_organizations_since(std::optional<dadur_base::rfc3339::Instant>,
                                                                                std::uint32_t) const {
  return std::unexpected(unavailable("list_organizations_since"));
}
Result<std::vector<OrgMembership>> FederationDirectory::list_org_memberships_since(
    std::optional<dadur_base::rfc3339::Instant>, std::uint32_t) const {
  return std::unexpected(unavailable("list_org_memberships_since"));
}
Result<std::vector<PartnerRecord>> FederationDirectory::list_partner_records_since(
    std::optional<dadur_base::rfc3339::Instant>, std::uint32_t) const {
  return std::unexpected(unavailable("list_partner_records_since"));
}
Result<std::vector<SignedPartnerRecord>> FederationDirectory::list_signed_partner_records_since(
    std::optional<dadur_base::rfc3339::Instant>, std::uint32_t) const {
  return std::unexpected(unavailable("list_signed_partner_records_since"));
}
Result<std::optional<KeyRecord>> FederationDirectory::lookup_current_federation_key(std::string_view) const {
  return std::unexpected(unavailable("lookup_current_federation_key"));
}

Result<std::optional<std::string>> FederationDirectory::live_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  auto occurrence = lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return std::unexpected(std::move(occurrence.error()));
  if (!*occurrence) return std::optional<std::string>{};
  auto revocations = list_identity_occurrence_revocations_for((*occurrence)->identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto now = dadur_base::rfc3339::Instant::now();
  for (const auto& r : *revocations) {
    if (r.occurrence_key_id == occurrence_key_id && r.effective_at <= now) return std::optional<std::string>{};
  }
  return std::optional((*occurrence)->identity_key_id);
}

Result<std::vector<Attestation>> FederationDirectory::delegations_to(std::string_view key_id) const {
  auto listed = list_attestations_for(key_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::unordered_set<std::string> seen;
  std::vector<Attestation> out;
  for (auto& a : *listed) {
    if (a.attestation_type != "delegates_to" || !seen.insert(a.attestation_id).second) continue;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<Attestation>> FederationDirectory::lookup_trusted_publisher_chain(std::string_view content_hash) const {
  std::vector<Attestation> out;
  const bool hex = content_hash.size() == 64 && std::all_of(content_hash.begin(), content_hash.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) return out;
  auto publishers = list_keys_by_identity_type("trusted_publisher");
  if (!publishers) return std::unexpected(std::move(publishers.error()));
  for (const auto& publisher : *publishers) {
    auto issued = list_attestations_by(publisher.key_id);
    if (!issued) return std::unexpected(std::move(issued.error()));
    for (auto& a : *issued) {
      if (a.attestation_type != "scores") continue;
      const auto* dimension = a.attestation_envelope.find("dimension");
      const auto text = dimension ? dimension->as_string() : std::nullopt;
      if (!text || !text->starts_with("content_rating:")) continue;
      const auto* refs = a.attestation_envelope.find("evidence_refs");
      const auto* list = refs ? refs->as_array() : nullptr;
      if (list == nullptr || std::none_of(list->begin(), list->end(), [&](const dadur_base::json::Value& v) {
            return v.as_string() == std::optional(content_hash);
          })) {
        continue;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

Result<std::optional<Community>> FederationDirectory::lookup_community(std::string_view) const {
  return std::unexpected(unavailable("lookup_community"));
}
Result<void> FederationDirectory::put_attestation(Attestation) const {
  return std::unexpected(unavailable("put_attestation"));
}
Result<std::optional<Attestation>> FederationDirectory::get_attestation(std::string_view) const {
  return std::unexpected(unavailable("get_attestation"));
}
Result<std::vector<Attestation>> FederationDirectory::list_attestations_by(std::string_view) const {
  return std::unexpected(unavailable("list_attestations_by"));
}
Result<std::vector<Attestation>> FederationDirectory::list_attestations_for(std::string_view) const {
  return std::unexpected(unavailable("list_attestations_for"));
}
Result<std::vector<Attestation>> FederationDirectory::attestations_binding_content(std::string_view) const {
  return std::unexpected(unavailable("attestations_binding_content"));
}
Result<std::vector<Attestation>> FederationDirectory::list_consent_revocations(
    std::optional<dadur_base::rfc3339::Instant>) const {
  return std::unexpected(unavailable("list_consent_revocations"));
}
Result<bool> FederationDirectory::promote_attestation(std::string_view, std::string, std::optional<std::string>,
                                                      std::string, std::string, dadur_base::rfc3339::Instant,
                                                      std::optional<dadur_base::json::Value>) const {
  return std::unexpected(unavailable("promote_attestation"));
}
Result<void> FederationDirectory::attach_attestation_pqc_signature(std::string_view, std::string_view) const {
  return std::unexpected(unavailable("attach_attestation_pqc_signature"));
}
Result<std::vector<HybridPendingRow>> FederationDirectory::list_hybrid_pending_attestations(
    std::int64_t, std::optional<std::string_view>) const {
  return std::unexpected(unavailable("list_hybrid_pending_attestations"));
}
Result<void> FederationDirectory::put_revocation(Revocation) const {
  return std::unexpected(unavailable("put_revocation"));
}
Result<std::vector<Revocation>> FederationDirectory::revocations_for(std::string_view) const {
  return std::unexpected(unavailable("revocations_for"));
}
Result<std::optional<Revocation>> FederationDirectory::get_revocation(std::string_view) const {
  return std::unexpected(unavailable("get_revocation"));
}
Result<void> FederationDirectory::attach_revocation_pqc_signature(std::string_view, std::string_view) const {
  return std::unexpected(unavailable("attach_revocation_pqc_signature"));
}
Result<std::vector<HybridPendingRow>> FederationDirectory::list_hybrid_pending_revocations(
    std::int64_t, std::optional<std::string_view>) const {
  return std::unexpected(unavailable("list_hybrid_pending_revocations"));
}

Result<std::string> FederationDirectory::attestation_upsert_local(LocalAttestationInput) const {
  return std::unexpected(backend("attestation_upsert_local: not available on this directory"));
}

Result<std::string> FederationDirectory::attestation_insert_local(LocalAttestationInput) const {
  return std::unexpected(backend("attestation_insert_local: not available on this directory"));
}

std::expected<std::vector<std::string>, BatchError> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return write_each(std::move(inputs), [this](LocalAttestationInput in) { return attestation_upsert_local(std::move(in)); });
}

std::expected<std::vector<std::string>, BatchError> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return write_each(std::move(inputs), [this](LocalAttestationInput in) { return attestation_insert_local(std::move(in)); });
}

}  // namespace dadur_persist::federation

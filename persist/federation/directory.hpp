// The federation directory: hybrid keys and their post-quantum completion, trust grants,
// identity occurrences and their revocations, operator-local peer records, shared-instance
// leases, transport destinations, local-tier attestations and the families and communities an
// identity belongs to. The SQLite and PostgreSQL back
// ends each provide one implementation (persist/store/sqlite/federation_directory.hpp,
// persist/store/postgres/federation_directory.hpp) with the same inputs, results and errors.
//
// Operations block: each runs its statements on the calling thread (SQLite under the back
// end's connection mutex, PostgreSQL on one pooled connection), so a coroutine hands them to
// the blocking pool (persist/store/async.hpp):
//
//   auto key = co_await store::run_blocking(pool, [&] { return directory->lookup_public_key(key_id); });
//
// Reads return what is stored without judging it: expired, revoked and hybrid-pending keys,
// revoked bindings and stale leases come back like any other row; callers apply their policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadur-verify-core/src/organization_record.hpp"
#include "dadur-verify-core/src/threshold.hpp"
#include "persist/federation/cohort.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/goal.hpp"
#include "persist/federation/hard_case.hpp"
#include "persist/federation/self_at_login.hpp"
#include "persist/federation/shared_instance.hpp"
#include "persist/federation/types.hpp"
#include "persist/fountain/types.hpp"

namespace dadur_persist::federation {

template <class T>
using Result = std::expected<T, Error>;

using self_at_login::TransportDestination;
using Organization = dadur_verify_core::organization_record::Organization;
using ThresholdMember = dadur_verify_core::threshold::ThresholdMember;
using ThresholdSignature = dadur_verify_core::threshold::ThresholdSignature;
using types::Attestation;
using types::OrgMembership;
using types::PartnerRecord;
using types::SignedPartnerRecord;
using types::Community;
using types::CommunityMember;
using types::CommunityMembershipRevocation;
using types::Family;
using types::FamilyMember;
using types::FamilyMembershipRevocation;
using types::HardCaseFilter;
using types::LocationProof;
using cohort::Cohort;
using cohort::GroupRef;
using cohort::GroupVersion;
using cohort::RevokeSpec;
using cohort::RosterMember;
using types::EncryptionPubkeys;
using goal::Goal;
using goal::GoalsFilter;
using StoredWitness = witness::types::StoredWitness;
using WholenessWitness = witness::types::WholenessWitness;
using shared_instance::SharedInstanceLease;
using types::HybridPendingRow;
using types::IdentityOccurrence;
using types::IdentityOccurrenceRevocation;
using types::KeyRecord;
using types::LocalAttestationInput;
using types::PeerMetadataRow;
using types::PeerPolicyBlob;
using types::Revocation;
using types::TrustClass;
using types::TrustFilter;
using types::TrustGrant;
using types::TrustRow;

// The failure of a batch of local attestations: the first failing item's error, unchanged, and
// the identifiers of the items written before it, in input order (they stay written; a caller
// resumes at item `written.size()`).
struct BatchError {
  Error error;
  std::vector<std::string> written;
};

class FederationDirectory {
 public:
  virtual ~FederationDirectory() = default;

  // ---- keys ----
  // Stores the key row, idempotently by content: the same record again succeeds without a
  // write, a different one under the same key_id is Conflict "key_id {} already exists with
  // different content". A roriri_holder row must pass the hardware-attestation policy; the
  // stored row hash is always computed here.
  virtual Result<void> put_public_key(KeyRecord record) const = 0;
  // The stored row, whatever its validity, revocation or post-quantum state.
  virtual Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const = 0;
  virtual Result<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) const = 0;
  // Sorted by key_id.
  virtual Result<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) const = 0;
  // The row only while the key is in force: within its validity and with no revocation in
  // effect; none otherwise. This default has no keys and fails
  // "lookup_current_federation_key: not available on this directory".
  virtual Result<std::optional<KeyRecord>> lookup_current_federation_key(std::string_view key_id) const;

  // ---- identity occurrences and their revocations ----
  virtual Result<void> put_identity_occurrence(IdentityOccurrence occurrence) const = 0;
  // Sorted by occurrence_key_id.
  virtual Result<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string_view identity_key_id) const = 0;
  // The binding of the occurrence key with the lowest identity_key_id, or none.
  virtual Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) const = 0;
  virtual Result<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) const = 0;
  // Sorted by occurrence_key_id.
  virtual Result<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const = 0;
  // The identity's occurrences (sorted by occurrence_key_id) less those named by a revocation
  // whose effective_at is not later than now (read after the revocations); an occurrence past its
  // valid_until stays. Two reads, the same on every back end; either error is returned unchanged.
  Result<std::vector<IdentityOccurrence>> list_identity_occurrences_active(std::string_view identity_key_id) const;
  // The identity the occurrence key speaks for through a live binding (no revocation of it with
  // effective_at at or before now): the first live binding by identity_key_id; none without a
  // binding or when every binding is revoked. This default reads lookup_identity_for_occurrence
  // and that identity's revocations; the SQL back ends weigh every binding in one query.
  virtual Result<std::optional<std::string>> live_identity_for_occurrence(std::string_view occurrence_key_id) const;

  // ---- post-quantum completion of keys ----
  // Attaches the ML-DSA-65 public key (standard base64 of 1952 bytes) and signature (standard
  // base64 of 3309 bytes) to a hybrid-pending row, stamps the completion time and renews the
  // row hash. A row that already holds an ML-DSA-65 key accepts only that key. The signature is
  // not verified here: that is the attaching caller's duty.
  virtual Result<void> attach_key_pqc_signature(std::string_view key_id, std::string_view pubkey_ml_dsa_65_base64,
                                                std::string_view scrub_signature_pqc) const = 0;
  // Rows with no completion time, oldest valid_from first, at most `limit` (bound as given).
  // With `signer_key_id`, only rows whose key_id and scrub_key_id both equal it.
  virtual Result<std::vector<HybridPendingRow>> list_hybrid_pending_keys(
      std::int64_t limit, std::optional<std::string_view> signer_key_id = std::nullopt) const = 0;

  // ---- trust ----
  virtual Result<void> grant_trust(TrustGrant grant) const = 0;
  virtual Result<void> revoke_trust(std::string_view key, std::string_view revoked_by) const = 0;
  virtual Result<std::optional<TrustRow>> lookup_trust(std::string_view key) const = 0;
  virtual Result<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter) const = 0;

  // ---- peers ----
  virtual Result<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                       std::string_view identity_type,
                                       std::optional<std::string_view> transport_identity) const = 0;
  virtual Result<void> remove_peer_record(std::string_view key_id, bool hard) const = 0;
  virtual Result<void> update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias) const = 0;
  virtual Result<void> update_peer_trust(std::string_view key_id, TrustClass trust) const = 0;
  virtual Result<void> update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes) const = 0;
  virtual Result<void> update_peer_policy(std::string_view key_id, PeerPolicyBlob policy) const = 0;
  // The live peer's record as stored; none for an unknown key, a key without a peer row or a
  // removed peer.
  virtual Result<std::optional<PeerMetadataRow>> peer_metadata_for(std::string_view key_id) const = 0;

  // ---- shared-instance leases ----
  // The lease when the caller now holds it (a new row, or a takeover of one whose heartbeat is
  // older than the window, 30 s when none is given); none when someone holds it fresh.
  virtual Result<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
      std::optional<std::chrono::nanoseconds> staleness_window = std::nullopt) const = 0;
  // The renewed lease, or none when the row no longer carries this name, version and pid.
  virtual Result<std::optional<SharedInstanceLease>> heartbeat_shared_instance(const SharedInstanceLease& lease) const = 0;
  virtual Result<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(
      std::string_view instance_name) const = 0;
  // Deletes the row only when name, version and pid all match; succeeds either way.
  virtual Result<void> release_shared_instance_lease(const SharedInstanceLease& lease) const = 0;

  // ---- transport destinations ----
  virtual Result<void> put_transport_destination(const TransportDestination& destination) const = 0;
  // Sorted by transport_kind, then destination.
  virtual Result<std::vector<TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) const = 0;
  // True when a row was deleted.
  virtual Result<bool> remove_transport_destination(std::string_view occurrence_key_id, std::string_view transport_kind,
                                                    std::string_view destination) const = 0;

  // ---- families and communities ----
  // The families (communities) whose stored roster holds an entry with this key_id, ascending by
  // family_key_id (community_key_id); membership revocations are not applied. Failure: Backend
  // "list_families_for_member: {}" ("list_communities_for_member: {}"). This default has no
  // groups to read and fails with that text.
  virtual Result<std::vector<Family>> list_families_for_member(std::string_view member_identity_key_id) const;
  virtual Result<std::vector<Community>> list_communities_for_member(std::string_view member_identity_key_id) const;
  // The community's stored row, or none. This default has no groups and fails
  // "lookup_community: not available on this directory".
  virtual Result<std::optional<Community>> lookup_community(std::string_view community_key_id) const;

  // ---- family and community rows ----
  // Every write recomputes the row hash. The defaults of this block fail "{operation}: not
  // available on this directory"; the SQL back ends answer them all with one body.
  //
  // A new family: ConsensusProtocolMalformed before anything else; an unregistered
  // family_key_id is InvalidArgument "FK constraint violated on family insert: {}"; any other
  // insert failure (an existing key id included) Backend "insert family: {}".
  virtual Result<void> put_family(Family family) const;
  virtual Result<std::optional<Family>> lookup_family(std::string_view family_key_id) const;
  // Appends the member unless an entry with its key_id is on the roster (false). An unknown
  // family is InvalidArgument; a roster changed since it was read is Backend "... lost a
  // concurrent update (roster changed under the read); retry".
  virtual Result<bool> add_family_member(std::string_view family_key_id, FamilyMember member) const;
  // A new community: the protocol check, then the community admission checks
  // (persist/federation/community_admission.hpp), then the insert ("insert community: {}").
  virtual Result<void> put_community(Community community) const;
  // As add_family_member; the admission checks run for the added member before the update.
  virtual Result<bool> add_community_member(std::string_view community_key_id, CommunityMember member) const;
  // The geographic communities whose constraint cell contains the cell, by community_key_id.
  virtual Result<std::vector<Community>> communities_containing(std::string_view cell_id) const;

  // ---- group versions ----
  // Replaces the live family or community named inside `new_row` (its record's JSON form) as the
  // next version, moving the prior one into the history with `authorization`, in one
  // transaction; gives the new version. A community's new roster passes the admission checks
  // first. `self` is InvalidArgument.
  // With `expected_prior_hash`, the live row's hash must still be that one inside the
  // transaction, else Conflict and nothing is written (a check made against one state never
  // supersedes a later one).
  virtual Result<std::uint32_t> supersede_group_row(
      Cohort cohort, dadur_base::json::Value new_row, std::optional<dadur_base::json::Value> authorization,
      std::optional<std::string> expected_prior_hash = std::nullopt) const;
  // The history (ascending version) then the live version (is_current); empty for an unknown key.
  virtual Result<std::vector<GroupVersion>> list_group_versions(Cohort cohort, std::string_view group_key_id) const;

  // ---- membership revocations ----
  // The revocation and its removal event ("family_membership_change") in one transaction. A
  // second revocation of the same pair is Backend "insert family_membership_revocation: {}".
  virtual Result<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) const;
  // Refuses an effective_at more than 60 s ahead (InvalidArgument, nothing written); otherwise
  // the revocation, its event ("community_membership_change") and the community's content-key
  // epoch advance in one transaction.
  virtual Result<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) const;
  // Every revocation of the group, future ones included, ascending removed_identity_key_id.
  virtual Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) const;
  virtual Result<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id) const;

  // ---- location proofs ----
  // A canonical cell at resolution 7 or coarser, else InvalidArgument before any write.
  virtual Result<void> put_location_proof(LocationProof proof) const;
  // Every proof of the subject, withdrawn ones included, ascending asserted_at.
  virtual Result<std::vector<LocationProof>> list_location_proofs_for(std::string_view subject_key_id) const;

  // ---- goals ----
  // Write-once: an identical repeat succeeds, a different one under the same goal_id is
  // Conflict (judged by the insert-time row hash).
  virtual Result<void> put_goal(Goal goal) const;
  virtual Result<std::optional<Goal>> get_goal(const goal::Uuid& goal_id) const;
  // Ascending declared_at, then goal_id.
  virtual Result<std::vector<Goal>> list_goals(GoalsFilter filter) const;
  // Sets retired_at once (a later retirement changes nothing); an unknown goal is InvalidArgument.
  virtual Result<void> retire_goal(const goal::Uuid& goal_id, dadur_base::rfc3339::Instant retired_at) const;

  // ---- wholeness witnesses ----
  // Admits the witness (hybrid signature required) and stores it, keeping the peer's eight
  // newest (observed_at, then epoch) in the same transaction. Epochs and instants above 2^63-1
  // are refused before any database work.
  virtual Result<void> put_wholeness_witness(const WholenessWitness& witness, std::string_view signature,
                                             std::optional<std::string_view> signature_ml_dsa_65,
                                             std::string_view pqc_key_id, std::string_view ed25519_pubkey_b64,
                                             std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                             std::optional<std::span<const std::string>> leaves = std::nullopt) const;
  // Newest first.
  virtual Result<std::vector<StoredWitness>> list_wholeness_witnesses_for_peer(std::string_view peer_id) const;
  virtual Result<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) const;

  // ---- the clock of group governance ----
  // The instant the governance operations below read (once per call, at the point each names);
  // the system clock unless a clock was set (tests). Set it before the directory is shared.
  using Clock = std::function<dadur_base::rfc3339::Instant()>;
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  dadur_base::rfc3339::Instant clock_now() const;

  // ---- group governance: lookup and active rosters (persist/federation/cohort.hpp) ----
  // One body for every back end, over the operations above; no lock or transaction of their
  // own, every error of a called operation passed on unchanged.
  //
  // The group of that cohort, or none: self answers for any stored key row (the key itself is
  // not judged); family and community read the stored record.
  Result<std::optional<GroupRef>> lookup_group(Cohort cohort, std::string_view group_key_id) const;
  // The stored roster in order less the entries whose key a revocation of the group in force at
  // now (read after the group and its revocations) names. An unknown group is InvalidArgument
  // "active_family_members names unknown family_key_id {}" ("active_community_members names
  // unknown community_key_id {}"), the key quoted.
  Result<std::vector<RosterMember>> active_family_members(std::string_view family_key_id) const;
  Result<std::vector<RosterMember>> active_community_members(std::string_view community_key_id) const;
  // Either of the above, or for self the identity's active occurrences as roster entries (empty
  // for an identity the directory has never seen).
  Result<std::vector<RosterMember>> active_members(Cohort cohort, std::string_view group_key_id) const;
  // The stored key record of every active roster entry, in roster order, one lookup after
  // another; a member without a key row fails the whole call (InvalidArgument, never a partial
  // list, so a quorum is never counted over fewer members than the roster holds).
  Result<std::vector<KeyRecord>> active_member_keys(Cohort cohort, std::string_view group_key_id) const;

  // ---- group governance: roster changes ----
  // Appends the member to a family's or community's roster (false when its key is there
  // already) and records the "added" event; self is InvalidArgument (occurrences are put with
  // put_identity_occurrence). A failure of the event after the roster changed is reported and
  // the member stays.
  Result<bool> add_member(Cohort cohort, std::string_view group_key_id, RosterMember member) const;
  // Stores a membership revocation (self: an occurrence revocation) recorded now, then for a
  // family or community its "removed" event. Neither the group nor its roster is read first.
  Result<void> revoke_member(Cohort cohort, std::string_view group_key_id, std::string_view removed_key_id,
                             RevokeSpec spec) const;
  // revoke_member of `out_key_id`, then add_member of `in_member` (two changes, nothing undone).
  Result<bool> swap_member(Cohort cohort, std::string_view group_key_id, std::string_view out_key_id,
                           RosterMember in_member, RevokeSpec spec) const;

  // ---- group governance: supersession and membership-change envelopes ----
  // The consensus-protocol form check, then the record's JSON form handed to
  // supersede_group_row with the authorization as given; gives the new version. No quorum,
  // entrenchment or roster rule is checked here.
  Result<std::uint32_t> supersede_family(Family family, std::optional<dadur_base::json::Value> authorization) const;
  Result<std::uint32_t> supersede_community(Community community,
                                            std::optional<dadur_base::json::Value> authorization) const;
  // The group's current state as a membership-change document: consensus_protocol,
  // consensus_protocol_entrenched (false for a community), family_key_id, family_name and the
  // stored roster (revocations not applied) as {key_id, role} objects.
  Result<dadur_base::json::Value> group_prior_envelope(Cohort cohort, std::string_view group_key_id) const;
  // The envelope the prior members are to sign for the proposed roster (roles "founder" in a
  // family, "member" in a community; protocol as given, else the strict majority of the new
  // roster). Nothing is validated or written.
  Result<dadur_base::json::Value> build_membership_change_envelope(
      Cohort cohort, std::string_view group_key_id, std::span<const std::string> new_member_key_ids, bool entrenched,
      std::optional<std::string_view> consensus_protocol) const;
  // Whether M of the group's prior members (its own quorum:M/N) signed the envelope with
  // complete hybrid signatures, judged against the group as stored now. Only an active member
  // whose key passes the current-key read counts; a proposed member outside the prior roster
  // resolves only through the current-key read. InvalidArgument "verify_membership_quorum:
  // membership change not authorized: {}" when the check fails.
  Result<void> verify_membership_quorum(Cohort cohort, std::string_view group_key_id,
                                        const dadur_base::json::Value& change_envelope,
                                        std::span<const ThresholdSignature> signatures) const;
  // The envelope must describe the record (key, protocol, roster as a set), the quorum must
  // verify, then the supersession records {change_envelope, quorum_signatures}; it is refused
  // with Conflict when the group changed after the check read it.
  Result<std::uint32_t> supersede_family_with_quorum(Family family, dadur_base::json::Value change_envelope,
                                                     std::vector<ThresholdSignature> signatures) const;
  Result<std::uint32_t> supersede_community_with_quorum(Community community, dadur_base::json::Value change_envelope,
                                                        std::vector<ThresholdSignature> signatures) const;

  // ---- group governance: member groups and version history ----
  // self: the one group of the occurrence's identity (whatever the occurrence's state), none for
  // a key that is not an occurrence; family, community: the groups the key is active in.
  Result<std::vector<GroupRef>> groups_of(Cohort cohort, std::string_view member_key_id) const;
  // list_group_versions unchanged; group_at the entry with that version, or none.
  Result<std::vector<GroupVersion>> group_history(Cohort cohort, std::string_view group_key_id) const;
  Result<std::optional<GroupVersion>> group_at(Cohort cohort, std::string_view group_key_id,
                                               std::uint32_t version) const;

  // ---- active group memberships (read-path caller admission) ----
  // The families (communities) whose stored roster holds the key, less those with a revocation
  // of it in force at now (read before the listing), in the listing's order (ascending key):
  // the listing, then one revocation read per listed group. Virtual only so that tests can
  // watch the calls; every back end uses this body.
  virtual Result<std::vector<Family>> list_families_for_member_active(std::string_view member_identity_key_id) const;
  virtual Result<std::vector<Community>> list_communities_for_member_active(
      std::string_view member_identity_key_id) const;
  // The encryption keys of a known occurrence that has neither lapsed (valid_until at or before
  // now) nor been revoked (a revocation of it from its identity in force at now); none otherwise,
  // and none for an occurrence that carries no keys. The keys are handed over undecoded.
  Result<std::optional<EncryptionPubkeys>> resolve_encryption_keys(std::string_view occurrence_key_id) const;

  // ---- write-path cohort scope ----
  // Whether `writer_key_id` may store a row under `cohort_scope` into the group `target`. Only
  // "family" and "community" read the directory: the writer's identity (its occurrence's
  // identity_key_id, else the key itself), then its families and communities from the stored
  // rosters; any failure of those reads is returned unchanged. Other scopes are decided by the
  // text alone. A refusal is logged (warning, with the counter name and `write_path`) and
  // returned as WriteScopeRefused. One body for every back end.
  Result<void> check_write_cohort_scope_for(std::string_view writer_key_id, std::string_view write_path,
                                            std::string_view cohort_scope,
                                            std::optional<std::string_view> target) const;

  // ---- hard cases ----
  // Stores the event unless one with its event_id is stored already (then nothing changes and the
  // call still succeeds). Failures: Backend "hard_case detail serialize: {}" / "record_hard_case: {}".
  virtual Result<void> record_hard_case(hard_case::HardCaseEvent event) const;
  // Events of the filter's kind emitted at or after its `since`, newest emitted_at first (then
  // the larger event_id).
  virtual Result<std::vector<hard_case::HardCaseEvent>> list_hard_case_events(HardCaseFilter filter) const;

  // ---- signed attestations ----
  // The one way a signed attestation becomes a federation-tier row. In order: the back end's
  // trust gate (when installed) must admit the attester; the attester must be registered; the
  // dimension policy, the consent-record rules, the closed set of cohort scopes and the writer's
  // cohort scope; the envelope must name the row's attested_key_id and attestation_type (and
  // its subject_key_ids and expires_at when it carries them); a structural composer repeating
  // one the attester stored against the same attestation is accepted without a write; the
  // envelope schema of a "scores" dimension; the withdrawal rule (the row stores only a rule
  // this check resolved), the moderation duty and node agency; then the declared content hash,
  // the attester's registered keys, no revocation of the attester in force at asserted_at, and
  // the strict hybrid signature. The row hash is computed here; the row is federation tier.
  virtual Result<void> put_attestation(Attestation record) const;
  // The row, whatever its tier, or none. On PostgreSQL an id that is not a UUID is none.
  virtual Result<std::optional<Attestation>> get_attestation(std::string_view attestation_id) const;
  // Federation-tier rows by attester / about a key, newest asserted_at first.
  virtual Result<std::vector<Attestation>> list_attestations_by(std::string_view attesting_key_id) const;
  virtual Result<std::vector<Attestation>> list_attestations_for(std::string_view attested_key_id) const;
  // The "delegates_to" rows naming the key as delegate, from list_attestations_for in its order
  // (newest first), the first of any repeated attestation_id kept. Withdrawn and expired
  // delegations are listed: the caller judges liveness. Its failure is returned unchanged.
  Result<std::vector<Attestation>> delegations_to(std::string_view key_id) const;
  // The content ratings trusted publishers gave the content: for each "trusted_publisher" key
  // (by key_id), its "scores" whose dimension begins "content_rating:" and whose "evidence_refs"
  // array holds the hash exactly as given, newest first. A hash that is not 64 hex digits (either
  // case) reads nothing. Either listing's failure is returned unchanged.
  Result<std::vector<Attestation>> lookup_trusted_publisher_chain(std::string_view content_hash) const;
  // Federation-tier "scores" rows whose envelope's "evidence_refs" array holds this string.
  virtual Result<std::vector<Attestation>> attestations_binding_content(std::string_view content_hash) const;
  // Rows of either tier that withdraw consent: a "withdraws" admitted by rule 2, 3 or 4, or an
  // envelope dimension beginning "consent:state:revoked"; asserted at or after `since`.
  virtual Result<std::vector<Attestation>> list_consent_revocations(std::optional<dadur_base::rfc3339::Instant> since) const;
  // Moves a local-tier row to the federation tier with the given signatures (stored as given):
  // false when it is federation tier already; InvalidArgument for an unknown row or a hash that
  // is not hex; Conflict when the row changed tier meanwhile. A given `envelope` (the one the
  // signatures cover) replaces the stored one.
  virtual Result<bool> promote_attestation(std::string_view attestation_id, std::string scrub_signature_classical,
                                           std::optional<std::string> scrub_signature_pqc,
                                           std::string original_content_hash, std::string scrub_key_id,
                                           dadur_base::rfc3339::Instant scrub_timestamp,
                                           std::optional<dadur_base::json::Value> envelope = std::nullopt) const;
  // Completes a hybrid-pending row with its ML-DSA-65 half (standard base64 of 3309 bytes; the
  // caller verifies it). Conflict when the row is complete already or completed meanwhile.
  virtual Result<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                        std::string_view scrub_signature_pqc) const;
  // Rows with no completion time, oldest asserted_at first, at most `limit`. With
  // `signer_key_id`, only rows whose scrub_key_id equals it.
  virtual Result<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(
      std::int64_t limit, std::optional<std::string_view> signer_key_id = std::nullopt) const;

  // ---- revocations ----
  // Stores a verified revocation: the trust gate; region "us", "eu" or "apac"; the envelope
  // must be an object naming the row's revoked_key_id (and its revoking_key_id, revoked_at,
  // effective_at and scrub_timestamp where it carries them); scrub_key_id must be the revoking
  // key, registered and not itself revoked at revoked_at; the declared content hash is the
  // SHA-256 of the envelope's RFC 8785 bytes; Ed25519 and, when present, ML-DSA-65 verify (a
  // node key or the engine's own must carry both halves); scrub_timestamp strictly later than
  // every stored revocation of the key (held between racing writers). Row hash computed here.
  virtual Result<void> put_revocation(Revocation revocation) const;
  // Every revocation of the key, newest effective_at first.
  virtual Result<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) const;
  virtual Result<std::optional<Revocation>> get_revocation(std::string_view revocation_id) const;
  virtual Result<void> attach_revocation_pqc_signature(std::string_view revocation_id,
                                                       std::string_view scrub_signature_pqc) const;
  // Oldest revoked_at first; the signer filter as for attestations.
  virtual Result<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(
      std::int64_t limit, std::optional<std::string_view> signer_key_id = std::nullopt) const;

  // ---- organisations, memberships and partner records ----
  // An organisation (membership) record is stored when: asserted_at is at most 300 s ahead of
  // now; its envelope carries no payment-processor identifier; the projection is the one the
  // envelope signs; its signer's complete hybrid signature verifies under the signer's
  // `key_directory` entry; and the signer is a root steward or holds an anchored, active
  // "org_admin" grant among the organisation's stored memberships. A row with the same
  // attestation_id already stored is left as it is (success). The row hash is computed here.
  virtual Result<void> put_organization(Organization record, std::vector<ThresholdMember> key_directory,
                                        std::vector<std::string> root_stewards) const;
  virtual Result<void> put_org_membership(OrgMembership record, std::vector<ThresholdMember> key_directory,
                                          std::vector<std::string> root_stewards) const;
  // A partner record version is stored when: the skew bound, the billing walk and the projection
  // as above; its set-semantics arrays are sorted; `threshold` stewards of the roster signed its
  // envelope with complete hybrid signatures; and its revision exceeds every stored revision of
  // its licence (unsigned; held between racing writers). An attestation_id already stored is
  // left as it is (success).
  virtual Result<void> put_partner_record(SignedPartnerRecord record, std::vector<ThresholdMember> steward_roster) const;
  // Every stored row of the organisation (licence), ascending attestation_id.
  virtual Result<std::vector<Organization>> list_organizations_for(std::string_view org_id) const;
  virtual Result<std::vector<OrgMembership>> list_org_memberships_for(std::string_view org_id) const;
  virtual Result<std::vector<PartnerRecord>> list_partner_records_for(std::string_view license_id) const;
  // Rows asserted strictly after `since` (all when none), ascending asserted_at then
  // attestation_id. A page never splits the rows of one asserted_at: it ends before an instant
  // whose rows do not all fit, and holds more than `limit` rows only when a single instant does,
  // so a caller paging on the last row's asserted_at sees every row once.
  virtual Result<std::vector<Organization>> list_organizations_since(std::optional<dadur_base::rfc3339::Instant> since,
                                                                     std::uint32_t limit) const;
  virtual Result<std::vector<OrgMembership>> list_org_memberships_since(
      std::optional<dadur_base::rfc3339::Instant> since, std::uint32_t limit) const;
  virtual Result<std::vector<PartnerRecord>> list_partner_records_since(std::optional<dadur_base::rfc3339::Instant> since,
                                                                        std::uint32_t limit) const;
  virtual Result<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(
      std::optional<dadur_base::rfc3339::Instant> since, std::uint32_t limit) const;

  // ---- local-tier attestations ----
  // Replaces the attester's earlier attestation for the same occurrence and dimension; yields
  // the attestation's identifier. Committed on its own.
  virtual Result<std::string> attestation_upsert_local(LocalAttestationInput input) const;
  // Writes a new attestation row with a fresh identifier; yields it. Committed on its own.
  virtual Result<std::string> attestation_insert_local(LocalAttestationInput input) const;
  // The batch forms: each input in list order through the single write, one at a time, with
  // no enclosing transaction. The identifiers come back in input order; the first failure
  // stops the batch (later inputs are never attempted) and comes back with the identifiers
  // already written.
  std::expected<std::vector<std::string>, BatchError> attestation_upsert_local_many(
      std::vector<LocalAttestationInput> inputs) const;
  std::expected<std::vector<std::string>, BatchError> attestation_insert_local_many(
      std::vector<LocalAttestationInput> inputs) const;

  // ---- held fountain content ----
  // The store's listing and evictions of fountain content units (persist/store/backend.hpp),
  // with the store error's display text in the Backend variant.
  virtual Result<std::vector<fountain::types::FountainHeldMeta>> list_held_fountain_content(
      std::string_view publisher_key_id) const;
  virtual Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id, std::string_view corpus_kind,
                                                               fountain::types::FountainTier tier) const;
  virtual Result<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                                   std::string_view corpus_kind) const;

 private:
  Clock clock_;
};

}  // namespace dadur_persist::federation

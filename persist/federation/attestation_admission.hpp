// The admission rules a federation-tier attestation must meet before the directory stores it,
// and the delegation-graph reads they rest on:
//
// - node agency: a `delegates_to` whose delegate is a node-only key (its identity types are
//   exactly "node") must carry a non-empty scope set whose every member begins "infra:";
// - withdrawal: a `withdraws` that references an attestation is admitted when its issuer is the
//   producer of that attestation (rule 1), one of its subjects, directly or through a
//   canonical binding hash (rule 2), or reaches a subject (rule 3) or the producer or a subject
//   (rule 4) through live "consent_revocation"-scoped delegations; the rule is recorded on the
//   row. A missing target or a blob-holding target is admitted with no rule;
// - moderation duty: a `scores` whose dimension begins "moderation:" (duty "moderate") or
//   "reconsideration:" (duty "review") is admitted from a duty holder, or from a key an
//   owner-bound duty holder reaches through live `delegates_to` edges scoped to the duty. The
//   duty holders are the row's own subjects and the owner-bound members of the authority set of
//   the community its envelope names ("community_id").
//
// The rules read the directory through `AttestationGraph`, which each back end's attestation
// store provides. Every read blocks; the rules run wherever the write itself runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/value.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/schema_resolver.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::federation::admission {

template <class T>
using Result = std::expected<T, Error>;

// The reads the admission rules and the delegation walk need.
class AttestationGraph {
 public:
  virtual ~AttestationGraph() = default;
  // The key's identity types as stored (a comma-separated list), or none for an unknown key.
  virtual Result<std::optional<std::string>> identity_type_of(std::string_view key_id) const = 0;
  // The attestation, whatever its tier, or none.
  virtual Result<std::optional<types::Attestation>> get_attestation(std::string_view attestation_id) const = 0;
  // The key's federation-tier attestations (it is the attester), newest asserted_at first.
  virtual Result<std::vector<types::Attestation>> list_attestations_by(std::string_view attesting_key_id) const = 0;
  // The federation-tier attestations about the key, newest asserted_at first.
  virtual Result<std::vector<types::Attestation>> list_attestations_for(std::string_view attested_key_id) const = 0;
  // The identity key an occurrence key belongs to through a live binding, or none.
  virtual Result<std::optional<std::string>> identity_of_occurrence(std::string_view occurrence_key_id) const = 0;
  // Whether the key is in force: the current-key read returns it (within its validity, no
  // revocation in effect).
  virtual Result<bool> key_in_force(std::string_view key_id) const = 0;
  // Whether a stored row of this type and attester (any tier) names `referenced_attestation_id`
  // as its envelope's "references_attestation_id" string. This default scans the attester's
  // federation-tier rows; a back end answers for every tier with one query.
  virtual Result<bool> has_structural_duplicate(std::string_view attestation_type, std::string_view attesting_key_id,
                                                std::string_view referenced_attestation_id) const;
};

// The rules' view of a directory: identity types from its key rows, occurrences from its
// occurrence rows, attestations from its attestation rows.
class DirectoryGraph final : public AttestationGraph {
 public:
  explicit DirectoryGraph(const FederationDirectory& directory) : directory_(directory) {}
  Result<std::optional<std::string>> identity_type_of(std::string_view key_id) const override;
  Result<std::optional<types::Attestation>> get_attestation(std::string_view attestation_id) const override;
  Result<std::vector<types::Attestation>> list_attestations_by(std::string_view attesting_key_id) const override;
  Result<std::vector<types::Attestation>> list_attestations_for(std::string_view attested_key_id) const override;
  Result<std::optional<std::string>> identity_of_occurrence(std::string_view occurrence_key_id) const override;
  Result<bool> key_in_force(std::string_view key_id) const override;

 private:
  const FederationDirectory& directory_;
};

inline constexpr std::size_t MAX_DELEGATION_DEPTH = 16;

// The envelope's "dimension" when it is a JSON string.
std::optional<std::string_view> envelope_dimension(const dadur_base::json::Value& envelope);
// The envelope's "scope": a string gives a one-member set, an array its string members,
// anything else the empty set.
std::set<std::string> delegation_scope_set(const dadur_base::json::Value& envelope);
// True only for the JSON boolean true under "sub_delegation".
bool delegation_allows_sub_delegation(const dadur_base::json::Value& envelope);
// Non-empty, every member beginning "infra:".
bool scopes_are_infra_only(const std::set<std::string>& scopes);
// The members of a stored identity-type list ("node", "user,agent"), trimmed, empty ones dropped.
std::set<std::string> identity_type_set(std::string_view identity_type);
// The hash after "identity:canonical_binding:" when the dimension is longer than that prefix.
std::optional<std::string_view> parse_canonical_binding_hash(std::string_view dimension);

// True when the envelope's "scope" is the text `scope`, or an array holding it as a string.
bool delegation_scope_grants(const dadur_base::json::Value& envelope, std::string_view scope);
// The same test as delegation_allows_sub_delegation, under its other name.
inline bool delegation_grants_sub_delegation(const dadur_base::json::Value& envelope) {
  return delegation_allows_sub_delegation(envelope);
}

// The rule switches of a delegation walk. `strict_chain`: a key reached by delegation is
// expanded only when the edge that reached it allows sub-delegation, and its edges must not
// widen that edge's scope set. `honour_withdrawals`: a delegation is void when its delegator
// has issued a "withdraws" or "recants" naming the same delegate.
struct WalkRules {
  bool strict_chain = true;
  bool honour_withdrawals = true;
};

// Breadth-first walk from the issuer over "delegates_to" edges whose scope grants `scope`, at
// most min(max_depth, MAX_DELEGATION_DEPTH) hops; 0 answers false without a read. Only keys in
// force are expanded (the issuer too), and an edge whose expires_at is not later than the
// walk's one clock read counts for nothing. True when an edge reaches a key of `targets`; the
// issuer itself is never a target except through a delegation back to it.
Result<bool> issuer_reaches_target_via_scoped_delegation(const AttestationGraph& graph, std::string_view issuer_key_id,
                                                         const std::set<std::string>& targets, std::string_view scope,
                                                         std::size_t max_depth, WalkRules rules = {});
// The same walk without targets: every delegate an accepted edge of an expanded key names (the
// issuer only when a delegation leads back to it).
Result<std::set<std::string>> enumerate_scoped_delegation_reach(const AttestationGraph& graph,
                                                                std::string_view issuer_key_id, std::string_view scope,
                                                                std::size_t max_depth, WalkRules rules = {});
// One target, both switches on.
Result<bool> reachable_under_scope(const AttestationGraph& graph, std::string_view issuer_key_id,
                                   std::string_view target_key_id, std::string_view scope, std::size_t max_depth);
// The consent-revocation form: scope "consent_revocation", both switches off (expiry and keys in
// force still apply).
Result<bool> issuer_reaches_target_via_consent_revocation_delegation(const AttestationGraph& graph,
                                                                     std::string_view issuer_key_id,
                                                                     const std::set<std::string>& targets,
                                                                     std::size_t max_depth);

// Why a one-target walk (both switches on) answered as it did.
enum class ScopedReachOutcome : std::uint8_t {
  Reachable,
  RetractedAtRoot,
  MissingScope,
  SignerUnreached,
  SubstrateUnavailable,
  NoTrustRoots,
};
// "reachable", "retracted_at_root", "missing_scope", "signer_unreached",
// "substrate_unavailable", "no_trust_roots".
std::string_view to_token(ScopedReachOutcome outcome);
// Never fails: a failed read is SubstrateUnavailable. A depth of 0 is SignerUnreached.
ScopedReachOutcome reachable_under_scope_with_reasons(const AttestationGraph& graph, std::string_view issuer_key_id,
                                                      std::string_view target_key_id, std::string_view scope,
                                                      std::size_t max_depth);

// The sorted user keys that bind `key_id` to an owner: itself when it is a "user" key, the
// identity of its live occurrence binding when that is a "user" key, and the issuer of every
// unexpired federation-tier "delegates_to" about it whose issuer is a "user" key that has not
// withdrawn or recanted it.
Result<std::vector<std::string>> owner_bindings_of(const AttestationGraph& graph, std::string_view key_id);
// Stops at the first source that holds.
Result<bool> is_owner_bound(const AttestationGraph& graph, std::string_view key_id);
// [key] for a user key, [identity, key] through the occurrence, [smallest owner, key] through
// delegations, [] when not owner-bound.
Result<std::vector<std::string>> owner_binding_chain(const AttestationGraph& graph, std::string_view key_id);

// The write-path judgement of a "scores" attestation's dimension: reserved prefixes only some
// identity types may emit, morally charged stems no dimension may contain, the "roriri:"
// family reserved to roriri holders, and the version segment a dimension must carry unless it
// is an attestation-ladder or canonical-binding dimension. Other attestation types pass.
struct ReservedPrefixRule {
  std::string prefix;
  std::vector<std::string> required_identity_types;
};
struct DimensionAdmissionPolicy {
  std::vector<std::string> morally_charged_stems;
  std::vector<ReservedPrefixRule> reserved_prefix_rules;
  bool require_version_segment = true;
  bool strict_attestation_ladder = false;

  // The default stems and the ten default reserved-prefix rules.
  static DimensionAdmissionPolicy defaults();
  // `identity_type` is the one registered for the attesting key.
  Result<void> check(std::string_view attestation_type, std::optional<std::string_view> dimension,
                     std::string_view identity_type) const;
};
std::vector<ReservedPrefixRule> default_reserved_prefix_rules();
// ":v" followed by digits that end the text or meet a colon ("capacity:reasoning:v2").
bool contains_version_segment(std::string_view dimension);
bool is_attestation_ladder_dimension(bool strict_attestation_ladder, std::string_view dimension);

// The rules of a consent record (an envelope whose "subject_kind" is "consent_record"): it rides
// a "scores" attestation, carries non-empty "subject_key_id", "stance" and "asserted_at", its
// stance is "granted" or "revoked" ("expired" is the node's own), and a revocation is never
// local tier. Other envelopes pass.
Result<void> check_consent_record_admission(std::string_view attestation_type, const dadur_base::json::Value& envelope,
                                            std::string_view tier);

// Whether a row may be written to the local tier: its cohort scope must be "self", its dimension
// must not begin "capacity:", and a subject-side revocation (a "withdraws", or a dimension
// beginning "consent:state:revoked", whose subjects include the writer) must be signed at the
// federation tier. InvalidArgument with the rule's text otherwise.
Result<void> check_local_tier_eligibility(std::string_view attestation_type, std::optional<std::string_view> dimension,
                                          std::string_view writer_key_id,
                                          const std::vector<std::string>& subject_key_ids,
                                          std::string_view cohort_scope);

// The cohort scope must be one of "self", "family", "community", "affiliations", "species",
// "biosphere", "federation" (CohortScopeRejected otherwise).
Result<void> check_cohort_scope(std::string_view cohort_scope);
// A revocation's observed region must be "us", "eu" or "apac" (RegionRejected otherwise).
Result<void> check_observed_region(std::string_view region);

// The envelope-schema step of a "scores" attestation with a dimension: the resolver's schema for
// the dimension, when it has one, must accept the envelope (EnvelopeSchemaViolation with the
// dimension, its axis or the empty text, and the violations). A resolver failure is Backend
// "schema resolver: {} ({})" with its text and kind. Other rows pass without a lookup.
Result<void> check_envelope_schema(const schema_resolver::SchemaResolver& resolver, const types::Attestation& record);

// The attestation a structural composer ("withdraws", "supersedes", "recants") references: its
// envelope's "references_attestation_id" string; none for other rows.
std::optional<std::string> structural_reference(const types::Attestation& record);

// Whether the signed envelope names the row it is stored as, so that one attester's envelope
// cannot be replayed as a statement about another key or of another kind: the envelope must be
// an object whose "attested_key_id" and "attestation_type" strings equal the row's, and whose
// "subject_key_ids" (an array of strings, in order) and "expires_at" (RFC 3339, compared as an
// instant), when present, equal the row's. Two fixed forms bind by their own members: a
// holding envelope {"evidence_refs": [sha256 hex], "kind": "holds_bytes"} binds a
// "holds_bytes:sha256:" type naming that digest's first four bytes and a row about its own
// attester; a withdrawal {"kind": "withdraws", "references_attestation_id",
// "references_attestation_type"} binds a "withdraws" row and, when `target` (the referenced
// row) is known, that target's type and attested key. InvalidArgument otherwise.
Result<void> check_envelope_binding(const types::Attestation& record, const std::optional<types::Attestation>& target);
// Whether an envelope is one of the two fixed forms above (the emitters leave those as they are).
bool is_fixed_envelope_form(std::string_view attestation_type, const dadur_base::json::Value& envelope);
// What an emitter does before it canonicalises and signs: a fixed form stays as it is; any
// other envelope must be an object, gains "attested_key_id" and "attestation_type" when it lacks
// them, and is refused (InvalidArgument) when it names other values.
Result<void> bind_envelope_to_row(dadur_base::json::Value& envelope, std::string_view attested_key_id,
                                  std::string_view attestation_type);

// The community's authority set: its founders under the "founder_only" protocol, else every
// member; members with a membership revocation in effect are left out; empty for an unknown
// community. A lookup failure is returned unchanged.
Result<std::set<std::string>> community_authority_set(const FederationDirectory& directory,
                                                      std::string_view community_key_id);
// The owner-bound members of the authority set (the authority roots); empty for an empty
// community id. Every duty alike.
Result<std::set<std::string>> named_moderator_holders(const FederationDirectory& directory,
                                                      const AttestationGraph& graph,
                                                      std::string_view community_key_id);
// The duty holders of a bare community action: the authority roots.
Result<std::set<std::string>> duty_holders_for_community(const FederationDirectory& directory,
                                                         const AttestationGraph& graph,
                                                         std::string_view community_key_id, std::string_view duty);
// The moderator walk's depth.
inline constexpr std::size_t MODERATOR_WALK_DEPTH = 5;
// The authority roots and every key one of them reaches under the duty (depth 5, both
// switches on), sorted.
Result<std::vector<std::string>> moderators_of(const FederationDirectory& directory, const AttestationGraph& graph,
                                               std::string_view community_key_id, std::string_view duty);
// Whether `moderators_of` lists the key.
Result<bool> is_named_moderator(const FederationDirectory& directory, const AttestationGraph& graph,
                                std::string_view key_id, std::string_view community_key_id, std::string_view duty);
// Whether the text is a SHA-256 digest in lower-case hex (64 of 0-9, a-f).
bool is_content_hash(std::string_view text);
// The subjects of the content: the subject_key_ids of every federation-tier "scores" whose
// envelope's "evidence_refs" array holds the hash as a string, that has not expired, that its
// issuer has not withdrawn or recanted (a "withdraws"/"recants" of the issuer whose
// "references_attestation_id" is its id), and whose issuer is owner-bound. A malformed hash
// reads nothing.
Result<std::set<std::string>> subject_of_content(const FederationDirectory& directory, const AttestationGraph& graph,
                                                 std::string_view content_sha256);
// The subjects of the content and the community's authority roots (the content read first).
Result<std::set<std::string>> duty_holders_for_content(const FederationDirectory& directory,
                                                       const AttestationGraph& graph, std::string_view content_sha256,
                                                       std::string_view community_key_id, std::string_view duty);

// The single rules, each a no-op for rows it does not concern.
Result<void> check_node_agency(const AttestationGraph& graph, const types::Attestation& record);
// On admission by a rule, its number; none when the rule does not apply or the target is
// missing or holds a blob.
Result<std::optional<std::uint8_t>> check_withdraws_admission(const AttestationGraph& graph,
                                                              const types::Attestation& record);
// The duty holders are the row's subjects and, with `directory` and an envelope
// "community_id", the community's named moderator holders.
Result<void> check_delegated_duty_scores_admission(const AttestationGraph& graph, const types::Attestation& record,
                                                   const FederationDirectory* directory = nullptr);

// The three rules in the directory's order (withdrawal, moderation duty, node agency). The
// record's `withdraws_admission_rule` becomes the rule the withdrawal check resolved, or none:
// a number the record arrived with is never kept.
Result<void> admit_federation_attestation(const AttestationGraph& graph, types::Attestation& record,
                                          const FederationDirectory* directory = nullptr);

}  // namespace dadur_persist::federation::admission

#include "persist/federation/attestation_admission.hpp"

#include "persist/federation/cohort.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

namespace dadur_persist::federation::admission {

namespace json = dadur_base::json;
using types::Attestation;
using Instant = dadur_base::rfc3339::Instant;

namespace {

bool is_live(const Attestation& a, const Instant& now) { return !a.expires_at || *a.expires_at > now; }

bool is_retraction(const Attestation& a) { return a.attestation_type == "withdraws" || a.attestation_type == "recants"; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<bool> is_user_key(const AttestationGraph& graph, std::string_view key_id) {
  auto type = graph.identity_type_of(key_id);
  if (!type) return std::unexpected(std::move(type.error()));
  return *type && identity_type_set(**type).contains("user");
}

constexpr std::string_view kBlobHolding = "holds_bytes:sha256:";
constexpr std::string_view kCanonicalBinding = "identity:canonical_binding:";

}  // namespace

std::optional<std::string_view> envelope_dimension(const json::Value& envelope) {
  const auto* d = envelope.find("dimension");
  return d ? d->as_string() : std::nullopt;
}

std::set<std::string> delegation_scope_set(const json::Value& envelope) {
  std::set<std::string> out;
  const auto* scope = envelope.find("scope");
  if (scope == nullptr) return out;
  if (auto s = scope->as_string()) {
    out.emplace(*s);
  } else if (const auto* a = scope->as_array()) {
    for (const auto& m : *a) {
      if (auto s = m.as_string()) out.emplace(*s);
    }
  }
  return out;
}

bool delegation_allows_sub_delegation(const json::Value& envelope) {
  const auto* v = envelope.find("sub_delegation");
  return v != nullptr && v->as_bool() == true;
}

bool scopes_are_infra_only(const std::set<std::string>& scopes) {
  return !scopes.empty() && std::all_of(scopes.begin(), scopes.end(), [](const std::string& s) { return s.starts_with("infra:"); });
}

std::set<std::string> identity_type_set(std::string_view identity_type) {
  std::set<std::string> out;
  while (true) {
    const auto comma = identity_type.find(',');
    auto member = trim(identity_type.substr(0, comma));
    if (!member.empty()) out.emplace(member);
    if (comma == std::string_view::npos) break;
    identity_type.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string_view> parse_canonical_binding_hash(std::string_view dimension) {
  if (dimension.size() <= kCanonicalBinding.size() || !dimension.starts_with(kCanonicalBinding)) return std::nullopt;
  return dimension.substr(kCanonicalBinding.size());
}

bool delegation_scope_grants(const json::Value& envelope, std::string_view scope) {
  const auto* member = envelope.find("scope");
  if (member == nullptr) return false;
  if (auto s = member->as_string()) return *s == scope;
  if (const auto* a = member->as_array()) {
    return std::any_of(a->begin(), a->end(), [&](const json::Value& m) { return m.as_string() == std::optional(scope); });
  }
  return false;
}

namespace {

// What a one-target walk saw on its way, for its reason.
struct WalkEvidence {
  bool issuer_delegates = false;
  bool target_edge_withdrawn = false;
  bool target_edge_off_scope = false;
};

// The one delegation walk. With `targets` it answers whether an accepted edge names a target;
// without, it collects every delegate of an accepted edge into `reached` and answers false.
Result<bool> walk(const AttestationGraph& graph, std::string_view issuer_key_id, const std::set<std::string>* targets,
                  std::string_view scope, std::size_t max_depth, WalkRules rules, std::set<std::string>* reached,
                  WalkEvidence* evidence) {
  const std::size_t cap = std::min(max_depth, MAX_DELEGATION_DEPTH);
  if (cap == 0) return false;
  struct Node {
    std::string key;
    std::size_t depth;
    std::optional<std::set<std::string>> scopes;  // of the reaching edge; none for the issuer
    bool sub_delegation;
  };
  const Instant now = Instant::now();
  std::deque<Node> queue{{std::string(issuer_key_id), 0, std::nullopt, false}};
  std::unordered_set<std::string> visited{std::string(issuer_key_id)};
  while (!queue.empty()) {
    Node node = std::move(queue.front());
    queue.pop_front();
    const bool is_issuer = !node.scopes.has_value();
    if (node.depth >= cap) continue;
    if (rules.strict_chain && !is_issuer && !node.sub_delegation) continue;
    // A key out of force (expired, revoked, unknown) delegates nothing.
    auto in_force = graph.key_in_force(node.key);
    if (!in_force) return std::unexpected(std::move(in_force.error()));
    if (!*in_force) continue;
    auto listed = graph.list_attestations_by(node.key);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::unordered_set<std::string> withdrawn;
    if (rules.honour_withdrawals) {
      for (const auto& a : *listed) {
        if (is_retraction(a)) withdrawn.insert(a.attested_key_id);
      }
    }
    for (const auto& a : *listed) {
      if (a.attestation_type != "delegates_to") continue;
      if (evidence != nullptr && is_issuer) evidence->issuer_delegates = true;
      if (!is_live(a, now)) continue;
      const bool names_target = targets != nullptr && targets->contains(a.attested_key_id);
      if (!delegation_scope_grants(a.attestation_envelope, scope)) {
        if (evidence != nullptr && names_target) evidence->target_edge_off_scope = true;
        continue;
      }
      if (rules.honour_withdrawals && withdrawn.contains(a.attested_key_id)) {
        if (evidence != nullptr && names_target) evidence->target_edge_withdrawn = true;
        continue;
      }
      auto scopes = delegation_scope_set(a.attestation_envelope);
      if (rules.strict_chain && !is_issuer &&
          !std::includes(node.scopes->begin(), node.scopes->end(), scopes.begin(), scopes.end())) {
        continue;
      }
      if (names_target) return true;
      if (reached != nullptr) reached->insert(a.attested_key_id);
      if (visited.contains(a.attested_key_id) || node.depth + 1 >= cap) continue;
      visited.insert(a.attested_key_id);
      queue.push_back({a.attested_key_id, node.depth + 1, std::move(scopes),
                       delegation_grants_sub_delegation(a.attestation_envelope)});
    }
  }
  return false;
}

}  // namespace

Result<bool> issuer_reaches_target_via_scoped_delegation(const AttestationGraph& graph, std::string_view issuer_key_id,
                                                         const std::set<std::string>& targets, std::string_view scope,
                                                         std::size_t max_depth, WalkRules rules) {
  return walk(graph, issuer_key_id, &targets, scope, max_depth, rules, nullptr, nullptr);
}

Result<std::set<std::string>> enumerate_scoped_delegation_reach(const AttestationGraph& graph,
                                                                std::string_view issuer_key_id, std::string_view scope,
                                                                std::size_t max_depth, WalkRules rules) {
  std::set<std::string> reached;
  auto done = walk(graph, issuer_key_id, nullptr, scope, max_depth, rules, &reached, nullptr);
  if (!done) return std::unexpected(std::move(done.error()));
  return reached;
}

Result<bool> reachable_under_scope(const AttestationGraph& graph, std::string_view issuer_key_id,
                                   std::string_view target_key_id, std::string_view scope, std::size_t max_depth) {
  const std::set<std::string> targets{std::string(target_key_id)};
  return walk(graph, issuer_key_id, &targets, scope, max_depth, WalkRules{}, nullptr, nullptr);
}

Result<bool> issuer_reaches_target_via_consent_revocation_delegation(const AttestationGraph& graph,
                                                                     std::string_view issuer_key_id,
                                                                     const std::set<std::string>& targets,
                                                                     std::size_t max_depth) {
  return walk(graph, issuer_key_id, &targets, "consent_revocation", max_depth,
              WalkRules{.strict_chain = false, .honour_withdrawals = false}, nullptr, nullptr);
}

std::string_view to_token(ScopedReachOutcome outcome) {
  static constexpr std::string_view tokens[] = {"reachable",        "retracted_at_root",     "missing_scope",
                                                "signer_unreached", "substrate_unavailable", "no_trust_roots"};
  return tokens[static_cast<std::size_t>(outcome)];
}

ScopedReachOutcome reachable_under_scope_with_reasons(const AttestationGraph& graph, std::string_view issuer_key_id,
                                                      std::string_view target_key_id, std::string_view scope,
                                                      std::size_t max_depth) {
  if (std::min(max_depth, MAX_DELEGATION_DEPTH) == 0) return ScopedReachOutcome::SignerUnreached;
  const std::set<std::string> targets{std::string(target_key_id)};
  WalkEvidence evidence;
  auto found = walk(graph, issuer_key_id, &targets, scope, max_depth, WalkRules{}, nullptr, &evidence);
  if (!found) return ScopedReachOutcome::SubstrateUnavailable;
  if (*found) return ScopedReachOutcome::Reachable;
  if (evidence.target_edge_withdrawn) return ScopedReachOutcome::RetractedAtRoot;
  if (evidence.target_edge_off_scope) return ScopedReachOutcome::MissingScope;
  if (!evidence.issuer_delegates) return ScopedReachOutcome::NoTrustRoots;
  return ScopedReachOutcome::SignerUnreached;
}

namespace {

// The three owner sources in order; `each` is told every owner found and answers whether to go
// on. The clock is read once, at the start of the delegation phase.
template <class Each>
Result<void> for_each_owner(const AttestationGraph& graph, std::string_view key_id, Each each) {
  auto own = is_user_key(graph, key_id);
  if (!own) return std::unexpected(std::move(own.error()));
  if (*own && !each(std::string(key_id), true)) return {};
  auto identity = graph.identity_of_occurrence(key_id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity) {
    auto user = is_user_key(graph, **identity);
    if (!user) return std::unexpected(std::move(user.error()));
    if (*user && !each(**identity, true)) return {};
  }
  const Instant now = Instant::now();
  auto about = graph.list_attestations_for(key_id);
  if (!about) return std::unexpected(std::move(about.error()));
  for (const auto& a : *about) {
    if (a.attestation_type != "delegates_to" || !is_live(a, now)) continue;
    auto granter = is_user_key(graph, a.attesting_key_id);
    if (!granter) return std::unexpected(std::move(granter.error()));
    if (!*granter) continue;
    auto issued = graph.list_attestations_by(a.attesting_key_id);
    if (!issued) return std::unexpected(std::move(issued.error()));
    const bool retracted = std::any_of(issued->begin(), issued->end(), [&](const Attestation& w) {
      return is_retraction(w) && w.attested_key_id == key_id;
    });
    if (!retracted && !each(a.attesting_key_id, false)) return {};
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> owner_bindings_of(const AttestationGraph& graph, std::string_view key_id) {
  std::set<std::string> bound;
  auto done = for_each_owner(graph, key_id, [&](std::string owner, bool) {
    bound.insert(std::move(owner));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::vector<std::string>(bound.begin(), bound.end());
}

Result<bool> is_owner_bound(const AttestationGraph& graph, std::string_view key_id) {
  bool bound = false;
  auto done = for_each_owner(graph, key_id, [&](const std::string&, bool) {
    bound = true;
    return false;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return bound;
}

Result<std::vector<std::string>> owner_binding_chain(const AttestationGraph& graph, std::string_view key_id) {
  std::optional<std::string> direct;
  std::set<std::string> delegating;
  auto done = for_each_owner(graph, key_id, [&](std::string owner, bool is_direct) {
    if (is_direct) {
      direct = std::move(owner);
      return false;
    }
    delegating.insert(std::move(owner));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (direct) {
    if (*direct == key_id) return std::vector<std::string>{*direct};
    return std::vector<std::string>{*direct, std::string(key_id)};
  }
  if (delegating.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{*delegating.begin(), std::string(key_id)};
}

Result<bool> AttestationGraph::has_structural_duplicate(std::string_view attestation_type,
                                                        std::string_view attesting_key_id,
                                                        std::string_view referenced_attestation_id) const {
  auto rows = list_attestations_by(attesting_key_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (row.attestation_type != attestation_type) continue;
    const auto* ref = row.attestation_envelope.find("references_attestation_id");
    if (ref == nullptr) continue;
    if (auto text = ref->as_string(); text && *text == referenced_attestation_id) return true;
  }
  return false;
}

std::vector<ReservedPrefixRule> default_reserved_prefix_rules() {
  return {
      {"system:", {"substrate_persist"}},
      {"audit_chain:", {"substrate_persist"}},
      {"corpus_health:", {"substrate_persist"}},
      {"identity_continuity:", {"substrate_persist"}},
      {"federation_directory:", {"substrate_persist"}},
      {"transparency_log:cosigned:", {"witness"}},
      {"content_rating:", {"trusted_publisher"}},
      {"content_class:", {"substrate_persist"}},
      {"cw_class:", {"substrate_persist"}},
      {"age_assurance:", {"witness"}},
  };
}

DimensionAdmissionPolicy DimensionAdmissionPolicy::defaults() {
  return DimensionAdmissionPolicy{
      {"deception", "harm", "evil", "bad_actor", "trustworthiness", "malicious", "lies"},
      default_reserved_prefix_rules(),
      true,
      false,
  };
}

bool contains_version_segment(std::string_view d) {
  if (d.size() <= 3) return false;
  for (std::size_t i = 0; i + 2 < d.size(); ++i) {
    if (d[i] != ':' || d[i + 1] != 'v') continue;
    std::size_t j = i + 2;
    while (j < d.size() && d[j] >= '0' && d[j] <= '9') ++j;
    if (j > i + 2 && (j == d.size() || d[j] == ':')) return true;
  }
  return false;
}

bool is_attestation_ladder_dimension(bool strict_attestation_ladder, std::string_view d) {
  static constexpr std::string_view LADDER[] = {"attestation:self_verify", "attestation:hardware_rooted",
                                                "attestation:agent_integrity", "attestation:license_validity",
                                                "attestation:registry_consensus"};
  for (auto l : LADDER) {
    if (d == l) return true;
  }
  if (strict_attestation_ladder) return false;
  constexpr std::string_view PREFIX = "attestation:l";
  if (!d.starts_with(PREFIX)) return false;
  std::size_t j = PREFIX.size();
  while (j < d.size() && d[j] >= '0' && d[j] <= '9') ++j;
  return j > PREFIX.size() && j < d.size() && d[j] == ':' && j + 1 < d.size();
}

Result<void> DimensionAdmissionPolicy::check(std::string_view attestation_type, std::optional<std::string_view> dimension,
                                             std::string_view identity_type) const {
  if (attestation_type != "scores") return {};
  std::string_view d = dimension.value_or("");
  constexpr std::string_view WS = " \t\n\r\f\v";
  const auto first = d.find_first_not_of(WS);
  d = first == std::string_view::npos ? std::string_view{} : d.substr(first, d.find_last_not_of(WS) - first + 1);
  if (d.empty()) return std::unexpected(Error(Error::DimensionRejected{std::string(), "empty_or_missing_dimension"}));
  if (d.starts_with("roriri:") && identity_type != "roriri_holder") {
    return std::unexpected(Error(Error::RoririDimensionRequiresRoririHolder{std::string(d), std::string(identity_type)}));
  }
  for (const auto& rule : reserved_prefix_rules) {
    if (!d.starts_with(rule.prefix)) continue;
    const auto& req = rule.required_identity_types;
    if (std::find(req.begin(), req.end(), identity_type) != req.end()) break;
    auto sorted = req;
    std::sort(sorted.begin(), sorted.end());
    return std::unexpected(Error(
        Error::ReservedPrefixEmitterMismatch{std::string(d), rule.prefix, std::move(sorted), std::string(identity_type)}));
  }
  std::string lower(d);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& stem : morally_charged_stems) {
    if (lower.find(stem) != std::string::npos) {
      return std::unexpected(Error(Error::DimensionRejected{std::string(d), "morally_charged_stem"}));
    }
  }
  constexpr std::string_view BINDING = "identity:canonical_binding:";
  if (!require_version_segment || contains_version_segment(d) ||
      is_attestation_ladder_dimension(strict_attestation_ladder, d) ||
      (d.starts_with(BINDING) && d.size() > BINDING.size())) {
    return {};
  }
  return std::unexpected(Error(Error::DimensionRejected{std::string(d), "missing_version_segment"}));
}

Result<void> check_consent_record_admission(std::string_view attestation_type, const json::Value& envelope,
                                            std::string_view tier) {
  const auto* kind = envelope.find("subject_kind");
  if (kind == nullptr || kind->as_string() != std::optional<std::string_view>("consent_record")) return {};
  if (attestation_type != "scores") {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "consent_record subject_kind must ride attestation_type='scores' (VUV §5.6.8.7), got '{}'", attestation_type)));
  }
  constexpr std::string_view WS = " \t\n\r\f\v";
  for (const char* member : {"subject_key_id", "stance", "asserted_at"}) {
    const auto* v = envelope.find(member);
    const auto text = v ? v->as_string() : std::nullopt;
    if (!text || text->find_first_not_of(WS) == std::string_view::npos) {
      return std::unexpected(Error::invalid_argument(fmt::format(
          "consent_record requires a non-empty string '{}' (VUV §5.6.8.7 admission rule 1)", member)));
    }
  }
  const std::string_view stance = *envelope.find("stance")->as_string();
  if (stance != "granted" && stance != "revoked" && stance != "expired") {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "consent_record stance '{}' is not in the closed set {{granted, revoked, expired}} (VUV §5.6.8.7 admission "
        "rule 2)",
        stance)));
  }
  if (stance == "expired") {
    return std::unexpected(Error::invalid_argument(
        "consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT assert it (VUV "
        "§5.6.8.7 admission rule 2)"));
  }
  if (stance == "revoked" && tier == "local") {
    return std::unexpected(Error::invalid_argument(
        "a consent_record with stance 'revoked' is NOT local-tier-eligible (VUV §10.1.3 / §5.6.8.7 admission rule 3): "
        "it carries subject revocation authority — it must be federation-tier (hybrid-signed) or promoted within the "
        "§10.1.3 bounded window"));
  }
  return {};
}

Result<void> check_cohort_scope(std::string_view cohort_scope) {
  static constexpr std::string_view SCOPES[] = {"self",    "family",    "community", "affiliations",
                                                "species", "biosphere", "federation"};
  for (auto s : SCOPES) {
    if (s == cohort_scope) return {};
  }
  return std::unexpected(Error(Error::CohortScopeRejected{std::string(cohort_scope)}));
}

Result<void> check_observed_region(std::string_view region) {
  if (region == "us" || region == "eu" || region == "apac") return {};
  return std::unexpected(Error(Error::RegionRejected{std::string(region)}));
}

std::optional<std::string> structural_reference(const Attestation& record) {
  if (record.attestation_type != "withdraws" && record.attestation_type != "supersedes" &&
      record.attestation_type != "recants") {
    return std::nullopt;
  }
  const auto* ref = record.attestation_envelope.find("references_attestation_id");
  if (ref == nullptr) return std::nullopt;
  auto text = ref->as_string();
  if (!text) return std::nullopt;
  return std::string(*text);
}

Result<void> check_node_agency(const AttestationGraph& graph, const Attestation& record) {
  if (record.attestation_type != "delegates_to") return {};
  auto type = graph.identity_type_of(record.attested_key_id);
  if (!type) return std::unexpected(std::move(type.error()));
  if (!*type) return {};  // the insert's foreign key refuses an unregistered delegate
  const auto roles = identity_type_set(**type);
  if (roles.size() != 1 || !roles.contains("node")) return {};
  const auto scopes = delegation_scope_set(record.attestation_envelope);
  if (scopes_are_infra_only(scopes)) return {};
  // The refusal names the scopes that are not infrastructure scopes, in ascending order.
  std::vector<std::string> offending;
  for (const auto& s : scopes) {
    if (!s.starts_with("infra:")) offending.push_back(s);
  }
  return std::unexpected(Error(Error::NodeAgencyForbidden{record.attested_key_id, std::move(offending)}));
}

Result<std::optional<std::uint8_t>> check_withdraws_admission(const AttestationGraph& graph, const Attestation& record) {
  using Rule = std::optional<std::uint8_t>;
  if (record.attestation_type != "withdraws") return Rule{};
  const auto* reference = record.attestation_envelope.find("references_attestation_id");
  const auto target_id = reference ? reference->as_string() : std::nullopt;
  if (!target_id) return Rule{};
  auto target = graph.get_attestation(*target_id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return Rule{};
  const Attestation& t = **target;
  if (t.attestation_type.starts_with(kBlobHolding)) return Rule{};

  const std::string& issuer = record.attesting_key_id;
  if (issuer == t.attesting_key_id) return Rule{1};
  if (!t.subject_key_ids.empty()) {
    if (std::find(t.subject_key_ids.begin(), t.subject_key_ids.end(), issuer) != t.subject_key_ids.end()) return Rule{2};
    const std::set<std::string> subjects(t.subject_key_ids.begin(), t.subject_key_ids.end());
    auto issued = graph.list_attestations_by(issuer);
    if (!issued) return std::unexpected(std::move(issued.error()));
    for (const auto& a : *issued) {
      if (a.attestation_type != "scores") continue;
      auto dimension = envelope_dimension(a.attestation_envelope);
      if (!dimension) continue;
      auto hash = parse_canonical_binding_hash(*dimension);
      if (hash && subjects.contains(std::string(*hash))) return Rule{2};
    }
    auto to_subject = issuer_reaches_target_via_consent_revocation_delegation(graph, issuer, subjects, 16);
    if (!to_subject) return std::unexpected(std::move(to_subject.error()));
    if (*to_subject) return Rule{3};
  }
  std::set<std::string> producer_or_subjects(t.subject_key_ids.begin(), t.subject_key_ids.end());
  producer_or_subjects.insert(t.attesting_key_id);
  auto to_either = issuer_reaches_target_via_consent_revocation_delegation(graph, issuer, producer_or_subjects, 16);
  if (!to_either) return std::unexpected(std::move(to_either.error()));
  if (*to_either) return Rule{4};
  return std::unexpected(Error(Error::WithdrawsNotAdmitted{issuer, t.attestation_id}));
}

Result<void> check_delegated_duty_scores_admission(const AttestationGraph& graph, const Attestation& record,
                                                   const FederationDirectory* directory) {
  if (record.attestation_type != "scores") return {};
  auto dimension = envelope_dimension(record.attestation_envelope);
  if (!dimension) return {};
  std::string_view role;
  if (dimension->starts_with("moderation:")) {
    role = "moderate";
  } else if (dimension->starts_with("reconsideration:")) {
    role = "review";
  } else {
    return {};
  }
  std::set<std::string> holders(record.subject_key_ids.begin(), record.subject_key_ids.end());
  const auto* community = record.attestation_envelope.find("community_id");
  const auto community_id = community ? community->as_string() : std::nullopt;
  if (directory != nullptr && community_id && !community_id->empty()) {
    auto named = named_moderator_holders(*directory, graph, *community_id);
    if (!named) return std::unexpected(std::move(named.error()));
    holders.insert(named->begin(), named->end());
  }
  const std::string& signer = record.attesting_key_id;
  if (holders.contains(signer)) return {};
  const std::set<std::string> targets{signer};
  for (const auto& holder : holders) {
    auto bound = is_owner_bound(graph, holder);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) continue;
    auto reached = issuer_reaches_target_via_scoped_delegation(graph, holder, targets, role, MODERATOR_WALK_DEPTH);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (*reached) return {};
  }
  return std::unexpected(
      Error(Error::DelegatedScopeUnauthorized{signer, std::string(*dimension), std::string(role)}));
}

Result<void> admit_federation_attestation(const AttestationGraph& graph, Attestation& record,
                                          const FederationDirectory* directory) {
  auto rule = check_withdraws_admission(graph, record);
  if (!rule) return std::unexpected(std::move(rule.error()));
  // Only a rule this check resolved is stored: consent listings select rows by it.
  record.withdraws_admission_rule = *rule;
  if (auto duty = check_delegated_duty_scores_admission(graph, record, directory); !duty) return duty;
  return check_node_agency(graph, record);
}

Result<std::optional<std::string>> DirectoryGraph::identity_type_of(std::string_view key_id) const {
  auto key = directory_.lookup_public_key(key_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::optional<std::string>{};
  return std::optional((*key)->identity_type);
}

Result<std::optional<Attestation>> DirectoryGraph::get_attestation(std::string_view attestation_id) const {
  return directory_.get_attestation(attestation_id);
}

Result<std::vector<Attestation>> DirectoryGraph::list_attestations_by(std::string_view key_id) const {
  return directory_.list_attestations_by(key_id);
}

Result<std::vector<Attestation>> DirectoryGraph::list_attestations_for(std::string_view key_id) const {
  return directory_.list_attestations_for(key_id);
}

Result<std::optional<std::string>> DirectoryGraph::identity_of_occurrence(std::string_view occurrence_key_id) const {
  return directory_.live_identity_for_occurrence(occurrence_key_id);
}

Result<bool> DirectoryGraph::key_in_force(std::string_view key_id) const {
  auto current = directory_.lookup_current_federation_key(key_id);
  if (!current) return std::unexpected(std::move(current.error()));
  return current->has_value();
}

Result<std::set<std::string>> community_authority_set(const FederationDirectory& directory,
                                                      std::string_view community_key_id) {
  auto community = directory.lookup_community(community_key_id);
  if (!community) return std::unexpected(std::move(community.error()));
  std::set<std::string> out;
  if (!*community) return out;
  auto revocations = directory.list_community_membership_revocations_for(community_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const bool founders_only = (*community)->consensus_protocol == "founder_only";
  const auto roster = cohort::active_roster((*community)->members, *revocations, directory.clock_now());
  for (const auto& m : roster) {
    if (!founders_only || m.role == std::optional<std::string>("founder")) out.insert(m.key_id);
  }
  return out;
}

Result<std::set<std::string>> named_moderator_holders(const FederationDirectory& directory,
                                                      const AttestationGraph& graph,
                                                      std::string_view community_key_id) {
  std::set<std::string> out;
  if (community_key_id.empty()) return out;
  auto authority = community_authority_set(directory, community_key_id);
  if (!authority) return std::unexpected(std::move(authority.error()));
  for (const auto& key : *authority) {
    auto bound = is_owner_bound(graph, key);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (*bound) out.insert(key);
  }
  return out;
}

Result<std::set<std::string>> duty_holders_for_community(const FederationDirectory& directory,
                                                         const AttestationGraph& graph,
                                                         std::string_view community_key_id, std::string_view) {
  return named_moderator_holders(directory, graph, community_key_id);
}

Result<std::vector<std::string>> moderators_of(const FederationDirectory& directory, const AttestationGraph& graph,
                                               std::string_view community_key_id, std::string_view duty) {
  auto authority = community_authority_set(directory, community_key_id);
  if (!authority) return std::unexpected(std::move(authority.error()));
  std::set<std::string> out;
  for (const auto& key : *authority) {
    auto bound = is_owner_bound(graph, key);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) continue;
    auto reached = enumerate_scoped_delegation_reach(graph, key, duty, MODERATOR_WALK_DEPTH);
    if (!reached) return std::unexpected(std::move(reached.error()));
    out.insert(key);
    out.insert(reached->begin(), reached->end());
  }
  return std::vector<std::string>(out.begin(), out.end());
}

Result<bool> is_named_moderator(const FederationDirectory& directory, const AttestationGraph& graph,
                                std::string_view key_id, std::string_view community_key_id, std::string_view duty) {
  auto authority = community_authority_set(directory, community_key_id);
  if (!authority) return std::unexpected(std::move(authority.error()));
  const std::set<std::string> targets{std::string(key_id)};
  for (const auto& key : *authority) {
    auto bound = is_owner_bound(graph, key);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) continue;
    if (key == key_id) return true;
    auto reached = issuer_reaches_target_via_scoped_delegation(graph, key, targets, duty, MODERATOR_WALK_DEPTH);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (*reached) return true;
  }
  return false;
}

bool is_content_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

bool cites_evidence(const json::Value& envelope, std::string_view content_hash) {
  const auto* refs = envelope.find("evidence_refs");
  const auto* a = refs ? refs->as_array() : nullptr;
  if (a == nullptr) return false;
  return std::any_of(a->begin(), a->end(),
                     [&](const json::Value& v) { return v.as_string() == std::optional(content_hash); });
}

}  // namespace

Result<std::set<std::string>> subject_of_content(const FederationDirectory& directory, const AttestationGraph& graph,
                                                 std::string_view content_sha256) {
  std::set<std::string> out;
  if (!is_content_hash(content_sha256)) return out;
  auto bound = directory.attestations_binding_content(content_sha256);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const Instant now = Instant::now();
  for (const auto& a : *bound) {
    if (a.attestation_type != "scores" || !is_live(a, now)) continue;
    if (!cites_evidence(a.attestation_envelope, content_sha256)) continue;
    auto issued = graph.list_attestations_by(a.attesting_key_id);
    if (!issued) return std::unexpected(std::move(issued.error()));
    const bool taken_back = std::any_of(issued->begin(), issued->end(), [&](const Attestation& w) {
      return is_retraction(w) && structural_reference(w) == std::optional(a.attestation_id);
    });
    if (taken_back) continue;
    auto owned = is_owner_bound(graph, a.attesting_key_id);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (!*owned) continue;
    out.insert(a.subject_key_ids.begin(), a.subject_key_ids.end());
  }
  return out;
}

Result<std::set<std::string>> duty_holders_for_content(const FederationDirectory& directory,
                                                       const AttestationGraph& graph, std::string_view content_sha256,
                                                       std::string_view community_key_id, std::string_view) {
  auto subjects = subject_of_content(directory, graph, content_sha256);
  if (!subjects) return std::unexpected(std::move(subjects.error()));
  auto holders = named_moderator_holders(directory, graph, community_key_id);
  if (!holders) return std::unexpected(std::move(holders.error()));
  subjects->insert(holders->begin(), holders->end());
  return std::move(*subjects);
}

namespace {

Error binding_refusal(std::string_view what) {
  return Error::invalid_argument(fmt::format("attestation_envelope does not bind the row: {}", what));
}

bool is_holding_form(const json::Object& o) {
  if (o.size() != 2) return false;
  const auto* kind = o.find("kind");
  const auto* refs = o.find("evidence_refs");
  if (kind == nullptr || refs == nullptr || kind->as_string() != std::optional<std::string_view>("holds_bytes")) {
    return false;
  }
  const auto* a = refs->as_array();
  return a != nullptr && a->size() == 1 && (*a)[0].as_string().has_value();
}

bool is_withdraws_form(const json::Object& o) {
  if (o.size() != 3) return false;
  const auto* kind = o.find("kind");
  const auto* id = o.find("references_attestation_id");
  const auto* type = o.find("references_attestation_type");
  return kind != nullptr && id != nullptr && type != nullptr &&
         kind->as_string() == std::optional<std::string_view>("withdraws") && id->as_string() && type->as_string();
}

}  // namespace

bool is_fixed_envelope_form(std::string_view attestation_type, const json::Value& envelope) {
  const auto* o = envelope.as_object();
  if (o == nullptr) return false;
  if (attestation_type.starts_with(kBlobHolding)) return is_holding_form(*o);
  if (attestation_type == "withdraws") return is_withdraws_form(*o);
  return false;
}

Result<void> bind_envelope_to_row(json::Value& envelope, std::string_view attested_key_id,
                                  std::string_view attestation_type) {
  if (is_fixed_envelope_form(attestation_type, envelope)) return {};
  auto* o = envelope.as_object();
  if (o == nullptr) return std::unexpected(binding_refusal("the envelope is not a JSON object"));
  for (const auto& [name, value] : {std::pair{std::string_view("attested_key_id"), attested_key_id},
                                    std::pair{std::string_view("attestation_type"), attestation_type}}) {
    if (const auto* present = o->find(name)) {
      if (present->as_string() != std::optional<std::string_view>(value)) {
        return std::unexpected(binding_refusal(fmt::format("envelope {} is not the row's {}", name, value)));
      }
    } else {
      (*o)[name] = json::Value(std::string(value));
    }
  }
  return {};
}

Result<void> check_envelope_binding(const Attestation& record, const std::optional<Attestation>& target) {
  const auto* o = record.attestation_envelope.as_object();
  if (o == nullptr) return std::unexpected(binding_refusal("the envelope is not a JSON object"));
  if (record.attestation_type.starts_with(kBlobHolding) && is_holding_form(*o)) {
    const std::string digest(*(*o->find("evidence_refs")->as_array())[0].as_string());
    if (digest.size() < 8 || record.attestation_type != std::string(kBlobHolding) + digest.substr(0, 8)) {
      return std::unexpected(binding_refusal("the holding type does not name the envelope's digest"));
    }
    if (record.attested_key_id != record.attesting_key_id) {
      return std::unexpected(binding_refusal("a holding attestation is about its own attester"));
    }
    return {};
  }
  if (record.attestation_type == "withdraws" && is_withdraws_form(*o)) {
    if (target) {
      if (*o->find("references_attestation_type")->as_string() != target->attestation_type) {
        return std::unexpected(binding_refusal("references_attestation_type differs from the target's type"));
      }
      if (record.attested_key_id != target->attested_key_id) {
        return std::unexpected(binding_refusal("attested_key_id differs from the target's attested key"));
      }
    }
    return {};
  }
  const auto text_member = [&](std::string_view name, std::string_view expected) -> Result<void> {
    const auto* v = o->find(name);
    const auto text = v ? v->as_string() : std::nullopt;
    if (!text || *text != expected) {
      return std::unexpected(binding_refusal(fmt::format("envelope {} is not the row's {}", name, expected)));
    }
    return {};
  };
  if (auto b = text_member("attested_key_id", record.attested_key_id); !b) return b;
  if (auto b = text_member("attestation_type", record.attestation_type); !b) return b;
  if (const auto* subjects = o->find("subject_key_ids")) {
    const auto* a = subjects->as_array();
    bool same = a != nullptr && a->size() == record.subject_key_ids.size();
    for (std::size_t i = 0; same && i < a->size(); ++i) {
      same = (*a)[i].as_string() == std::optional<std::string_view>(record.subject_key_ids[i]);
    }
    if (!same) return std::unexpected(binding_refusal("envelope subject_key_ids are not the row's"));
  }
  if (const auto* expires = o->find("expires_at")) {
    std::optional<Instant> parsed;
    if (auto text = expires->as_string()) {
      if (auto dt = dadur_base::rfc3339::parse_strict(*text)) parsed = dt->instant;
    }
    if (!parsed || parsed != record.expires_at) {
      return std::unexpected(binding_refusal("envelope expires_at is not the row's"));
    }
  }
  return {};
}

}  // namespace dadur_persist::federation::admission

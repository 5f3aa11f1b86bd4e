#include "dadur-verify-core/src/roriri_genesis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/src/debug_quote.hpp"
#include "base/src/result.hpp"
#include "dadur-verify-core/src/jcs.hpp"
#include "dadur-verify-core/src/text_util.hpp"

namespace dadur_verify_core::roriri_genesis {

namespace json = dadur_base::json;

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += dadur_base::debug_quote(items[i]);
  }
  return out + "]";
}

// The first identifier that occurs twice.
std::optional<std::string> first_repeat(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  for (const auto& id : ids)
    if (!seen.insert(id).second) return id;
  return std::nullopt;
}

const ThresholdMember* pinned_entry(std::span<const ThresholdMember> directory, std::string_view id) {
  auto it = std::find_if(directory.begin(), directory.end(), [&](const ThresholdMember& m) { return m.member_id == id; });
  return it == directory.end() ? nullptr : &*it;
}

// The pinned entries of `ids`, in order: NoPinnedEntry for the first id without one, then
// FounderKeyReuse when two entries share a key.
Result<std::vector<ThresholdMember>> pin_members(std::span<const std::string> ids, std::span<const ThresholdMember> directory) {
  std::vector<ThresholdMember> pinned;
  pinned.reserve(ids.size());
  for (const auto& id : ids) {
    const ThresholdMember* entry = pinned_entry(directory, id);
    if (!entry) return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::NoPinnedEntry, id));
    pinned.push_back(*entry);
  }
  DADUR_TRY_VOID(reject_duplicate_member_keys(pinned));
  return pinned;
}

// Maps the count's failure onto the family errors: too few becomes QuorumNotMet, anything else
// QuorumRejected with the count error's debug form.
RoririGenesisError quorum_failure(const threshold::ThresholdError& e, std::size_t need) {
  if (e.kind() == threshold::ThresholdError::Kind::Insufficient) return RoririGenesisError::quorum_not_met(e.first(), need);
  return RoririGenesisError::text(RoririGenesisError::Kind::QuorumRejected, e.debug_string());
}

}  // namespace

RoririGenesisError RoririGenesisError::founder_mismatch(std::vector<std::string> envelope, std::vector<std::string> founders) {
  RoririGenesisError e(Kind::FounderMismatch, {});
  e.left_ = std::move(envelope);
  e.right_ = std::move(founders);
  return e;
}

RoririGenesisError RoririGenesisError::quorum_not_met(std::size_t valid, std::size_t need) {
  RoririGenesisError e(Kind::QuorumNotMet, {});
  e.a_ = valid;
  e.b_ = need;
  return e;
}

RoririGenesisError RoririGenesisError::not_strict_majority(std::uint64_t m, std::uint64_t n) {
  RoririGenesisError e(Kind::NotStrictMajority, {});
  e.a_ = m;
  e.b_ = n;
  return e;
}

std::string RoririGenesisError::to_string() const {
  const std::string q = dadur_base::debug_quote(text_);
  switch (kind_) {
    case Kind::Malformed: return "malformed roriri family envelope: " + text_;
    case Kind::FounderMismatch:
      return fmt::format("envelope members {} do not match supplied founders {}", quoted_list(left_), quoted_list(right_));
    case Kind::DuplicateKeyId: return fmt::format("roster lists key_id {} more than once", q);
    case Kind::FounderKeyReuse:
      return fmt::format("founder {} reuses another founder's public key (one key, multiple seats)", q);
    case Kind::NotFounder: return fmt::format("member {} is not role:founder", q);
    case Kind::QuorumNotMet: return fmt::format("founder quorum not met: {} valid distinct signatures, need {}", a_, b_);
    case Kind::QuorumRejected: return "founder quorum rejected: " + text_;
    case Kind::Canonicalize: return "canonicalize: " + text_;
    case Kind::UnexpectedKind: return fmt::format("unexpected object kind {}", q);
    case Kind::NotInRoster: return fmt::format("{} is not a member of this invocation's roster", q);
    case Kind::PinnedKeyMismatch:
      return fmt::format("{} is in the roster but the signer's pubkeys do not match the pinned entry", q);
    case Kind::AlreadySigned: return fmt::format("{} has already signed this invocation", q);
    case Kind::TamperedSignature: return fmt::format("an existing signature from {} does not verify — object is tampered", q);
    case Kind::NoPinnedEntry: return fmt::format("family member {} has no pinned entry in the supplied directory", q);
    case Kind::NotStrictMajority:
      return fmt::format("consensus_protocol quorum:{}/{} is not a strict majority (need 2·M > N)", a_, b_);
  }
  return {};
}

const SignedVuvObject* varudoza_dizoza_genesis() {
  static const std::optional<SignedVuvObject> genesis = []() -> std::optional<SignedVuvObject> {
    const std::string_view text = detail::trim_unicode_whitespace(varudoza_dizoza_genesis_text());
    if (text.empty()) return std::nullopt;
    auto parsed = SignedVuvObject::from_text(text);
    if (!parsed || parsed->kind != GENESIS_KIND) return std::nullopt;
    return std::move(*parsed);
  }();
  return genesis ? &*genesis : nullptr;
}

Result<const json::Value*> family_envelope(const SignedVuvObject& genesis) {
  if (genesis.kind != GENESIS_KIND) return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::UnexpectedKind, genesis.kind));
  const json::Value* family = genesis.body.find("family");
  if (!family) return std::unexpected(RoririGenesisError::malformed("missing `family`"));
  return family;
}

Result<std::vector<std::string>> envelope_member_key_ids(const json::Value& envelope) {
  const json::Value* members = envelope.find("members");
  if (!members || !members->is_array()) return std::unexpected(RoririGenesisError::malformed("missing or non-array `members`"));
  std::vector<std::string> ids;
  for (const auto& member : *members->as_array()) {
    const json::Value* key_id = member.find("key_id");
    if (!key_id || !key_id->is_string()) return std::unexpected(RoririGenesisError::malformed("a member has no string `key_id`"));
    ids.emplace_back(*key_id->as_string());
  }
  return ids;
}

Result<std::vector<ThresholdMember>> roster_from_envelope(const json::Value& envelope,
                                                          std::span<const ThresholdMember> directory) {
  const std::vector<std::string> ids = DADUR_TRY(envelope_member_key_ids(envelope));
  if (ids.empty()) return std::unexpected(RoririGenesisError::malformed("group has no members"));
  if (auto repeat = first_repeat(ids))
    return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::DuplicateKeyId, *repeat));
  return pin_members(ids, directory);
}

Result<std::vector<ThresholdMember>> roriri_roster_from_family(const SignedVuvObject& genesis,
                                                               std::span<const ThresholdMember> directory) {
  return roster_from_envelope(*DADUR_TRY(family_envelope(genesis)), directory);
}

Result<void> require_distinct_keys(std::span<const ThresholdMember> members) {
  std::set<std::string_view> ed_keys, pq_keys;
  for (const auto& m : members) {
    if (!ed_keys.insert(m.ed25519_public_key_base64).second ||
        (m.mldsa65_public_key_base64 && !pq_keys.insert(*m.mldsa65_public_key_base64).second))
      return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::FounderKeyReuse, m.member_id));
  }
  return {};
}

Result<void> reject_duplicate_member_keys(std::span<const ThresholdMember> members) { return require_distinct_keys(members); }

Result<std::uint64_t> quorum_threshold_from_envelope(const json::Value& envelope) {
  const std::uint64_t count = DADUR_TRY(envelope_member_key_ids(envelope)).size();
  const json::Value* protocol = envelope.find("consensus_protocol");
  if (!protocol || !protocol->is_string()) return std::unexpected(RoririGenesisError::malformed("missing `consensus_protocol`"));
  const std::string_view text = *protocol->as_string();
  const auto not_quorum = [&] {
    return RoririGenesisError::malformed(fmt::format("consensus_protocol {} is not quorum:M/N", dadur_base::debug_quote(text)));
  };
  constexpr std::string_view prefix = "quorum:";
  if (!text.starts_with(prefix)) return std::unexpected(not_quorum());
  const std::string_view rest = text.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(not_quorum());
  auto m = detail::parse_unsigned_decimal(rest.substr(0, slash));
  auto n = detail::parse_unsigned_decimal(rest.substr(slash + 1));
  if (!m || !n) return std::unexpected(not_quorum());
  if (*n != count)
    return std::unexpected(RoririGenesisError::malformed(fmt::format("consensus_protocol N={} != member count {}", *n, count)));
  // 2·M > N, with an M whose double overflows refused as well.
  if (*m == 0 || *m >= (std::uint64_t{1} << 63) || 2 * *m <= *n)
    return std::unexpected(RoririGenesisError::not_strict_majority(*m, *n));
  return *m;
}

std::expected<dadur_base::Bytes, VerifyError> roriri_family_signing_bytes(const json::Value& envelope) {
  return jcs::canonicalize(envelope);
}

json::Value build_roriri_family_envelope(std::string_view family_key_id, std::string_view family_name,
                                         std::span<const std::string> founder_key_ids) {
  json::Array members;
  for (const auto& id : founder_key_ids) members.push_back(json::Object{{"key_id", id}, {"role", "founder"}});
  const std::size_t k = founder_key_ids.size();
  return json::Object{{"family_key_id", family_key_id},
                      {"family_name", family_name},
                      {"members", std::move(members)},
                      {"consensus_protocol", fmt::format("quorum:{}/{}", k / 2 + 1, k)},
                      {"consensus_protocol_entrenched", true}};
}

Result<SignedVuvObject> assemble_roriri_family_genesis(const json::Value& envelope,
                                                       std::span<const ThresholdMember> founders,
                                                       std::span<const ThresholdSignature> signatures,
                                                       std::string_view created_at) {
  std::vector<std::string> envelope_ids = DADUR_TRY(envelope_member_key_ids(envelope));
  if (auto repeat = first_repeat(envelope_ids))
    return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::DuplicateKeyId, *repeat));

  std::vector<std::string> founder_ids;
  for (const auto& f : founders) founder_ids.push_back(f.member_id);
  std::sort(envelope_ids.begin(), envelope_ids.end());
  std::sort(founder_ids.begin(), founder_ids.end());
  if (envelope_ids != founder_ids)
    return std::unexpected(RoririGenesisError::founder_mismatch(std::move(envelope_ids), std::move(founder_ids)));

  DADUR_TRY_VOID(reject_duplicate_member_keys(founders));
  for (const auto& f : founders) {
    if (f.role != Role::Founder) return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::NotFounder, f.member_id));
  }
  const std::uint64_t threshold = DADUR_TRY(quorum_threshold_from_envelope(envelope));
  auto bytes = roriri_family_signing_bytes(envelope);
  if (!bytes) return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::Canonicalize, bytes.error().to_string()));
  auto count = threshold::verify_founder_quorum(*bytes, founders, signatures, threshold);
  if (!count) return std::unexpected(quorum_failure(count.error(), threshold));

  const json::Value* family_key_id = envelope.find("family_key_id");
  const std::string key_id(family_key_id && family_key_id->is_string() ? *family_key_id->as_string() : DEFAULT_FAMILY_KEY_ID);
  json::Object body{{"family", envelope}, {"founder_signatures", threshold::to_value(signatures)}};
  return SignedVuvObject::create(GENESIS_KIND, key_id, created_at, json::Value(std::move(body)));
}

json::Value build_membership_change(const json::Value& prior, std::span<const std::string> new_member_key_ids, Role role,
                                    bool entrenched, std::optional<std::string_view> consensus_protocol) {
  const json::Value* family_key_id = prior.find("family_key_id");
  const json::Value* family_name = prior.find("family_name");
  auto prior_ids = envelope_member_key_ids(prior);
  const json::Value* prior_protocol = prior.find("consensus_protocol");

  json::Array prior_id_values;
  if (prior_ids)
    for (const auto& id : *prior_ids) prior_id_values.push_back(id);
  json::Array members;
  for (const auto& id : new_member_key_ids) members.push_back(json::Object{{"key_id", id}, {"role", threshold::to_string(role)}});
  const std::size_t k = new_member_key_ids.size();
  const std::string rule = consensus_protocol ? std::string(*consensus_protocol) : fmt::format("quorum:{}/{}", k / 2 + 1, k);

  return json::Object{
      {"family_key_id", family_key_id && family_key_id->is_string() ? *family_key_id : json::Value(DEFAULT_FAMILY_KEY_ID)},
      {"family_name", family_name && family_name->is_string() ? *family_name : json::Value("")},
      {"members", std::move(members)},
      {"consensus_protocol", rule},
      {"consensus_protocol_entrenched", entrenched},
      {"supersedes",
       json::Object{{"prior_member_key_ids", std::move(prior_id_values)},
                    {"prior_consensus_protocol",
                     prior_protocol && prior_protocol->is_string() ? *prior_protocol : json::Value("quorum:2/3")}}}};
}

Result<void> verify_membership_change(const json::Value& prior, const json::Value& change,
                                      std::span<const ThresholdSignature> signatures,
                                      std::span<const ThresholdMember> directory) {
  using Kind = RoririGenesisError::Kind;
  // The new group must be well formed and fully pinned.
  const std::vector<std::string> change_ids = DADUR_TRY(envelope_member_key_ids(change));
  if (auto repeat = first_repeat(change_ids)) return std::unexpected(RoririGenesisError::text(Kind::DuplicateKeyId, *repeat));
  DADUR_TRY_VOID(quorum_threshold_from_envelope(change));
  DADUR_TRY_VOID(pin_members(change_ids, directory));

  // It must keep the family and its entrenchment, and name the prior group exactly.
  const json::Value* prior_family = prior.find("family_key_id");
  const json::Value* change_family = change.find("family_key_id");
  const bool same_family = (!prior_family && !change_family) || (prior_family && change_family && *prior_family == *change_family);
  if (!same_family) return std::unexpected(RoririGenesisError::malformed("membership change must keep the same family_key_id"));
  const json::Value* prior_entrenched = prior.find("consensus_protocol_entrenched");
  if (prior_entrenched && *prior_entrenched == json::Value(true)) {
    const json::Value* change_entrenched = change.find("consensus_protocol_entrenched");
    if (!change_entrenched || *change_entrenched != json::Value(true))
      return std::unexpected(RoririGenesisError::malformed("membership change must not lift consensus_protocol_entrenched"));
  }
  const json::Value* supersedes = change.find("supersedes");
  if (!supersedes) return std::unexpected(RoririGenesisError::malformed("membership change missing `supersedes`"));
  std::vector<std::string> claimed;
  if (const json::Value* listed = supersedes->find("prior_member_key_ids"); listed && listed->is_array()) {
    for (const auto& item : *listed->as_array())
      if (item.is_string()) claimed.emplace_back(*item.as_string());
  }
  if (claimed != DADUR_TRY(envelope_member_key_ids(prior)))
    return std::unexpected(RoririGenesisError::malformed("supersedes.prior_member_key_ids does not match the prior group"));

  // The prior members sign, counted under the prior rule.
  const std::vector<ThresholdMember> prior_roster = DADUR_TRY(roster_from_envelope(prior, directory));
  const std::uint64_t prior_threshold = DADUR_TRY(quorum_threshold_from_envelope(prior));
  auto bytes = jcs::canonicalize(change);
  if (!bytes) return std::unexpected(RoririGenesisError::text(Kind::Canonicalize, bytes.error().to_string()));
  auto count = threshold::verify_threshold_signatures_with_policy(*bytes, prior_roster, signatures, prior_threshold, false);
  if (!count) return std::unexpected(quorum_failure(count.error(), prior_threshold));
  return {};
}

SignedVuvObject build_roriri_invocation_object(std::string_view family_key_id, std::span<const ThresholdMember> roster,
                                               const Invocation& invocation,
                                               std::span<const ThresholdSignature> signatures,
                                               std::string_view created_at) {
  json::Object body{{"family_key_id", family_key_id},
                    {"roster", threshold::to_value(roster)},
                    {"invocation", varudoza_dizoza::to_value(invocation)},
                    {"signatures", threshold::to_value(signatures)}};
  return SignedVuvObject::create(INVOCATION_KIND, family_key_id, created_at, json::Value(std::move(body)));
}

Result<ParsedInvocation> parse_roriri_invocation(const SignedVuvObject& object) {
  if (object.kind != INVOCATION_KIND)
    return std::unexpected(RoririGenesisError::text(RoririGenesisError::Kind::UnexpectedKind, object.kind));
  const json::Value& body = object.body;
  ParsedInvocation parsed;
  const json::Value* family_key_id = body.find("family_key_id");
  if (!family_key_id) return std::unexpected(RoririGenesisError::malformed("missing `family_key_id`"));
  if (!family_key_id->is_string()) return std::unexpected(RoririGenesisError::malformed("`family_key_id` not a string"));
  parsed.family_key_id = std::string(*family_key_id->as_string());

  const json::Value* roster = body.find("roster");
  if (!roster) return std::unexpected(RoririGenesisError::malformed("missing `roster`"));
  auto members = threshold::roster_from_value(*roster);
  if (!members) return std::unexpected(RoririGenesisError::malformed("`roster`: " + members.error().to_string()));
  parsed.roster = std::move(*members);

  const json::Value* invocation = body.find("invocation");
  if (!invocation) return std::unexpected(RoririGenesisError::malformed("missing `invocation`"));
  auto inv = varudoza_dizoza::invocation_from_value(*invocation);
  if (!inv) return std::unexpected(RoririGenesisError::malformed("`invocation`: " + inv.error().to_string()));
  parsed.invocation = std::move(*inv);

  const json::Value* signatures = body.find("signatures");
  if (!signatures) return std::unexpected(RoririGenesisError::malformed("missing `signatures`"));
  auto sigs = threshold::signatures_from_value(*signatures);
  if (!sigs) return std::unexpected(RoririGenesisError::malformed("`signatures`: " + sigs.error().to_string()));
  parsed.signatures = std::move(*sigs);
  return parsed;
}

Result<InvocationStatus> roriri_invocation_status(const ParsedInvocation& parsed) {
  DADUR_TRY_VOID(require_distinct_keys(parsed.roster));
  const dadur_base::Bytes text = parsed.invocation.canonical_bytes();
  InvocationStatus status;
  status.family_key_id = parsed.family_key_id;
  status.invocation_kind = std::string(varudoza_dizoza::wire_name(parsed.invocation.invocation_kind));
  status.invocation_id = parsed.invocation.invocation_id;
  for (const auto& member : parsed.roster) {
    status.roster_member_ids.push_back(member.member_id);
    auto sig = std::find_if(parsed.signatures.begin(), parsed.signatures.end(),
                            [&](const ThresholdSignature& s) { return s.member_id == member.member_id; });
    if (sig == parsed.signatures.end()) continue;
    auto counted = threshold::verify_threshold_signatures_with_policy(text, std::span(&member, 1), std::span(&*sig, 1), 1, false);
    if (counted && *counted == 1) status.valid_signers.push_back(member.member_id);
  }
  status.quorum_threshold = 2;
  status.honored = status.valid_signers.size() >= 2;
  return status;
}

}  // namespace dadur_verify_core::roriri_genesis

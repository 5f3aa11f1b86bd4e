#include "dadur-verify-core/src/operational_admit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/result.hpp"
#include "dadur-verify-core/src/jcs.hpp"

namespace dadur_verify_core::operational_admit {

namespace json = dadur_base::json;

std::optional<GrantRole> grant_role_from_str(std::string_view text) {
  if (text == "org_admin") return GrantRole::OrgAdmin;
  if (text == "key_manager") return GrantRole::KeyManager;
  if (text == "operator") return GrantRole::Operator;
  if (text == "viewer") return GrantRole::Viewer;
  return std::nullopt;
}

std::string_view to_string(AuthorizationReason reason) {
  switch (reason) {
    case AuthorizationReason::Authorized: return "Authorized";
    case AuthorizationReason::NoQualifyingGrant: return "NoQualifyingGrant";
    case AuthorizationReason::ChainNotAnchored: return "ChainNotAnchored";
  }
  return {};
}

std::optional<ParsedGrant> parse_grant(const MembershipGrant& grant) {
  if (!grant.body.is_object()) return std::nullopt;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = grant.body.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(*v->as_string());
  };
  auto role = text("role"), status = text("status"), user_id = text("user_id"), org_id = text("org_id"),
       attesting = text("attesting_key_id");
  if (!role || !status || !user_id || !org_id || !attesting) return std::nullopt;
  auto grant_role = grant_role_from_str(*role);
  if (!grant_role) return std::nullopt;
  return ParsedGrant{std::move(*user_id), std::move(*org_id), std::move(*attesting), *status == "active", *grant_role, &grant};
}

bool grant_is_anchored(const ParsedGrant& grant, std::string_view org, std::span<const ParsedGrant> all,
                       std::span<const threshold::ThresholdMember> members, std::span<const std::string> roots,
                       std::vector<std::string>& visited) {
  auto bytes = jcs::canonicalize(grant.grant->body);
  if (!bytes) return false;
  auto issuer = std::find_if(members.begin(), members.end(),
                             [&](const threshold::ThresholdMember& m) { return m.member_id == grant.attesting_key_id; });
  if (issuer == members.end()) return false;
  const threshold::ThresholdSignature signature{grant.attesting_key_id, grant.grant->signature_ed25519_base64,
                                                grant.grant->signature_ml_dsa_65_base64};
  if (!threshold::verify_threshold_signatures_with_policy(*bytes, std::span(&*issuer, 1), std::span(&signature, 1), 1, false))
    return false;
  if (std::find(roots.begin(), roots.end(), grant.attesting_key_id) != roots.end()) return true;
  if (std::find(visited.begin(), visited.end(), grant.attesting_key_id) != visited.end()) return false;
  visited.push_back(grant.user_id);
  for (const auto& upstream : all) {
    if (upstream.user_id == grant.attesting_key_id && upstream.org_id == org && upstream.active &&
        upstream.role == GrantRole::OrgAdmin && grant_is_anchored(upstream, org, all, members, roots, visited))
      return true;
  }
  return false;
}

RoleAuthority resolve_role_authority(std::string_view actor, std::string_view org, GrantRole role,
                                     std::span<const MembershipGrant> grants,
                                     std::span<const threshold::ThresholdMember> members,
                                     std::span<const std::string> roots) {
  std::vector<ParsedGrant> parsed;
  for (const auto& g : grants)
    if (auto p = parse_grant(g)) parsed.push_back(std::move(*p));
  RoleAuthority result;
  for (const auto& candidate : parsed) {
    if (candidate.user_id != actor || candidate.org_id != org || !candidate.active) continue;
    if (candidate.role != GrantRole::OrgAdmin && candidate.role != role) continue;
    std::vector<std::string> visited;
    if (grant_is_anchored(candidate, org, parsed, members, roots, visited))
      return RoleAuthority{true, AuthorizationReason::Authorized, candidate.attesting_key_id};
    result.reason = AuthorizationReason::ChainNotAnchored;
  }
  return result;
}

std::expected<void, VerifyError> check_set_semantics_sorted(const json::Value& value,
                                                            std::span<const std::string_view> names) {
  if (!value.is_object()) return {};
  for (std::string_view name : names) {
    const json::Value* member = value.find(name);
    if (!member || !member->is_array()) continue;
    const json::Array& items = *member->as_array();
    if (!std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string(); })) continue;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      if (*items[i].as_string() > *items[i + 1].as_string())
        return std::unexpected(VerifyError::integrity(fmt::format(
            "set-semantics array `{}` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would diverge",
            name)));
    }
  }
  return {};
}

std::expected<std::size_t, VerifyError> verify_partner_record_quorum(const json::Value& record,
                                                                     std::span<const threshold::ThresholdMember> stewards,
                                                                     std::span<const threshold::ThresholdSignature> signatures,
                                                                     std::size_t threshold) {
  const dadur_base::Bytes bytes = DADUR_TRY(jcs::canonicalize(record));
  auto count = threshold::verify_founder_quorum(bytes, stewards, signatures, threshold);
  if (!count)
    return std::unexpected(VerifyError::integrity("partner_record steward quorum not met: " + count.error().to_string()));
  return *count;
}

}  // namespace dadur_verify_core::operational_admit

#include "persist/federation/operational.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/record.hpp"
#include "dadur-verify-core/src/jcs.hpp"

namespace dadur_persist::federation::operational {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace admit = dadur_verify_core::operational_admit;
using Instant = rfc3339::Instant;

namespace {

constexpr std::array<std::string_view, 17> kPaymentPrefixes = {
    "cus_", "sub_", "ch_", "pi_", "card_", "in_", "pm_", "seti_", "price_",
    "prod_", "ba_", "src_", "tok_", "re_", "py_", "txn_", "ii_"};

std::optional<std::string_view> payment_prefix(std::string_view text) {
  for (auto prefix : kPaymentPrefixes) {
    if (text.size() > prefix.size() && text.starts_with(prefix)) return prefix;
  }
  return std::nullopt;
}

std::optional<std::string_view> find_payment_identifier(const json::Value& value) {
  if (auto text = value.as_string()) return payment_prefix(*text);
  if (const auto* a = value.as_array()) {
    for (const auto& item : *a) {
      if (auto found = find_payment_identifier(item)) return found;
    }
  }
  if (const auto* o = value.as_object()) {
    for (const auto& member : *o) {  // members are kept in key order
      if (auto found = payment_prefix(member.key)) return found;
      if (auto found = find_payment_identifier(member.value)) return found;
    }
  }
  return std::nullopt;
}

enum class Kind { Text, Instant, Number, Bool };
struct Field {
  std::string_view name;
  Kind kind;
};

std::optional<Instant> instant_of(const json::Value& v) {
  auto text = v.as_string();
  if (!text) return std::nullopt;
  auto parsed = rfc3339::parse_strict(*text);
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

bool same(const json::Value& signed_value, const json::Value& stored, Kind kind) {
  switch (kind) {
    case Kind::Instant: {
      auto a = instant_of(signed_value);
      return a && a == instant_of(stored);
    }
    case Kind::Number: {
      auto a = signed_value.as_u64();
      return a && a == stored.as_u64();
    }
    case Kind::Text:
    case Kind::Bool: return signed_value == stored;
  }
  return false;
}

// `projection` is the record's JSON form (absent optional fields left out).
Result<void> check_projection(std::string_view label, const json::Value& envelope, const json::Value& projection,
                              std::span<const Field> fields, std::span<const std::string_view> required) {
  const auto* signed_members = envelope.as_object();
  if (signed_members == nullptr) {
    return std::unexpected(Error::invalid_argument(fmt::format("{} signed_envelope must be a JSON object", label)));
  }
  for (auto name : required) {
    if (signed_members->find(name) == nullptr) {
      return std::unexpected(Error::invalid_argument(fmt::format("{} signed_envelope does not carry {}", label, name)));
    }
  }
  for (const auto& field : fields) {
    const auto* signed_value = signed_members->find(field.name);
    if (signed_value == nullptr) continue;
    const auto* stored = projection.find(field.name);
    const bool ok = stored == nullptr ? signed_value->is_null() : same(*signed_value, *stored, field.kind);
    if (!ok) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("{} {} differs from the value its signed_envelope carries", label, field.name)));
    }
  }
  return {};
}

}  // namespace

Result<void> check_skew_bound(const Instant& asserted_at, const Instant& now) {
  Instant bound = now;
  bound.unix_seconds += 300;
  if (asserted_at <= bound) return {};
  return std::unexpected(Error(Error::ClockSkewViolation{
      rfc3339::format(asserted_at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero),
      rfc3339::format(now, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero)}));
}

Result<void> reject_payment_processor_identifiers(const json::Value& value) {
  if (auto prefix = find_payment_identifier(value)) return std::unexpected(Error(Error::PaymentProcessorIdentifier{*prefix}));
  return {};
}

Result<void> verify_signer(const json::Value& envelope, std::string_view signer, std::string_view ed25519_signature_base64,
                           const std::optional<std::string>& mldsa65_signature_base64,
                           std::span<const ThresholdMember> key_directory) {
  const auto member = std::find_if(key_directory.begin(), key_directory.end(),
                                   [&](const ThresholdMember& m) { return m.member_id == signer; });
  if (member == key_directory.end()) {
    return std::unexpected(Error::signature_invalid(fmt::format("signer {} is not in the key directory", signer)));
  }
  auto bytes = dadur_verify_core::jcs::canonicalize(envelope);
  if (!bytes) return std::unexpected(Error::signature_invalid("signed_envelope canonicalize: " + bytes.error().to_string()));
  const ThresholdSignature signature{std::string(signer), std::string(ed25519_signature_base64), mldsa65_signature_base64};
  auto counted = dadur_verify_core::threshold::verify_threshold_signatures_with_policy(
      *bytes, std::span(&*member, 1), std::span(&signature, 1), 1, false);
  if (!counted) {
    return std::unexpected(Error::signature_invalid(
        fmt::format("signer {}: complete hybrid signature does not verify ({})", signer, counted.error().to_string())));
  }
  return {};
}

Result<void> check_organization_projection(const Organization& record) {
  static constexpr Field kFields[] = {
      {"attestation_id", Kind::Text}, {"org_id", Kind::Text},          {"name", Kind::Text},
      {"org_type", Kind::Text},       {"parent_org_id", Kind::Text},   {"partner_id", Kind::Text},
      {"status", Kind::Text},         {"asserted_at", Kind::Instant},  {"valid_until", Kind::Instant},
      {"attesting_key_id", Kind::Text}, {"withdrawn_at", Kind::Instant}};
  static constexpr std::string_view kRequired[] = {"org_id"};
  return check_projection("organization", record.signed_envelope, json::to_value(record), kFields, kRequired);
}

Result<void> check_membership_projection(const types::OrgMembership& record) {
  static constexpr Field kFields[] = {
      {"attestation_id", Kind::Text}, {"user_id", Kind::Text},         {"org_id", Kind::Text},
      {"role", Kind::Text},           {"status", Kind::Text},          {"asserted_at", Kind::Instant},
      {"valid_until", Kind::Instant}, {"attesting_key_id", Kind::Text}, {"withdrawn_at", Kind::Instant}};
  static constexpr std::string_view kRequired[] = {"user_id", "org_id", "role", "status", "attesting_key_id"};
  return check_projection("org_membership", record.signed_envelope, json::to_value(record), kFields, kRequired);
}

Result<void> check_partner_projection(const types::PartnerRecord& record) {
  static constexpr Field kFields[] = {
      {"attestation_id", Kind::Text},      {"license_id", Kind::Text},         {"partner_id", Kind::Text},
      {"org_id", Kind::Text},              {"license_type", Kind::Text},       {"max_autonomy_tier", Kind::Text},
      {"requires_supervisor", Kind::Bool}, {"deployment_limit", Kind::Number}, {"offline_grace_hours", Kind::Number},
      {"status", Kind::Text},              {"revision", Kind::Number},         {"issued_at", Kind::Instant},
      {"expires_at", Kind::Instant},       {"asserted_at", Kind::Instant},     {"withdrawn_at", Kind::Instant}};
  static constexpr std::string_view kRequired[] = {"license_id", "revision"};
  return check_projection("partner_record", record.signed_envelope, json::to_value(record), kFields, kRequired);
}

admit::MembershipGrant membership_grant_of(const types::OrgMembership& membership) {
  return admit::MembershipGrant{membership.ed25519_signature_base64, membership.mldsa65_signature_base64,
                                membership.signed_envelope};
}

Result<void> check_role_authority(std::string_view actor, std::string_view org_id,
                                  std::span<const types::OrgMembership> memberships,
                                  std::span<const ThresholdMember> key_directory,
                                  std::span<const std::string> root_stewards) {
  if (std::find(root_stewards.begin(), root_stewards.end(), actor) != root_stewards.end()) return {};
  std::vector<admit::MembershipGrant> grants;
  grants.reserve(memberships.size());
  for (const auto& m : memberships) grants.push_back(membership_grant_of(m));
  const auto authority = admit::resolve_role_authority(actor, org_id, admit::GrantRole::OrgAdmin, grants, key_directory,
                                                       root_stewards);
  if (authority.authorized) return {};
  return std::unexpected(Error(Error::OperationalAuthority{
      fmt::format("actor {} lacks OrgAdmin in org {} (reason: {})", dadur_base::debug_quote(actor), dadur_base::debug_quote(org_id),
                  admit::to_string(authority.reason))}));
}

Result<void> check_partner_set_and_quorum(const types::SignedPartnerRecord& record,
                                          std::span<const ThresholdMember> steward_roster) {
  const auto& envelope = record.partner_record.signed_envelope;
  if (auto sorted = admit::check_set_semantics_sorted(envelope, admit::PARTNER_SET_MEMBERS); !sorted) {
    return std::unexpected(Error(Error::SetSemanticsUnsorted{sorted.error().to_string()}));
  }
  auto signatures = dadur_verify_core::threshold::signatures_from_value(record.steward_signatures);
  if (!signatures) {
    return std::unexpected(Error(Error::OperationalAuthority{"partner_record quorum: steward_signatures: " +
                                                             signatures.error().to_string()}));
  }
  auto quorum = admit::verify_partner_record_quorum(envelope, steward_roster, *signatures, record.threshold);
  if (!quorum) {
    return std::unexpected(Error(Error::OperationalAuthority{"partner_record quorum: " + quorum.error().to_string()}));
  }
  return {};
}

}  // namespace dadur_persist::federation::operational

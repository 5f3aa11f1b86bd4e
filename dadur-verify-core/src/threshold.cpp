#include "dadur-verify-core/src/threshold.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-verify-core/src/bound_message.hpp"
#include "base/src/json/record.hpp"
#include "dadur-verify-core/src/text_util.hpp"

namespace dadur_verify_core::threshold {

namespace json = dadur_base::json;

inline auto json_enum(json::Tag<Role>) { return json::enumeration<Role>({{Role::Founder, "founder"}, {Role::Member, "member"}}); }

inline auto json_record(json::Tag<ThresholdMember>) {
  using json::field;
  return json::record<ThresholdMember>("ThresholdMember", field("member_id", &ThresholdMember::member_id),
                                       field("ed25519_public_key_base64", &ThresholdMember::ed25519_public_key_base64),
                                       field("mldsa65_public_key_base64", &ThresholdMember::mldsa65_public_key_base64),
                                       field("role", &ThresholdMember::role));
}

inline auto json_record(json::Tag<ThresholdSignature>) {
  using json::field;
  return json::record<ThresholdSignature>(
      "ThresholdSignature", field("member_id", &ThresholdSignature::member_id),
      field("ed25519_signature_base64", &ThresholdSignature::ed25519_signature_base64),
      field("mldsa65_signature_base64", &ThresholdSignature::mldsa65_signature_base64));
}

}  // namespace dadur_verify_core::threshold

DADUR_JSON_DEFINE_ENUM_CODEC(dadur_verify_core::threshold::Role)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::threshold::ThresholdMember)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::threshold::ThresholdSignature)

namespace dadur_verify_core::threshold {

std::string_view to_string(Role role) { return role == Role::Founder ? "founder" : "member"; }

std::optional<QuorumPolicy> QuorumPolicy::parse(std::string_view text) {
  constexpr std::string_view prefix = "quorum:";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto m = detail::parse_unsigned_decimal(detail::trim_unicode_whitespace(text.substr(0, slash)));
  auto n = detail::parse_unsigned_decimal(detail::trim_unicode_whitespace(text.substr(slash + 1)));
  if (!m || !n) return std::nullopt;
  return QuorumPolicy{static_cast<std::size_t>(*m), static_cast<std::size_t>(*n)};
}

std::string ThresholdError::to_string() const {
  switch (kind_) {
    case Kind::ZeroThreshold: return "threshold of 0 is never accepted";
    case Kind::ThresholdExceedsMembers: return fmt::format("threshold {} exceeds the trusted-member-set size {}", a_, b_);
    case Kind::Insufficient: return fmt::format("insufficient distinct valid signatures: {} < threshold {}", a_, b_);
    case Kind::DeadlockPolicy:
      return fmt::format("deadlock quorum policy {}/{}: not a strict majority (2·{} ≤ {}); rejected, no action", a_, b_, a_,
                         b_);
    case Kind::RosterMismatch:
      return fmt::format("quorum policy declares N={} but the founder roster has {} members", a_, b_);
  }
  return {};
}

std::string ThresholdError::debug_string() const {
  switch (kind_) {
    case Kind::ZeroThreshold: return "ZeroThreshold";
    case Kind::ThresholdExceedsMembers: return fmt::format("ThresholdExceedsMembers {{ threshold: {}, members: {} }}", a_, b_);
    case Kind::Insufficient: return fmt::format("Insufficient {{ valid: {}, threshold: {} }}", a_, b_);
    case Kind::DeadlockPolicy: return fmt::format("DeadlockPolicy {{ m: {}, n: {} }}", a_, b_);
    case Kind::RosterMismatch: return fmt::format("RosterMismatch {{ declared: {}, actual: {} }}", a_, b_);
  }
  return {};
}

namespace {

std::optional<dadur_base::Bytes> decode_standard(std::string_view text) {
  auto b = dadur_base::base64::decode(text, dadur_base::base64::Variant::Standard);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// Whether one signature counts for its roster entry.
bool signature_counts(dadur_base::ByteView message, const ThresholdMember& member, const ThresholdSignature& signature,
                      bool allow_classical_only) {
  auto ed_key = decode_standard(member.ed25519_public_key_base64);
  auto ed_sig = decode_standard(signature.ed25519_signature_base64);
  if (!ed_key || !ed_sig) return false;
  auto ed_ok = dadur_crypto::Ed25519Verifier().verify(*ed_key, message, *ed_sig);
  if (!ed_ok || !*ed_ok) return false;
  if (!signature.mldsa65_signature_base64) return allow_classical_only;
  if (!member.mldsa65_public_key_base64) return false;
  auto pq_key = decode_standard(*member.mldsa65_public_key_base64);
  auto pq_sig = decode_standard(*signature.mldsa65_signature_base64);
  if (!pq_key || !pq_sig) return false;
  auto pq_ok = dadur_crypto::MlDsa65Verifier().verify(*pq_key, bound_message(message, *ed_sig), *pq_sig);
  return pq_ok && *pq_ok;
}

}  // namespace

std::expected<std::size_t, ThresholdError> verify_threshold_signatures_with_policy(
    dadur_base::ByteView message, std::span<const ThresholdMember> members,
    std::span<const ThresholdSignature> signatures, std::size_t threshold, bool allow_classical_only) {
  if (threshold == 0) return std::unexpected(ThresholdError::zero_threshold());
  if (members.size() < threshold) return std::unexpected(ThresholdError::threshold_exceeds_members(threshold, members.size()));
  std::vector<std::string_view> counted;
  for (const auto& signature : signatures) {
    if (std::find(counted.begin(), counted.end(), signature.member_id) != counted.end()) continue;
    auto member = std::find_if(members.begin(), members.end(),
                               [&](const ThresholdMember& m) { return m.member_id == signature.member_id; });
    if (member == members.end()) continue;
    if (!signature_counts(message, *member, signature, allow_classical_only)) continue;
    counted.push_back(signature.member_id);
  }
  if (counted.size() < threshold) return std::unexpected(ThresholdError::insufficient(counted.size(), threshold));
  return counted.size();
}

std::expected<std::size_t, ThresholdError> verify_threshold_signatures(dadur_base::ByteView message,
                                                                       std::span<const ThresholdMember> members,
                                                                       std::span<const ThresholdSignature> signatures,
                                                                       std::size_t threshold) {
  return verify_threshold_signatures_with_policy(message, members, signatures, threshold, false);
}

std::expected<std::size_t, ThresholdError> verify_founder_quorum(dadur_base::ByteView message,
                                                                 std::span<const ThresholdMember> founders,
                                                                 std::span<const ThresholdSignature> signatures,
                                                                 std::size_t threshold) {
  return verify_threshold_signatures_with_policy(message, founders, signatures, threshold, false);
}

std::expected<ThresholdMember, json::Error> threshold_member_from_text(std::string_view text) {
  return json::from_text<ThresholdMember>(text);
}
std::expected<ThresholdMember, json::Error> threshold_member_from_value(const json::Value& value) {
  return json::from_value<ThresholdMember>(value);
}
std::expected<ThresholdSignature, json::Error> threshold_signature_from_text(std::string_view text) {
  return json::from_text<ThresholdSignature>(text);
}
std::expected<ThresholdSignature, json::Error> threshold_signature_from_value(const json::Value& value) {
  return json::from_value<ThresholdSignature>(value);
}
std::expected<std::vector<ThresholdMember>, json::Error> roster_from_text(std::string_view text) {
  return json::from_text<std::vector<ThresholdMember>>(text);
}
std::expected<std::vector<ThresholdMember>, json::Error> roster_from_value(const json::Value& value) {
  return json::from_value<std::vector<ThresholdMember>>(value);
}
std::expected<std::vector<ThresholdSignature>, json::Error> signatures_from_text(std::string_view text) {
  return json::from_text<std::vector<ThresholdSignature>>(text);
}
std::expected<std::vector<ThresholdSignature>, json::Error> signatures_from_value(const json::Value& value) {
  return json::from_value<std::vector<ThresholdSignature>>(value);
}
std::expected<Role, json::Error> role_from_value(const json::Value& value) { return json::from_value<Role>(value); }

std::string to_text(const ThresholdSignature& signature) { return json::to_text(signature); }
std::string to_text(std::span<const ThresholdSignature> signatures) {
  return json::to_text(std::vector<ThresholdSignature>(signatures.begin(), signatures.end()));
}
json::Value to_value(const ThresholdMember& member) { return json::to_value(member); }
json::Value to_value(const ThresholdSignature& signature) { return json::to_value(signature); }
json::Value to_value(std::span<const ThresholdMember> members) {
  json::Array a;
  for (const auto& m : members) a.push_back(json::to_value(m));
  return json::Value(std::move(a));
}
json::Value to_value(std::span<const ThresholdSignature> signatures) {
  json::Array a;
  for (const auto& s : signatures) a.push_back(json::to_value(s));
  return json::Value(std::move(a));
}

}  // namespace dadur_verify_core::threshold

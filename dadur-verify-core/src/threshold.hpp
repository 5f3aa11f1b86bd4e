// Quorum thresholds: rosters of members with hybrid public keys, member signatures over one
// message, and the count of distinct roster members whose bound hybrid signature verifies.
//
// The records carry keys and signatures as standard base64 text and never decode or verify them
// when read or written; only the count below does. Their JSON forms:
// - written as text: members in field order, absent optionals left out (to_text);
// - written into a value: an object, so its text lists the members sorted by name (to_value);
// - read from text (with positions) or from a parsed value, as an object or as the positional
//   array of the fields; unknown members are skipped, a member given twice (text only) fails
//   with "duplicate field `{}`", the first missing required one with "missing field `{}`";
//   a null optional member is absent. Any other JSON kind fails with "invalid type: {},
//   expected struct ThresholdMember" (or ThresholdSignature).
// Use dadur_base::json::from_text / from_value / to_text / to_value (base/src/json/record.hpp),
// or the wrappers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_verify_core::threshold {

// The role a roster entry holds: written and read as "founder" or "member" (exactly), or read
// from the one-member object {"founder":null}.
enum class Role : std::uint8_t { Founder, Member };

std::string_view to_string(Role role);

// One entry of a roster.
struct ThresholdMember {
  std::string member_id;
  std::string ed25519_public_key_base64;
  std::optional<std::string> mldsa65_public_key_base64;
  std::optional<Role> role;

  bool operator==(const ThresholdMember&) const = default;
};

// One member's signature over the decided bytes: Ed25519 over the message, and ML-DSA-65 over
// the message followed by the 64 Ed25519 signature bytes.
struct ThresholdSignature {
  std::string member_id;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;

  bool operator==(const ThresholdSignature&) const = default;
};

// "quorum:M/N".
struct QuorumPolicy {
  std::size_t m = 0;
  std::size_t n = 0;

  // An optional "quorum:" prefix, then M "/" N, each part trimmed of white space and an
  // unsigned decimal with an optional "+"; nothing for anything else.
  static std::optional<QuorumPolicy> parse(std::string_view text);

  bool operator==(const QuorumPolicy&) const = default;
};

class ThresholdError {
 public:
  enum class Kind : std::uint8_t { ZeroThreshold, ThresholdExceedsMembers, Insufficient, DeadlockPolicy, RosterMismatch };

  static ThresholdError zero_threshold() { return {Kind::ZeroThreshold, 0, 0}; }
  static ThresholdError threshold_exceeds_members(std::size_t threshold, std::size_t members) {
    return {Kind::ThresholdExceedsMembers, threshold, members};
  }
  static ThresholdError insufficient(std::size_t valid, std::size_t threshold) {
    return {Kind::Insufficient, valid, threshold};
  }
  static ThresholdError deadlock_policy(std::size_t m, std::size_t n) { return {Kind::DeadlockPolicy, m, n}; }
  static ThresholdError roster_mismatch(std::size_t declared, std::size_t actual) {
    return {Kind::RosterMismatch, declared, actual};
  }

  Kind kind() const { return kind_; }
  // The two fields in declaration order: (threshold, members), (valid, threshold), (m, n),
  // (declared, actual).
  std::size_t first() const { return a_; }
  std::size_t second() const { return b_; }

  // "threshold of 0 is never accepted", "insufficient distinct valid signatures: 1 < threshold 2", ...
  std::string to_string() const;
  // ZeroThreshold, ThresholdExceedsMembers { threshold: 3, members: 2 }, ...
  std::string debug_string() const;

  bool operator==(const ThresholdError&) const = default;

 private:
  ThresholdError(Kind kind, std::size_t a, std::size_t b) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::size_t a_;
  std::size_t b_;
};

// Counts the distinct roster members with a valid signature over `message`.
//  - threshold 0: ZeroThreshold; a roster shorter than the threshold: ThresholdExceedsMembers;
//  - each signature in order: skipped when its member was already counted or is not in the
//    roster (the first entry with a byte-equal member_id holds the keys); the Ed25519 key and
//    signature decode as strict standard base64 and the signature verifies over the message;
//    then the ML-DSA-65 half verifies over the message followed by the Ed25519 signature bytes
//    (without that half the signature counts only when allow_classical_only is set; with it the
//    member needs an ML-DSA-65 key). Any decoding or verification failure only skips it;
//  - fewer than the threshold: Insufficient, else the count (which may exceed the threshold).
std::expected<std::size_t, ThresholdError> verify_threshold_signatures_with_policy(
    dadur_base::ByteView message, std::span<const ThresholdMember> members,
    std::span<const ThresholdSignature> signatures, std::size_t threshold, bool allow_classical_only);

// The same with allow_classical_only false: a signature counts only when both halves verify.
std::expected<std::size_t, ThresholdError> verify_threshold_signatures(dadur_base::ByteView message,
                                                                       std::span<const ThresholdMember> members,
                                                                       std::span<const ThresholdSignature> signatures,
                                                                       std::size_t threshold);

// The founders as the roster, complete hybrid signatures only; roles are not examined here.
std::expected<std::size_t, ThresholdError> verify_founder_quorum(dadur_base::ByteView message,
                                                                 std::span<const ThresholdMember> founders,
                                                                 std::span<const ThresholdSignature> signatures,
                                                                 std::size_t threshold);

// Readers and writers (see the top of this file).
std::expected<ThresholdMember, dadur_base::json::Error> threshold_member_from_text(std::string_view text);
std::expected<ThresholdMember, dadur_base::json::Error> threshold_member_from_value(const dadur_base::json::Value& value);
std::expected<ThresholdSignature, dadur_base::json::Error> threshold_signature_from_text(std::string_view text);
std::expected<ThresholdSignature, dadur_base::json::Error> threshold_signature_from_value(
    const dadur_base::json::Value& value);
std::expected<std::vector<ThresholdMember>, dadur_base::json::Error> roster_from_text(std::string_view text);
std::expected<std::vector<ThresholdMember>, dadur_base::json::Error> roster_from_value(const dadur_base::json::Value& value);
std::expected<std::vector<ThresholdSignature>, dadur_base::json::Error> signatures_from_text(std::string_view text);
std::expected<std::vector<ThresholdSignature>, dadur_base::json::Error> signatures_from_value(
    const dadur_base::json::Value& value);
std::expected<Role, dadur_base::json::Error> role_from_value(const dadur_base::json::Value& value);

std::string to_text(const ThresholdSignature& signature);
std::string to_text(std::span<const ThresholdSignature> signatures);
dadur_base::json::Value to_value(const ThresholdMember& member);
dadur_base::json::Value to_value(const ThresholdSignature& signature);
dadur_base::json::Value to_value(std::span<const ThresholdMember> members);
dadur_base::json::Value to_value(std::span<const ThresholdSignature> signatures);

}  // namespace dadur_verify_core::threshold

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::threshold::Role)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::threshold::ThresholdMember)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::threshold::ThresholdSignature)

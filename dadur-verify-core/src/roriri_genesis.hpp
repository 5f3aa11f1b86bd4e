// The roriri family: its founding record (the genesis), the quorum rule it carries, rosters
// resolved against pinned member keys, quorum-signed membership changes, and the invocation
// documents holders sign.
//
// A family envelope is a JSON object {"family_key_id","family_name","members":[{"key_id","role"}],
// "consensus_protocol":"quorum:M/N","consensus_protocol_entrenched"}; a membership change adds
// "supersedes":{"prior_member_key_ids","prior_consensus_protocol"}. Envelopes name members by
// key identifier only: every roster is resolved against a directory of pinned entries supplied
// by the caller, so a member's keys must be pinned before the member can count. Signatures are
// bound hybrid signatures over the envelope's RFC 8785 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/threshold.hpp"
#include "dadur-verify-core/src/varudoza_dizoza.hpp"
#include "dadur-verify-core/src/vuv_outbox.hpp"

namespace dadur_verify_core::roriri_genesis {

using threshold::Role;
using threshold::ThresholdMember;
using threshold::ThresholdSignature;
using varudoza_dizoza::Invocation;
using vuv_outbox::SignedVuvObject;

inline constexpr std::string_view GENESIS_KIND = "roriri_family_genesis";
inline constexpr std::string_view INVOCATION_KIND = "roriri_invocation";
inline constexpr std::string_view DEFAULT_FAMILY_KEY_ID = "varudoza-dizoza";

class RoririGenesisError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,
    FounderMismatch,
    DuplicateKeyId,
    FounderKeyReuse,
    NotFounder,
    QuorumNotMet,
    QuorumRejected,
    Canonicalize,
    UnexpectedKind,
    NotInRoster,
    PinnedKeyMismatch,
    AlreadySigned,
    TamperedSignature,
    NoPinnedEntry,
    NotStrictMajority,
  };

  // Variants carrying one text.
  static RoririGenesisError text(Kind kind, std::string text) { return {kind, std::move(text)}; }
  static RoririGenesisError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }
  static RoririGenesisError founder_mismatch(std::vector<std::string> envelope, std::vector<std::string> founders);
  static RoririGenesisError quorum_not_met(std::size_t valid, std::size_t need);
  static RoririGenesisError not_strict_majority(std::uint64_t m, std::uint64_t n);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& envelope_members() const { return left_; }
  const std::vector<std::string>& supplied_founders() const { return right_; }
  std::uint64_t first() const { return a_; }
  std::uint64_t second() const { return b_; }

  std::string to_string() const;

  bool operator==(const RoririGenesisError&) const = default;

 private:
  RoririGenesisError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::string> left_;
  std::vector<std::string> right_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

template <class T>
using Result = std::expected<T, RoririGenesisError>;

// The built-in genesis record, parsed once per process on first use (concurrent first callers
// wait for one parse); nothing when the built-in text is empty, does not parse or is not of kind
// "roriri_family_genesis".
const SignedVuvObject* varudoza_dizoza_genesis();
// The built-in genesis document's text.
std::string_view varudoza_dizoza_genesis_text();

// The body's "family" member of a genesis record (UnexpectedKind for another kind; Malformed
// "missing `family`").
Result<const dadur_base::json::Value*> family_envelope(const SignedVuvObject& genesis);
// The members' key identifiers in order (duplicates kept).
Result<std::vector<std::string>> envelope_member_key_ids(const dadur_base::json::Value& envelope);
// The pinned entries of the envelope's members, in envelope order (the entries' roles, not the
// envelope's): Malformed "group has no members", DuplicateKeyId, NoPinnedEntry, FounderKeyReuse.
Result<std::vector<ThresholdMember>> roster_from_envelope(const dadur_base::json::Value& envelope,
                                                          std::span<const ThresholdMember> directory);
Result<std::vector<ThresholdMember>> roriri_roster_from_family(const SignedVuvObject& genesis,
                                                               std::span<const ThresholdMember> directory);
// FounderKeyReuse when two members share an Ed25519 key text or an ML-DSA-65 key text.
Result<void> require_distinct_keys(std::span<const ThresholdMember> members);
Result<void> reject_duplicate_member_keys(std::span<const ThresholdMember> members);
// The M of the envelope's "quorum:M/N" after checking N against the member count and 2·M > N.
Result<std::uint64_t> quorum_threshold_from_envelope(const dadur_base::json::Value& envelope);
// The envelope's RFC 8785 bytes.
std::expected<dadur_base::Bytes, VerifyError> roriri_family_signing_bytes(const dadur_base::json::Value& envelope);
// A new envelope: every founder with role "founder", the rule quorum:(k/2+1)/k, entrenched.
dadur_base::json::Value build_roriri_family_envelope(std::string_view family_key_id, std::string_view family_name,
                                                     std::span<const std::string> founder_key_ids);
// Checks the founders against the envelope and their signatures against its quorum rule, then
// builds the genesis record.
Result<SignedVuvObject> assemble_roriri_family_genesis(const dadur_base::json::Value& envelope,
                                                       std::span<const ThresholdMember> founders,
                                                       std::span<const ThresholdSignature> signatures,
                                                       std::string_view created_at);

// Membership change: a new envelope that supersedes `prior`, valid once a quorum of the prior
// members (under the prior rule) has signed it. Never fails.
dadur_base::json::Value build_membership_change(const dadur_base::json::Value& prior,
                                                std::span<const std::string> new_member_key_ids, Role role,
                                                bool entrenched, std::optional<std::string_view> consensus_protocol);
Result<void> verify_membership_change(const dadur_base::json::Value& prior, const dadur_base::json::Value& change,
                                      std::span<const ThresholdSignature> signatures,
                                      std::span<const ThresholdMember> directory);

// The body of an invocation object.
struct ParsedInvocation {
  std::string family_key_id;
  std::vector<ThresholdMember> roster;
  Invocation invocation;
  std::vector<ThresholdSignature> signatures;

  bool operator==(const ParsedInvocation&) const = default;
};

struct InvocationStatus {
  std::string family_key_id;
  std::string invocation_kind;
  std::string invocation_id;
  std::vector<std::string> roster_member_ids;
  std::vector<std::string> valid_signers;
  std::size_t quorum_threshold = 2;
  bool honored = false;

  bool operator==(const InvocationStatus&) const = default;
};

// A signed VUV object of kind "roriri_invocation" whose body holds the family key id, the roster,
// the invocation and the holders' signatures. Never fails.
SignedVuvObject build_roriri_invocation_object(std::string_view family_key_id, std::span<const ThresholdMember> roster,
                                               const Invocation& invocation,
                                               std::span<const ThresholdSignature> signatures,
                                               std::string_view created_at);
Result<ParsedInvocation> parse_roriri_invocation(const SignedVuvObject& object);
// Counts the roster members whose first signature verifies over the invocation's canonical
// text; honored at two or more, whatever the roster size. The roster is the one carried in the
// object: comparing it with the pinned holders is the caller's task.
Result<InvocationStatus> roriri_invocation_status(const ParsedInvocation& parsed);

}  // namespace dadur_verify_core::roriri_genesis

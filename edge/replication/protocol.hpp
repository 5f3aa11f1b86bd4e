// Directory replication messages: the thirteen replicated envelope kinds, the references a
// summary carries, the four message variants and their compact JSON form.
//
//   {"type":"summary","kind":"key","refs":[{"envelope_hash":[...32 bytes...],"seq":17}]}
//   {"type":"diff"|"fetch","kind":…,"want":[[...32 bytes...],…]}
//   {"type":"deliver","kind":…,"envelopes":[[bytes…],…]}
//
// Reading accepts the members in any order, ignores unknown ones and refuses a missing or
// repeated "type", "kind" or list member.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dadur_edge::replication {

enum class EnvelopeKind : std::uint8_t {
  Key = 0,
  Attestation = 1,
  Revocation = 2,
  IdentityOccurrence = 3,
  Family = 4,
  Community = 5,
  IdentityOccurrenceRevocation = 6,
  FamilyMembershipRevocation = 7,
  CommunityMembershipRevocation = 8,
  LocationProof = 9,
  Organization = 10,
  OrgMembership = 11,
  PartnerRecord = 12,
};
inline constexpr std::size_t ENVELOPE_KIND_COUNT = 13;

// Every kind in index order.
const std::array<EnvelopeKind, ENVELOPE_KIND_COUNT>& all_kinds();
// "key", "attestation", … as carried on the wire.
std::string_view wire_name(EnvelopeKind kind);
// "Key", "Attestation", … as printed in diagnostics.
std::string_view display_name(EnvelopeKind kind);
std::optional<EnvelopeKind> kind_from_wire(std::string_view name);
// The frame version a sender uses for the kind: 1 below organization, 2 from it on.
std::uint8_t frame_version_for(EnvelopeKind kind);

using EnvelopeHash = std::array<std::uint8_t, 32>;

struct EnvelopeRef {
  EnvelopeHash envelope_hash{};
  std::uint64_t seq = 0;
  bool operator==(const EnvelopeRef&) const = default;
};

struct SummaryMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<EnvelopeRef> refs;
  bool operator==(const SummaryMessage&) const = default;
};
struct DiffMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<EnvelopeHash> want;
  bool operator==(const DiffMessage&) const = default;
};
struct FetchMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<EnvelopeHash> want;
  bool operator==(const FetchMessage&) const = default;
};
struct DeliverMessage {
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<std::vector<std::uint8_t>> envelopes;
  bool operator==(const DeliverMessage&) const = default;
};

// The error of reading a frame or a message.
struct ProtocolError {
  struct Decode {
    std::string text;
  };
  struct UnknownVersion {
    std::uint8_t version;
  };
  std::variant<Decode, UnknownVersion> value;

  // "replication message decode failed: …" or "unknown replication wire-protocol version: 0x…".
  std::string to_string() const;
  bool operator==(const ProtocolError& other) const { return to_string() == other.to_string(); }
};

struct ReplicationMessage {
  std::variant<SummaryMessage, DiffMessage, FetchMessage, DeliverMessage> value;

  EnvelopeKind kind() const;
  // "summary", "diff", "fetch", "deliver".
  std::string_view type_name() const;
  std::vector<std::uint8_t> to_bytes() const;
  static std::expected<ReplicationMessage, ProtocolError> from_bytes(std::string_view bytes);
  bool operator==(const ReplicationMessage&) const = default;
};

}  // namespace dadur_edge::replication

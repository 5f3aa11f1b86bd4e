// Federation announcements as the node receives them, the roriri signatures they may carry, and
// the canonical bytes those signatures cover:
//
//   "dadur-edge-federation-announcement-roriri-v1", priority (wire name), kind (compact JSON:
//   "\"key_rotation\"" or {"custom":"…"}), title, body, authority class (wire name),
//   roriri_payload (0, or 1 + compact JSON {"payload_bytes":[…],"rationale":"…"}), supersedes
//   (0, or 1 + text), expires_at (i64 BE Unix milliseconds), the count of evidence_refs (u64 BE)
//   and each entry; every text length-prefixed (u64 BE). roriri_signatures are not covered.
//
// The node writes no announcement; it reads them and checks the roriri signatures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_edge::messages {

enum class AnnouncementPriority : std::uint8_t { Informational, Advisory, Urgent, RoririCarrier };
enum class AuthorityClass : std::uint8_t { BootstrapSeed, RootWa, WaQuorum, VarudozaDizoza };

namespace announcement_kind {
struct Deprecation {
  bool operator==(const Deprecation&) const = default;
};
struct PolicyUpdate {
  bool operator==(const PolicyUpdate&) const = default;
};
struct MissionUpdate {
  bool operator==(const MissionUpdate&) const = default;
};
struct ThreatAdvisory {
  bool operator==(const ThreatAdvisory&) const = default;
};
struct KeyRotation {
  bool operator==(const KeyRotation&) const = default;
};
struct PilotPhaseChange {
  bool operator==(const PilotPhaseChange&) const = default;
};
struct RoririCarrier {
  bool operator==(const RoririCarrier&) const = default;
};
}  // namespace announcement_kind

// Seven kinds without data, written as their name, and a custom kind carrying a text, written
// {"custom":"…"}.
using AnnouncementKind =
    std::variant<announcement_kind::Deprecation, announcement_kind::PolicyUpdate, announcement_kind::MissionUpdate,
                 announcement_kind::ThreatAdvisory, announcement_kind::KeyRotation,
                 announcement_kind::PilotPhaseChange, announcement_kind::RoririCarrier, std::string>;

std::string_view wire_name(AnnouncementPriority priority);
std::string_view wire_name(AuthorityClass authority);

// The roriri payload: opaque bytes and an optional rationale.
struct RoririCarrier {
  dadur_base::Bytes payload_bytes;
  std::optional<std::string> rationale;
  bool operator==(const RoririCarrier&) const = default;
};

// One roriri holder's Ed25519 signature over the canonical bytes.
struct RoririSignature {
  std::string key_id;
  std::string signature_ed25519_base64;
  bool operator==(const RoririSignature&) const = default;
};

struct FederationAnnouncement {
  AnnouncementPriority priority = AnnouncementPriority::Informational;
  AnnouncementKind kind;
  std::string title;
  std::string body;
  AuthorityClass authority_class = AuthorityClass::BootstrapSeed;
  std::optional<RoririCarrier> roriri_payload;
  std::optional<std::string> supersedes;
  dadur_base::rfc3339::Instant expires_at;
  std::vector<std::string> evidence_refs;
  std::vector<RoririSignature> roriri_signatures;

  // The bytes the roriri holders sign. Never fails for a record that was read.
  std::expected<dadur_base::Bytes, dadur_base::json::Error> canonical_bytes_for_roriri_signatures() const;

  bool operator==(const FederationAnnouncement&) const = default;
};

std::expected<FederationAnnouncement, dadur_base::json::Error> federation_announcement_from_text(std::string_view text);

}  // namespace dadur_edge::messages

DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::AnnouncementPriority)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::AuthorityClass)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::AnnouncementKind)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::RoririCarrier)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::RoririSignature)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::FederationAnnouncement)

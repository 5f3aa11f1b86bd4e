#include "edge/message_types.hpp"

#include "base/src/json/record.hpp"

namespace dadur_edge::messages {

const std::array<std::string_view, MESSAGE_TYPE_COUNT> MESSAGE_TYPE_NAMES = {
    "RoririEventsBatch",
    "BuildManifestPublication",
    "DSARRequest",
    "DSARResponse",
    "AttestationGossip",
    "PublicKeyRegistration",
    "FederationKeyDirectoryQuery",
    "ContributionSubmit",
    "VoteCast",
    "ExpertiseAttestationPublish",
    "ModerationEventPublish",
    "SlashingAttestationPublish",
    "ReconsiderationRequest",
    "DeferralRequest",
    "DeferralResponse",
    "FederationAnnouncement",
    "DeliveryAttestation",
    "DeliveryRefusalAttestation",
    "ContentFetch",
    "ContentBody",
    "ContentMiss",
    "BlobChunkFetch",
    "BlobChunkBody",
    "BlobChunkMiss",
    "StewardDirective",
    "InlineText",
    "GoalDeclaration",
    "GoalRetirement",
    "Withdraws",
    "FountainHoldingClaim",
};

std::string_view message_type_str(MessageType type) {
  auto i = static_cast<std::size_t>(type);
  return i < MESSAGE_TYPE_NAMES.size() ? MESSAGE_TYPE_NAMES[i] : std::string_view("unknown");
}

namespace {
constexpr std::array<std::string_view, 5> MISS_WIRE = {"not_held", "withdrawn", "revoked", "policy_denied",
                                                       "disk_pressure"};
constexpr std::array<std::string_view, 5> MISS_NAMES = {"NotHeld", "Withdrawn", "Revoked", "PolicyDenied",
                                                        "DiskPressure"};
constexpr std::array<std::string_view, 1> SCHEMA_NAMES = {"v1_0_0"};
}  // namespace

std::string_view wire_name(MissReason reason) { return MISS_WIRE[static_cast<std::size_t>(reason)]; }
std::string_view variant_name(MissReason reason) { return MISS_NAMES[static_cast<std::size_t>(reason)]; }

inline auto json_enum(dadur_base::json::Tag<MessageType>) {
  return dadur_base::json::enumeration<MessageType>(MESSAGE_TYPE_NAMES);
}
inline auto json_enum(dadur_base::json::Tag<SchemaVersion>) {
  return dadur_base::json::enumeration<SchemaVersion>(SCHEMA_NAMES);
}
inline auto json_enum(dadur_base::json::Tag<MissReason>) {
  return dadur_base::json::enumeration<MissReason>(MISS_WIRE);
}

}  // namespace dadur_edge::messages

DADUR_JSON_DEFINE_ENUM_CODEC(dadur_edge::messages::MessageType)
DADUR_JSON_DEFINE_ENUM_CODEC(dadur_edge::messages::SchemaVersion)
DADUR_JSON_DEFINE_ENUM_CODEC(dadur_edge::messages::MissReason)

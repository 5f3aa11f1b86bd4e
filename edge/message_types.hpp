// The closed vocabularies every envelope carries: the thirty message types, the envelope's
// schema version and the miss reason of content and chunk answers.
//
// Each is written as the JSON string of its wire name and read from that string or from the
// one-member object form {"InlineText": null}; any other name fails with the reader's
// "unknown variant `…`, expected …" text listing the accepted names in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/json/fwd.hpp"

namespace dadur_edge::messages {

enum class MessageType : std::uint8_t {
  RoririEventsBatch,
  BuildManifestPublication,
  DSARRequest,
  DSARResponse,
  AttestationGossip,
  PublicKeyRegistration,
  FederationKeyDirectoryQuery,
  ContributionSubmit,
  VoteCast,
  ExpertiseAttestationPublish,
  ModerationEventPublish,
  SlashingAttestationPublish,
  ReconsiderationRequest,
  DeferralRequest,
  DeferralResponse,
  FederationAnnouncement,
  DeliveryAttestation,
  DeliveryRefusalAttestation,
  ContentFetch,
  ContentBody,
  ContentMiss,
  BlobChunkFetch,
  BlobChunkBody,
  BlobChunkMiss,
  StewardDirective,
  InlineText,
  GoalDeclaration,
  GoalRetirement,
  Withdraws,
  FountainHoldingClaim,
};

inline constexpr std::size_t MESSAGE_TYPE_COUNT = 30;

// The wire names in declaration order.
extern const std::array<std::string_view, MESSAGE_TYPE_COUNT> MESSAGE_TYPE_NAMES;

// The wire name, which is also the text of logs and of the outbound queue's message_type column.
std::string_view message_type_str(MessageType type);

// The envelope format version: written "v1_0_0" inside an envelope, "1.0.0" everywhere else.
enum class SchemaVersion : std::uint8_t { V1_0_0 };

// "1.0.0": the schema text of every queued envelope row.
inline constexpr std::string_view SCHEMA_VERSION_TEXT = "1.0.0";
// The versions this edge speaks, as its Python module lists them.
inline constexpr std::array<std::string_view, 1> SUPPORTED_SCHEMA_VERSIONS = {"1.0.0"};

// Why a node does not serve requested content or a chunk.
enum class MissReason : std::uint8_t { NotHeld, Withdrawn, Revoked, PolicyDenied, DiskPressure };

// "not_held", "withdrawn", "revoked", "policy_denied", "disk_pressure".
std::string_view wire_name(MissReason reason);
// "NotHeld", "Withdrawn", "Revoked", "PolicyDenied", "DiskPressure": how a waiting fetch and the
// logs see the reason.
std::string_view variant_name(MissReason reason);

}  // namespace dadur_edge::messages

DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::MessageType)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::SchemaVersion)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::MissReason)

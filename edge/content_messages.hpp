// The small message bodies of content and blob-chunk transfer, inline text and the withdrawal
// notice, with the outcomes an answer hands to the fetch waiting for it.
//
// Digests are 32-byte arrays, written as JSON arrays of 32 numbers; byte strings are arrays of
// numbers 0 to 255. Readers take members in any order, skip unknown ones, refuse a repeated one
// and name the first missing required one; they also take the positional array of the values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/rfc3339.hpp"
#include "edge/message_types.hpp"

namespace dadur_edge::messages {

using Sha256 = std::array<std::uint8_t, 32>;

// What the requester would like the answer to look like.
struct HintShape {
  std::optional<std::uint64_t> max_body_bytes;
  bool prefer_chunked = false;
  bool operator==(const HintShape&) const = default;
};

struct ContentFetch {
  Sha256 sha256{};
  std::optional<HintShape> response_hint;
  bool operator==(const ContentFetch&) const = default;
};

// A reference to an attestation about some content.
struct AttestationRef {
  std::string attestation_id;
  std::string signing_key_id;
  bool operator==(const AttestationRef&) const = default;
};

// The inline answer to a ContentFetch.
struct ContentBody {
  Sha256 sha256{};
  dadur_base::Bytes bytes;
  std::optional<AttestationRef> attestation_ref;
  bool operator==(const ContentBody&) const = default;
};

// The external answer: a body whose "kind" member is "external".
struct ContentBodyExternalProbe {
  std::string external_uri;
  std::string external_sha256_hex;
  bool operator==(const ContentBodyExternalProbe&) const = default;
};

struct ContentMiss {
  Sha256 sha256{};
  MissReason reason = MissReason::NotHeld;
  bool operator==(const ContentMiss&) const = default;
};

struct BlobChunkFetch {
  Sha256 blob_sha256{};
  Sha256 chunk_sha256{};
  std::optional<HintShape> response_hint;
  bool operator==(const BlobChunkFetch&) const = default;
};

struct BlobChunkBody {
  Sha256 blob_sha256{};
  Sha256 chunk_sha256{};
  dadur_base::Bytes bytes;
  bool operator==(const BlobChunkBody&) const = default;
};

struct BlobChunkMiss {
  Sha256 blob_sha256{};
  Sha256 chunk_sha256{};
  MissReason reason = MissReason::NotHeld;
  bool operator==(const BlobChunkMiss&) const = default;
};

struct InlineText {
  std::string text;
  bool operator==(const InlineText&) const = default;
};

// The answer of the typed handler of RoririEventsBatch; written straight to bytes in
// declaration order.
struct RoririEventsResponse {
  std::uint32_t trace_events_inserted = 0;
  std::uint32_t trace_llm_calls_inserted = 0;
  std::uint32_t deduplicated = 0;
  bool operator==(const RoririEventsResponse&) const = default;
};

// The body of the node's route that revokes a service token (read only).
struct ServiceTokenRevokeRequest {
  std::string token;
  std::string reason;
  std::optional<std::string> revoked_by;
  bool operator==(const ServiceTokenRevokeRequest&) const = default;
};

enum class WithdrawalReason : std::uint8_t { ContentMiss, IntegrityFailure, Timeout };

// A holder no longer holds a piece of content.
struct Withdraws {
  std::string holder_key_id;
  Sha256 sha256{};
  WithdrawalReason withdrawal_reason = WithdrawalReason::ContentMiss;
  dadur_base::rfc3339::Instant observed_at;
  bool operator==(const Withdraws&) const = default;
};

// What an answer gives the content fetch waiting for its digest.
struct ContentResult {
  struct Bytes {
    dadur_base::Bytes bytes;
    bool operator==(const Bytes&) const = default;
  };
  struct Miss {
    std::string reason;  // the MissReason's name, e.g. "PolicyDenied"
    bool operator==(const Miss&) const = default;
  };
  struct External {
    std::string external_uri;
    std::string external_sha256_hex;
    bool operator==(const External&) const = default;
  };
  std::variant<Bytes, Miss, External> outcome;
  bool operator==(const ContentResult&) const = default;
};

// What an answer gives the chunk fetch waiting for it.
struct ChunkResult {
  struct Bytes {
    dadur_base::Bytes bytes;
    bool operator==(const Bytes&) const = default;
  };
  struct Miss {
    std::string reason;
    bool operator==(const Miss&) const = default;
  };
  std::variant<Bytes, Miss> outcome;
  bool operator==(const ChunkResult&) const = default;
};

// Readers of received bodies (the whole text must be the record).
std::expected<ContentBody, dadur_base::json::Error> content_body_from_text(std::string_view text);
std::expected<ContentBodyExternalProbe, dadur_base::json::Error> content_body_external_from_text(std::string_view text);
std::expected<ContentMiss, dadur_base::json::Error> content_miss_from_text(std::string_view text);
std::expected<BlobChunkFetch, dadur_base::json::Error> blob_chunk_fetch_from_text(std::string_view text);
std::expected<BlobChunkBody, dadur_base::json::Error> blob_chunk_body_from_text(std::string_view text);
std::expected<BlobChunkMiss, dadur_base::json::Error> blob_chunk_miss_from_text(std::string_view text);
std::expected<InlineText, dadur_base::json::Error> inline_text_from_text(std::string_view text);
std::expected<ServiceTokenRevokeRequest, dadur_base::json::Error> service_token_revoke_request_from_bytes(
    dadur_base::ByteView bytes);

// {"trace_events_inserted":…,"trace_llm_calls_inserted":…,"deduplicated":…}
dadur_base::Bytes roriri_events_response_to_bytes(const RoririEventsResponse& response);

// True exactly when the body reads as an object whose member "kind" is the text "external".
bool is_external_content_body(std::string_view body_text);

// 32 bytes when the text is exactly 64 hexadecimal digits (either case).
std::optional<Sha256> hex_to_sha256(std::string_view text);

}  // namespace dadur_edge::messages

DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::HintShape)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::ContentFetch)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::AttestationRef)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::ContentBody)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::ContentBodyExternalProbe)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::ContentMiss)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::BlobChunkFetch)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::BlobChunkBody)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::BlobChunkMiss)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::InlineText)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::RoririEventsResponse)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::ServiceTokenRevokeRequest)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::WithdrawalReason)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::Withdraws)

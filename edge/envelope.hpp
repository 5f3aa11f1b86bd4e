// The signed envelope that the edges of two nodes exchange, and the witness record it may carry.
//
// Two JSON forms:
// - the byte form (envelope_to_bytes): compact text, members in declaration order, the five
//   optional members left out when absent, `body` copied in verbatim. Transports carry it and
//   the outbound queue stores it.
// - the value form (envelope_to_value): a JSON value with members sorted at every level and
//   `body` parsed into a tree. Signatures are made and checked over its canonical form.
//
// envelope_from_bytes reads the byte form (members in any order, unknown members skipped, a
// repeated member refused, the first missing required member named, an optional member that is
// null absent) and also the positional array of the thirteen values. The body's exact text is
// kept byte for byte; its SHA-256 is the envelope's body digest.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "edge/cohort_scope.hpp"
#include "edge/key_boundary.hpp"
#include "edge/message_types.hpp"

namespace dadur_edge::messages {

using Instant = dadur_base::rfc3339::Instant;
using Nonce = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// A witness statement carried with an envelope: free kind, any payload, issuer and time.
struct TestimonialWitness {
  std::string kind;
  dadur_base::json::Value payload;  // any value, null included
  std::string issuer_key_id;
  Instant issued_at;

  bool operator==(const TestimonialWitness&) const = default;
};

// The envelope body: one JSON value kept as its exact text.
struct BodyText {
  std::string text;
  bool operator==(const BodyText&) const = default;
};

struct EdgeEnvelope {
  SchemaVersion edge_schema_version = SchemaVersion::V1_0_0;
  std::string signing_key_id;
  std::string destination_key_id;
  MessageType message_type = MessageType::InlineText;
  Instant sent_at;
  Nonce nonce{};
  BodyText body;
  std::string signature;  // standard base64 of the Ed25519 signature; empty until signed
  std::optional<std::string> signature_pqc;
  std::optional<Digest> in_reply_to;
  std::optional<TestimonialWitness> testimonial_witness;
  std::optional<KeyBoundaryScope> key_boundary_scope;
  std::optional<CohortScope> cohort_scope;

  bool operator==(const EdgeEnvelope&) const = default;
};

// The byte form. Never fails.
dadur_base::Bytes envelope_to_bytes(const EdgeEnvelope& envelope);
std::string envelope_to_text(const EdgeEnvelope& envelope);

// The value form; fails only when the body text is not one JSON value (never for an envelope
// from the reader or the builder).
std::expected<dadur_base::json::Value, dadur_base::json::Error> envelope_to_value(const EdgeEnvelope& envelope);

// Reads the byte form. Arrays and objects nest at most 127 levels anywhere in the document,
// body and skipped members included. The error carries the reader's message and position.
std::expected<EdgeEnvelope, dadur_base::json::Error> envelope_from_bytes(dadur_base::ByteView bytes);
std::expected<EdgeEnvelope, dadur_base::json::Error> envelope_from_text(std::string_view text);

// The SHA-256 of the body text exactly as held: the key of answers (`in_reply_to`), pending
// fetches, receipts and queue rows.
Digest envelope_body_sha256(const EdgeEnvelope& envelope);

}  // namespace dadur_edge::messages

DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::TestimonialWitness)
DADUR_JSON_DECLARE_CODEC(dadur_edge::messages::EdgeEnvelope)

#include "edge/inbound_replies.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "edge/events.hpp"
#include "edge/outbound/handle.hpp"
#include "edge/reachability.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/async.hpp"

namespace dadur_edge::replies {

namespace log = dadur_base::log;
using messages::MessageType;

namespace {

std::string hex32(const Sha256& d) { return dadur_base::hex::encode(dadur_base::ByteView(d.data(), d.size())); }

std::int32_t capped_size(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, 2147483647));
}

// Signs the receipt's canonical bytes: Ed25519, then ML-DSA-65 over the bytes and the Ed25519
// signature when the signer has that key.
struct ReceiptSignatures {
  std::string classical;
  std::optional<std::string> pqc;
};

std::expected<ReceiptSignatures, EdgeError> sign_receipt(const LocalSigner& signer, const dadur_base::Bytes& canonical,
                                                         std::string_view classical_prefix,
                                                         std::string_view pqc_prefix) {
  auto sig = signer.classical()->sign(canonical);
  if (!sig) return std::unexpected(EdgeError::persist(std::string(classical_prefix) + sig.error().to_string()));
  ReceiptSignatures out{messages::encode_signature_base64(*sig), std::nullopt};
  if (signer.pqc()) {
    dadur_base::Bytes message = canonical;
    message.insert(message.end(), sig->begin(), sig->end());
    auto pq = signer.pqc()->sign(message);
    if (!pq) return std::unexpected(EdgeError::persist(std::string(pqc_prefix) + pq.error().to_string()));
    out.pqc = messages::encode_signature_base64(*pq);
  }
  return out;
}

std::expected<std::string, EdgeError> local_pubkey_base64(const LocalSigner& signer) {
  auto pub = signer.classical()->public_key();
  if (!pub) return std::unexpected(EdgeError::persist("local pubkey: " + pub.error().to_string()));
  return dadur_base::base64::encode(*pub);
}

// Wraps, signs, writes and re-reads a reply body; the queued digest is that of what was read.
template <class Body>
std::expected<PreparedReply, EdgeError> seal(const LocalSigner& signer, MessageType type, std::string_view destination,
                                             const Body& body, std::optional<Digest> in_reply_to,
                                             std::string_view reparse_prefix) {
  auto env = identity::build_envelope(type, signer.key_id(), destination, body, in_reply_to);
  if (!env) return std::unexpected(env.error());
  if (auto s = identity::sign_envelope(signer, *env); !s) return std::unexpected(s.error());
  auto bytes = messages::envelope_to_bytes(*env);
  auto reread = messages::envelope_from_bytes(bytes);
  if (!reread) return std::unexpected(EdgeError::config(std::string(reparse_prefix) + reread.error().to_string()));
  PreparedReply out;
  out.sender_key_id = signer.key_id();
  out.destination_key_id = std::string(destination);
  out.message_type = type;
  out.body_sha256 = messages::envelope_body_sha256(*reread);
  out.body_size_bytes = capped_size(bytes.size());
  out.envelope_bytes = std::move(bytes);
  return out;
}

}  // namespace

// ---- roriri-carrier gate ----------------------------------------------------------------------

std::expected<std::vector<RoririHolder>, std::string> list_roriri_holders(
    const dadur_persist::federation::FederationDirectory& directory) {
  auto keys = directory.list_keys_by_identity_type("roriri_holder");
  if (!keys) return std::unexpected("list_keys_by_identity_type: " + keys.error().to_string());
  std::vector<RoririHolder> out;
  out.reserve(keys->size());
  for (const auto& k : *keys) {
    auto decoded = dadur_base::base64::decode(k.pubkey_ed25519_base64, dadur_base::base64::Variant::Standard);
    if (!decoded)
      return std::unexpected(fmt::format("roriri-holder pubkey base64 decode for key_id={}: {}", k.key_id,
                                         decoded.error().to_string()));
    if (decoded->size() != 32)
      return std::unexpected(
          fmt::format("roriri-holder pubkey length != 32 for key_id={} (got {})", k.key_id, decoded->size()));
    RoririHolder h{k.key_id, {}};
    std::copy(decoded->begin(), decoded->end(), h.pubkey_ed25519.begin());
    out.push_back(std::move(h));
  }
  return out;
}

bool verify_ed25519_signature(const std::array<std::uint8_t, 32>& public_key, dadur_base::ByteView message,
                              std::string_view signature_base64) {
  auto sig = dadur_base::base64::decode(signature_base64, dadur_base::base64::Variant::Standard);
  if (!sig || sig->size() != 64) return false;
  auto ok = dadur_crypto::Ed25519Verifier().verify(dadur_base::ByteView(public_key.data(), public_key.size()), message,
                                                   *sig);
  return ok && *ok;
}

std::optional<RefusalReason> verify_roriri_carrier(const FederationAnnouncement& announcement,
                                                   const RoririHolderLister& list_holders, std::uint32_t threshold) {
  auto holders = list_holders();
  if (!holders) {
    log::warn(LOG_TARGET, "list_roriri_holders failed; treating as NoRoririHoldersConfigured",
              {{"error", holders.error()}});
    return messages::refusal::NoRoririHoldersConfigured{};
  }
  if (holders->empty()) return messages::refusal::NoRoririHoldersConfigured{};
  auto canonical = announcement.canonical_bytes_for_roriri_signatures();
  if (!canonical) return messages::refusal::InvalidRoririSignature{};
  std::unordered_map<std::string, std::array<std::uint8_t, 32>> by_id;
  for (const auto& h : *holders) by_id[h.key_id] = h.pubkey_ed25519;  // a later entry wins
  std::vector<std::string> verified;
  for (const auto& s : announcement.roriri_signatures) {
    auto it = by_id.find(s.key_id);
    if (it == by_id.end()) continue;
    if (!verify_ed25519_signature(it->second, *canonical, s.signature_ed25519_base64)) continue;
    if (std::find(verified.begin(), verified.end(), s.key_id) == verified.end()) verified.push_back(s.key_id);
  }
  auto found = static_cast<std::uint32_t>(verified.size());
  if (found >= threshold) return std::nullopt;
  if (found == 0 && !announcement.roriri_signatures.empty()) return messages::refusal::InvalidRoririSignature{};
  return messages::refusal::InsufficientRoririSignatures{found, threshold};
}

// ---- content-body gate ------------------------------------------------------------------------

std::expected<void, verify::VerifyError> validate_content_body(const EdgeEnvelope& envelope,
                                                               std::uint64_t max_content_body_bytes) {
  if (messages::is_external_content_body(envelope.body.text)) return {};
  auto body = messages::content_body_from_text(envelope.body.text);
  if (!body) return std::unexpected(verify::VerifyError::schema_invalid("ContentBody body parse: " + body.error().to_string()));
  if (body->bytes.size() > max_content_body_bytes)
    return std::unexpected(verify::VerifyError::body_too_large(body->bytes.size(), max_content_body_bytes));
  auto computed = dadur_crypto::sha256(body->bytes);
  if (computed != body->sha256)
    return std::unexpected(verify::VerifyError::content_integrity(hex32(body->sha256), hex32(computed)));
  return {};
}

// ---- pending fetches --------------------------------------------------------------------------

ChunkKey chunk_key(const Sha256& blob_sha256, const Sha256& chunk_sha256) {
  ChunkKey k{};
  std::copy(blob_sha256.begin(), blob_sha256.end(), k.begin());
  std::copy(chunk_sha256.begin(), chunk_sha256.end(), k.begin() + 32);
  return k;
}

bool complete_content_body(PendingContentFetches& pending, const EdgeEnvelope& envelope) {
  if (messages::is_external_content_body(envelope.body.text)) {
    auto probe = messages::content_body_external_from_text(envelope.body.text);
    if (!probe) return false;
    auto digest = messages::hex_to_sha256(probe->external_sha256_hex);
    if (!digest) return false;
    return pending.complete(*digest, envelope.signing_key_id,
                            messages::ContentResult{messages::ContentResult::External{
                                probe->external_uri, probe->external_sha256_hex}});
  }
  auto body = messages::content_body_from_text(envelope.body.text);
  if (!body) return false;
  return pending.complete(body->sha256, envelope.signing_key_id,
                          messages::ContentResult{messages::ContentResult::Bytes{std::move(body->bytes)}});
}

std::optional<messages::ContentMiss> complete_content_miss(PendingContentFetches& pending,
                                                           const EdgeEnvelope& envelope) {
  auto miss = messages::content_miss_from_text(envelope.body.text);
  if (!miss) return std::nullopt;
  pending.complete(miss->sha256, envelope.signing_key_id,
                   messages::ContentResult{messages::ContentResult::Miss{std::string(messages::variant_name(miss->reason))}});
  return *miss;
}

bool complete_chunk_body(PendingChunkFetches& pending, const EdgeEnvelope& envelope, std::string_view transport_id,
                         std::uint64_t max_content_body_bytes) {
  if (envelope.body.text.size() > max_content_body_bytes) {
    log::warn(LOG_TARGET, "BlobChunkBody rejected at dispatch gate (AV-13 size cap)",
              {{"transport", transport_id},
               {"body_bytes", static_cast<std::uint64_t>(envelope.body.text.size())},
               {"max_content_body_bytes", max_content_body_bytes}});
    return false;
  }
  auto body = messages::blob_chunk_body_from_text(envelope.body.text);
  if (!body) return false;
  return pending.complete(chunk_key(body->blob_sha256, body->chunk_sha256), envelope.signing_key_id,
                          messages::ChunkResult{messages::ChunkResult::Bytes{std::move(body->bytes)}});
}

bool complete_chunk_miss(PendingChunkFetches& pending, const EdgeEnvelope& envelope) {
  auto miss = messages::blob_chunk_miss_from_text(envelope.body.text);
  if (!miss) return false;
  return pending.complete(chunk_key(miss->blob_sha256, miss->chunk_sha256), envelope.signing_key_id,
                          messages::ChunkResult{messages::ChunkResult::Miss{std::string(messages::variant_name(miss->reason))}});
}

// ---- received DeliveryAttestation ---------------------------------------------------------------

bool handle_delivery_attestation(const EdgeEnvelope& envelope,
                                 const std::shared_ptr<reachability::ReachabilityTracker>& tracker,
                                 events::EventBus* bus) {
  auto att = messages::delivery_attestation_from_text(envelope.body.text);
  if (!att) return false;
  // Only the verified signer can vouch for its own reach.
  if (att->peer_key_id != envelope.signing_key_id) return false;
  auto transport = messages::transport_id_for_medium(att->transport_id);
  if (tracker) tracker->record_attempt(att->peer_key_id, transport, reachability::AttemptOutcome::attested());
  if (bus != nullptr) {
    auto digest = messages::envelope_body_sha256(envelope);
    bus->emit_path(events::NetworkEvent::path(events::NetworkEventKind::PathDiscovered,
                                              std::vector<std::uint8_t>(digest.begin(), digest.end()), 0,
                                              std::string(transport), att->peer_key_id, events::Severity::Info,
                                              "delivery attestation confirms reach"));
  }
  return true;
}

// ---- signed replies -------------------------------------------------------------------------

std::expected<PreparedReply, EdgeError> prepare_delivery_attestation(const LocalSigner& signer,
                                                                     const EdgeEnvelope& answered,
                                                                     std::string_view transport_id,
                                                                     std::optional<Digest> in_reply_to) {
  auto digest = messages::envelope_body_sha256(answered);
  auto pub = local_pubkey_base64(signer);
  if (!pub) return std::unexpected(pub.error());
  messages::DeliveryAttestation att;
  att.announcement_id = messages::derive_announcement_id_from_body_hash(digest);
  att.announcement_canonical_hash_base64 = messages::encode_canonical_hash_base64(digest);
  att.peer_key_id = signer.key_id();
  att.peer_pubkey_ed25519_base64 = std::move(*pub);
  att.received_at = dadur_base::rfc3339::Instant::now();
  att.transport_id = messages::medium_for_transport_id(transport_id);
  auto canonical = att.canonical_bytes();
  if (!canonical)
    return std::unexpected(EdgeError::config("delivery_attestation canonical_bytes: " + canonical.error().to_string()));
  auto sigs = sign_receipt(signer, *canonical, "attestation classical sign: ", "attestation pqc sign: ");
  if (!sigs) return std::unexpected(sigs.error());
  att.signature_classical_base64 = std::move(sigs->classical);
  att.signature_pqc_base64 = std::move(sigs->pqc);
  auto reply = seal(signer, MessageType::DeliveryAttestation, answered.signing_key_id, att, in_reply_to,
                    "re-parse attestation envelope: ");
  if (reply) reply->enqueue_prefix = "enqueue_outbound (attestation): ";
  return reply;
}

std::expected<PreparedReply, EdgeError> prepare_delivery_refusal_attestation(const LocalSigner& signer,
                                                                             const EdgeEnvelope& refused,
                                                                             std::string_view transport_id,
                                                                             const RefusalReason& reason,
                                                                             const Sha256& body_sha256) {
  auto pub = local_pubkey_base64(signer);
  if (!pub) return std::unexpected(pub.error());
  messages::DeliveryRefusalAttestation att;
  att.announcement_id = messages::derive_announcement_id_from_body_hash(body_sha256);
  att.announcement_canonical_hash_base64 = messages::encode_canonical_hash_base64(body_sha256);
  att.peer_key_id = signer.key_id();
  att.peer_pubkey_ed25519_base64 = std::move(*pub);
  att.refused_at = dadur_base::rfc3339::Instant::now();
  att.transport_id = messages::medium_for_transport_id(transport_id);
  att.refusal_reason = reason;
  auto canonical = att.canonical_bytes();
  if (!canonical)
    return std::unexpected(
        EdgeError::config("delivery_refusal_attestation canonical_bytes: " + canonical.error().to_string()));
  auto sigs = sign_receipt(signer, *canonical, "refusal classical sign: ", "refusal pqc sign: ");
  if (!sigs) return std::unexpected(sigs.error());
  att.signature_classical_base64 = std::move(sigs->classical);
  att.signature_pqc_base64 = std::move(sigs->pqc);
  auto reply = seal(signer, MessageType::DeliveryRefusalAttestation, refused.signing_key_id, att, std::nullopt,
                    "re-parse refusal envelope: ");
  if (reply) reply->enqueue_prefix = "enqueue_outbound (refusal): ";
  return reply;
}

std::expected<PreparedReply, EdgeError> prepare_withdraws(const LocalSigner& signer, const EdgeEnvelope& miss_envelope,
                                                          const messages::ContentMiss& miss) {
  messages::Withdraws w{miss_envelope.signing_key_id, miss.sha256, messages::WithdrawalReason::ContentMiss,
                        dadur_base::rfc3339::Instant::now()};
  auto reply = seal(signer, MessageType::Withdraws, w.holder_key_id, w, std::nullopt, "re-parse withdraws envelope: ");
  if (reply) reply->enqueue_prefix = "enqueue_outbound (withdraws): ";
  return reply;
}

std::expected<std::optional<PreparedReply>, EdgeError> prepare_chunk_reply(const LocalSigner& signer,
                                                                           const EdgeEnvelope& fetch,
                                                                           const BlobChunkSource& source,
                                                                           std::string_view transport_id,
                                                                           std::uint64_t max_content_body_bytes) {
  auto request = messages::blob_chunk_fetch_from_text(fetch.body.text);
  if (!request) return std::optional<PreparedReply>();
  auto in_reply_to = messages::envelope_body_sha256(fetch);
  auto lookup = source.lookup(request->blob_sha256, request->chunk_sha256);
  std::expected<PreparedReply, EdgeError> reply = std::unexpected(EdgeError::config("no answer"));
  const char* failure = "BlobChunkFetch responder: failed to build miss envelope";
  auto miss = [&](messages::MissReason reason) {
    return seal(signer, MessageType::BlobChunkMiss, fetch.signing_key_id,
                messages::BlobChunkMiss{request->blob_sha256, request->chunk_sha256, reason}, in_reply_to,
                "chunk response envelope re-parse: ");
  };
  switch (lookup.kind) {
    case ChunkLookup::Kind::Found:
      if (lookup.bytes.size() <= max_content_body_bytes) {
        failure = "BlobChunkFetch responder: failed to build body envelope";
        reply = seal(signer, MessageType::BlobChunkBody, fetch.signing_key_id,
                     messages::BlobChunkBody{request->blob_sha256, request->chunk_sha256, std::move(lookup.bytes)},
                     in_reply_to, "chunk response envelope re-parse: ");
      } else {
        log::warn(LOG_TARGET, "BlobChunkFetch responder: chunk exceeds AV-13 ceiling, replying NotHeld",
                  {{"transport", transport_id},
                   {"chunk_size", static_cast<std::uint64_t>(lookup.bytes.size())},
                   {"max", max_content_body_bytes}});
        reply = miss(messages::MissReason::NotHeld);
      }
      break;
    case ChunkLookup::Kind::NotHeld: reply = miss(messages::MissReason::NotHeld); break;
    case ChunkLookup::Kind::Refused:
      failure = "BlobChunkFetch responder: failed to build refusal envelope";
      reply = miss(lookup.refusal);
      break;
  }
  if (!reply) {
    log::warn(LOG_TARGET, failure, {{"error", reply.error().to_string()}});
    return std::unexpected(reply.error());
  }
  reply->max_attempts = 1;
  reply->ttl_seconds = 60;
  reply->enqueue_prefix = "enqueue_outbound (chunk reply): ";
  return std::optional<PreparedReply>(std::move(*reply));
}

boost::asio::awaitable<std::expected<std::string, EdgeError>> enqueue_reply(std::shared_ptr<outbound::OutboundHandle> queue,
                                                                            PreparedReply reply) {
  const std::string prefix = reply.enqueue_prefix;
  auto id = co_await queue->enqueue_outbound(
      reply.sender_key_id, reply.destination_key_id, std::string(messages::message_type_str(reply.message_type)),
      std::string(messages::SCHEMA_VERSION_TEXT), std::move(reply.envelope_bytes), reply.body_sha256,
      reply.body_size_bytes, false, std::nullopt, reply.max_attempts, reply.ttl_seconds,
      dadur_base::rfc3339::Instant::now());
  if (!id) co_return std::unexpected(EdgeError::persist(prefix + id.error().to_string()));
  co_return std::move(*id);
}

namespace {

template <class F>
boost::asio::awaitable<std::expected<std::string, EdgeError>> prepare_and_enqueue(ReplyContext ctx, F prepare) {
  auto reply = co_await dadur_persist::store::run_blocking(*ctx.pool, prepare);
  if (!reply) co_return std::unexpected(reply.error());
  auto queued = co_await enqueue_reply(ctx.queue, std::move(*reply));
  co_return queued;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, EdgeError>> emit_delivery_attestation(
    ReplyContext ctx, EdgeEnvelope answered, std::string transport_id, std::optional<Digest> in_reply_to) {
  auto signer = ctx.signer;
  auto out = co_await prepare_and_enqueue(
      std::move(ctx), [&] { return prepare_delivery_attestation(*signer, answered, transport_id, in_reply_to); });
  co_return out;
}

boost::asio::awaitable<std::expected<std::string, EdgeError>> emit_delivery_refusal_attestation(
    ReplyContext ctx, EdgeEnvelope refused, std::string transport_id, RefusalReason reason, Sha256 body_sha256) {
  auto signer = ctx.signer;
  auto out = co_await prepare_and_enqueue(std::move(ctx), [&] {
    return prepare_delivery_refusal_attestation(*signer, refused, transport_id, reason, body_sha256);
  });
  co_return out;
}

boost::asio::awaitable<std::expected<std::string, EdgeError>> emit_withdraws(ReplyContext ctx, EdgeEnvelope miss_envelope,
                                                                             messages::ContentMiss miss) {
  auto signer = ctx.signer;
  auto out = co_await prepare_and_enqueue(std::move(ctx), [&] { return prepare_withdraws(*signer, miss_envelope, miss); });
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, EdgeError>> emit_chunk_reply(
    ReplyContext ctx, EdgeEnvelope fetch, std::shared_ptr<const BlobChunkSource> source, std::string transport_id,
    std::uint64_t max_content_body_bytes) {
  auto signer = ctx.signer;
  auto reply = co_await dadur_persist::store::run_blocking(*ctx.pool, [&] {
    return prepare_chunk_reply(*signer, fetch, *source, transport_id, max_content_body_bytes);
  });
  if (!reply) co_return std::unexpected(reply.error());
  if (!*reply) co_return std::optional<std::string>();
  auto queued = co_await enqueue_reply(ctx.queue, std::move(**reply));
  if (!queued) co_return std::unexpected(queued.error());
  co_return std::optional<std::string>(std::move(*queued));
}

}  // namespace dadur_edge::replies

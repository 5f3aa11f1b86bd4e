// What the inbound path does with the edge's own message bodies, written once here and called by
// dispatch:
//   - the roriri-carrier gate of federation announcements;
//   - the content-body gate;
//   - the tables of pending content and chunk fetches and the answers that complete them (an
//     answer completes a fetch only when its envelope was signed by the peer the fetch was sent
//     to; any other answer is ignored like one nobody asked for);
//   - a received DeliveryAttestation (reachability is recorded, and a network event published,
//     only when the attestation's peer_key_id is the envelope's verified signer);
//   - the signed replies the node queues without acknowledgement: delivery and refusal
//     attestations, Withdraws notices and blob-chunk answers.
//
// The preparation of a reply (build, sign, write, re-read) blocks on the signers; the emit_*
// coroutines run it on the blocking pool and then queue the envelope.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "edge/error.hpp"
#include "edge/identity.hpp"
#include "edge/messages.hpp"
#include "edge/verify_error.hpp"

namespace boost::asio {
class thread_pool;
}
namespace dadur_persist::federation {
class FederationDirectory;
}
namespace dadur_edge::outbound {
class OutboundHandle;
}
namespace dadur_edge::events {
class EventBus;
}
namespace dadur_edge::reachability {
class ReachabilityTracker;
}

namespace dadur_edge::replies {

using messages::Digest;
using messages::EdgeEnvelope;
using messages::FederationAnnouncement;
using messages::RefusalReason;
using messages::Sha256;

inline constexpr std::string_view LOG_TARGET = "dadur_edge::edge";
inline constexpr std::uint32_t RORIRI_THRESHOLD = 2;

// ---- roriri-carrier gate ----------------------------------------------------------------------

struct RoririHolder {
  std::string key_id;
  std::array<std::uint8_t, 32> pubkey_ed25519{};
};

// The directory's keys of identity type "roriri_holder" with their decoded Ed25519 keys. Fails as
// a whole: "list_keys_by_identity_type: {}", "roriri-holder pubkey base64 decode for key_id={}:
// {}", "roriri-holder pubkey length != 32 for key_id={} (got {})". Blocks on the directory.
std::expected<std::vector<RoririHolder>, std::string> list_roriri_holders(
    const dadur_persist::federation::FederationDirectory& directory);

using RoririHolderLister = std::function<std::expected<std::vector<RoririHolder>, std::string>()>;

// True exactly when `signature_base64` is padded standard base64 of 64 bytes that verify as an
// Ed25519 signature of `message` under `public_key`.
bool verify_ed25519_signature(const std::array<std::uint8_t, 32>& public_key, dadur_base::ByteView message,
                              std::string_view signature_base64);

// Passes (nothing) when at least `threshold` distinct roriri holders signed the announcement's
// canonical bytes; otherwise the refusal reason. The holders are listed afresh on every call.
std::optional<RefusalReason> verify_roriri_carrier(const FederationAnnouncement& announcement,
                                                   const RoririHolderLister& list_holders,
                                                   std::uint32_t threshold = RORIRI_THRESHOLD);

// ---- content-body gate ------------------------------------------------------------------------

inline constexpr std::uint64_t DEFAULT_MAX_CONTENT_BODY_BYTES = 16 * 1024 * 1024;

// An external body passes; an inline one must read, hold at most `max_content_body_bytes` bytes
// and hash to its claimed digest.
std::expected<void, verify::VerifyError> validate_content_body(const EdgeEnvelope& envelope,
                                                               std::uint64_t max_content_body_bytes);

// ---- pending fetches --------------------------------------------------------------------------

// A table of fetches waiting for their answer: one entry per key, each remembering the peer the
// request went to. Completing removes the entry under the lock and hands the outcome over.
template <class Key, class Result>
class PendingFetches {
 public:
  using Completer = std::function<void(Result)>;

  // False (and nothing changes) when a fetch for the key is already waiting.
  bool insert(const Key& key, std::string peer_key_id, Completer completer) {
    std::lock_guard lock(mutex_);
    return entries_.emplace(key, Entry{std::move(peer_key_id), std::move(completer), 0}).second;
  }
  // Puts a fetch in for the key, dropping (and so closing) one already waiting; gives the
  // ticket by which the fetch removes its own entry, and only its own, when it gives up.
  std::uint64_t replace(const Key& key, std::string peer_key_id, Completer completer) {
    Completer dropped;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(mutex_);
      ticket = ++last_ticket_;
      auto& entry = entries_[key];
      dropped = std::move(entry.completer);
      entry = Entry{std::move(peer_key_id), std::move(completer), ticket};
    }
    return ticket;  // the closed fetch's completer is dropped here, after the lock is released
  }
  // The fetch gave up.
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
  // The fetch holding `ticket` gave up; an entry that replaced it stays.
  void remove(const Key& key, std::uint64_t ticket) {
    Completer dropped;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.ticket != ticket) return;
    dropped = std::move(it->second.completer);
    entries_.erase(it);
  }
  // The keys waiting, in key order.
  std::vector<Key> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<Key> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(key);
    return out;
  }
  // Completes the fetch for `key` when one waits and `answering_key_id` is its peer.
  bool complete(const Key& key, std::string_view answering_key_id, Result result) {
    Completer completer;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end() || it->second.peer_key_id != answering_key_id) return false;
      completer = std::move(it->second.completer);
      entries_.erase(it);
    }
    if (completer) completer(std::move(result));
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string peer_key_id;
    Completer completer;
    std::uint64_t ticket = 0;
  };
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::uint64_t last_ticket_ = 0;
};

using ChunkKey = std::array<std::uint8_t, 64>;  // blob digest followed by chunk digest
using PendingContentFetches = PendingFetches<Sha256, messages::ContentResult>;
using PendingChunkFetches = PendingFetches<ChunkKey, messages::ChunkResult>;

ChunkKey chunk_key(const Sha256& blob_sha256, const Sha256& chunk_sha256);

// A ContentBody that passed the gate: completes the fetch waiting for its digest (the inline
// digest, or the external text's). True when a fetch was completed.
bool complete_content_body(PendingContentFetches& pending, const EdgeEnvelope& envelope);
// A ContentMiss: completes the waiting fetch with the reason's name. Gives the miss when the body
// reads (the caller then emits the Withdraws), whether or not a fetch was waiting.
std::optional<messages::ContentMiss> complete_content_miss(PendingContentFetches& pending, const EdgeEnvelope& envelope);
// A BlobChunkBody: dropped with a warning when its body text exceeds the ceiling; otherwise
// completes the waiting chunk fetch with its bytes (unchecked: the requester verifies them).
bool complete_chunk_body(PendingChunkFetches& pending, const EdgeEnvelope& envelope, std::string_view transport_id,
                         std::uint64_t max_content_body_bytes);
bool complete_chunk_miss(PendingChunkFetches& pending, const EdgeEnvelope& envelope);

// ---- received DeliveryAttestation ---------------------------------------------------------------

// Records that the attesting peer was reached and publishes the path-discovered event, when the
// body reads and its peer_key_id is the envelope's signer. True when it did.
bool handle_delivery_attestation(const EdgeEnvelope& envelope,
                                 const std::shared_ptr<reachability::ReachabilityTracker>& tracker,
                                 events::EventBus* bus);

// ---- signed replies -------------------------------------------------------------------------

// A signed reply ready for the outbound queue.
struct PreparedReply {
  std::string sender_key_id;
  std::string destination_key_id;
  messages::MessageType message_type = messages::MessageType::DeliveryAttestation;
  dadur_base::Bytes envelope_bytes;
  Sha256 body_sha256{};
  std::int32_t body_size_bytes = 0;
  std::int32_t max_attempts = 20;
  std::int64_t ttl_seconds = 86400;
  const char* enqueue_prefix = "enqueue_outbound (attestation): ";
};

// The DeliveryAttestation answering `answered`, which came in on `transport_id`.
// With `in_reply_to` the reply envelope also acknowledges the answered envelope's durable row.
std::expected<PreparedReply, EdgeError> prepare_delivery_attestation(const LocalSigner& signer,
                                                                     const EdgeEnvelope& answered,
                                                                     std::string_view transport_id,
                                                                     std::optional<Digest> in_reply_to = std::nullopt);
// The DeliveryRefusalAttestation for `refused`; `body_sha256` is the refused envelope's digest.
std::expected<PreparedReply, EdgeError> prepare_delivery_refusal_attestation(const LocalSigner& signer,
                                                                             const EdgeEnvelope& refused,
                                                                             std::string_view transport_id,
                                                                             const RefusalReason& reason,
                                                                             const Sha256& body_sha256);
// The Withdraws sent to the signer of a ContentMiss.
std::expected<PreparedReply, EdgeError> prepare_withdraws(const LocalSigner& signer, const EdgeEnvelope& miss_envelope,
                                                          const messages::ContentMiss& miss);

// What a chunk source answers for (blob, chunk).
struct ChunkLookup {
  enum class Kind : std::uint8_t { Found, NotHeld, Refused };
  Kind kind = Kind::NotHeld;
  dadur_base::Bytes bytes;                                           // Found
  messages::MissReason refusal = messages::MissReason::PolicyDenied;  // Refused
};

class BlobChunkSource {
 public:
  virtual ~BlobChunkSource() = default;
  virtual ChunkLookup lookup(const Sha256& blob_sha256, const Sha256& chunk_sha256) const = 0;
};

// The answer to an accepted BlobChunkFetch: nothing when the body does not read; a BlobChunkBody,
// or a BlobChunkMiss (not_held above the ceiling or when not held, else the source's refusal),
// addressed to the fetch's signer with `in_reply_to` the fetch's body digest, for one attempt
// within 60 seconds.
std::expected<std::optional<PreparedReply>, EdgeError> prepare_chunk_reply(const LocalSigner& signer,
                                                                           const EdgeEnvelope& fetch,
                                                                           const BlobChunkSource& source,
                                                                           std::string_view transport_id,
                                                                           std::uint64_t max_content_body_bytes);

// Everything a reply emission needs; `pool` runs the signers and must outlive the calls.
struct ReplyContext {
  std::shared_ptr<const LocalSigner> signer;
  std::shared_ptr<outbound::OutboundHandle> queue;
  boost::asio::thread_pool* pool = nullptr;
};

// Queues a prepared reply: no acknowledgement, no ack timeout, due now. Gives the queue id.
boost::asio::awaitable<std::expected<std::string, EdgeError>> enqueue_reply(std::shared_ptr<outbound::OutboundHandle> queue,
                                                                            PreparedReply reply);

// The four emissions. A failure is logged by the caller ("DeliveryAttestation emission failed",
// "DeliveryRefusalAttestation emission failed", "Withdraws emission failed") and never changes how
// the envelope that caused it is processed.
boost::asio::awaitable<std::expected<std::string, EdgeError>> emit_delivery_attestation(
    ReplyContext ctx, EdgeEnvelope answered, std::string transport_id, std::optional<Digest> in_reply_to = std::nullopt);
boost::asio::awaitable<std::expected<std::string, EdgeError>> emit_delivery_refusal_attestation(
    ReplyContext ctx, EdgeEnvelope refused, std::string transport_id, RefusalReason reason, Sha256 body_sha256);
boost::asio::awaitable<std::expected<std::string, EdgeError>> emit_withdraws(ReplyContext ctx, EdgeEnvelope miss_envelope,
                                                                             messages::ContentMiss miss);
// Nothing queued (and success) when the fetch body does not read.
boost::asio::awaitable<std::expected<std::optional<std::string>, EdgeError>> emit_chunk_reply(
    ReplyContext ctx, EdgeEnvelope fetch, std::shared_ptr<const BlobChunkSource> source, std::string transport_id,
    std::uint64_t max_content_body_bytes);

}  // namespace dadur_edge::replies

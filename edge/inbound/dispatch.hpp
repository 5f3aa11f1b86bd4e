// Inbound dispatch: what happens to one verified-or-not envelope frame, from its byte count to
// the typed handler of its message type. The run loop starts one dispatch per frame; a dispatch
// has no result and reports every outcome itself (log events, metrics, the span, network
// events, replies on the outbound queue).
//
// Order: byte count; verification; span fields; receive count; verified feed; cohort-scope gate;
// trust gate; probe-pattern detector; content and chunk replies; roriri-carrier gate; received
// delivery attestations; Withdraws on a miss; delivery attestations of announcements and steward
// directives; acknowledgements (an envelope with `in_reply_to` ends there); delegation authority
// gate; holding claims; inline-text fan-out and its delivery attestation; contribution handling;
// typed delivery.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/src/log.hpp"
#include "edge/inbound/delegation.hpp"
#include "edge/inbound_replies.hpp"
#include "edge/transport.hpp"

namespace boost::asio {
class thread_pool;
}

namespace dadur_edge {
class Edge;
}

namespace dadur_edge::inbound {

// What dispatch keeps beside the edge: the blocking pool that runs store reads and signers, the
// pending fetch tables, and the attestation listing of the delegation gate.
class InboundState {
 public:
  explicit InboundState(std::size_t blocking_threads = 4);
  ~InboundState();
  InboundState(const InboundState&) = delete;
  InboundState& operator=(const InboundState&) = delete;

  boost::asio::thread_pool& pool() { return *pool_; }
  replies::PendingContentFetches& content_fetches() { return content_fetches_; }
  replies::PendingChunkFetches& chunk_fetches() { return chunk_fetches_; }

  // Replaces the delegation gate's attestation listing (by default it reads the edge's
  // federation directory).
  void set_attestation_lister(AttestationLister lister);
  AttestationLister attestation_lister() const;

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
  replies::PendingContentFetches content_fetches_;
  replies::PendingChunkFetches chunk_fetches_;
  mutable std::mutex lister_lock_;
  AttestationLister lister_;
};

// The whole dispatch of one frame inside its span (null: no span).
boost::asio::awaitable<void> dispatch_inbound(std::shared_ptr<Edge> edge, InboundFrame frame,
                                              std::shared_ptr<dadur_base::log::Span> span);

// The view of a ContributionSubmit body the multimedia step reads; all absent when the body does
// not read.
struct ContributionDispatchProbe {
  std::optional<std::string> subject_kind;
  std::optional<std::string> legal_basis;
  std::optional<std::string> recipient_key_id;
  std::optional<std::string> content_sha256_hex;
  std::optional<std::string> blob_body_kind;
  std::optional<std::string> external_uri;

  static ContributionDispatchProbe from_body_bytes(std::string_view body);
  enum class SubjectKind : std::uint8_t { TakedownNotice, KeyGrant, Other };
  SubjectKind typed_subject_kind() const;
  // "tvec", "gifct_cip" or "ncmec" for a takedown notice with one of those bases.
  std::optional<std::string_view> fast_path_basis() const;
};

}  // namespace dadur_edge::inbound

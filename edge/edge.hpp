// The edge: one object that owns the networking edge's settings, transports, verification
// pipeline, outbound queue handle, signer, counters, event bus and the small shared tables that
// the run loop, the send paths and inbound dispatch consult. Hosts assemble it with
// `Edge::builder()`, share it, and run it with `Edge::run` until they store true in the
// shutdown signal.
//
//   auto edge = Edge::builder().directory(dir).queue(queue).signer(signer).transport(http).build();
//   auto [stop, stop_rx] = dadur_base::async::watch::channel(false);
//   co_await Edge::run(std::move(*edge), stop_rx);
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/broadcast.hpp"
#include "base/src/async/mutex.hpp"
#include "base/src/async/once_cell.hpp"
#include "base/src/async/oneshot.hpp"
#include "base/src/async/watch.hpp"
#include "base/src/log.hpp"
#include "edge/config.hpp"
#include "edge/dadezaver_transport.hpp"
#include "edge/detector/probe_pattern_observer.hpp"
#include "edge/error.hpp"
#include "edge/events.hpp"
#include "edge/handler.hpp"
#include "edge/identity.hpp"
#include "edge/inbound_replies.hpp"
#include "edge/observability.hpp"
#include "edge/outbound/handle.hpp"
#include "edge/reachability.hpp"
#include "edge/replication.hpp"
#include "edge/transport.hpp"
#include "edge/trust_scoring.hpp"
#include "edge/verify.hpp"
#include "persist/pipeline/inline_text.hpp"
#include "persist/pipeline/pipeline.hpp"

namespace dadur_persist::federation {
class FederationDirectory;
}

namespace dadur_edge {

namespace inbound {
class InboundState;
}

using SpeakPipeline = dadur_persist::pipeline::Pipeline<dadur_persist::pipeline::inline_text::InlineTextEnvelope>;

// Answers blob-chunk requests from local storage.
using BlobChunkSource = replies::BlobChunkSource;

// A received inline text, handed to each subscriber; gives false when the subscriber is gone.
struct InlineTextReceived {
  std::string sender_key_id;
  std::string text;
};
using InlineTextSink = std::function<bool(const InlineTextReceived&)>;

// The caller-visible state of one durable send.
enum class AbandonReason : std::uint8_t { MaxAttempts, TtlExpired, OperatorCancel };
std::string_view to_string(AbandonReason reason);

struct DurableStatus {
  using Instant = dadur_base::rfc3339::Instant;
  struct Pending {
    Instant next_attempt_after;
    std::uint32_t attempts = 0;
    bool operator==(const Pending&) const = default;
  };
  struct Sending {
    bool operator==(const Sending&) const = default;
  };
  struct AwaitingAck {
    Instant transport_delivered_at;
    bool operator==(const AwaitingAck&) const = default;
  };
  struct Delivered {
    Instant delivered_at;
    std::optional<messages::EdgeEnvelope> ack;  // always absent when built from a row
  };
  struct Abandoned {
    AbandonReason reason = AbandonReason::MaxAttempts;
    std::optional<std::string> last_error_class;
    Instant abandoned_at;
    bool operator==(const Abandoned&) const = default;
  };
  std::variant<Pending, Sending, AwaitingAck, Delivered, Abandoned> value;
};

DurableStatus map_row_to_status(const outbound::OutboundRow& row);

// The contract of the ephemeral path: a send the transport delivered completes with the
// configuration error containing "ephemeral request-response correlation not wired". The one
// place that answers "was it delivered?".
inline constexpr std::string_view EPHEMERAL_DELIVERED_TEXT = "ephemeral request-response correlation not wired (Phase 2)";
bool is_delivered(const EdgeError& error);

// The size rule of every envelope the edge writes: at most `max_body_bytes` bytes; a larger one
// is the configuration error "envelope <size> bytes exceeds max_body_bytes <limit>".
std::expected<void, EdgeError> check_envelope_size(std::size_t size, std::uint64_t max_body_bytes);

// 64 lower-case hexadecimal digits.
std::string hex_encode(const std::array<std::uint8_t, 32>& bytes);

// What a durable body type fixes for its queue row: retries, lifetime and acknowledgement.
struct DurablePolicy {
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
};

// The durable form of an inline text: sent as an InlineText envelope with the same body, queued
// for 20 attempts over one day and acknowledged within 60 s.
struct InlineTextDurable {
  std::string text;
  static constexpr messages::MessageType message_type = messages::MessageType::InlineText;
  static DurablePolicy policy() { return DurablePolicy{20, 86400, true, 60}; }
};

class Edge;

// Dispatch of one inbound envelope frame inside its "edge.dispatch_inbound" span (null when the
// span's level is disabled). The edge runs `inbound::dispatch_inbound` (verification, gates and
// handling by message type) unless a host installs another.
using InboundDispatch = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<Edge>, InboundFrame, std::shared_ptr<dadur_base::log::Span>)>;

class EdgeBuilder {
 public:
  EdgeBuilder signer(std::shared_ptr<identity::LocalSigner> s) &&;
  EdgeBuilder local_signer(std::shared_ptr<identity::LocalSigner> s) &&;
  EdgeBuilder directory(std::shared_ptr<verify::VerifyDirectory> d) &&;
  EdgeBuilder federation_directory(std::shared_ptr<dadur_persist::federation::FederationDirectory> d) &&;
  EdgeBuilder queue(std::shared_ptr<outbound::OutboundHandle> q) &&;
  EdgeBuilder events(std::shared_ptr<events::EventBus> bus) &&;
  EdgeBuilder reachability(std::shared_ptr<reachability::ReachabilityTracker> tracker) &&;
  EdgeBuilder derived_schema(std::shared_ptr<detector::EdgeDetectionAdmission> sink) &&;
  EdgeBuilder trust_scoring(std::shared_ptr<TrustScoring> scorer) &&;
  EdgeBuilder config(config::EdgeConfig c) &&;
  EdgeBuilder canonical_bootstrap_peers(std::vector<config::CanonicalBootstrapPeer> peers) &&;
  EdgeBuilder speak_pipeline(std::shared_ptr<const SpeakPipeline> pipeline) &&;
  EdgeBuilder blob_chunk_source(std::shared_ptr<BlobChunkSource> source) &&;
  // Replaces the dispatch of inbound envelope frames (the default is `inbound::dispatch_inbound`).
  EdgeBuilder inbound_dispatch(InboundDispatch dispatch) &&;
  // Appends a transport.
  EdgeBuilder transport(std::shared_ptr<Transport> t) &&;
  // Appends the Dadezaver transport and keeps it as the Dadezaver handle (replacing an earlier
  // handle; an earlier Dadezaver transport stays in the list).
  EdgeBuilder dadezaver_transport(std::shared_ptr<DadezaverTransport> t) &&;

  // Checks the four required collaborators (directory, queue, signer, a transport) in that
  // order and assembles the edge.
  std::expected<std::shared_ptr<Edge>, EdgeError> build() &&;

 private:
  friend class Edge;
  EdgeBuilder();

  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<config::CanonicalBootstrapPeer> canonical_peers_;
  config::EdgeConfig config_;
  std::shared_ptr<verify::VerifyDirectory> directory_;
  std::shared_ptr<dadur_persist::federation::FederationDirectory> federation_directory_;
  std::shared_ptr<outbound::OutboundHandle> queue_;
  std::shared_ptr<identity::LocalSigner> signer_;
  std::shared_ptr<identity::LocalSigner> local_signer_;
  std::shared_ptr<events::EventBus> events_;
  std::shared_ptr<DadezaverTransport> dadezaver_;
  std::shared_ptr<reachability::ReachabilityTracker> reachability_;
  std::shared_ptr<detector::EdgeDetectionAdmission> derived_schema_;
  std::shared_ptr<TrustScoring> trust_scoring_;
  std::shared_ptr<const SpeakPipeline> speak_pipeline_;
  std::shared_ptr<BlobChunkSource> blob_chunk_source_;
  InboundDispatch inbound_dispatch_;
};

class Edge {
 public:
  static EdgeBuilder builder();

  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // ---- Running (edge/run.cpp)

  // Runs the edge until the shutdown signal changes: one listen task per transport, the
  // outbound dispatcher, the queue sweeper, the blackhole pruner when configured, and the
  // inbound loop. Always completes with success; failures inside are logged.
  static boost::asio::awaitable<std::expected<void, EdgeError>> run(
      std::shared_ptr<Edge> edge, dadur_base::async::watch::Receiver<bool> shutdown);

  // ---- Helpers

  // The Dadezaver transport's own destination hash, when the edge holds one.
  std::optional<std::array<std::uint8_t, 16>> local_dest_hash() const;
  bool is_canonical_peer(std::string_view key_id) const;
  // The first install wins; later ones are ignored.
  void install_swarm_runtime(std::shared_ptr<replication::FountainSwarmRuntime> runtime);
  void install_replication_routing(std::shared_ptr<replication::ReplicationRegistry> registry);

  // Runs the speak pipeline over an inline text; on failure the text is unchanged and the error
  // is the persist kind "speak_pipeline: {}".
  boost::asio::awaitable<std::expected<void, EdgeError>> run_speak_pipeline(std::string& text) const;

  // ---- Ephemeral sends (edge/send.cpp)

  // Builds, signs, writes and size-checks one envelope carrying `body_text` (compact, key-sorted
  // JSON of the body). The signer is the local signer when its key id equals the signer's.
  boost::asio::awaitable<std::expected<dadur_base::Bytes, EdgeError>> build_signed_envelope(
      std::string destination_key_id, messages::MessageType message_type, std::string body_text) const;

  // Sends one body to one peer through the first transport. Completes with an EdgeError in every
  // case: a delivered send is the configuration error "ephemeral request-response correlation
  // not wired (Phase 2)"; test it with `is_delivered`.
  boost::asio::awaitable<EdgeError> send_body_text(std::string destination_key_id, messages::MessageType message_type,
                                                   std::string body_text) const;
  template <class Body>
  boost::asio::awaitable<EdgeError> send(std::string destination_key_id, messages::MessageType message_type,
                                         const Body& body) const {
    std::string text = dadur_base::json::to_text(dadur_base::json::Codec<Body>::to_value(body));
    co_return co_await send_body_text(std::move(destination_key_id), message_type, std::move(text));
  }
  // Runs the speak pipeline over the text, then sends it as an InlineText.
  boost::asio::awaitable<EdgeError> send_inline(std::string destination_key_id, std::string text) const;

  // ---- Cohort scope of point-to-point sends (edge/send.cpp)

  // Checks that the recipient may read an envelope of `scope` (none and Public always may;
  // SelfOnly only this node; Family and Cohort when the operator recorded the same scope for the
  // peer). A mismatch refuses, warns or passes by the configured enforcement mode.
  boost::asio::awaitable<std::expected<void, EdgeError>> enforce_point_to_point_scope(
      std::string destination_key_id, std::optional<CohortScope> scope) const;
  // The scope recorded for a peer in its policy blob; Public when there is none or it cannot be
  // read (the failure is logged).
  boost::asio::awaitable<CohortScope> peer_cohort_scope_from_persist(std::string key_id) const;

  // `build_signed_envelope` with the scope written into the envelope before signing.
  boost::asio::awaitable<std::expected<dadur_base::Bytes, EdgeError>> build_signed_envelope_with_cohort_scope(
      std::string destination_key_id, messages::MessageType message_type, std::string body_text,
      std::optional<CohortScope> cohort_scope) const;
  // `send_body_text` after the scope check, with the scope carried in the envelope.
  boost::asio::awaitable<EdgeError> send_with_cohort_scope(std::string destination_key_id,
                                                           messages::MessageType message_type, std::string body_text,
                                                           std::optional<CohortScope> cohort_scope) const;
  template <class Body>
  boost::asio::awaitable<EdgeError> send_with_cohort_scope(std::string destination_key_id,
                                                           messages::MessageType message_type, const Body& body,
                                                           std::optional<CohortScope> cohort_scope) const {
    std::string text = dadur_base::json::to_text(dadur_base::json::Codec<Body>::to_value(body));
    co_return co_await send_with_cohort_scope(std::move(destination_key_id), message_type, std::move(text),
                                              std::move(cohort_scope));
  }

  // ---- Durable sends (edge/send.cpp)

  // Signs one envelope and puts it on the outbound queue as a pending row due now; gives the
  // row's queue id. Needs no transport: the dispatcher sends it later.
  boost::asio::awaitable<std::expected<std::string, EdgeError>> send_durable_body_text(
      std::string destination_key_id, messages::MessageType message_type, std::string body_text,
      DurablePolicy policy, std::optional<CohortScope> cohort_scope) const;
  boost::asio::awaitable<std::expected<std::string, EdgeError>> send_durable(std::string destination_key_id,
                                                                             InlineTextDurable body) const;
  boost::asio::awaitable<std::expected<std::string, EdgeError>> send_durable_with_cohort_scope(
      std::string destination_key_id, InlineTextDurable body, std::optional<CohortScope> cohort_scope) const;
  // Runs the speak pipeline over the text, then sends it durably.
  boost::asio::awaitable<std::expected<std::string, EdgeError>> send_durable_inline(std::string destination_key_id,
                                                                                    std::string text) const;

  // ---- Fetches (edge/send.cpp)

  // Asks `peer_key_id` for the content with that digest and waits up to `timeout` for its
  // answer: the bytes, an external reference or a miss. Only an answer signed by that peer
  // completes the fetch; a later fetch of the same digest closes this one (config error "fetch
  // closed: replaced by a later fetch"). A failed send or the timeout ("fetch_content timeout
  // after {}") removes the fetch's entry.
  boost::asio::awaitable<std::expected<messages::ContentResult, EdgeError>> fetch_content(
      std::string peer_key_id, messages::Sha256 sha256, std::chrono::milliseconds timeout);
  // The same for one chunk of a blob ("fetch_blob_chunk timeout after {}"). The bytes are not
  // checked against the chunk digest: the caller verifies them.
  boost::asio::awaitable<std::expected<messages::ChunkResult, EdgeError>> fetch_blob_chunk(
      std::string peer_key_id, messages::Sha256 blob_sha256, messages::Sha256 chunk_sha256,
      std::chrono::milliseconds timeout);

  // Adds an inline-text subscriber; gives its id.
  std::uint64_t subscribe_inline_text(InlineTextSink sink);
  void unsubscribe_inline_text(std::uint64_t id);

  // ---- Inbound dispatch (edge/inbound/)

  // What inbound dispatch keeps beside the edge (its blocking pool, the pending fetches); made
  // on first use.
  std::shared_ptr<inbound::InboundState> inbound_state();
  // Registers a typed handler for `type`; a later registration for the same type replaces it.
  template <class H>
  boost::asio::awaitable<std::expected<void, EdgeError>> register_handler(messages::MessageType type,
                                                                          std::shared_ptr<H> h) {
    std::shared_ptr<handler::HandlerInvoker> invoker = std::make_shared<handler::TypedInvoker<H>>(std::move(h));
    auto guard = co_await handlers_lock_.lock();
    handlers_[type] = std::move(invoker);
    co_return std::expected<void, EdgeError>{};
  }
  // Hands (sender, text) to every inline-text subscriber, in one pass under the table's lock;
  // subscribers whose sink reports them gone are removed.
  void fan_out_inline_text(const std::string& sender_key_id, const std::string& text);
  std::size_t inline_text_subscriber_count();
  // A copy of the canonical bootstrap peers' key ids (the delegation gate's trust roots).
  std::vector<std::string> canonical_peer_snapshot() const;

  // ---- Accessors

  const std::vector<std::shared_ptr<Transport>>& transports() const { return transports_; }
  const config::EdgeConfig& config() const { return config_; }
  const std::shared_ptr<verify::VerifyPipeline>& verify_pipeline() const { return verify_pipeline_; }
  const std::shared_ptr<outbound::OutboundHandle>& queue() const { return queue_; }
  const std::shared_ptr<identity::LocalSigner>& signer() const { return signer_; }
  const std::shared_ptr<identity::LocalSigner>& local_signer() const { return local_signer_; }
  const std::shared_ptr<events::EventBus>& events() const { return events_; }
  const std::shared_ptr<observability::EdgeMetrics>& metrics() const { return metrics_; }
  const std::shared_ptr<reachability::ReachabilityTracker>& reachability() const { return reachability_; }
  const std::shared_ptr<DadezaverTransport>& dadezaver_transport() const { return dadezaver_; }
  const std::shared_ptr<dadur_persist::federation::FederationDirectory>& federation_directory() const {
    return federation_directory_;
  }
  const std::shared_ptr<detector::ProbePatternObserver>& probe_observer() const { return probe_observer_; }
  const std::shared_ptr<TrustScoring>& trust_scoring() const { return trust_scoring_; }
  const std::shared_ptr<const SpeakPipeline>& speak_pipeline() const { return speak_pipeline_; }
  const std::shared_ptr<BlobChunkSource>& blob_chunk_source() const { return blob_chunk_source_; }
  const InboundDispatch& inbound_dispatch() const { return inbound_dispatch_; }
  std::optional<std::string> file_text() const;
  std::shared_ptr<replication::ReplicationRegistry> replication_routing() const;
  std::shared_ptr<replication::FountainSwarmRuntime> swarm_runtime() const;
  // The sending side of the verified feed; subscribe to receive accepted envelopes.
  dadur_base::async::broadcast::Sender<verify::VerifiedEnvelopeSnapshot>& verified_feed() { return *verified_feed_; }

  // The typed handler registry, behind an asynchronous mutex.
  dadur_base::async::AsyncMutex& handlers_lock() { return handlers_lock_; }
  std::map<messages::MessageType, std::shared_ptr<handler::HandlerInvoker>>& handlers() { return handlers_; }

  // The pending blob-chunk fetch keys in debug form (a field of the dispatch span); the
  // tables themselves live in `inbound_state()`.
  std::string blob_chunk_fetch_pending_debug();

 private:
  friend class EdgeBuilder;
  Edge() = default;

  std::vector<std::shared_ptr<Transport>> transports_;
  config::EdgeConfig config_;
  std::shared_ptr<verify::VerifyPipeline> verify_pipeline_;
  std::shared_ptr<outbound::OutboundHandle> queue_;
  std::shared_ptr<identity::LocalSigner> signer_;

  dadur_base::async::AsyncMutex handlers_lock_;
  std::map<messages::MessageType, std::shared_ptr<handler::HandlerInvoker>> handlers_;

  std::mutex inline_text_subscribers_lock_;
  std::map<std::uint64_t, InlineTextSink> inline_text_subscribers_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_subscriber_id_ = std::make_shared<std::atomic<std::uint64_t>>(1);

  std::unique_ptr<dadur_base::async::broadcast::Sender<verify::VerifiedEnvelopeSnapshot>> verified_feed_;

  std::shared_ptr<dadur_base::async::OnceCell<std::shared_ptr<replication::ReplicationRegistry>>> replication_routing_ =
      std::make_shared<dadur_base::async::OnceCell<std::shared_ptr<replication::ReplicationRegistry>>>();
  std::shared_ptr<dadur_base::async::OnceCell<std::shared_ptr<replication::FountainSwarmRuntime>>> swarm_runtime_ =
      std::make_shared<dadur_base::async::OnceCell<std::shared_ptr<replication::FountainSwarmRuntime>>>();

  std::shared_ptr<events::EventBus> events_;
  std::shared_ptr<observability::EdgeMetrics> metrics_;
  mutable std::shared_mutex file_text_lock_;
  std::optional<std::string> file_text_;
  std::shared_ptr<reachability::ReachabilityTracker> reachability_;
  mutable std::shared_mutex canonical_peers_lock_;
  std::set<std::string, std::less<>> canonical_peers_;
  std::shared_ptr<identity::LocalSigner> local_signer_;
  std::shared_ptr<BlobChunkSource> blob_chunk_source_;
  std::shared_ptr<const SpeakPipeline> speak_pipeline_;
  std::shared_ptr<DadezaverTransport> dadezaver_;
  std::shared_ptr<dadur_persist::federation::FederationDirectory> federation_directory_;
  std::shared_ptr<detector::ProbePatternObserver> probe_observer_;
  std::shared_ptr<TrustScoring> trust_scoring_;
  InboundDispatch inbound_dispatch_;
  std::once_flag inbound_state_once_;
  std::shared_ptr<inbound::InboundState> inbound_state_;
};

}  // namespace dadur_edge

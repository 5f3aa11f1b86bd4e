#include "edge/edge.hpp"
#include "edge/replication/registry.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/src/hex.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/utf8.hpp"
#include "dadur-verify-core/src/text_util.hpp"
#include "edge/dispatch.hpp"
#include "edge/inbound/dispatch.hpp"

namespace dadur_edge {

namespace {

constexpr std::string_view kTarget = "dadur_edge::edge";

// The text of `text_file_path`: read whole as UTF-8, trimmed, kept when 1 to 256 bytes long.
std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !dadur_base::utf8::is_valid(content)) return std::nullopt;
  const std::string_view trimmed = dadur_verify_core::detail::trim_unicode_whitespace(content);
  if (trimmed.empty() || trimmed.size() > 256) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view to_string(AbandonReason reason) {
  switch (reason) {
    case AbandonReason::MaxAttempts: return "max_attempts";
    case AbandonReason::TtlExpired: return "ttl_expired";
    case AbandonReason::OperatorCancel: return "operator_cancel";
  }
  return "max_attempts";
}

DurableStatus map_row_to_status(const outbound::OutboundRow& row) {
  using Status = outbound::OutboundStatus;
  const auto now = dadur_base::rfc3339::Instant::now();
  switch (row.status) {
    case Status::Pending:
      return {DurableStatus::Pending{row.next_attempt_after,
                                     static_cast<std::uint32_t>(row.attempt_count < 0 ? 0 : row.attempt_count)}};
    case Status::Sending:
      return {DurableStatus::Sending{}};
    case Status::AwaitingAck:
      return {DurableStatus::AwaitingAck{row.transport_delivered_at.value_or(now)}};
    case Status::Delivered:
      return {DurableStatus::Delivered{row.delivered_at.value_or(now), std::nullopt}};
    case Status::Abandoned: {
      AbandonReason reason = AbandonReason::MaxAttempts;
      if (row.abandoned_reason) {
        switch (*row.abandoned_reason) {
          case outbound::AbandonedReason::MaxAttempts: reason = AbandonReason::MaxAttempts; break;
          case outbound::AbandonedReason::TtlExpired: reason = AbandonReason::TtlExpired; break;
          case outbound::AbandonedReason::OperatorCancel: reason = AbandonReason::OperatorCancel; break;
        }
      }
      return {DurableStatus::Abandoned{reason, row.last_error_class, row.abandoned_at.value_or(now)}};
    }
  }
  return {DurableStatus::Sending{}};
}

std::string hex_encode(const std::array<std::uint8_t, 32>& bytes) {
  return dadur_base::hex::encode(dadur_base::ByteView(bytes.data(), bytes.size()));
}

// ---- EdgeBuilder

EdgeBuilder::EdgeBuilder() = default;

EdgeBuilder Edge::builder() { return EdgeBuilder(); }

EdgeBuilder EdgeBuilder::signer(std::shared_ptr<identity::LocalSigner> s) && {
  signer_ = std::move(s);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::local_signer(std::shared_ptr<identity::LocalSigner> s) && {
  local_signer_ = std::move(s);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::directory(std::shared_ptr<verify::VerifyDirectory> d) && {
  directory_ = std::move(d);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::federation_directory(std::shared_ptr<dadur_persist::federation::FederationDirectory> d) && {
  federation_directory_ = std::move(d);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::queue(std::shared_ptr<outbound::OutboundHandle> q) && {
  queue_ = std::move(q);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::events(std::shared_ptr<events::EventBus> bus) && {
  events_ = std::move(bus);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::reachability(std::shared_ptr<reachability::ReachabilityTracker> tracker) && {
  reachability_ = std::move(tracker);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::derived_schema(std::shared_ptr<detector::EdgeDetectionAdmission> sink) && {
  derived_schema_ = std::move(sink);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::trust_scoring(std::shared_ptr<TrustScoring> scorer) && {
  trust_scoring_ = std::move(scorer);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::config(config::EdgeConfig c) && {
  config_ = std::move(c);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::canonical_bootstrap_peers(std::vector<config::CanonicalBootstrapPeer> peers) && {
  canonical_peers_ = std::move(peers);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::speak_pipeline(std::shared_ptr<const SpeakPipeline> pipeline) && {
  speak_pipeline_ = std::move(pipeline);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::blob_chunk_source(std::shared_ptr<BlobChunkSource> source) && {
  blob_chunk_source_ = std::move(source);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::inbound_dispatch(InboundDispatch dispatch) && {
  inbound_dispatch_ = std::move(dispatch);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::transport(std::shared_ptr<Transport> t) && {
  transports_.push_back(std::move(t));
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::dadezaver_transport(std::shared_ptr<DadezaverTransport> t) && {
  transports_.push_back(t);
  dadezaver_ = std::move(t);
  return std::move(*this);
}

std::expected<std::shared_ptr<Edge>, EdgeError> EdgeBuilder::build() && {
  // Whatever happens, the builder's handles are released when it goes out of scope.
  EdgeBuilder b = std::move(*this);
  if (!b.directory_) return std::unexpected(EdgeError::config("directory not set"));
  if (!b.queue_) return std::unexpected(EdgeError::config("outbound queue not set"));
  if (!b.signer_) return std::unexpected(EdgeError::config("local signer not set"));
  if (b.transports_.empty()) return std::unexpected(EdgeError::config("no transport configured"));

  std::shared_ptr<Edge> edge(new Edge());
  const auto& cfg = b.config_;
  edge->verify_pipeline_ = std::make_shared<verify::VerifyPipeline>(
      b.directory_, verify::VerifyPipelineSettings{cfg.hybrid_policy, b.signer_->key_id(), cfg.max_body_bytes,
                                                   cfg.replay_window_seconds, cfg.replay_window_capacity});
  edge->events_ = b.events_ ? b.events_ : std::make_shared<events::EventBus>(cfg.event_bus_capacity);
  if (cfg.text_file_path) edge->file_text_ = read_file_text(*cfg.text_file_path);
  edge->reachability_ =
      b.reachability_ ? b.reachability_ : std::make_shared<reachability::ReachabilityTracker>(cfg.reachability_window_seconds);
  if (cfg.probe_pattern_detector_enabled) {
    config::ProbePatternSettings settings = cfg.probe_pattern;
    settings.enabled = true;
    auto observer = std::make_shared<detector::ProbePatternObserver>(b.directory_, std::move(settings));
    observer->set_reporting_key_id(b.signer_->key_id());
    if (b.derived_schema_) observer->set_sink(b.derived_schema_);
    edge->probe_observer_ = std::move(observer);
  }
  edge->verified_feed_ = std::make_unique<dadur_base::async::broadcast::Sender<verify::VerifiedEnvelopeSnapshot>>(
      cfg.event_bus_capacity == 0 ? 1 : static_cast<std::size_t>(cfg.event_bus_capacity));
  for (const auto& peer : b.canonical_peers_) edge->canonical_peers_.insert(peer.key_id);
  edge->metrics_ = std::make_shared<observability::EdgeMetrics>();

  edge->transports_ = std::move(b.transports_);
  edge->config_ = std::move(b.config_);
  edge->queue_ = std::move(b.queue_);
  edge->signer_ = std::move(b.signer_);
  edge->local_signer_ = std::move(b.local_signer_);
  edge->blob_chunk_source_ = std::move(b.blob_chunk_source_);
  edge->speak_pipeline_ = std::move(b.speak_pipeline_);
  edge->dadezaver_ = std::move(b.dadezaver_);
  edge->federation_directory_ = std::move(b.federation_directory_);
  edge->trust_scoring_ = std::move(b.trust_scoring_);
  edge->inbound_dispatch_ = b.inbound_dispatch_ ? std::move(b.inbound_dispatch_) : InboundDispatch(&inbound::dispatch_inbound);
  return edge;
}

// ---- Edge helpers

std::optional<std::array<std::uint8_t, 16>> Edge::local_dest_hash() const {
  if (!dadezaver_) return std::nullopt;
  return dadezaver_->local_dest_hash();
}

bool Edge::is_canonical_peer(std::string_view key_id) const {
  std::shared_lock lock(canonical_peers_lock_);
  return canonical_peers_.find(key_id) != canonical_peers_.end();
}

void Edge::install_swarm_runtime(std::shared_ptr<replication::FountainSwarmRuntime> runtime) {
  swarm_runtime_->set(std::move(runtime));
}

void Edge::install_replication_routing(std::shared_ptr<replication::ReplicationRegistry> registry) {
  replication_routing_->set(std::move(registry));
}

std::shared_ptr<replication::ReplicationRegistry> Edge::replication_routing() const {
  const auto* r = replication_routing_->get();
  return r ? *r : nullptr;
}

std::shared_ptr<replication::FountainSwarmRuntime> Edge::swarm_runtime() const {
  const auto* r = swarm_runtime_->get();
  return r ? *r : nullptr;
}

std::optional<std::string> Edge::file_text() const {
  std::shared_lock lock(file_text_lock_);
  return file_text_;
}

std::uint64_t Edge::subscribe_inline_text(InlineTextSink sink) {
  const std::uint64_t id = next_subscriber_id_->fetch_add(1);
  std::lock_guard lock(inline_text_subscribers_lock_);
  inline_text_subscribers_.emplace(id, std::move(sink));
  return id;
}

void Edge::unsubscribe_inline_text(std::uint64_t id) {
  std::lock_guard lock(inline_text_subscribers_lock_);
  inline_text_subscribers_.erase(id);
}

std::string Edge::blob_chunk_fetch_pending_debug() {
  std::vector<std::string> keys;
  for (const auto& key : inbound_state()->chunk_fetches().keys()) {
    keys.push_back(fmt::format("({}, {})", dadur_base::hex::encode(dadur_base::ByteView(key.data(), 32)),
                               dadur_base::hex::encode(dadur_base::ByteView(key.data() + 32, 32))));
  }
  return fmt::format("{{{}}}", fmt::join(keys, ", "));
}

boost::asio::awaitable<std::expected<void, EdgeError>> Edge::run_speak_pipeline(std::string& text) const {
  if (!speak_pipeline_) co_return std::expected<void, EdgeError>{};
  dadur_persist::pipeline::inline_text::InlineTextEnvelope envelope{text, {}};
  dadur_persist::pipeline::PipelineState state;
  auto result = co_await speak_pipeline_->run(envelope, state);
  if (!result) co_return std::unexpected(EdgeError::persist("speak_pipeline: " + result.error().to_string()));
  std::vector<std::string> quoted;
  for (const auto& s : state.stages) quoted.push_back(dadur_base::debug_quote(s));
  dadur_base::log::debug(kTarget, "speak_pipeline ran",
                         {{"stages", fmt::format("[{}]", fmt::join(quoted, ", "))},
                          {"fields_modified", state.fields_modified},
                          {"pii_scrubbed", state.pii_scrubbed}});
  text = std::move(envelope.text);
  co_return std::expected<void, EdgeError>{};
}

}  // namespace dadur_edge

// The send paths. Ephemeral: one signed envelope straight through the first transport, with no
// queue and no retry; every send completes with an EdgeError (see `is_delivered`). Durable: one
// signed envelope on the outbound queue, which the dispatcher then owns. Both first check the
// cohort scope against what the operator recorded for the recipient.
#include <fmt/format.h>

#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/async/oneshot.hpp"
#include "base/src/async/select.hpp"
#include "base/src/json/write.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "edge/content_messages.hpp"
#include "edge/edge.hpp"
#include "edge/inbound/dispatch.hpp"
#include "persist/federation/directory.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_edge {

namespace {
constexpr std::string_view kTarget = "dadur_edge::edge";

std::string as_debug(std::string_view s) { return fmt::format("\"{}\"", s); }

// Built outside the coroutine: g++ 12 cannot take a braced field list inside one.
std::shared_ptr<dadur_base::log::Span> send_span(const std::string& destination, messages::MessageType type,
                                                 const std::string& signing_key_id) {
  return dadur_base::log::Span::create(dadur_base::log::Level::Info, kTarget, "edge.send",
                                       {{"destination_key_id", destination},
                                        {"recipient_key_id", as_debug(destination)},
                                        {"message_type", messages::message_type_str(type)},
                                        {"delivery_class", "ephemeral"},
                                        {"signing_key_id", as_debug(signing_key_id)}});
}

std::shared_ptr<dadur_base::log::Span> durable_span(const std::string& destination, messages::MessageType type,
                                                    const std::string& signing_key_id) {
  return dadur_base::log::Span::create(dadur_base::log::Level::Info, kTarget, "edge.send_durable",
                                       {{"destination_key_id", destination},
                                        {"recipient_key_id", as_debug(destination)},
                                        {"message_type", messages::message_type_str(type)},
                                        {"delivery_class", "durable"},
                                        {"signing_key_id", as_debug(signing_key_id)}});
}

// The recorded scope of a peer; every failure reads as Public and is logged.
CohortScope recorded_scope(const Edge& edge, const dadur_base::log::Span* span, const std::string& key_id) {
  const auto& directory = edge.federation_directory();
  if (!directory) return cohort_scope::Public{};
  auto row = directory->peer_metadata_for(key_id);
  if (!row) {
    dadur_base::log::write_in(span, dadur_base::log::Level::Warn, kTarget,
                              "peer_metadata_for failed; treating peer as Public",
                              {{"event", "edge.cohort_scope.persist_lookup_failed"},
                               {"key_id", key_id},
                               {"error", row.error().to_string()}});
    return cohort_scope::Public{};
  }
  if (!*row) return cohort_scope::Public{};
  const auto& blob = (*row)->policy_blob;
  if (!blob || !blob->is_object()) return cohort_scope::Public{};
  const auto* member = blob->find("cohort_scope");
  if (member == nullptr) return cohort_scope::Public{};
  auto scope = cohort_scope::from_json_value(*member);
  if (!scope) {
    dadur_base::log::write_in(span, dadur_base::log::Level::Warn, kTarget,
                              "policy_blob.cohort_scope failed to deserialize; treating peer as Public",
                              {{"event", "edge.cohort_scope.malformed_policy_blob"},
                               {"key_id", key_id},
                               {"error", scope.error().to_string()},
                               {"cohort_value", dadur_base::json::to_text(*member)}});
    return cohort_scope::Public{};
  }
  return std::move(*scope);
}

// The recipient check. The directory read blocks briefly on the calling thread, like the
// signers do.
std::expected<void, EdgeError> check_scope(const Edge& edge, const dadur_base::log::Span* span,
                                           const std::string& destination, const std::optional<CohortScope>& scope) {
  if (!scope || std::holds_alternative<cohort_scope::Public>(*scope)) return {};
  bool matched = false;
  if (std::holds_alternative<cohort_scope::SelfOnly>(*scope)) {
    matched = destination == edge.signer()->key_id();
  } else {
    matched = recorded_scope(edge, span, destination) == *scope;
  }
  if (matched) return {};
  switch (edge.config().cohort_enforcement) {
    case config::CohortScopeEnforcement::Off: return {};
    case config::CohortScopeEnforcement::WarnOnly:
      dadur_base::log::write_in(span, dadur_base::log::Level::Warn, kTarget,
                                "cohort_scope recipient refusal bypassed (WarnOnly mode); DADUREdge#48-A",
                                {{"event", "edge.cohort_scope.warn_only"},
                                 {"enforcement", "warn_only"},
                                 {"cohort_scope", cohort_scope::debug_string(*scope)},
                                 {"recipient_key_id", destination}});
      return {};
    case config::CohortScopeEnforcement::Strict: break;
  }
  return std::unexpected(EdgeError::cohort_scope_recipient_refused(*scope, destination));
}

// The DEBUG span around one transport send; it ends when the send completes.
std::shared_ptr<dadur_base::log::Span> transport_send_span(const std::string& transport_id, const std::string& destination,
                                                          std::uint64_t size) {
  return dadur_base::log::Span::create(dadur_base::log::Level::Debug, kTarget, "transport.send",
                                       {{"transport_id", as_debug(transport_id)},
                                        {"recipient_key_id", as_debug(destination)},
                                        {"bytes", size}});
}

// Waits for the answer to a fetch until `timeout`: the value; nullopt with `timed_out` set on the
// timeout, or without it when the fetch was closed (its entry replaced).
template <class T>
boost::asio::awaitable<std::optional<T>> await_answer(dadur_base::async::oneshot::Receiver<T>& answer,
                                                      std::chrono::milliseconds timeout, bool& timed_out) {
  std::optional<T> value;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, timeout);
  auto receive = [&]() -> boost::asio::awaitable<void> { value = co_await answer.receive(); };
  auto sleep = [&]() -> boost::asio::awaitable<void> { co_await timer.async_wait(boost::asio::use_awaitable); };
  const std::size_t which = co_await dadur_base::async::wait_any(dadur_base::async::branches(receive, sleep));
  timed_out = which == 1;
  co_return value;
}

void log_transport_error(const dadur_base::log::Span* span, const std::string& transport_id,
                         const std::string& error_class, const TransportError& error) {
  dadur_base::log::write_in(span, dadur_base::log::Level::Error, kTarget, "transport send error",
                            {{"event", "edge.send.transport_error"},
                             {"transport_id", as_debug(transport_id)},
                             {"error_class", error_class},
                             {"error", error.to_string()}});
}
}  // namespace

std::expected<void, EdgeError> check_envelope_size(std::size_t size, std::uint64_t max_body_bytes) {
  if (size <= max_body_bytes) return {};
  return std::unexpected(
      EdgeError::config(fmt::format("envelope {} bytes exceeds max_body_bytes {}", size, max_body_bytes)));
}

bool is_delivered(const EdgeError& error) {
  return error.kind() == EdgeError::Kind::Config &&
         error.text().find("ephemeral request-response correlation not wired") != std::string::npos;
}

boost::asio::awaitable<std::expected<void, EdgeError>> Edge::enforce_point_to_point_scope(
    std::string destination_key_id, std::optional<CohortScope> scope) const {
  co_return check_scope(*this, nullptr, destination_key_id, scope);
}

boost::asio::awaitable<CohortScope> Edge::peer_cohort_scope_from_persist(std::string key_id) const {
  co_return recorded_scope(*this, nullptr, key_id);
}

boost::asio::awaitable<std::expected<dadur_base::Bytes, EdgeError>> Edge::build_signed_envelope(
    std::string destination_key_id, messages::MessageType message_type, std::string body_text) const {
  auto bytes = co_await build_signed_envelope_with_cohort_scope(std::move(destination_key_id), message_type,
                                                                std::move(body_text), std::nullopt);
  co_return bytes;
}

boost::asio::awaitable<std::expected<dadur_base::Bytes, EdgeError>> Edge::build_signed_envelope_with_cohort_scope(
    std::string destination_key_id, messages::MessageType message_type, std::string body_text,
    std::optional<CohortScope> cohort_scope) const {
  auto envelope = identity::build_envelope_from_text(message_type, signer_->key_id(), destination_key_id,
                                                     std::move(body_text), std::nullopt);
  if (!envelope) co_return std::unexpected(envelope.error());
  envelope->cohort_scope = std::move(cohort_scope);
  const identity::LocalSigner& by =
      (local_signer_ && local_signer_->key_id() == signer_->key_id()) ? *local_signer_ : *signer_;
  auto signed_ok = identity::sign_envelope(by, *envelope);
  if (!signed_ok) co_return std::unexpected(signed_ok.error());
  dadur_base::Bytes bytes = messages::envelope_to_bytes(*envelope);
  if (auto fits = check_envelope_size(bytes.size(), config_.max_body_bytes); !fits) {
    co_return std::unexpected(std::move(fits.error()));
  }
  co_return bytes;
}

boost::asio::awaitable<EdgeError> Edge::send_body_text(std::string destination_key_id,
                                                       messages::MessageType message_type,
                                                       std::string body_text) const {
  auto result = co_await send_with_cohort_scope(std::move(destination_key_id), message_type, std::move(body_text),
                                                std::nullopt);
  co_return result;
}

boost::asio::awaitable<EdgeError> Edge::send_with_cohort_scope(std::string destination_key_id,
                                                               messages::MessageType message_type,
                                                               std::string body_text,
                                                               std::optional<CohortScope> cohort_scope) const {
  auto span = send_span(destination_key_id, message_type, signer_->key_id());
  auto allowed = check_scope(*this, span.get(), destination_key_id, cohort_scope);
  if (!allowed) co_return allowed.error();
  auto bytes = co_await build_signed_envelope_with_cohort_scope(destination_key_id, message_type,
                                                                std::move(body_text), std::move(cohort_scope));
  if (!bytes) co_return bytes.error();
  if (transports_.empty()) co_return EdgeError::config("no transport configured");
  const auto& transport = transports_.front();
  const std::string transport_id = transport->id();
  const std::uint64_t size = bytes->size();
  auto transport_span = transport_send_span(transport_id, destination_key_id, size);
  auto result = co_await transport->send(destination_key_id, std::move(*bytes));
  transport_span.reset();
  if (result) {
    if (result->is_rejected()) {
      reachability_->record_attempt(destination_key_id, transport_id,
                                    reachability::AttemptOutcome::failed(result->reason));
      metrics_->inc_send_failure(transport_id, result->reason);
      co_return EdgeError::destination_unreachable(fmt::format("reject {}: {}", result->reason, result->detail));
    }
    reachability_->record_attempt(destination_key_id, transport_id, reachability::AttemptOutcome::sent());
    metrics_->add_bytes_out(transport_id, size);
    metrics_->inc_sent(message_type);
    if (result->is_queued()) {
      co_return EdgeError::config(
          "store-and-forward queued send is not valid on the ephemeral request-response path (use send_durable)");
    }
    co_return EdgeError::config(std::string(EPHEMERAL_DELIVERED_TEXT));
  }
  const TransportError& error = result.error();
  const std::string error_class(error.error_class());
  reachability_->record_attempt(destination_key_id, transport_id, reachability::AttemptOutcome::failed(error_class));
  metrics_->inc_send_failure(transport_id, error_class);
  log_transport_error(span.get(), transport_id, error_class, error);
  co_return EdgeError::transport(error);
}

boost::asio::awaitable<EdgeError> Edge::send_inline(std::string destination_key_id, std::string text) const {
  auto ran = co_await run_speak_pipeline(text);
  if (!ran) co_return ran.error();
  messages::InlineText body{std::move(text)};
  co_return co_await send(std::move(destination_key_id), messages::MessageType::InlineText, body);
}

// ---- durable ----------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::string, EdgeError>> Edge::send_durable_body_text(
    std::string destination_key_id, messages::MessageType message_type, std::string body_text, DurablePolicy policy,
    std::optional<CohortScope> cohort_scope) const {
  auto span = durable_span(destination_key_id, message_type, signer_->key_id());
  auto allowed = check_scope(*this, span.get(), destination_key_id, cohort_scope);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto bytes = co_await build_signed_envelope_with_cohort_scope(destination_key_id, message_type,
                                                                std::move(body_text), std::move(cohort_scope));
  if (!bytes) co_return std::unexpected(bytes.error());
  // The row's digest and type come from the bytes exactly as they will go on the wire.
  auto parsed = messages::envelope_from_bytes(*bytes);
  if (!parsed) co_return std::unexpected(EdgeError::config("re-parse own envelope: " + parsed.error().to_string()));
  const auto digest = messages::envelope_body_sha256(*parsed);
  const auto size = static_cast<std::int32_t>(
      std::min<std::size_t>(bytes->size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  const std::string type_text(messages::message_type_str(parsed->message_type));
  const auto now = dadur_base::rfc3339::Instant::now();
  if (!queue_) co_return std::unexpected(EdgeError::persist("enqueue_outbound: no outbound queue"));
  auto id = co_await queue_->enqueue_outbound(signer_->key_id(), destination_key_id, type_text,
                                              std::string(messages::SCHEMA_VERSION_TEXT), std::move(*bytes), digest,
                                              size, policy.requires_ack, policy.ack_timeout_seconds,
                                              policy.max_attempts, policy.ttl_seconds, now);
  if (!id) co_return std::unexpected(EdgeError::persist("enqueue_outbound: " + id.error().to_string()));
  metrics_->inc_sent(parsed->message_type);
  metrics_->inc_durable_queue(observability::DeliveryClass::Durable);
  double depth = 0;
  {
    auto snapshot = metrics_->snapshot();
    auto it = snapshot.durable_queue.find(observability::DeliveryClass::Durable);
    if (it != snapshot.durable_queue.end()) depth = static_cast<double>(it->second);
  }
  if (events_) {
    events_->emit_resource(events::NetworkEvent::resource(std::string(observability::DURABLE_QUEUE_DEPTH), "count",
                                                          events::Severity::Info, depth,
                                                          "durable enqueue (DADUREdge#28 v0.19.0)"));
  }
  co_return std::move(*id);
}

boost::asio::awaitable<std::expected<std::string, EdgeError>> Edge::send_durable(std::string destination_key_id,
                                                                                 InlineTextDurable body) const {
  auto id = co_await send_durable_with_cohort_scope(std::move(destination_key_id), std::move(body), std::nullopt);
  co_return id;
}

boost::asio::awaitable<std::expected<std::string, EdgeError>> Edge::send_durable_with_cohort_scope(
    std::string destination_key_id, InlineTextDurable body, std::optional<CohortScope> cohort_scope) const {
  messages::InlineText wire{std::move(body.text)};
  std::string text = dadur_base::json::to_text(dadur_base::json::Codec<messages::InlineText>::to_value(wire));
  auto id = co_await send_durable_body_text(std::move(destination_key_id), InlineTextDurable::message_type,
                                            std::move(text), InlineTextDurable::policy(), std::move(cohort_scope));
  co_return id;
}

boost::asio::awaitable<std::expected<std::string, EdgeError>> Edge::send_durable_inline(std::string destination_key_id,
                                                                                        std::string text) const {
  auto ran = co_await run_speak_pipeline(text);
  if (!ran) co_return std::unexpected(ran.error());
  InlineTextDurable body{std::move(text)};
  auto id = co_await send_durable(std::move(destination_key_id), std::move(body));
  co_return id;
}

// ---- fetches ----------------------------------------------------------------------------------

namespace {

// One fetch: put the entry in, send the request, wait for the answer or the timeout; the entry
// is removed by its ticket whenever the fetch ends without an answer.
template <class Key, class Result, class Request>
boost::asio::awaitable<std::expected<Result, EdgeError>> run_fetch(const Edge& edge,
                                                                   replies::PendingFetches<Key, Result>& table,
                                                                   Key key, std::string peer_key_id,
                                                                   messages::MessageType request_type, Request request,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::string_view operation) {
  auto [tx, rx] = dadur_base::async::oneshot::channel<Result>();
  auto sender = std::make_shared<dadur_base::async::oneshot::Sender<Result>>(std::move(tx));
  typename replies::PendingFetches<Key, Result>::Completer completer = [sender](Result r) { sender->send(std::move(r)); };
  sender.reset();
  const std::uint64_t ticket = table.replace(key, peer_key_id, std::move(completer));
  EdgeError sent = co_await edge.send(peer_key_id, request_type, request);
  if (!is_delivered(sent)) {
    table.remove(key, ticket);
    co_return std::unexpected(std::move(sent));
  }
  bool timed_out = false;
  std::optional<Result> answer = co_await await_answer(rx, timeout, timed_out);
  if (answer) co_return std::move(*answer);
  table.remove(key, ticket);
  if (timed_out) {
    co_return std::unexpected(EdgeError::config(fmt::format(
        "{} timeout after {}", operation,
        dadur_persist::verify::hybrid::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)))));
  }
  co_return std::unexpected(EdgeError::config("fetch closed: replaced by a later fetch"));
}

}  // namespace

boost::asio::awaitable<std::expected<messages::ContentResult, EdgeError>> Edge::fetch_content(
    std::string peer_key_id, messages::Sha256 sha256, std::chrono::milliseconds timeout) {
  auto state = inbound_state();
  messages::ContentFetch request{sha256, std::nullopt};
  auto result = co_await run_fetch(*this, state->content_fetches(), sha256, std::move(peer_key_id),
                                   messages::MessageType::ContentFetch, request, timeout, "fetch_content");
  co_return result;
}

boost::asio::awaitable<std::expected<messages::ChunkResult, EdgeError>> Edge::fetch_blob_chunk(
    std::string peer_key_id, messages::Sha256 blob_sha256, messages::Sha256 chunk_sha256,
    std::chrono::milliseconds timeout) {
  auto state = inbound_state();
  messages::BlobChunkFetch request{blob_sha256, chunk_sha256, std::nullopt};
  const replies::ChunkKey key = replies::chunk_key(blob_sha256, chunk_sha256);
  auto result = co_await run_fetch(*this, state->chunk_fetches(), key, std::move(peer_key_id),
                                   messages::MessageType::BlobChunkFetch, request, timeout, "fetch_blob_chunk");
  co_return result;
}

}  // namespace dadur_edge

// The ephemeral send path: one signed envelope straight through the first transport, with no
// queue and no retry. Every send completes with an EdgeError (see `is_delivered`).
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "edge/content_messages.hpp"
#include "edge/edge.hpp"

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

void log_transport_error(const dadur_base::log::Span* span, const std::string& transport_id,
                         const std::string& error_class, const TransportError& error) {
  dadur_base::log::write_in(span, dadur_base::log::Level::Error, kTarget, "transport send error",
                            {{"event", "edge.send.transport_error"},
                             {"transport_id", as_debug(transport_id)},
                             {"error_class", error_class},
                             {"error", error.to_string()}});
}
}  // namespace

bool is_delivered(const EdgeError& error) {
  return error.kind() == EdgeError::Kind::Config &&
         error.text().find("ephemeral request-response correlation not wired") != std::string::npos;
}

boost::asio::awaitable<std::expected<dadur_base::Bytes, EdgeError>> Edge::build_signed_envelope(
    std::string destination_key_id, messages::MessageType message_type, std::string body_text) const {
  auto envelope = identity::build_envelope_from_text(message_type, signer_->key_id(), destination_key_id,
                                                     std::move(body_text), std::nullopt);
  if (!envelope) co_return std::unexpected(envelope.error());
  const identity::LocalSigner& by =
      (local_signer_ && local_signer_->key_id() == signer_->key_id()) ? *local_signer_ : *signer_;
  auto signed_ok = identity::sign_envelope(by, *envelope);
  if (!signed_ok) co_return std::unexpected(signed_ok.error());
  dadur_base::Bytes bytes = messages::envelope_to_bytes(*envelope);
  if (bytes.size() > config_.max_body_bytes) {
    co_return std::unexpected(EdgeError::config(
        fmt::format("envelope {} bytes exceeds max_body_bytes {}", bytes.size(), config_.max_body_bytes)));
  }
  co_return bytes;
}

boost::asio::awaitable<EdgeError> Edge::send_body_text(std::string destination_key_id,
                                                       messages::MessageType message_type,
                                                       std::string body_text) const {
  auto span = send_span(destination_key_id, message_type, signer_->key_id());
  auto bytes = co_await build_signed_envelope(destination_key_id, message_type, std::move(body_text));
  if (!bytes) co_return bytes.error();
  if (transports_.empty()) co_return EdgeError::config("no transport configured");
  const auto& transport = transports_.front();
  const std::string transport_id = transport->id();
  const std::uint64_t size = bytes->size();
  auto result = co_await transport->send(destination_key_id, std::move(*bytes));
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

}  // namespace dadur_edge

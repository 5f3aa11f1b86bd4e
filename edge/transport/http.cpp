#include "edge/transport/http.hpp"

#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "edge/transport/http_common.hpp"
#include "http/src/router.hpp"
#include "http/src/server.hpp"

namespace dadur_edge::transport::http {

namespace detail {

std::expected<TransportSendOutcome, TransportError> classify_response(Flavor flavor, const dadur_http::ClientResponse& r) {
  const int s = r.status;
  if (s >= 200 && s <= 299) return TransportSendOutcome::delivered();
  const std::string status = dadur_http::status_text(s);
  if (s == 429) return TransportSendOutcome::rejected("rate_limited", fmt::format("HTTP {}", status));
  const std::string body = r.body_complete ? r.body : std::string();
  if (flavor == Flavor::Https && s == 401) {
    return TransportSendOutcome::rejected("unauthorized", fmt::format("HTTP 401: {}", body));
  }
  if (s >= 400 && s <= 499) return TransportSendOutcome::rejected("client_error", fmt::format("HTTP {}: {}", status, body));
  return std::unexpected(TransportError::io(fmt::format("HTTP {}", status)));
}

TransportError classify_client_error(const dadur_http::ClientError& e, std::chrono::nanoseconds timeout) {
  switch (e.kind()) {
    case dadur_http::ClientError::Kind::Timeout: return TransportError::timeout(timeout);
    case dadur_http::ClientError::Kind::Connect: return TransportError::unreachable(e.message());
    case dadur_http::ClientError::Kind::Other: break;
  }
  return TransportError::io(e.message());
}

boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> post_envelope(
    const dadur_http::Client& client, Flavor flavor, const std::map<std::string, std::string>& peers,
    const std::string& destination_key_id, std::vector<std::uint8_t> envelope, std::chrono::nanoseconds timeout) {
  auto it = peers.find(destination_key_id);
  if (it == peers.end()) {
    co_return std::unexpected(TransportError::unreachable(
        fmt::format("no {} URL configured for destination_key_id={}", flavor == Flavor::Https ? "HTTPS" : "HTTP",
                    destination_key_id)));
  }
  if (envelope.size() > MAX_ENVELOPE_BYTES) {
    co_return std::unexpected(TransportError::body_too_large(envelope.size(), MAX_ENVELOPE_BYTES));
  }
  dadur_http::ClientRequest req;
  req.method = "POST";
  req.url = it->second;
  req.headers.add("content-type", std::string(CONTENT_TYPE));
  req.body.assign(envelope.begin(), envelope.end());
  envelope = {};
  auto response = co_await client.send(std::move(req));
  if (!response) co_return std::unexpected(classify_client_error(response.error(), timeout));
  co_return classify_response(flavor, *response);
}

boost::asio::awaitable<std::expected<void, TransportError>> serve_inbound(
    HttpListenerState state, dadur_http::SocketAddress addr, std::optional<dadur_http::TlsServerSettings> tls) {
  const bool https = tls.has_value();
  // Written once before the listener binds, read by handlers afterwards.
  auto server_ref = std::make_shared<std::weak_ptr<dadur_http::Server>>();
  auto shared_state = std::make_shared<HttpListenerState>(std::move(state));
  dadur_http::Router router;
  router.post(
      std::string(INBOUND_PATH),
      [shared_state, server_ref](dadur_http::Request req) -> boost::asio::awaitable<dadur_http::Response> {
        auto res = co_await inbound_handler(*shared_state, req.headers, std::move(req.body));
        if (res.status == 503) {
          if (auto server = server_ref->lock()) server->shutdown();
        }
        co_return res;
      },
      {.body_limit = MAX_INBOUND_BODY_BYTES});
  dadur_http::ServerOptions options;
  options.tls = std::move(tls);
  auto server = std::make_shared<dadur_http::Server>(std::move(router), std::move(options));
  *server_ref = server;
  auto bound = co_await server->bind(addr);
  if (!bound) {
    if (https) co_return std::unexpected(TransportError::io(fmt::format("HTTPS serve failed: {}", bound.error().to_string())));
    co_return std::unexpected(TransportError::config(fmt::format("bind {}: {}", addr.to_string(), bound.error().message())));
  }
  if (!https) dadur_base::log::info(LOG_TARGET, "HTTP transport listening", {{"addr", addr.to_string()}});
  // The listener stops when the edge closes its inbound channel: requests in progress are still
  // answered (a push into the closed channel is a 503), then the server ends.
  std::expected<void, dadur_http::ServeError> served;
  const InboundSender channel = shared_state->inbound_tx;
  co_await dadur_base::async::wait_any(dadur_base::async::branches(
      [&]() -> boost::asio::awaitable<void> { served = co_await server->serve(); },
      [&]() -> boost::asio::awaitable<void> {
        co_await channel.wait_closed();
        server->shutdown();
        boost::asio::steady_timer parked(co_await boost::asio::this_coro::executor,
                                         std::chrono::steady_clock::time_point::max());
        co_await parked.async_wait(boost::asio::use_awaitable);
      }));
  if (!served) {
    co_return std::unexpected(TransportError::io(
        fmt::format("{} serve failed: {}", https ? "HTTPS" : "HTTP", served.error().to_string())));
  }
  co_return std::expected<void, TransportError>{};
}

}  // namespace detail

boost::asio::awaitable<dadur_http::Response> inbound_handler(const HttpListenerState& state,
                                                             const dadur_http::Headers& headers, std::string body) {
  std::optional<std::string> key_id;
  if (state.bearer) {
    auto proven = co_await verify_bearer_token(*state.bearer, headers);
    if (!proven) {
      dadur_base::log::warn(LOG_TARGET, "HTTPS bearer-token rejected", {{"reason", proven.error()}});
      dadur_http::Response refused = dadur_http::Response::empty(401);
      refused.body = proven.error();
      co_return refused;
    }
    key_id = std::move(*proven);
  }
  InboundFrame frame;
  frame.bytes.assign(body.begin(), body.end());
  body = {};
  frame.peer = std::move(key_id);
  frame.transport_id = std::string(TRANSPORT_ID);
  frame.received_at = std::chrono::system_clock::now();
  const bool queued = co_await state.inbound_tx.send(std::move(frame));
  if (!queued) {
    dadur_base::log::error(LOG_TARGET, "inbound channel send failed", {{"error", "inbound channel closed"}});
    co_return dadur_http::Response::empty(503);
  }
  co_return dadur_http::Response::empty(202);
}

std::expected<std::shared_ptr<HttpTransport>, TransportError> HttpTransport::create(HttpTransportConfig config) {
  dadur_http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
  if (config.timeout.count() > 0 && options.timeout.count() == 0) options.timeout = std::chrono::milliseconds(1);
  auto client = dadur_http::Client::create(std::move(options));
  if (!client) return std::unexpected(TransportError::config(fmt::format("build HTTP client: {}", client.error())));
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(config), std::move(*client)));
}

boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> HttpTransport::send(
    std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) {
  co_return co_await detail::post_envelope(client_, detail::Flavor::Plain, config_.peers, destination_key_id,
                                           std::move(envelope_bytes), config_.timeout);
}

boost::asio::awaitable<std::expected<void, TransportError>> HttpTransport::listen(InboundSender sender) {
  HttpListenerState state{std::nullopt, std::move(sender)};
  co_return co_await detail::serve_inbound(std::move(state), config_.listen_addr, std::nullopt);
}

}  // namespace dadur_edge::transport::http

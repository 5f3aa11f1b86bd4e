// The parts the HTTP and HTTPS transports share: posting one envelope and classifying the
// answer, and serving the inbound route.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/transport.hpp"
#include "edge/transport/http.hpp"
#include "http/src/client.hpp"
#include "http/src/server.hpp"

namespace dadur_edge::transport::http::detail {

enum class Flavor { Plain, Https };

// The outcome of one response status (the body is used for 4xx answers only).
std::expected<TransportSendOutcome, TransportError> classify_response(Flavor flavor, const dadur_http::ClientResponse& r);
TransportError classify_client_error(const dadur_http::ClientError& e, std::chrono::nanoseconds timeout);

boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> post_envelope(
    const dadur_http::Client& client, Flavor flavor, const std::map<std::string, std::string>& peers,
    const std::string& destination_key_id, std::vector<std::uint8_t> envelope, std::chrono::nanoseconds timeout);

// Serves POST /edge/inbound until the server ends. The listener also ends (with success) after
// it has answered 503 because the edge's channel closed.
boost::asio::awaitable<std::expected<void, TransportError>> serve_inbound(
    HttpListenerState state, dadur_http::SocketAddress addr, std::optional<dadur_http::TlsServerSettings> tls);

}  // namespace dadur_edge::transport::http::detail

// The HTTP and HTTPS transports of the edge. Sending is one POST of the envelope bytes to the
// inbound URL configured for the destination's key id; receiving is the route
// POST /edge/inbound, whose handler puts each accepted body into the edge's inbound channel.
// A 202 answer means the frame was queued, not that the envelope was verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/transport.hpp"
#include "edge/transport/http_auth.hpp"
#include "http/src/address.hpp"
#include "http/src/client.hpp"
#include "http/src/message.hpp"

namespace dadur_edge::transport::http {

inline constexpr std::string_view TRANSPORT_ID = "http";
inline constexpr std::string_view INBOUND_PATH = "/edge/inbound";
inline constexpr std::string_view CONTENT_TYPE = "application/json";
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 8388608;
inline constexpr std::size_t MAX_INBOUND_BODY_BYTES = 8388608;
inline constexpr std::chrono::seconds DEFAULT_HTTPS_TIMEOUT{30};
inline constexpr std::string_view LOG_TARGET = "dadur_edge::transport::http";

using Der = std::vector<std::uint8_t>;

struct HttpTransportConfig {
  dadur_http::SocketAddress listen_addr;
  std::map<std::string, std::string> peers;  // key id -> full inbound URL, used verbatim
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};  // zero: every request times out
};

// The state every request of one listener shares.
struct HttpListenerState {
  std::optional<BearerTokenAuth> bearer;  // always absent on the plain listener
  InboundSender inbound_tx;
};

// Serves POST /edge/inbound on both listeners: the bearer check when configured (401 with the
// refusal text), then the frame into the channel (202), or 503 when the channel has closed.
boost::asio::awaitable<dadur_http::Response> inbound_handler(const HttpListenerState& state,
                                                             const dadur_http::Headers& headers, std::string body);

class HttpTransport final : public Transport {
 public:
  static std::expected<std::shared_ptr<HttpTransport>, TransportError> create(HttpTransportConfig config);

  std::string id() const override { return std::string(TRANSPORT_ID); }
  boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> send(
      std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) override;
  boost::asio::awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override;

  const HttpTransportConfig& config() const { return config_; }

 private:
  HttpTransport(HttpTransportConfig config, dadur_http::Client client)
      : config_(std::move(config)), client_(std::move(client)) {}
  HttpTransportConfig config_;
  dadur_http::Client client_;
};

// ---- HTTPS --------------------------------------------------------------------------------

struct HttpsInitParams {
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  std::optional<std::string> bearer_secret;
  dadur_http::SocketAddress listen_addr;
  bool mtls_required = false;
  bool dev_self_signed = false;

  // Nothing when the listen address is absent (HTTPS off).
  static std::expected<std::optional<HttpsInitParams>, class HttpsInitError> parse(
      const std::optional<std::string>& listen_addr, const std::optional<std::string>& tls_cert_path,
      const std::optional<std::string>& tls_key_path, bool mtls_required,
      const std::optional<std::string>& bearer_secret, bool dev_self_signed);
};

class HttpsInitError {
 public:
  enum class Kind { ConflictingTls, CertKeyPairIncomplete, ListenAddr };
  HttpsInitError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

struct HttpServerConfig {
  std::filesystem::path tls_cert_path;
  std::filesystem::path tls_key_path;
  std::optional<std::filesystem::path> ca_pool;
  std::optional<BearerTokenAuth> bearer;
  dadur_http::SocketAddress listen_addr;
  std::shared_ptr<KeyDirectory> directory;
  bool mtls_required = false;
  bool dev_self_signed = false;
};

struct HttpClientConfig {
  std::optional<std::filesystem::path> ca_pool;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::chrono::nanoseconds timeout{0};  // zero: 30 seconds
};

// The TLS settings of a serving listener, with the certificate check when certificates are
// demanded.
struct ServerTlsConfig {
  std::vector<Der> cert_chain;
  Der private_key;
  std::shared_ptr<FederationCnVerifier> client_verifier;  // set exactly when mTLS is required
};

std::expected<ServerTlsConfig, TransportError> build_server_tls_config(const HttpServerConfig& config);

// Every certificate of a PEM file, at least one.
std::expected<std::vector<Der>, TransportError> load_certs(const std::filesystem::path& path);

// Writes "dev-self-signed-{key_id}-cert.pem" and "dev-self-signed-{key_id}-key.pem" (owner-only)
// in `dir`: a self-signed certificate whose common name is the key id, whose only subject
// alternative name is `san`, and whose key is the Ed25519 key of `seed`.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, TransportError> mint_dev_self_signed_pair(
    const std::filesystem::path& dir, std::string_view key_id, std::string_view san,
    std::span<const std::uint8_t, 32> seed);

class HttpsTransport final : public Transport {
 public:
  static std::expected<std::shared_ptr<HttpsTransport>, TransportError> create(
      std::optional<HttpServerConfig> server, HttpClientConfig client_config, std::map<std::string, std::string> peers);

  std::string id() const override { return std::string(TRANSPORT_ID); }
  boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> send(
      std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) override;
  // Client-only: logs once and stays pending until cancelled.
  boost::asio::awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override;

  std::chrono::nanoseconds effective_timeout() const;

 private:
  HttpsTransport(std::optional<HttpServerConfig> server, HttpClientConfig cc, std::map<std::string, std::string> peers,
                 dadur_http::Client client)
      : server_(std::move(server)), client_config_(std::move(cc)), peers_(std::move(peers)), client_(std::move(client)) {}
  std::optional<HttpServerConfig> server_;
  HttpClientConfig client_config_;
  std::map<std::string, std::string> peers_;
  dadur_http::Client client_;
};

}  // namespace dadur_edge::transport::http

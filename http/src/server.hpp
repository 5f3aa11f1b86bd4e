// The HTTP server: a router served over TCP, optionally with TLS. Boost.Beast and Asio stay in
// the implementation; the server runs on the executor of the coroutine that awaits `bind` and
// `serve`.
//
// Limits of our own: at most `max_connections` connections are served at once and at most
// `max_connections_per_address` from one client address; a connection over either cap closes the
// connection idle longest (one not between a request's head and its answer) of the same scope,
// or, when none is idle, waits in the listen backlog (total) or is closed at once (per address).
// A request head must arrive within `header_timeout`, counted from its first byte (from the
// accept, for a connection's first request). Request bodies held in memory (read but not yet answered) total at
// most `max_body_bytes_held`: a body with a Content-Length reserves its length before it is read,
// a chunked body reserves what it brings as it arrives, and every reservation is given back when
// the request is answered or fails. A request that finds no room waits up to `idle_timeout`, then
// is answered 503 and its connection closed; shutdown closes such waiting requests at once.
//
//   dadur_http::Server server(router, {});
//   if (auto bound = co_await server.bind(addr); !bound) ...;
//   auto ended = co_await server.serve();   // until shutdown() or cancellation
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/src/address.hpp"
#include "http/src/router.hpp"

namespace dadur_http {

struct TlsServerSettings {
  std::vector<std::vector<std::uint8_t>> cert_chain_der;  // end-entity first
  std::vector<std::uint8_t> private_key_der;              // PKCS#8, PKCS#1 or SEC1
  // Client certificates are demanded (the handshake fails without one). Issuer and dates are
  // not examined: the handshake proves possession of the certificate's key, and
  // `client_cert_check` decides whether that key is admitted.
  bool require_client_cert = false;
  // Runs after the handshake with the client's certificate (DER) before any request is read; an
  // error text refuses the connection (it is closed and the text logged).
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::vector<std::uint8_t>)> client_cert_check;
};

struct ServerOptions {
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_address = 64;
  std::size_t max_body_bytes_held = 256 * 1024 * 1024;
  std::size_t max_header_bytes = 64 * 1024;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};  // also bounds one read or write
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  std::optional<TlsServerSettings> tls;
};

class ServeError {
 public:
  enum class Kind { Bind, Tls, Serve };
  ServeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  // The socket's, TLS library's or server's own text.
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
};

class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Sets up TLS (when configured) and binds the listener on the calling coroutine's executor. The
  // unspecified IPv6 address ("::") accepts IPv4 peers too, which requests see in IPv4 form; any
  // other address serves its own family only.
  boost::asio::awaitable<std::expected<void, ServeError>> bind(SocketAddress address);
  // The bound port (useful after binding port 0); 0 before `bind`.
  std::uint16_t port() const;

  // Accepts and serves connections until `shutdown` (requests in progress are answered, then
  // every connection is closed, and serve returns success) or until the awaiting coroutine is
  // cancelled (every connection is closed at once; serve returns success). A listener failure
  // that accepting cannot recover from returns a Serve error.
  boost::asio::awaitable<std::expected<void, ServeError>> serve();

  // Graceful end; callable from any thread, any number of times.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace dadur_http

// The HTTP client (libcurl underneath): connections are pooled and reused, every request has one
// total timeout, redirects are never followed, and a request never blocks the caller's thread:
// transfers run on the client's own I/O thread and the awaiting coroutine resumes on its own
// executor. Copies of a Client share one pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/src/message.hpp"

namespace dadur_http {

struct ClientIdentity {
  std::vector<std::vector<std::uint8_t>> cert_chain_der;  // end-entity first
  std::vector<std::uint8_t> private_key_der;
};

struct ClientOptions {
  // Total time for one request (connection, request, response). Zero: every request fails with
  // a timeout at once, without touching the network.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Trusted in addition to the system's public roots.
  std::vector<std::vector<std::uint8_t>> extra_roots_der;
  std::optional<ClientIdentity> identity;
  // Response bodies beyond this are cut off (the response then has body_complete false).
  std::size_t max_response_body = 16 * 1024 * 1024;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // False when the body could not be read to its end (connection lost, too long, timed out).
  bool body_complete = true;
};

class ClientError {
 public:
  enum class Kind { Timeout, Connect, Other };
  ClientError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

class Client {
 public:
  // Fails when the TLS material cannot be used or libcurl cannot be set up.
  static std::expected<Client, std::string> create(ClientOptions options);

  // One attempt; a response of any status is a value, ClientError only when none arrived.
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest request) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace dadur_http

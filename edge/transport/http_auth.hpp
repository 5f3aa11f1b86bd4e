// Admission on the HTTPS listener: bearer tokens (EdDSA JSON Web Tokens whose `kid` and `iss`
// name the sender's federation key) and client certificates (common name = key id, Ed25519 key
// = the key registered for it). Both resolve keys through the KeyDirectory, which reports only
// current keys: an expired or revoked key admits nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/transport/key_directory.hpp"
#include "http/src/message.hpp"

namespace dadur_edge::transport::http {

struct BearerTokenAuth {
  // When set, a token that carries `aud` must carry exactly this; a token without `aud` passes.
  std::optional<std::string> audience;
  std::shared_ptr<KeyDirectory> directory;
};

// The proven key id, or the refusal text ("missing Authorization header", "jwt decode: ...",
// ...). `now_unix` is the current time in seconds (taken from the clock when absent).
boost::asio::awaitable<std::expected<std::string, std::string>> verify_bearer_token(
    const BearerTokenAuth& auth, const dadur_http::Headers& headers, std::optional<std::int64_t> now_unix = {});

// The client-certificate check of a listener that demands certificates. Built once per
// listener; shared by all its handshakes.
class FederationCnVerifier {
 public:
  FederationCnVerifier(std::optional<std::vector<std::vector<std::uint8_t>>> ca_pool_certs,
                       std::shared_ptr<KeyDirectory> directory)
      : ca_pool_certs_(std::move(ca_pool_certs)), directory_(std::move(directory)) {}

  bool offer_client_auth() const { return true; }
  bool client_auth_mandatory() const { return true; }

  // Accepts the end-entity certificate (DER) exactly when the directory's current key for its
  // identity (first common name, else first emailAddress) equals its Ed25519 key; otherwise the
  // refusal text. Issuer, dates, extensions and the CA pool take no part.
  boost::asio::awaitable<std::expected<void, std::string>> verify_client_cert(std::vector<std::uint8_t> der) const;

  // "FederationCnVerifier { ca_pool_certs: 2, .. }".
  std::string debug_string() const;

 private:
  std::optional<std::vector<std::vector<std::uint8_t>>> ca_pool_certs_;
  std::shared_ptr<KeyDirectory> directory_;
};

// The identity and key of a client certificate, or the inner refusal text ("x509 parse: {}",
// "no CN RDN in subject", "client cert SPKI algorithm {} is not Ed25519 (1.3.101.112)",
// "client cert Ed25519 SPKI key length {} != 32").
struct CertIdentity {
  std::string key_id;
  Ed25519Key key{};
};
std::expected<CertIdentity, std::string> parse_client_cert(const std::vector<std::uint8_t>& der);

}  // namespace dadur_edge::transport::http

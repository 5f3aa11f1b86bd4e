// Requests signed by a federation identity: the signer names its key in
// `x-dadur-signing-key-id` and signs the raw body with Ed25519 (`x-dadur-signature-ed25519`)
// and ML-DSA-65 over the body followed by the Ed25519 signature (`x-dadur-signature-ml-dsa-65`),
// both in standard padded base64. Only the body is covered.
//
// A route verifies before it parses the body:
//   auto signer = co_await verify::verify_request(policy, sqlite, request.headers, request.body);
//   missing header 401 "missing <name>"; no directory 503 "no federation directory";
//   rejected 401 "signature verification failed: <text>".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/src/message.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::store::sqlite {
class SqliteBackend;
}

namespace dadur_server::auth::verify {

struct SignedRequestError {
  struct MissingHeader {
    std::string name;  // lower case
    bool operator==(const MissingHeader&) const = default;
  };
  struct NoDirectory {
    bool operator==(const NoDirectory&) const = default;
  };
  struct Rejected {
    std::string text;  // a hybrid verification error's display text
    bool operator==(const Rejected&) const = default;
  };
  std::variant<MissingHeader, NoDirectory, Rejected> value;
  bool operator==(const SignedRequestError&) const = default;
};

// The first value of the header when every byte is visible ASCII or a tab; MissingHeader
// naming it otherwise.
std::expected<std::string, SignedRequestError> header(const dadur_http::Headers& headers, std::string_view name);

// The signing key id when the body's signatures verify against the signer's current key (a key
// past its validity or revoked counts as unknown).
boost::asio::awaitable<std::expected<std::string, SignedRequestError>> verify_request(
    dadur_persist::verify::hybrid::HybridPolicy policy,
    std::shared_ptr<const dadur_persist::store::sqlite::SqliteBackend> directory, const dadur_http::Headers& headers,
    std::string_view body);

// Whether the signer is the subject itself or one of its occurrences with no revocation in force.
// Fails closed: a directory error is false.
boost::asio::awaitable<bool> signer_acts_for(std::shared_ptr<const dadur_persist::store::sqlite::SqliteBackend> directory,
                                             std::string signer_key_id, std::string subject_key_id);

// The answer a route gives for a verification failure.
dadur_http::Response error_response(const SignedRequestError& error);

}  // namespace dadur_server::auth::verify

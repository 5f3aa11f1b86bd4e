// Self-login: the request an identity signs to admit its app and agent occurrences.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/src/router.hpp"
#include "persist/federation/error.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::auth::self_login {

using hybrid_policy = dadur_persist::verify::hybrid::HybridPolicy;

struct EncPubkeysDto {
  std::string x25519_base64;
  std::string ml_kem_768_base64;
};

struct OccurrenceDto {
  std::string occurrence_key_id;
  std::string device_class;
  std::optional<std::string> hardware_attestation;
  std::vector<std::array<std::string, 2>> transport_destinations;  // [transport kind, destination]
  std::optional<EncPubkeysDto> encryption_pubkeys;
};

struct SelfLoginRequest {
  std::string identity_key_id;
  OccurrenceDto app;
  OccurrenceDto agent;
  std::string bilateral_pair_id;
  std::optional<std::vector<std::string>> delegation_scope;
};

// The request, or the reader's error text.
std::expected<SelfLoginRequest, std::string> parse_request(std::string_view body);

struct SelfAtLoginOutcome {
  std::string partnership_grant_id;
  std::string partnership_accept_id;
  std::string delegation_id;
  bool delegation_promoted = false;
  std::uint64_t self_dek_granted = 0;
  std::vector<std::string> self_dek_excluded;
  std::uint64_t transport_destinations_registered = 0;
};

// "act_on_behalf", "message_io", "network_presence", "sub_delegation".
std::vector<std::string> default_scope();

// Admits both occurrences, records the partnership and the delegation (promoted to the
// federation tier), and registers the transport destinations. Writes made before a failure stay.
boost::asio::awaitable<std::expected<SelfAtLoginOutcome, dadur_persist::federation::Error>> self_at_login(
    const dadur_persist::engine::Engine& engine, SelfLoginRequest input);

// POST /v1/self/login.
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, hybrid_policy policy,
                          std::vector<std::string> admin_key_ids);

}  // namespace dadur_server::auth::self_login

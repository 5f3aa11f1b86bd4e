// Owner-bound actions of the responsible user on the node's own host: claiming another, still
// unowned node by its NodeCode and claim PIN (the binding is signed here with the user's identity
// and posted to the target's POST /v1/setup/root), re-rooting this node on the user's identity
// (POST /v1/self/upgrade-owner) and declaring the user's age band (POST /v1/self/age). The
// composition wraps the router in the loopback guard.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "http/src/client.hpp"
#include "http/src/router.hpp"
#include "node/auth/ownership.hpp"
#include "node/nodecode.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_server::claim_remote {

inline constexpr std::string_view LOG_TARGET = "dadur_server::claim_remote";
inline constexpr std::string_view NOT_OWNER = "claim-remote requires the owner (SYSTEM_ADMIN) role";

struct ClaimRemoteState {
  std::string node_key_id;
  std::string user_label;           // the --key-id setting followed by "-user"
  std::filesystem::path user_dir;   // <home>/identity/user
  std::string fallback_base_url;    // http://127.0.0.1:<listen port + 1>
  dadur_persist::verify::hybrid::HybridPolicy policy = dadur_persist::verify::hybrid::HybridPolicy::strict();
  auth::ownership::EngineHandle engine;
  std::shared_ptr<const dadur_http::Client> http;  // 15 s per request; none: claims cannot be sent
};

struct ClaimRemoteRequest {
  std::string node_code;
  std::string claim_pin;
  std::string cohort_scope;
  std::optional<std::string> owner_password;
  std::optional<std::string> owner_username;
};
inline auto json_record(dadur_base::json::Tag<ClaimRemoteRequest>) {
  using dadur_base::json::field;
  using R = ClaimRemoteRequest;
  return dadur_base::json::record<R>("ClaimRemoteRequest", field("node_code", &R::node_code),
                                     field("claim_pin", &R::claim_pin), field("cohort_scope", &R::cohort_scope),
                                     field("owner_password", &R::owner_password),
                                     field("owner_username", &R::owner_username));
}

struct ClaimRemoteError {
  enum class Kind { DecodeNodeCode, CohortScope, BuildOwnerBinding, NoTransportHint, Reach, Rejected };
  Kind kind = Kind::Reach;
  std::string text;             // the carried text (the target's body for Rejected)
  std::uint16_t target_status = 0;  // Rejected only

  // "decode target NodeCode: {}", "cohort_scope: {}", "build owner-binding: {}", "target NodeCode
  // carries no transport_hint — …", "reach target node: {}", "target rejected the claim (HTTP {}): {}".
  std::string to_string() const;
  // 400, 400, 500, 400, 502, and the target's status for Rejected (502 outside 100 to 999).
  int http_status() const;
};

// Decodes the target's NodeCode and signs the owner binding to its key (infra scopes).
boost::asio::awaitable<std::expected<std::pair<nodecode::NodeCode, auth::ownership::SignedOwnerBinding>, ClaimRemoteError>>
build_claim_for_target(std::string node_code, auth::ownership::SignerHandle signer);

// The claim proper: the cohort scope checked, the binding built, the setup request posted to the
// target's transport hint (else the fallback). The target's JSON answer (null when not JSON).
boost::asio::awaitable<std::expected<dadur_base::json::Value, ClaimRemoteError>> claim_remote(
    std::shared_ptr<const dadur_http::Client> http, ClaimRemoteRequest request, auth::ownership::SignerHandle signer,
    std::optional<std::string> fallback_base_url);

// POST /v1/setup/claim-remote, POST /v1/self/upgrade-owner and POST /v1/self/age.
dadur_http::Router router(auth::ownership::EngineHandle engine, std::string node_key_id, std::string user_label,
                          std::filesystem::path user_dir, std::string fallback_base_url,
                          dadur_persist::verify::hybrid::HybridPolicy policy);

}  // namespace dadur_server::claim_remote

// The device authorization grant and owner-approved delegation.
//
// A device (an agent's federation key) asks for a device code and a short user code; the node's
// owner approves or denies the grant by its user code; the device polls with the device code or
// claims with the user code as a PIN and, once the grant is approved, receives a delegated-grant
// bearer that acts for the owner for an hour. Approval is recorded in the federation directory:
// the owner's own federation identity signs a `delegates_to` attestation to the agent's key, and
// revocation signs `withdraws` attestations. Grants live in memory only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/src/router.hpp"
#include "node/auth/routes.hpp"
#include "node/auth/session.hpp"

namespace dadur_server::auth::device_grant {

inline constexpr std::string_view LOG_TARGET = "dadur_server::auth::device_grant";
inline constexpr std::string_view USER_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view DEFAULT_SCOPE = "owner:act-on-behalf";
inline constexpr std::string_view NO_OWNER_IDENTITY =
    "owner federation identity is not available on this node — the responsible owner must hold a fed-ID here to sign "
    "a delegation";

// The user code of eight random bytes: the alphabet entry at the low five bits of each byte,
// a hyphen after the fourth ("ABCD-EFGH").
std::string user_code_from(const std::array<std::uint8_t, 8>& bytes);

// The eight routes under /v1/auth/device: code, token, claim (the device, no credentials); deny,
// grants, approve, delegate, revoke (the owner). `user_label` names the owner's identity in
// `user_dir`; agents minted by delegation keep their seeds in `agent_seed_dir`.
// `resolve_owner_signer` opens the owner's signer (unset: the node has none). The grant table is
// bounded as `limits` says.
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string user_label,
                          std::filesystem::path user_dir, std::filesystem::path agent_seed_dir,
                          OwnerSignerResolver resolve_owner_signer, DeviceGrantLimits limits = {});

// The owner gate of the owner-side routes: a non-delegated SYSTEM_ADMIN caller with full_access;
// otherwise the finished 401/403/503 answer.
boost::asio::awaitable<std::variant<session::SessionCaller, dadur_http::Response>> require_owner(
    std::shared_ptr<const dadur_persist::engine::Engine> engine, const dadur_http::Headers& headers);

}  // namespace dadur_server::auth::device_grant

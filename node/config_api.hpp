// The owner's HTTP API over the node's `config:v1` entries:
//   GET  /v1/config[?prefix=…]   the current entry of every key (under the prefix)
//   GET  /v1/config/{key}        the current entry of one key
//   POST /v1/config              {"key":…,"value":…,"scope":"local"|"identity"} writes the next version
// Every route passes two gates in order: the node must have an owner binding (403), then the
// caller must hold a session of the owner role with full access, not as a delegate (401/403/503).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/notify.hpp"
#include "http/src/router.hpp"
#include "node/auth/session.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::config_api {

struct ConfigApiState {
  std::shared_ptr<const dadur_persist::engine::Engine> engine;
  std::string key_id;
  std::shared_ptr<dadur_base::async::Notify> reconcile_nudge;  // may be null: a write wakes nobody
};

inline constexpr std::string_view OWNER_BINDING_REFUSAL =
    "this node has no responsible party (owner-binding) — config refused; an unowned node serves cleartext from "
    "the canonical root only (CC 3.2 / CC 1.13.5). Claim ownership first via POST /v1/setup/root.";

// The shared error answer: the status and {"error": message}.
dadur_http::Response err(int status, std::string_view message);

inline constexpr std::string_view OWNER_ROLE_REFUSAL = "config management requires the owner (SYSTEM_ADMIN) role";

// Gate 1: nothing when the node key is owner-bound to a user key, else 403 with `refusal`. A
// failing lookup counts as unbound.
boost::asio::awaitable<std::optional<dadur_http::Response>> require_owner_bound(
    const ConfigApiState& state, std::string_view refusal = OWNER_BINDING_REFUSAL);

// Gate 2: the caller behind the request's bearer token, or the 401/403/503 answer (403 with
// `role_refusal` for a caller without the owner role or acting under a delegated grant).
boost::asio::awaitable<std::expected<auth::session::SessionCaller, dadur_http::Response>> require_owner(
    const ConfigApiState& state, const dadur_http::Headers& headers, std::string_view role_refusal = OWNER_ROLE_REFUSAL);

// The three routes over one state.
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string key_id,
                          std::shared_ptr<dadur_base::async::Notify> reconcile_nudge);

// Percent-decoding of a path segment or query component ('+' is a space only in a query);
// nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool query_component);

}  // namespace dadur_server::config_api

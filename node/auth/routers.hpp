// The authentication routers one by one, and the gates other node routers use. `add_routes`
// (routes.hpp) puts the routers together; tests and the composition may take them singly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/src/router.hpp"
#include "node/auth/login_backoff.hpp"
#include "node/auth/routes.hpp"
#include "node/auth/session.hpp"

namespace dadur_server::auth {

using EngineHandle = std::shared_ptr<const dadur_persist::engine::Engine>;

namespace session {
// POST /v1/auth/login, /v1/auth/logout, /v1/auth/refresh; GET /v1/auth/me, /v1/auth/owner-hint.
// Logins back off as `backoff` says (see login_backoff.hpp); a refresh retires the token it
// replaces.
dadur_http::Router router(EngineHandle engine, LoginBackoffSettings backoff = {});
}  // namespace session

namespace api_keys {
// POST and GET /v1/auth/api-keys, DELETE /v1/auth/api-keys/{wa_id}, POST /v1/auth/service-token/revoke.
dadur_http::Router router(EngineHandle engine);
// The caller when its bearer carries manage_user_permissions and it is no delegated agent;
// otherwise the finished refusal.
boost::asio::awaitable<std::variant<session::SessionCaller, dadur_http::Response>> require_manage_users(
    EngineHandle engine, const dadur_http::Headers& headers);
}  // namespace api_keys

namespace gate {
// The owner (a user key owner-binding the node's key), the smallest in byte order; none when
// there is none or the directory cannot tell.
boost::asio::awaitable<std::optional<std::string>> require_owner_bound(EngineHandle engine, std::string node_key_id);
// Whether a caller may use a gate reserved to the node's owner and its administrators: an agent
// acting on an owner's behalf through a delegated grant may not, whatever role it carries.
bool acts_for_itself(const session::SessionCaller& caller);
}  // namespace gate

namespace loopback {
inline constexpr std::string_view REFUSAL = "setup routes are localhost-only (run the wizard on the node's own host)";
// Whether a peer address is the node's own host: 127.0.0.0/8 or exactly ::1 (an IPv4-mapped
// address is not).
bool is_local_peer(const dadur_http::PeerAddress& peer);
// Passes requests from the node's own host and answers 403 with REFUSAL to every other.
boost::asio::awaitable<dadur_http::Response> require_loopback(dadur_http::Request request, dadur_http::Next next);
}  // namespace loopback

}  // namespace dadur_server::auth

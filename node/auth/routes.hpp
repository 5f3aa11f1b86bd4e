// Every authentication route of the node, added to one router: the session routes, OAuth and
// native sign-in, self-login, the device authorization grant with owner-approved delegation, and
// the API keys. The routes carry no path prefix. Of them only POST /v1/auth/oauth/providers sits
// behind the loopback guard, which `add_routes` layers on that one route itself; the caller
// merges the result without any further layer.
//
//   dadur_server::auth::AuthContext ctx{.engine = engine, .policy = HybridPolicy::strict(), ...};
//   dadur_server::auth::add_routes(router, ctx);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/auth/login_backoff.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_http {
class Router;
}
namespace dadur_persist::engine {
class Engine;
}
namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_server::auth {

// Opens the node owner's hybrid signer (the responsible user's identity in the user directory).
// Answers the signer, none when no identity exists yet, or the failure's text. The composition
// passes its user-signer resolution with the first-run gate off.
using OwnerSignerResolver = std::function<
    boost::asio::awaitable<std::expected<std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>,
                                         std::string>>()>;

// How the device-grant table is bounded. A grant that has expired still answers "expired_token"
// for `expired_answer_secs`, then is purged: on every new grant and every `sweep_interval`.
// At most `max_pending` grants are held (expired ones not yet purged included); a device code
// request beyond that is refused with 503 until grants leave. Grants issued by the owner's own
// delegation are not refused.
struct DeviceGrantLimits {
  std::size_t max_pending = 10000;
  std::uint64_t expired_answer_secs = 600;
  std::chrono::seconds sweep_interval{60};
  std::uint64_t ttl_secs = 600;  // a grant's lifetime and the answer's expires_in
};

struct AuthContext {
  // The node's persistence engine, shared by every route.
  std::shared_ptr<const dadur_persist::engine::Engine> engine;
  // How signed requests treat a classical-only signature; the node passes Strict.
  dadur_persist::verify::hybrid::HybridPolicy policy = dadur_persist::verify::hybrid::HybridPolicy::strict();
  // "auth.admin_key_ids": key ids whose self-login mints their ROOT certificate.
  std::vector<std::string> admin_key_ids;
  // "auth.oauth_callback_base_url": empty or blank selects the loopback default.
  std::string oauth_callback_base_url;
  // The node's key label (--key-id); the owner's user label is this plus "-user".
  std::string key_label;
  // The responsible user's identity directory (the node's identity directory joined with "user").
  std::filesystem::path user_dir;
  // Where the seeds of agents minted by owner-approved delegation are kept; empty: user_dir/"delegates".
  std::filesystem::path agent_seed_dir;
  // Opens the owner's signer; unset means the node has no owner signer.
  OwnerSignerResolver resolve_owner_signer;
  // OAuth client: the CA file trusted for the providers' endpoints (empty: the system's) and the
  // time limit of one provider request.
  std::filesystem::path oauth_ca_file;
  std::chrono::milliseconds oauth_timeout{std::chrono::seconds(15)};
  // Password-login back-off per login name and per client address.
  session::LoginBackoffSettings login_backoff;
  // The bound of the device-grant table.
  DeviceGrantLimits device_grants;
  // At most this many OAuth login states wait for their callback.
  std::size_t oauth_max_pending_states = 10000;
};

// Adds every authentication route to `router`. Fails only when the OAuth providers' HTTP client
// cannot be set up (the node does not start then).
std::expected<void, std::string> add_routes(dadur_http::Router& router, const AuthContext& context);

}  // namespace dadur_server::auth

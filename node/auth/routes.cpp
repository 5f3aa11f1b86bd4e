#include "node/auth/routes.hpp"

#include "node/auth/device_grant.hpp"
#include "node/auth/oauth.hpp"
#include "node/auth/routers.hpp"
#include "node/auth/self_login.hpp"

namespace dadur_server::auth {

std::expected<void, std::string> add_routes(dadur_http::Router& router, const AuthContext& context) {
  if (!context.engine) return {};
  auto client = oauth::HttpProviderClient::create(oauth::ProviderEndpoints{}, context.oauth_ca_file, context.oauth_timeout);
  if (!client) return std::unexpected("build the OAuth router: " + client.error());
  router.merge(session::router(context.engine, context.login_backoff));
  router.merge(oauth::router(context.engine, context.oauth_callback_base_url, std::move(*client),
                            context.oauth_max_pending_states));
  router.merge(self_login::router(context.engine, context.policy, context.admin_key_ids));
  router.merge(device_grant::router(context.engine, context.key_label + "-user", context.user_dir, context.agent_seed_dir,
                                    context.resolve_owner_signer, context.device_grants));
  router.merge(api_keys::router(context.engine));
  return {};
}

}  // namespace dadur_server::auth

#include "node/auth/routes.hpp"

#include "node/auth/routers.hpp"
#include "node/auth/self_login.hpp"

namespace dadur_server::auth {

void add_routes(dadur_http::Router& router, const AuthContext& context) {
  if (!context.engine) return;
  router.merge(session::router(context.engine));
  router.merge(self_login::router(context.engine, context.policy, context.admin_key_ids));
  router.merge(api_keys::router(context.engine));
}

}  // namespace dadur_server::auth

// The owner binding of the node, and the rule that keeps delegated agents out of owner gates.
#include "base/src/log.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/routers.hpp"

namespace dadur_server::auth::gate {

boost::asio::awaitable<std::optional<std::string>> require_owner_bound(EngineHandle engine, std::string node_key_id) {
  auto bound = co_await engine->owner_bindings_of(std::move(node_key_id));
  // A directory that cannot tell reads as no owner: the callers refuse rather than proceed.
  if (!bound || bound->empty()) co_return std::nullopt;
  co_return bound->front();
}

bool acts_for_itself(const session::SessionCaller& caller) { return !caller.delegated_actor.has_value(); }

}  // namespace dadur_server::auth::gate
